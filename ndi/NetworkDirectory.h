#pragma once

// The runtime's view of the network's sources: publishes this process's senders and
// lists and locates the senders of other processes and machines, through multicast DNS
// service discovery (service type _lumbrel-audio._tcp, one instance per sender, named
// with the sender's full name).
//
// One directory per process (instance()), created on first use; all calls are safe from
// any thread (none is meant for the routing cycle).

#include "ndi/transport/AudioTransport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumbrel
{

struct RuntimeServices;

class NetworkDirectory
{
public:
    using Registration = uint64_t;

    static NetworkDirectory& instance();
    ~NetworkDirectory();
    NetworkDirectory(const NetworkDirectory&) = delete;
    NetworkDirectory& operator=(const NetworkDirectory&) = delete;

    /// Announces a sender; it stays published until withdraw().
    Registration publish(const std::string& fullName, const std::string& streamName, uint16_t port);
    /// Says goodbye for a sender.
    void withdraw(Registration registration);

    /// The full names of the senders seen on the network, this process's own included.
    std::vector<std::string> sources();
    /// Where a source of that full name listens, if it is known.
    std::optional<SourceAddress> resolve(const std::string& fullName);

    /// The generation grows with every change of sources().
    uint64_t generation();
    /// Waits until the generation differs from seen or the time-out passes; returns it.
    uint64_t waitForChange(uint64_t seen, std::chrono::milliseconds timeout);

private:
    friend struct RuntimeServices;
    NetworkDirectory();
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace lumbrel
