#pragma once

// The receiving side of the transport: one feed per source heard over the network. It
// connects to the sender while the source exists, says Hello, and hands every audio frame
// to the source's hub (and so to its frame synchronisers). A connection that breaks, goes
// silent or is refused is tried again a second later.
//
// When the sender ends the connection with a Refusal, the feed keeps the reason: refused
// at once (the sender's receiver places are taken, ...) or dropped (it took no audio for
// too long, ...). A connection that ends without one is counted as lost.
//
// Created, closed and served by the transport (AudioTransport); the counters and
// connectionStats() are readable from any thread.

#include "ndi/LocalDirectory.h"
#include "ndi/RuntimeStats.h"
#include "ndi/net/Socket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumbrel
{

/// Where a source can be reached.
struct SourceAddress
{
    std::string host; ///< numeric IPv4 or IPv6 address
    uint16_t port = 0;
};

class AudioFeed
{
public:
    using Clock = std::chrono::steady_clock;
    /// Returns where the source is now, or nothing while it is unknown or served locally.
    /// Called on the network thread.
    using Resolver = std::function<std::optional<SourceAddress>(const std::string& fullName)>;

    AudioFeed(std::string fullName, std::shared_ptr<SourceHub> hub, Resolver resolver);
    ~AudioFeed();
    AudioFeed(const AudioFeed&) = delete;
    AudioFeed& operator=(const AudioFeed&) = delete;

    /// Any thread.
    bool connected() const { return isConnected.load(std::memory_order_relaxed); }
    uint64_t framesReceived() const { return received.load(std::memory_order_relaxed); }
    uint64_t sequenceGaps() const { return gaps.load(std::memory_order_relaxed); }
    ReceiverConnectionStats connectionStats() const;

    /// The network thread (through the transport): adds its socket to wait on, and does
    /// what the socket and the time ask for.
    void watch(SocketPoller& poller) const;
    void serve(Clock::time_point now);

private:
    enum class State
    {
        idle,       ///< waiting for the next attempt
        connecting, ///< non-blocking connect under way
        connected,  ///< Hello sent, frames arriving
    };
    enum class Ending
    {
        refused, ///< the sender turned the connection away at once
        dropped, ///< the sender ended it, with a reason
        lost,    ///< it ended without one
    };

    void connect(Clock::time_point now);
    void read(Clock::time_point now);
    /// Ends the connection (if any); the next attempt comes a second later.
    void disconnect(Clock::time_point now);
    void noteEnding(Ending ending, std::string reason);

    const std::string name;
    const std::shared_ptr<SourceHub> hub;
    const Resolver resolve;

    // Network thread.
    State state = State::idle;
    Socket socket;
    SocketPoller connectCheck; // whether the connect has finished
    Clock::time_point nextAttempt;
    Clock::time_point lastData;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    std::vector<float> planar;
    std::optional<uint64_t> lastSequence;

    // Network thread -> any thread.
    std::atomic<bool> isConnected{false};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> gaps{0};
    mutable std::mutex statsMutex; // guards the record below
    ReceiverConnectionStats stats;
};

} // namespace lumbrel
