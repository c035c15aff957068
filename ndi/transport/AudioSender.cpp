/*
 * Serves one source's audio over TCP to many receivers, fed by the sending thread through a
 * handoff ring. send() runs on the sending thread: while a receiver is published, it writes each
 * frame as a message into the ring and wakes the transport. serve() runs on the network thread and
 * moves ring messages into a shared backlog. It then accepts and reads connections, writes each
 * receiver the backlog from its own nextIndex, and enforces timeouts. Finally it removes closed
 * connections and trims the backlog. Connection states change only through enterState(), which
 * keeps countInState in step. A closing connection is sent a Refusal telling why, then its send
 * side is shut.
 */
#include "ndi/transport/AudioSender.h"

#include "ndi/transport/AudioTransport.h"

#include <algorithm>
#include <cstdio>

namespace lumbrel
{
namespace
{

/// Waiting connections the system keeps for the network thread to accept.
constexpr int listenBacklog = 1024;
/// Bytes read from one connection in one round: a receiver says little.
constexpr size_t maxReadPerRound = 64u << 10;
/// A receiver sends Hellos and KeepAlives only: more input than one Hello is an error.
constexpr size_t maxInput = AudioWire::headerSize + AudioWire::maxHelloPayload;

// Formats a millisecond duration for Refusal texts with %g: 2500 ms gives "2.5 s".
std::string secondsText(std::chrono::milliseconds time)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(time.count()) / 1000.0);
    return text;
}

} // namespace

/// One accepted TCP connection (network thread only).
struct AudioSender::Connection
{
    Socket socket;
    // Whoever adds a connection must count it in countInState under this state, as
    // acceptConnections() does.
    State state = State::awaitingHello;
    Clock::time_point since;        ///< when it entered its state
    Clock::time_point lastProgress; ///< receiving: a byte was taken, or none waited
    std::vector<uint8_t> input;
    uint64_t nextIndex = 0;                      ///< receiving: its next backlog message
    std::shared_ptr<const WireMessage> current;  ///< the message being written out
    size_t currentOffset = 0;                    ///< bytes of it written
    std::shared_ptr<const WireMessage> farewell; ///< closing: the Refusal, after current
    bool sendShutDown = false;                   ///< closing: everything went, the end too
};

AudioSender::AudioSender(std::string fullName, const TransportLimits& senderLimits)
    : name(std::move(fullName)), limits(senderLimits), handoff(senderLimits.handoff)
{
    std::vector<uint8_t> bytes;
    AudioWire::writeKeepAlive(bytes);
    // Built once; every receiver that needs a keep-alive shares these bytes.
    keepAlive = std::make_shared<const WireMessage>(WireMessage{std::move(bytes), 0.0});

    // Every address of the machine, at a port the system picks.
    Socket listener(4, Socket::Type::stream);
    // Port 0 lets the system choose; on any failure listenSocket stays unopened, so watch() never
    // adds it.
    if (!listener.bind({IpAddress::anyV4(), 0}) || !listener.listen(listenBacklog) ||
        !listener.setNonBlocking())
        return;
    const auto local = listener.localEndpoint();
    if (!local)
        return;
    listenSocket = std::move(listener);
    listenPort = local->port;
    // Starts the keep-alive clock for takeFrames().
    lastMessage = Clock::now();
}

AudioSender::~AudioSender() = default;

void AudioSender::send(const NDIlib_audio_frame_v2_t& frame)
{
    if (!AudioWire::isSendable(frame))
        return;
    const auto size = AudioWire::audioMessageSize(frame.no_channels, frame.no_samples);
    // The ring learns the message size and duration even with no receiver: 480 samples at 48000 Hz
    // give 10000 µs.
    handoff.noteShape(size,
                      static_cast<uint32_t>(static_cast<uint64_t>(frame.no_samples) * 1000000u /
                                            static_cast<uint64_t>(frame.sample_rate)));
    // Pairs with the release store in publishCounts(), which resizes the ring before it publishes
    // a receiver.
    if (receiverCount.load(std::memory_order_acquire) == 0)
        return;
    auto* message = handoff.reserve(size);
    // A full ring drops the frame but still spends its sequence number.
    if (message == nullptr)
    {
        framesNotHandedOver.fetch_add(1, std::memory_order_relaxed);
        ++nextSequence; // receivers see the gap
        return;
    }
    // With no receiver the sequence does not advance, so receivers joining later see no gap from
    // that time.
    AudioWire::writeAudio(frame, nextSequence++, message);
    handoff.commit(size);
    AudioTransport::instance().wake();
}

SenderConnectionStats AudioSender::stats() const
{
    // Each counter is read on its own, so the fields are not one atomic snapshot.
    SenderConnectionStats stats;
    stats.fullName = name;
    stats.port = listenPort;
    stats.receivers = receiverCount.load(std::memory_order_relaxed);
    stats.pendingConnections = pendingCount.load(std::memory_order_relaxed);
    stats.refusedTooManyReceivers = refusedTooManyReceivers.load(std::memory_order_relaxed);
    stats.refusedTooManyPending = refusedTooManyPending.load(std::memory_order_relaxed);
    stats.droppedNoHello = droppedNoHello.load(std::memory_order_relaxed);
    stats.droppedNotReading = droppedNotReading.load(std::memory_order_relaxed);
    stats.framesNotHandedOver = framesNotHandedOver.load(std::memory_order_relaxed);
    stats.framesLostByReceivers = framesLostByReceivers.load(std::memory_order_relaxed);
    stats.queuedBytes = queuedBytes.load(std::memory_order_relaxed);
    stats.handoffBytes = handoffBytes.load(std::memory_order_relaxed);
    stats.limits = limits;
    return stats;
}

void AudioSender::watch(SocketPoller& poller) const
{
    if (listenSocket.isOpen())
        poller.add(listenSocket.handle(), true, false);
    for (const auto& connection : connections)
    {
        // Reading is always wanted, to see Hellos and closes; writing only while a receiver has
        // audio waiting or a closing connection still owes its shutdown.
        bool write = false;
        if (connection->state == State::receiving)
            write = hasAudioWaiting(*connection);
        else if (connection->state == State::closing)
            write = !connection->sendShutDown;
        poller.add(connection->socket.handle(), true, write);
    }
}

void AudioSender::serve(Clock::time_point now)
{
    // Taken before new connections are admitted, so a receiver admitted this round starts after
    // these frames.
    takeFrames(now);
    acceptConnections(now);
    for (const auto& connection : connections)
    {
        if (connection->state == State::closed)
            continue;
        readFrom(*connection, now);
        // Writing first: a receiver that takes what waits is not idle.
        if (connection->state != State::closed)
            writeTo(*connection, now);
        if (connection->state != State::closed)
            checkTimes(*connection, now);
    }
    // Closed connections are erased only after the loop, which iterates over the same vector.
    finishClosed();
    publishCounts();
}

void AudioSender::takeFrames(Clock::time_point now)
{
    // With no receiving connection the ring is still drained, but nothing is kept.
    const bool anyReceiver = countInState[static_cast<int>(State::receiving)] > 0;
    bool tookAudio = false;
    size_t size = 0;
    while (const auto* message = handoff.peek(size))
    {
        if (anyReceiver)
        {
            auto shared = std::make_shared<WireMessage>();
            shared->bytes.assign(message, message + size);
            // The duration lets the backlog be trimmed by seconds of audio.
            shared->audioSeconds = AudioWire::audioSeconds(message);
            backlog.append(std::move(shared));
        }
        handoff.release(size);
        tookAudio = true;
    }
    // After keepAliveInterval with no audio, each receiver with nothing waiting gets the
    // keep-alive; one with audio waiting needs none.
    if (tookAudio)
        lastMessage = now;
    else if (now - lastMessage >= AudioWire::keepAliveInterval)
    {
        for (const auto& connection : connections)
            if (connection->state == State::receiving && !hasAudioWaiting(*connection))
            {
                connection->current = keepAlive;
                connection->currentOffset = 0;
            }
        lastMessage = now;
    }
}

void AudioSender::acceptConnections(Clock::time_point now)
{
    // Bounded per round so a flood of connects cannot stall the rest of serve().
    for (int i = 0; i < limits.maxAcceptsPerRound; ++i)
    {
        Socket accepted = listenSocket.accept();
        // An unopened socket means no connection waits.
        if (!accepted.isOpen())
            return;
        accepted.setNonBlocking();
        accepted.setNoDelay();
        accepted.setSendBufferSize(limits.socketSendBuffer);
        auto connection = std::make_unique<Connection>();
        connection->socket = std::move(accepted);
        connection->since = now;
        ++countInState[static_cast<int>(State::awaitingHello)];
        connections.push_back(std::move(connection));
        // A receiver says Hello as soon as it is connected: when the Hello is here already,
        // the connection takes no place among those that wait for one.
        auto& fresh = *connections.back();
        readFrom(fresh, now);
        // The read may already have admitted it as a receiver or started closing it.
        if (fresh.state == State::awaitingHello)
            admitPending(fresh, now);
    }
}

void AudioSender::readFrom(Connection& connection, Clock::time_point now)
{
    uint8_t buffer[4096];
    size_t total = 0;
    bool peerClosed = false;
    // Bounds one round; the last receive may pass the bound by one buffer.
    while (total < maxReadPerRound)
    {
        size_t got = 0;
        const auto result = connection.socket.receive(buffer, sizeof(buffer), got);
        if (result == SocketResult::wouldBlock)
            break;
        if (result != SocketResult::done)
        {
            peerClosed = true;
            break;
        }
        total += got;
        // A closing connection's bytes are discarded; it is read only to see the peer's end.
        if (connection.state != State::closing)
            connection.input.insert(connection.input.end(), buffer, buffer + got);
        if (connection.input.size() > 2 * maxInput)
            break; // too much for a receiver: the parse below ends it
    }

    size_t consumed = 0;
    while (connection.state != State::closing)
    {
        AudioWire::Header header;
        const auto result = AudioWire::parseHeader(connection.input.data() + consumed,
                                                   connection.input.size() - consumed, header);
        // needMore with at most maxInput left is a partial message to finish later; with more, no
        // valid receiver message can fit, so it falls through and closes.
        if (result == AudioWire::ParseResult::needMore &&
            connection.input.size() - consumed <= maxInput)
            break;
        // A receiver has nothing to send but Hellos and keep-alives.
        if (result != AudioWire::ParseResult::complete ||
            (header.type != AudioWire::MessageType::hello &&
             header.type != AudioWire::MessageType::keepAlive))
        {
            // A protocol error closes at once, without a Refusal.
            close(connection, false);
            return;
        }
        consumed += AudioWire::headerSize + header.payloadLength;
        // A later Hello from a receiving connection is consumed and ignored.
        if (header.type == AudioWire::MessageType::hello &&
            connection.state == State::awaitingHello)
            admitReceiver(connection, now);
    }
    // startClosing() may have cleared input during the loop, making consumed stale, so a closing
    // connection drops its input whole.
    if (connection.state == State::closing)
        connection.input.clear();
    else
        connection.input.erase(connection.input.begin(),
                               connection.input.begin() + static_cast<std::ptrdiff_t>(consumed));

    // A receiver that leaves, or a closing connection whose peer has read its end.
    if (peerClosed)
        close(connection, false);
}

void AudioSender::admitPending(Connection& connection, Clock::time_point now)
{
    // The new connection is already counted: with a limit of 100, only the 101st waiting one acts.
    if (countInState[static_cast<int>(State::awaitingHello)] <= limits.maxPendingConnections)
        return;
    // A pending connection that has waited at least displaceAfter makes room; otherwise the
    // newcomer is refused.
    if (auto* idle = longestIdle(State::awaitingHello, now))
    {
        startClosing(*idle, AudioWire::RefusalReason::noHello, now);
        return;
    }
    startClosing(connection, AudioWire::RefusalReason::tooManyPendingConnections, now);
}

void AudioSender::admitReceiver(Connection& connection, Clock::time_point now)
{
    // At the limit, a receiver that has had audio waiting for displaceAfter is displaced; without
    // one the newcomer is refused.
    if (countInState[static_cast<int>(State::receiving)] >= limits.maxReceivers)
    {
        auto* idle = longestIdle(State::receiving, now);
        if (idle == nullptr)
        {
            startClosing(connection, AudioWire::RefusalReason::tooManyReceivers, now);
            return;
        }
        startClosing(*idle, AudioWire::RefusalReason::displaced, now);
    }
    // A displaced receiver has already left the receiving count, so this stays within
    // maxReceivers.
    enterState(connection, State::receiving);
    connection.since = now;
    connection.lastProgress = now;
    connection.nextIndex = backlog.end(); // from the next frame on
}

void AudioSender::checkTimes(Connection& connection, Clock::time_point now)
{
    switch (connection.state)
    {
    case State::awaitingHello:
        if (now - connection.since > limits.helloTimeout)
            startClosing(connection, AudioWire::RefusalReason::noHello, now);
        return;
    case State::receiving:
        // With nothing waiting the receiver counts as keeping up, so only a receiver with audio
        // queued for stalledReceiverTimeout is dropped.
        if (!hasAudioWaiting(connection))
            connection.lastProgress = now;
        else if (now - connection.lastProgress > limits.stalledReceiverTimeout)
            startClosing(connection, AudioWire::RefusalReason::notReading, now);
        return;
    case State::closing:
        // A reset is used only if the shutdown never went out.
        if (now - connection.since > limits.closingGrace)
        {
            // What could not go in the grace time never will: a reset frees it at once.
            close(connection, !connection.sendShutDown);
        }
        return;
    case State::closed:
        return;
    }
}

void AudioSender::writeTo(Connection& connection, Clock::time_point now)
{
    // Nothing is written before the Hello.
    if (connection.state == State::awaitingHello)
        return;
    for (;;)
    {
        // A closing connection finishes its current message, then its Refusal; a receiver takes
        // the next backlog entry.
        if (connection.current == nullptr)
        {
            if (connection.state == State::closing)
            {
                if (connection.farewell == nullptr)
                    break;
                connection.current = std::move(connection.farewell);
            }
            else
            {
                if (connection.nextIndex == backlog.end())
                    break;
                // Backlog entries are shared, so every receiver sends the same bytes without a
                // copy.
                connection.current = backlog.at(connection.nextIndex++);
            }
            connection.currentOffset = 0;
        }
        const auto& bytes = connection.current->bytes;
        size_t sent = 0;
        const auto result = connection.socket.send(bytes.data() + connection.currentOffset,
                                                   bytes.size() - connection.currentOffset, sent);
        // A partial write stays in currentOffset and resumes next round.
        if (result == SocketResult::wouldBlock || (result == SocketResult::done && sent == 0))
            return;
        if (result != SocketResult::done)
        {
            close(connection, false);
            return;
        }
        connection.lastProgress = now;
        connection.currentOffset += sent;
        if (connection.currentOffset == bytes.size())
            connection.current.reset();
    }
    // Reached only when nothing is left; once the Refusal has gone, the send side is shut so the
    // receiver sees the end. The socket stays open until the peer closes or closingGrace passes.
    if (connection.state == State::closing && !connection.sendShutDown)
    {
        connection.socket.shutdownSend();
        connection.sendShutDown = true;
    }
}

void AudioSender::startClosing(Connection& connection, AudioWire::RefusalReason reason,
                               Clock::time_point now)
{
    using Reason = AudioWire::RefusalReason;
    switch (reason)
    {
    case Reason::tooManyReceivers:
        refusedTooManyReceivers.fetch_add(1, std::memory_order_relaxed);
        break;
    case Reason::tooManyPendingConnections:
        refusedTooManyPending.fetch_add(1, std::memory_order_relaxed);
        break;
    case Reason::noHello:
        droppedNoHello.fetch_add(1, std::memory_order_relaxed);
        break;
    case Reason::notReading:
    case Reason::displaced:
        droppedNotReading.fetch_add(1, std::memory_order_relaxed);
        break;
    case Reason::other:
        break;
    }

    // Room among the closing connections: the one closing longest goes at once, one whose
    // Refusal went out first.
    if (countInState[static_cast<int>(State::closing)] >= limits.maxClosingConnections)
    {
        Connection* oldest = nullptr;
        // Prefers connections whose shutdown already went; among equals, the one closing longest.
        for (const auto& other : connections)
            if (other->state == State::closing &&
                (oldest == nullptr || (other->sendShutDown && !oldest->sendShutDown) ||
                 (other->sendShutDown == oldest->sendShutDown && other->since < oldest->since)))
                oldest = other.get();
        if (oldest != nullptr)
            close(*oldest, !oldest->sendShutDown);
    }

    enterState(connection, State::closing);
    connection.since = now;
    // Input is dropped; further bytes from the peer are only read to see its end.
    connection.input.clear();
    // A partly sent message is kept, so the receiver never gets a cut message before the Refusal.
    if (connection.currentOffset == 0)
        connection.current.reset(); // nothing of it went: the Refusal comes first
    connection.farewell = refusalMessage(reason);
    writeTo(connection, now); // a connection turned away hears why at once
}

// Every state change goes through here, keeping countInState equal to the connections in each
// state.
void AudioSender::enterState(Connection& connection, State state)
{
    --countInState[static_cast<int>(connection.state)];
    ++countInState[static_cast<int>(state)];
    connection.state = state;
}

// A reset drops unsent bytes at once; a close lets them go.
void AudioSender::close(Connection& connection, bool reset)
{
    if (reset)
        connection.socket.abort();
    else
        connection.socket.close();
    connection.current.reset();
    connection.farewell.reset();
    enterState(connection, State::closed);
}

// The connection idle longest for at least displaceAfter: a pending one counts from since, a
// receiver from lastProgress.
AudioSender::Connection* AudioSender::longestIdle(State state, Clock::time_point now) const
{
    Connection* idle = nullptr;
    Clock::time_point idleSince;
    for (const auto& connection : connections)
    {
        if (connection->state != state)
            continue;
        Clock::time_point since;
        if (state == State::awaitingHello)
            since = connection->since;
        else if (hasAudioWaiting(*connection))
            since = connection->lastProgress;
        else
            continue; // a receiver that has taken everything is not idle
        if (now - since >= limits.displaceAfter && (idle == nullptr || since < idleSince))
        {
            idle = connection.get();
            idleSince = since;
        }
    }
    return idle;
}

bool AudioSender::hasAudioWaiting(const Connection& connection) const
{
    return connection.current != nullptr || connection.nextIndex < backlog.end();
}

void AudioSender::finishClosed()
{
    const auto closed = [](const std::unique_ptr<Connection>& connection)
    { return connection->state == State::closed; };
    // The closed connections are erased below, so their count starts again at zero.
    countInState[static_cast<int>(State::closed)] = 0;
    connections.erase(std::remove_if(connections.begin(), connections.end(), closed),
                      connections.end());

    // The slowest receiver's index, or end when there is none, bounds what the backlog must keep.
    uint64_t oldestNeeded = backlog.end();
    for (const auto& connection : connections)
        if (connection->state == State::receiving)
            oldestNeeded = std::min(oldestNeeded, connection->nextIndex);
    // The backlog is trimmed given the slowest receiver's index and the queue length in seconds.
    backlog.trim(oldestNeeded, std::chrono::duration<double>(limits.receiverQueue).count());
    for (const auto& connection : connections)
        if (connection->state == State::receiving && connection->nextIndex < backlog.begin())
        {
            // Fell a whole queue behind: the frames in between are gone for it.
            framesLostByReceivers.fetch_add(backlog.begin() - connection->nextIndex,
                                            std::memory_order_relaxed);
            connection->nextIndex = backlog.begin();
        }
}

void AudioSender::publishCounts()
{
    const int receivers = countInState[static_cast<int>(State::receiving)];
    // The sending thread starts to send when it sees a receiver: a ring waits for it by then.
    if (receivers > 0)
        handoff.resize();
    // Release so that send() sees the resized ring once it sees a receiver.
    receiverCount.store(receivers, std::memory_order_release);
    pendingCount.store(countInState[static_cast<int>(State::awaitingHello)],
                       std::memory_order_relaxed);
    queuedBytes.store(backlog.heldBytes(), std::memory_order_relaxed);
    handoffBytes.store(handoff.capacity(), std::memory_order_relaxed);
}

std::shared_ptr<const WireMessage>
AudioSender::refusalMessage(AudioWire::RefusalReason reason) const
{
    using Reason = AudioWire::RefusalReason;
    AudioWire::Refusal refusal;
    refusal.reason = reason;
    // Each reason carries its limit and a readable text; Reason::other carries neither.
    switch (reason)
    {
    case Reason::tooManyReceivers:
        refusal.limit = static_cast<uint32_t>(limits.maxReceivers);
        refusal.text =
            "the sender serves " + std::to_string(limits.maxReceivers) + " receivers at most";
        break;
    case Reason::tooManyPendingConnections:
        refusal.limit = static_cast<uint32_t>(limits.maxPendingConnections);
        refusal.text = std::to_string(limits.maxPendingConnections) +
                       " connections at most may wait for their Hello";
        break;
    case Reason::noHello:
        refusal.limit = static_cast<uint32_t>(limits.helloTimeout.count());
        refusal.text = "no Hello within " + secondsText(limits.helloTimeout);
        break;
    case Reason::notReading:
        refusal.limit = static_cast<uint32_t>(limits.stalledReceiverTimeout.count());
        refusal.text = "took no audio for " + secondsText(limits.stalledReceiverTimeout);
        break;
    case Reason::displaced:
        refusal.limit = static_cast<uint32_t>(limits.displaceAfter.count());
        refusal.text = "took no audio for " + secondsText(limits.displaceAfter) +
                       " while a new receiver needed its place";
        break;
    case Reason::other:
        break;
    }
    std::vector<uint8_t> bytes;
    AudioWire::writeRefusal(refusal, bytes);
    // Built anew for each closing connection.
    return std::make_shared<const WireMessage>(WireMessage{std::move(bytes), 0.0});
}

} // namespace lumbrel
