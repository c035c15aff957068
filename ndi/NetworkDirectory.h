#pragma once

// The runtime's view of the network's sources: publishes this process's senders and
// lists and locates the senders of other processes and machines, through multicast DNS
// service discovery (service type _lumbrel-audio._tcp, one instance per sender, named
// with the sender's full name).
//
// A sender's TXT record carries "txtvers=1", "machine=<machine name>" and
// "stream=<stream name>"; a full name longer than one DNS label (63 bytes) travels whole
// in it too, as "name=<full name>", under a shortened label (ndi/discovery/
// ServiceRecordBuilder.h). Sources are listed and resolved by their whole full names, byte
// for byte; an instance of an older peer, without that key, by its label.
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

    /// Announces a sender under the full name fullNameOf(machineName, streamName); it stays
    /// published until withdraw(). 0, and nothing published, when publishRefusal() refuses
    /// the names.
    Registration publish(const std::string& machineName, const std::string& streamName,
                         uint16_t port);
    /// Why a sender of streamName on machineName cannot be published under its exact full
    /// name (a sentence naming the full name and the reason: empty, not UTF-8, or more
    /// bytes than an instance name can take), or nullopt when it can. Pure; any thread.
    static std::optional<std::string> publishRefusal(const std::string& machineName,
                                                     const std::string& streamName);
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
