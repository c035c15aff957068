#pragma once

// Audio between processes and machines: every sender listens on a TCP port of its own
// and pushes its frames to each receiver that connects; every receiving feed connects
// to the sender it is told about and hands the frames to its source's hub.
//
// One transport per process (instance()), with one network thread that owns every
// socket. Calls on it come from any thread; AudioSender::send() comes from the thread
// that sends (the routing cycle) and never blocks or allocates: it writes the frame's
// message into the sender's preallocated ring (2 MB, over a second of audio for a sender
// of 8 channels, so a stall of the network thread costs nothing), and a frame that finds
// the ring full is dropped and counted. A receiver that cannot keep up loses frames for
// itself only.
//
// The wire format is in AudioWire.h.

#include "ndi/LocalDirectory.h"
#include "ndi/NdiLib.h"
#include "ndi/net/Socket.h"
#include "ndi/transport/MessageRing.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumbrel
{

struct RuntimeServices;

/// Where a source can be reached.
struct SourceAddress
{
    std::string host; ///< numeric IPv4 or IPv6 address
    uint16_t port = 0;
};

/// The network side of one sender. Created and released through the transport.
class AudioSender
{
public:
    explicit AudioSender(std::string fullName);
    ~AudioSender();
    AudioSender(const AudioSender&) = delete;
    AudioSender& operator=(const AudioSender&) = delete;

    /// The sending thread: queues a frame for every connected receiver. Never blocks.
    void send(const NDIlib_audio_frame_v2_t& frame);

    /// The TCP port receivers connect to (0 when listening failed).
    uint16_t port() const { return listenPort; }
    int connectedReceivers() const { return clientCount.load(std::memory_order_relaxed); }
    uint64_t droppedFrames() const { return dropped.load(std::memory_order_relaxed); }

private:
    friend class AudioTransport;
    struct Client;
    static constexpr size_t ringBytes = 2u << 20;

    std::string name;
    Socket listenSocket;
    uint16_t listenPort = 0;
    MessageRing messages{ringBytes}; // sending thread -> network thread
    uint64_t nextSequence = 0;       // sending thread
    std::atomic<int> clientCount{0};
    std::atomic<uint64_t> dropped{0};
    std::vector<std::unique_ptr<Client>> clients; // network thread
    std::chrono::steady_clock::time_point lastMessage;
};

/// Feeds one source's hub from the network. Created and released through the transport.
class AudioFeed
{
public:
    /// Returns where the source is now, or nothing while it is unknown or served locally.
    using Resolver = std::function<std::optional<SourceAddress>(const std::string& fullName)>;

    AudioFeed(std::string fullName, std::shared_ptr<SourceHub> hub, Resolver resolver);
    ~AudioFeed();
    AudioFeed(const AudioFeed&) = delete;
    AudioFeed& operator=(const AudioFeed&) = delete;

    bool connected() const { return isConnected.load(std::memory_order_relaxed); }
    uint64_t framesReceived() const { return received.load(std::memory_order_relaxed); }
    uint64_t sequenceGaps() const { return gaps.load(std::memory_order_relaxed); }

private:
    friend class AudioTransport;
    enum class State
    {
        idle,       ///< waiting for the next attempt
        connecting, ///< non-blocking connect under way
        connected,  ///< Hello sent, frames arriving
    };

    std::string name;
    std::shared_ptr<SourceHub> hub;
    Resolver resolve;
    State state = State::idle;
    Socket socket;
    std::chrono::steady_clock::time_point nextAttempt;
    std::chrono::steady_clock::time_point lastData;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    std::vector<float> planar;
    std::optional<uint64_t> lastSequence;
    std::atomic<bool> isConnected{false};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> gaps{0};
};

class AudioTransport
{
public:
    static AudioTransport& instance();
    ~AudioTransport();
    AudioTransport(const AudioTransport&) = delete;
    AudioTransport& operator=(const AudioTransport&) = delete;

    /// Any thread (not the sending one): a listening sender.
    std::shared_ptr<AudioSender> openSender(const std::string& fullName);
    /// A feed that keeps connecting to the source while it exists.
    std::shared_ptr<AudioFeed> openFeed(const std::string& fullName, std::shared_ptr<SourceHub> hub,
                                        AudioFeed::Resolver resolver);
    /// Closes the sockets; the network thread lets go of the object.
    void close(const std::shared_ptr<AudioSender>& sender);
    void close(const std::shared_ptr<AudioFeed>& feed);

    /// The sending thread: tells the network thread that frames wait.
    void wake();

private:
    friend struct RuntimeServices;
    AudioTransport();
    void run();
    void serveSender(AudioSender& sender, std::chrono::steady_clock::time_point now);
    void serveFeed(AudioFeed& feed, std::chrono::steady_clock::time_point now);
    void readFeed(AudioFeed& feed, std::chrono::steady_clock::time_point now);
    void dropFeedConnection(AudioFeed& feed, std::chrono::steady_clock::time_point now);

    std::mutex mutex; // guards the two lists below against the network thread's copies
    std::vector<std::shared_ptr<AudioSender>> senders;
    std::vector<std::shared_ptr<AudioFeed>> feeds;
    Waker waker;                          // any thread -> the network thread
    std::atomic<bool> wakePending{false}; // one wake per round of the network thread
    SocketPoller poller;                  // network thread: every socket of the transport
    SocketPoller connectCheck;            // network thread: whether one feed's connect has finished
    std::atomic<bool> running{true};
    std::thread thread;
};

} // namespace lumbrel
