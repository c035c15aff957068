#include "ndi/transport/AudioTransport.h"

#include "ndi/transport/AudioWire.h"

#include <algorithm>

namespace lumbrel
{
namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto helloTimeout = 3s;
constexpr auto keepAliveInterval = 1s;
constexpr auto silenceTimeout = 5s;
constexpr auto retryInterval = 1s;
constexpr size_t clientBufferLimit = 4u << 20;
constexpr size_t feedInputLimit = 2 * (AudioWire::headerSize + AudioWire::maxAudioPayload);

/// Writes what the socket takes now; false on a broken connection.
bool flush(Socket& socket, std::vector<uint8_t>& buffer, size_t& offset)
{
    while (offset < buffer.size())
    {
        size_t written = 0;
        const auto result = socket.send(buffer.data() + offset, buffer.size() - offset, written);
        if (result == SocketResult::done && written > 0)
        {
            offset += written;
            continue;
        }
        if (result == SocketResult::wouldBlock)
            break;
        return false;
    }
    if (offset == buffer.size())
    {
        buffer.clear();
        offset = 0;
    }
    else if (offset > buffer.size() / 2)
    {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
        offset = 0;
    }
    return true;
}

} // namespace

/// One receiver connected to a sender (network thread only).
struct AudioSender::Client
{
    Socket socket;
    bool helloSeen = false;
    Clock::time_point connectedAt;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    size_t outputOffset = 0;
    uint64_t droppedFrames = 0;
};

AudioSender::AudioSender(std::string fullName) : name(std::move(fullName))
{
    // Every address of the machine, at a port the system picks.
    Socket listener(4, Socket::Type::stream);
    if (!listener.bind({IpAddress::anyV4(), 0}) || !listener.listen(16) ||
        !listener.setNonBlocking())
        return;
    const auto local = listener.localEndpoint();
    if (!local)
        return;
    listenSocket = std::move(listener);
    listenPort = local->port;
    lastMessage = Clock::now();
}

AudioSender::~AudioSender()
{
    clients.clear();
}

void AudioSender::send(const NDIlib_audio_frame_v2_t& frame)
{
    if (clientCount.load(std::memory_order_relaxed) == 0 || !AudioWire::isSendable(frame))
        return;
    const auto size = AudioWire::audioMessageSize(frame.no_channels, frame.no_samples);
    auto* message = messages.reserve(size);
    if (message == nullptr)
    {
        dropped.fetch_add(1, std::memory_order_relaxed);
        ++nextSequence; // receivers see the gap
        return;
    }
    AudioWire::writeAudio(frame, nextSequence++, message);
    messages.commit(size);
    AudioTransport::instance().wake();
}

AudioFeed::AudioFeed(std::string fullName, std::shared_ptr<SourceHub> sourceHub, Resolver resolver)
    : name(std::move(fullName)), hub(std::move(sourceHub)), resolve(std::move(resolver)),
      nextAttempt(Clock::now())
{
}

AudioFeed::~AudioFeed() = default;

AudioTransport::AudioTransport()
{
    thread = std::thread([this] { run(); });
}

AudioTransport::~AudioTransport()
{
    running.store(false);
    wake();
    if (thread.joinable())
        thread.join();
}

std::shared_ptr<AudioSender> AudioTransport::openSender(const std::string& fullName)
{
    auto sender = std::make_shared<AudioSender>(fullName);
    {
        const std::lock_guard lock(mutex);
        senders.push_back(sender);
    }
    wake();
    return sender;
}

std::shared_ptr<AudioFeed> AudioTransport::openFeed(const std::string& fullName,
                                                    std::shared_ptr<SourceHub> hub,
                                                    AudioFeed::Resolver resolver)
{
    auto feed = std::make_shared<AudioFeed>(fullName, std::move(hub), std::move(resolver));
    {
        const std::lock_guard lock(mutex);
        feeds.push_back(feed);
    }
    wake();
    return feed;
}

void AudioTransport::close(const std::shared_ptr<AudioSender>& sender)
{
    const std::lock_guard lock(mutex);
    senders.erase(std::remove(senders.begin(), senders.end(), sender), senders.end());
}

void AudioTransport::close(const std::shared_ptr<AudioFeed>& feed)
{
    const std::lock_guard lock(mutex);
    feeds.erase(std::remove(feeds.begin(), feeds.end(), feed), feeds.end());
}

void AudioTransport::wake()
{
    if (wakePending.exchange(true, std::memory_order_acq_rel))
        return;
    waker.wake();
}

void AudioTransport::run()
{
    while (running.load())
    {
        std::vector<std::shared_ptr<AudioSender>> activeSenders;
        std::vector<std::shared_ptr<AudioFeed>> activeFeeds;
        {
            const std::lock_guard lock(mutex);
            activeSenders = senders;
            activeFeeds = feeds;
        }

        poller.clear();
        poller.add(waker.handle(), true, false);
        for (const auto& sender : activeSenders)
        {
            if (sender->listenSocket.isOpen())
                poller.add(sender->listenSocket.handle(), true, false);
            for (const auto& client : sender->clients)
                poller.add(client->socket.handle(), true, !client->output.empty());
        }
        for (const auto& feed : activeFeeds)
        {
            if (!feed->socket.isOpen())
                continue;
            if (feed->state == AudioFeed::State::connecting)
                poller.add(feed->socket.handle(), false, true);
            else
                poller.add(feed->socket.handle(), true, !feed->output.empty());
        }
        poller.wait(100);

        waker.drain();
        wakePending.store(false, std::memory_order_release);

        const auto now = Clock::now();
        for (const auto& sender : activeSenders)
            serveSender(*sender, now);
        for (const auto& feed : activeFeeds)
            serveFeed(*feed, now);
    }
}

void AudioTransport::serveSender(AudioSender& sender, Clock::time_point now)
{
    // New receivers.
    for (;;)
    {
        Socket accepted = sender.listenSocket.accept();
        if (!accepted.isOpen())
            break;
        accepted.setNonBlocking();
        accepted.setNoDelay();
        auto client = std::make_unique<AudioSender::Client>();
        client->socket = std::move(accepted);
        client->connectedAt = now;
        sender.clients.push_back(std::move(client));
    }

    // Queued frames go to every receiver that said Hello, within its buffer limit.
    bool sentAudio = false;
    size_t size = 0;
    while (const auto* message = sender.messages.peek(size))
    {
        for (auto& client : sender.clients)
        {
            if (!client->helloSeen)
                continue;
            if (client->output.size() - client->outputOffset + size > clientBufferLimit)
            {
                ++client->droppedFrames;
                continue;
            }
            client->output.insert(client->output.end(), message, message + size);
        }
        sender.messages.release(size);
        sentAudio = true;
    }
    if (sentAudio)
        sender.lastMessage = now;
    else if (now - sender.lastMessage >= keepAliveInterval)
    {
        for (auto& client : sender.clients)
            if (client->helloSeen)
                AudioWire::writeKeepAlive(client->output);
        sender.lastMessage = now;
    }

    // Each receiver: read what it says (a Hello, keep-alives), write what is queued.
    for (auto& client : sender.clients)
    {
        bool broken = false;
        uint8_t buffer[4096];
        for (;;)
        {
            size_t got = 0;
            const auto result = client->socket.receive(buffer, sizeof(buffer), got);
            if (result == SocketResult::done)
            {
                client->input.insert(client->input.end(), buffer, buffer + got);
                continue;
            }
            broken = result != SocketResult::wouldBlock;
            break;
        }
        while (!broken)
        {
            AudioWire::Header header;
            const auto result =
                AudioWire::parseHeader(client->input.data(), client->input.size(), header);
            if (result == AudioWire::ParseResult::needMore)
                break;
            if (result == AudioWire::ParseResult::malformed ||
                header.type == AudioWire::MessageType::audio)
            {
                broken = true; // a receiver has nothing to send but Hello and keep-alives
                break;
            }
            if (header.type == AudioWire::MessageType::hello)
                client->helloSeen = true;
            client->input.erase(
                client->input.begin(),
                client->input.begin() +
                    static_cast<std::ptrdiff_t>(AudioWire::headerSize + header.payloadLength));
        }
        if (!client->helloSeen && now - client->connectedAt > helloTimeout)
            broken = true;
        if (!broken)
            broken = !flush(client->socket, client->output, client->outputOffset);
        if (broken)
            client->socket.close();
    }
    sender.clients.erase(std::remove_if(sender.clients.begin(), sender.clients.end(),
                                        [](const auto& client)
                                        { return !client->socket.isOpen(); }),
                         sender.clients.end());
    int ready = 0;
    for (const auto& client : sender.clients)
        ready += client->helloSeen ? 1 : 0;
    sender.clientCount.store(ready, std::memory_order_relaxed);
}

void AudioTransport::dropFeedConnection(AudioFeed& feed, Clock::time_point now)
{
    feed.socket.close();
    feed.state = AudioFeed::State::idle;
    feed.input.clear();
    feed.output.clear();
    feed.lastSequence.reset();
    feed.isConnected.store(false, std::memory_order_relaxed);
    feed.nextAttempt = now + retryInterval;
}

void AudioTransport::serveFeed(AudioFeed& feed, Clock::time_point now)
{
    switch (feed.state)
    {
    case AudioFeed::State::idle:
    {
        if (now < feed.nextAttempt)
            return;
        feed.nextAttempt = now + retryInterval;
        const auto address = feed.resolve ? feed.resolve(feed.name) : std::nullopt;
        if (!address)
            return;
        const auto host = IpAddress::parse(address->host);
        if (!host)
            return;
        Socket socket(host->family, Socket::Type::stream);
        if (!socket.setNonBlocking())
            return;
        socket.setNoDelay();
        if (socket.connect({*host, address->port}) == SocketResult::failed)
            return;
        feed.socket = std::move(socket);
        feed.state = AudioFeed::State::connecting;
        feed.lastData = now;
        return;
    }
    case AudioFeed::State::connecting:
    {
        connectCheck.clear();
        connectCheck.add(feed.socket.handle(), false, true);
        if (connectCheck.wait(0) <= 0)
        {
            if (now - feed.lastData > helloTimeout)
                dropFeedConnection(feed, now);
            return;
        }
        if (feed.socket.connectOutcome() != SocketResult::done)
        {
            dropFeedConnection(feed, now);
            return;
        }
        feed.state = AudioFeed::State::connected;
        feed.lastData = now;
        AudioWire::writeHello(feed.name, feed.output);
        feed.isConnected.store(true, std::memory_order_relaxed);
        [[fallthrough]];
    }
    case AudioFeed::State::connected:
    {
        size_t offset = 0;
        if (!feed.output.empty() && !flush(feed.socket, feed.output, offset))
        {
            dropFeedConnection(feed, now);
            return;
        }
        readFeed(feed, now);
        if (feed.state == AudioFeed::State::connected && now - feed.lastData > silenceTimeout)
            dropFeedConnection(feed, now);
        return;
    }
    }
}

void AudioTransport::readFeed(AudioFeed& feed, Clock::time_point now)
{
    uint8_t buffer[65536];
    for (;;)
    {
        size_t got = 0;
        const auto result = feed.socket.receive(buffer, sizeof(buffer), got);
        if (result == SocketResult::done)
        {
            feed.input.insert(feed.input.end(), buffer, buffer + got);
            feed.lastData = now;
            if (feed.input.size() > feedInputLimit)
                break; // parse what is here before reading more
            continue;
        }
        if (result != SocketResult::wouldBlock)
        {
            dropFeedConnection(feed, now);
            return;
        }
        break;
    }

    size_t consumed = 0;
    for (;;)
    {
        AudioWire::Header header;
        const auto result = AudioWire::parseHeader(feed.input.data() + consumed,
                                                   feed.input.size() - consumed, header);
        if (result == AudioWire::ParseResult::needMore)
            break;
        if (result == AudioWire::ParseResult::malformed ||
            header.type == AudioWire::MessageType::hello)
        {
            dropFeedConnection(feed, now);
            return;
        }
        const auto* payload = feed.input.data() + consumed + AudioWire::headerSize;
        if (header.type == AudioWire::MessageType::audio)
        {
            AudioWire::AudioMessage message;
            if (!AudioWire::readAudio(payload, header.payloadLength, message, feed.planar))
            {
                dropFeedConnection(feed, now);
                return;
            }
            if (feed.lastSequence && message.sequence != *feed.lastSequence + 1)
                feed.gaps.fetch_add(1, std::memory_order_relaxed);
            feed.lastSequence = message.sequence;
            NDIlib_audio_frame_v2_t frame;
            frame.sample_rate = static_cast<int>(message.sampleRate);
            frame.no_channels = static_cast<int>(message.channels);
            frame.no_samples = static_cast<int>(message.samples);
            frame.timestamp = message.timestamp;
            frame.p_data = feed.planar.data();
            frame.channel_stride_in_bytes = static_cast<int>(message.samples * sizeof(float));
            feed.hub->deliver(frame);
            feed.received.fetch_add(1, std::memory_order_relaxed);
        }
        consumed += AudioWire::headerSize + header.payloadLength;
    }
    feed.input.erase(feed.input.begin(),
                     feed.input.begin() + static_cast<std::ptrdiff_t>(consumed));
}

} // namespace lumbrel
