#include "ndi/transport/AudioTransport.h"

#include "ndi/transport/AudioWire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void setNoDelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void closeSocket(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

/// Writes what the socket takes now; false on a broken connection.
bool flush(int fd, std::vector<uint8_t>& buffer, size_t& offset)
{
    while (offset < buffer.size())
    {
        const auto written =
            ::send(fd, buffer.data() + offset, buffer.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0)
        {
            offset += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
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
    int socket = -1;
    bool helloSeen = false;
    Clock::time_point connectedAt;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    size_t outputOffset = 0;
    uint64_t droppedFrames = 0;

    ~Client() { closeSocket(socket); }
};

AudioSender::AudioSender(std::string fullName) : name(std::move(fullName))
{
    listenSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listenSocket < 0)
        return;
    int one = 1;
    ::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenSocket, 16) != 0 ||
        ::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        closeSocket(listenSocket);
        return;
    }
    setNonBlocking(listenSocket);
    listenPort = ntohs(address.sin_port);
    lastMessage = Clock::now();
}

AudioSender::~AudioSender()
{
    clients.clear();
    closeSocket(listenSocket);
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

AudioFeed::~AudioFeed()
{
    closeSocket(socket);
}

AudioTransport::AudioTransport()
{
    int pipeEnds[2] = {-1, -1};
    if (::pipe(pipeEnds) == 0)
    {
        wakeRead = pipeEnds[0];
        wakeWrite = pipeEnds[1];
        setNonBlocking(wakeRead);
        setNonBlocking(wakeWrite);
    }
    thread = std::thread([this] { run(); });
}

AudioTransport::~AudioTransport()
{
    running.store(false);
    wake();
    if (thread.joinable())
        thread.join();
    closeSocket(wakeRead);
    closeSocket(wakeWrite);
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
    const uint8_t byte = 1;
    [[maybe_unused]] const auto written = ::write(wakeWrite, &byte, 1);
}

void AudioTransport::run()
{
    std::vector<pollfd> descriptors;
    while (running.load())
    {
        std::vector<std::shared_ptr<AudioSender>> activeSenders;
        std::vector<std::shared_ptr<AudioFeed>> activeFeeds;
        {
            const std::lock_guard lock(mutex);
            activeSenders = senders;
            activeFeeds = feeds;
        }

        descriptors.clear();
        descriptors.push_back({wakeRead, POLLIN, 0});
        for (const auto& sender : activeSenders)
        {
            if (sender->listenSocket >= 0)
                descriptors.push_back({sender->listenSocket, POLLIN, 0});
            for (const auto& client : sender->clients)
                descriptors.push_back(
                    {client->socket,
                     static_cast<short>(POLLIN | (client->output.empty() ? 0 : POLLOUT)), 0});
        }
        for (const auto& feed : activeFeeds)
            if (feed->socket >= 0)
                descriptors.push_back(
                    {feed->socket,
                     static_cast<short>(feed->state == AudioFeed::State::connecting
                                            ? POLLOUT
                                            : POLLIN | (feed->output.empty() ? 0 : POLLOUT)),
                     0});
        ::poll(descriptors.data(), descriptors.size(), 100);

        uint8_t drain[64];
        while (::read(wakeRead, drain, sizeof(drain)) > 0)
        {
        }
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
        const int accepted = ::accept(sender.listenSocket, nullptr, nullptr);
        if (accepted < 0)
            break;
        setNonBlocking(accepted);
        setNoDelay(accepted);
        auto client = std::make_unique<AudioSender::Client>();
        client->socket = accepted;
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
            const auto got = ::recv(client->socket, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got > 0)
            {
                client->input.insert(client->input.end(), buffer, buffer + got);
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                broken = true;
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
            closeSocket(client->socket);
    }
    sender.clients.erase(std::remove_if(sender.clients.begin(), sender.clients.end(),
                                        [](const auto& client) { return client->socket < 0; }),
                         sender.clients.end());
    int ready = 0;
    for (const auto& client : sender.clients)
        ready += client->helloSeen ? 1 : 0;
    sender.clientCount.store(ready, std::memory_order_relaxed);
}

void AudioTransport::dropFeedConnection(AudioFeed& feed, Clock::time_point now)
{
    closeSocket(feed.socket);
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
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const auto port = std::to_string(address->port);
        if (::getaddrinfo(address->host.c_str(), port.c_str(), &hints, &found) != 0 ||
            found == nullptr)
            return;
        feed.socket = ::socket(found->ai_family, SOCK_STREAM, 0);
        if (feed.socket >= 0)
        {
            setNonBlocking(feed.socket);
            setNoDelay(feed.socket);
            const int result = ::connect(feed.socket, found->ai_addr, found->ai_addrlen);
            if (result == 0 || errno == EINPROGRESS)
            {
                feed.state = AudioFeed::State::connecting;
                feed.lastData = now;
            }
            else
                closeSocket(feed.socket);
        }
        ::freeaddrinfo(found);
        return;
    }
    case AudioFeed::State::connecting:
    {
        pollfd check{feed.socket, POLLOUT, 0};
        if (::poll(&check, 1, 0) <= 0)
        {
            if (now - feed.lastData > helloTimeout)
                dropFeedConnection(feed, now);
            return;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        ::getsockopt(feed.socket, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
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
        const auto got = ::recv(feed.socket, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0)
        {
            feed.input.insert(feed.input.end(), buffer, buffer + got);
            feed.lastData = now;
            if (feed.input.size() > feedInputLimit)
                break; // parse what is here before reading more
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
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
