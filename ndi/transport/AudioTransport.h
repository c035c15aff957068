#pragma once

// Audio between processes and machines: every sender listens on a TCP port of its own
// and pushes its frames to each receiver that connects (AudioSender); every receiving feed
// connects to the sender it is told about and hands the frames to its source's hub
// (AudioFeed).
//
// One transport per process (instance()), with one network thread that owns every socket
// and serves every sender and feed in rounds: it waits until a socket is ready, the
// sending thread wakes it, or 100 ms pass, then gives each sender and feed its turn. No
// turn waits on a socket, so a slow or hostile peer costs the others nothing. Calls on
// the transport come from any thread; AudioSender::send() comes from the thread that sends
// (the routing cycle) and never blocks or allocates.
//
// The wire format is in AudioWire.h, the limits a sender sets its receivers in
// model/TransportLimits.h.

#include "ndi/net/Socket.h"
#include "ndi/transport/AudioFeed.h"
#include "ndi/transport/AudioSender.h"
#include "model/TransportLimits.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumbrel
{

struct RuntimeServices;

class AudioTransport
{
public:
    static AudioTransport& instance();
    ~AudioTransport();
    AudioTransport(const AudioTransport&) = delete;
    AudioTransport& operator=(const AudioTransport&) = delete;

    /// Any thread (not the sending one): a listening sender.
    std::shared_ptr<AudioSender> openSender(const std::string& fullName,
                                            const TransportLimits& limits = {});
    /// A feed that keeps connecting to the source while it exists.
    std::shared_ptr<AudioFeed> openFeed(const std::string& fullName, std::shared_ptr<SourceHub> hub,
                                        AudioFeed::Resolver resolver);
    /// Closes the sockets; the network thread lets go of the object.
    void close(const std::shared_ptr<AudioSender>& sender);
    void close(const std::shared_ptr<AudioFeed>& feed);

    /// Any thread: the counts of every open sender, in the order they were opened.
    std::vector<SenderConnectionStats> senderStats();
    /// Any thread: the connections of every open feed, in the order they were opened.
    std::vector<ReceiverConnectionStats> feedStats();

    /// The sending thread: tells the network thread that frames wait.
    void wake();

private:
    friend struct RuntimeServices;
    AudioTransport();
    void run();

    std::mutex mutex; // guards the two lists below against the network thread's copies
    std::vector<std::shared_ptr<AudioSender>> senders;
    std::vector<std::shared_ptr<AudioFeed>> feeds;
    Waker waker;                          // any thread -> the network thread
    std::atomic<bool> wakePending{false}; // one wake per round of the network thread
    SocketPoller poller;                  // network thread: every socket of the transport
    std::atomic<bool> running{true};
    std::thread thread;
};

} // namespace lumbrel
