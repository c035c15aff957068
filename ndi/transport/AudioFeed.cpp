/*
 * Keeps one outgoing TCP connection to a source's sender and turns the audio messages it receives
 * into audio frames for the source's hub. serve() drives a three-state machine. When idle, it
 * calls connect() once nextAttempt has passed. While connecting, it polls the non-blocking connect
 * without waiting. Once connected, it flushes output (first the Hello), then read() drains the
 * socket into input and parses whole messages. Failures go through noteEnding(), which records a
 * reason under statsMutex, and disconnect(), which clears the buffers and sequence and schedules
 * the next attempt one retryInterval later.
 */
#include "ndi/transport/AudioFeed.h"

#include "ndi/transport/AudioWire.h"

namespace lumbrel
{
namespace
{

using namespace std::chrono_literals;

// A connect not finished this long after connect() set lastData is abandoned, with no ending
// recorded.
constexpr auto connectTimeout = 3s;
// Wait between an ended or failed attempt and the next one.
constexpr auto retryInterval = 1s;
/// Input read before it is parsed: two of the largest messages.
constexpr size_t inputLimit = 2 * (AudioWire::headerSize + AudioWire::maxAudioPayload);

} // namespace

AudioFeed::AudioFeed(std::string fullName, std::shared_ptr<SourceHub> sourceHub, Resolver resolver)
    : name(std::move(fullName)), hub(std::move(sourceHub)), resolve(std::move(resolver)),
      nextAttempt(Clock::now())
{
}

AudioFeed::~AudioFeed() = default;

ReceiverConnectionStats AudioFeed::connectionStats() const
{
    // The record is copied under the lock so other threads get a consistent snapshot; name and the
    // connected flag are filled in on the copy only.
    const std::lock_guard lock(statsMutex);
    auto copy = stats;
    copy.sourceName = name;
    copy.connected = connected();
    return copy;
}

void AudioFeed::watch(SocketPoller& poller) const
{
    if (!socket.isOpen())
        return;
    // While connecting, only writability shows that the connect finished; once connected, reading
    // is always wanted and writing only while output waits.
    if (state == State::connecting)
        poller.add(socket.handle(), false, true);
    else
        poller.add(socket.handle(), true, !output.empty());
}

void AudioFeed::serve(Clock::time_point now)
{
    switch (state)
    {
    case State::idle:
        if (now >= nextAttempt)
            connect(now);
        return;
    case State::connecting:
    {
        // The poller is refilled with only this socket and asked with a zero wait, so serve()
        // never blocks here.
        connectCheck.clear();
        connectCheck.add(socket.handle(), false, true);
        if (connectCheck.wait(0) <= 0)
        {
            // lastData still holds the time the connect started: started at t and polled at t+3.5
            // s, the attempt closes and the next one comes at t+4.5 s.
            if (now - lastData > connectTimeout)
                disconnect(now);
            return;
        }
        // Writable only means the connect finished; its outcome says whether it succeeded.
        if (socket.connectOutcome() != SocketResult::done)
        {
            disconnect(now);
            return;
        }
        state = State::connected;
        lastData = now;
        // The Hello is only queued here; the fallthrough into the connected case sends it in this
        // same call.
        AudioWire::writeHello(name, output);
        isConnected.store(true, std::memory_order_relaxed);
        {
            const std::lock_guard lock(statsMutex);
            ++stats.connections;
        }
        [[fallthrough]];
    }
    case State::connected:
    {
        size_t offset = 0;
        // Sends until the socket takes no more; a would-block or zero-byte write leaves the rest
        // for the next round.
        while (offset < output.size())
        {
            size_t written = 0;
            const auto result =
                socket.send(output.data() + offset, output.size() - offset, written);
            if (result == SocketResult::wouldBlock ||
                (result == SocketResult::done && written == 0))
                break;
            if (result != SocketResult::done)
            {
                noteEnding(Ending::lost, "the connection broke");
                disconnect(now);
                return;
            }
            offset += written;
        }
        // Only the sent prefix is removed, so a partly sent message resumes where it stopped.
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(offset));
        // read() may disconnect, which is why the state is checked again before the silence test.
        read(now);
        if (state == State::connected && now - lastData > AudioWire::silenceTimeout)
        {
            noteEnding(Ending::lost, "the sender went silent");
            disconnect(now);
        }
        return;
    }
    }
}

void AudioFeed::connect(Clock::time_point now)
{
    // Set first so that every early return below still waits a full retryInterval.
    nextAttempt = now + retryInterval;
    const auto address = resolve ? resolve(name) : std::nullopt;
    if (!address)
        return;
    const auto host = IpAddress::parse(address->host);
    if (!host)
        return;
    Socket attempt(host->family, Socket::Type::stream);
    if (!attempt.setNonBlocking())
        return;
    attempt.setNoDelay();
    // A non-blocking connect normally reports it is under way; only an outright failure is
    // dropped, the rest is finished in serve().
    if (attempt.connect({*host, address->port}) == SocketResult::failed)
        return;
    socket = std::move(attempt);
    state = State::connecting;
    lastData = now;
}

void AudioFeed::disconnect(Clock::time_point now)
{
    socket.close();
    state = State::idle;
    input.clear();
    output.clear();
    // Cleared so the first message of the next connection does not count as a gap.
    lastSequence.reset();
    isConnected.store(false, std::memory_order_relaxed);
    nextAttempt = now + retryInterval;
}

void AudioFeed::noteEnding(Ending ending, std::string reason)
{
    const std::lock_guard lock(statsMutex);
    // Each kind of ending has its own counter and keeps only its latest reason.
    switch (ending)
    {
    case Ending::refused:
        ++stats.refused;
        stats.refusedReason = std::move(reason);
        return;
    case Ending::dropped:
        ++stats.dropped;
        stats.droppedReason = std::move(reason);
        return;
    case Ending::lost:
        ++stats.lost;
        stats.lostReason = std::move(reason);
        return;
    }
}

void AudioFeed::read(Clock::time_point now)
{
    uint8_t buffer[65536];
    std::optional<std::string> ended; // why the connection ended, when it did
    for (;;)
    {
        size_t got = 0;
        const auto result = socket.receive(buffer, sizeof(buffer), got);
        if (result == SocketResult::done)
        {
            input.insert(input.end(), buffer, buffer + got);
            lastData = now;
            // Input grows by whole receives, so reading stops once it passes two of the largest
            // messages and the loop cannot grow without bound while the sender keeps writing.
            if (input.size() > inputLimit)
                break; // parse what is here before reading more
            continue;
        }
        // What arrived before the end is still read: a Refusal is the last message.
        if (result != SocketResult::wouldBlock)
            ended = result == SocketResult::closed ? "the sender closed the connection"
                                                   : "the connection was reset";
        break;
    }

    // Bytes of handled messages, erased in one step at the end instead of per message.
    size_t consumed = 0;
    for (;;)
    {
        AudioWire::Header header;
        const auto result =
            AudioWire::parseHeader(input.data() + consumed, input.size() - consumed, header);
        if (result == AudioWire::ParseResult::needMore)
            break;
        // The sender never says Hello to a receiver, so one is treated like malformed input.
        if (result == AudioWire::ParseResult::malformed ||
            header.type == AudioWire::MessageType::hello)
        {
            noteEnding(Ending::lost, "the sender broke the protocol");
            disconnect(now);
            return;
        }
        const auto* payload = input.data() + consumed + AudioWire::headerSize;
        if (header.type == AudioWire::MessageType::refusal)
        {
            AudioWire::Refusal refusal;
            if (!AudioWire::readRefusal(payload, header.payloadLength, refusal))
            {
                noteEnding(Ending::lost, "the sender broke the protocol");
                disconnect(now);
                return;
            }
            // The text, if any, follows the reason name after ": ".
            std::string reason = AudioWire::reasonName(refusal.reason);
            if (!refusal.text.empty())
                reason += ": " + refusal.text;
            // The reason code decides whether it counts as refused at once or as dropped.
            noteEnding(AudioWire::isRefusedAtOnce(refusal.reason) ? Ending::refused
                                                                  : Ending::dropped,
                       std::move(reason));
            disconnect(now);
            return;
        }
        if (header.type == AudioWire::MessageType::audio)
        {
            AudioWire::AudioMessage message;
            // planar is reused across messages and the frame below points into it, so its samples
            // stay valid only until the next readAudio.
            if (!AudioWire::readAudio(payload, header.payloadLength, message, planar))
            {
                noteEnding(Ending::lost, "the sender broke the protocol");
                disconnect(now);
                return;
            }
            // Sequences must rise by one: after 7, a 9 (or a 5) counts one gap, however far off.
            if (lastSequence && message.sequence != *lastSequence + 1)
                gaps.fetch_add(1, std::memory_order_relaxed);
            lastSequence = message.sequence;
            NDIlib_audio_frame_v2_t frame;
            frame.sample_rate = static_cast<int>(message.sampleRate);
            frame.no_channels = static_cast<int>(message.channels);
            frame.no_samples = static_cast<int>(message.samples);
            frame.timestamp = message.timestamp;
            frame.p_data = planar.data();
            // Planar layout, one channel after another: 480 samples give a stride of 1920 bytes.
            frame.channel_stride_in_bytes = static_cast<int>(message.samples * sizeof(float));
            hub->deliver(frame);
            received.fetch_add(1, std::memory_order_relaxed);
        }
        // Any other complete message, such as a keep-alive, is skipped by its length.
        consumed += AudioWire::headerSize + header.payloadLength;
    }
    // An end seen while reading is handled only after the messages before it, so a final Refusal
    // is recorded instead of a bare close.
    if (ended)
    {
        noteEnding(Ending::lost, std::move(*ended));
        disconnect(now);
        return;
    }
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(consumed));
}

} // namespace lumbrel
