#pragma once

// The network side of one sender: its listening socket, the connections of its receivers,
// and the audio on its way to them.
//
// The sending thread (the routing cycle) calls send() once per frame; it never blocks or
// allocates: the frame's message goes into a handoff ring that holds half a second of the
// sender's audio (FrameHandoff), and a frame that finds it full is dropped and counted.
// The network thread takes the messages into a backlog that every receiver reads at its
// own place (SenderBacklog), so each message is held once, and only while a receiver still
// needs it, for at most a second of audio (TransportLimits::receiverQueue): a receiver that
// falls further behind loses frames for itself only.
//
// A connection goes through these states:
//   awaitingHello  accepted; it must say Hello within TransportLimits::helloTimeout;
//   receiving      said Hello and was given a receiver place: audio flows to it;
//   closing        refused or dropped: its last messages (the rest of the audio message
//                  it was in, then a Refusal with the reason) go out, the sending side is
//                  shut down, and the socket is closed when the peer closes, or after
//                  TransportLimits::closingGrace (reset, when what was left did not go);
//   closed         the socket is closed; the record goes at the end of the round.
// Admission and the limits (TransportLimits): a connection that finds every place for
// connections without a Hello taken, and a Hello that finds every receiver place taken,
// is refused at once, unless a place is held by a peer that does not do its part (no Hello
// for a second, or a connection that took no byte for a second while audio waited): that
// one is dropped and the newcomer takes its place. A receiver that takes no byte for
// TransportLimits::stalledReceiverTimeout while audio waits is dropped.
//
// Created, closed and served by the transport (AudioTransport); counters are readable from
// any thread.

#include "ndi/NdiLib.h"
#include "ndi/RuntimeStats.h"
#include "ndi/net/Socket.h"
#include "ndi/transport/AudioWire.h"
#include "ndi/transport/FrameHandoff.h"
#include "ndi/transport/SenderBacklog.h"
#include "model/TransportLimits.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumbrel
{

class AudioSender
{
public:
    using Clock = std::chrono::steady_clock;

    AudioSender(std::string fullName, const TransportLimits& limits);
    ~AudioSender();
    AudioSender(const AudioSender&) = delete;
    AudioSender& operator=(const AudioSender&) = delete;

    /// The sending thread: queues a frame for every receiver. Never blocks or allocates.
    void send(const NDIlib_audio_frame_v2_t& frame);

    /// The TCP port receivers connect to (0 when listening failed).
    uint16_t port() const { return listenPort; }
    /// Any thread.
    int connectedReceivers() const { return receiverCount.load(std::memory_order_acquire); }
    uint64_t droppedFrames() const { return framesNotHandedOver.load(std::memory_order_relaxed); }
    SenderConnectionStats stats() const;

    /// The network thread (through the transport): adds every socket to wait on, and does
    /// what they and the time ask for.
    void watch(SocketPoller& poller) const;
    void serve(Clock::time_point now);

private:
    struct Connection;
    enum class State
    {
        awaitingHello,
        receiving,
        closing,
        closed,
    };

    // Network thread: the steps of serve().
    void takeFrames(Clock::time_point now);
    void acceptConnections(Clock::time_point now);
    void readFrom(Connection& connection, Clock::time_point now);
    void admitPending(Connection& connection, Clock::time_point now);
    void admitReceiver(Connection& connection, Clock::time_point now);
    void checkTimes(Connection& connection, Clock::time_point now);
    void writeTo(Connection& connection, Clock::time_point now);
    void finishClosed();
    void publishCounts();

    void startClosing(Connection& connection, AudioWire::RefusalReason reason,
                      Clock::time_point now);
    void enterState(Connection& connection, State state);
    /// Closes the socket now: in order, or with a reset that throws away what was not sent.
    void close(Connection& connection, bool reset);
    Connection* longestIdle(State state, Clock::time_point now) const;
    bool hasAudioWaiting(const Connection& connection) const;
    std::shared_ptr<const WireMessage> refusalMessage(AudioWire::RefusalReason reason) const;

    const std::string name;
    const TransportLimits limits;
    Socket listenSocket;
    uint16_t listenPort = 0;

    FrameHandoff handoff;      // sending thread -> network thread
    uint64_t nextSequence = 0; // sending thread

    // Network thread.
    SenderBacklog backlog;
    std::vector<std::unique_ptr<Connection>> connections;
    int countInState[4] = {0, 0, 0, 0};
    Clock::time_point lastMessage;
    std::shared_ptr<const WireMessage> keepAlive;

    // Network thread -> any thread.
    std::atomic<int> receiverCount{0};
    std::atomic<int> pendingCount{0};
    std::atomic<uint64_t> refusedTooManyReceivers{0};
    std::atomic<uint64_t> refusedTooManyPending{0};
    std::atomic<uint64_t> droppedNoHello{0};
    std::atomic<uint64_t> droppedNotReading{0};
    std::atomic<uint64_t> framesLostByReceivers{0};
    std::atomic<size_t> queuedBytes{0};
    std::atomic<size_t> handoffBytes{0};
    // Sending thread -> any thread.
    std::atomic<uint64_t> framesNotHandedOver{0};
};

} // namespace lumbrel
