// The audio transport over loopback TCP: a sender's frames reach a feed bit-exact and in
// order; hostile or stalled peers are cut off without harm to anyone else.

#include "ndi/transport/AudioTransport.h"
#include "ndi/FrameSync.h"
#include "ndi/LocalDirectory.h"
#include "ndi/net/Socket.h"
#include "ndi/transport/AudioWire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace lumbrel
{

namespace
{

using namespace std::chrono_literals;

// No offset is added, so sample 0 of channel 0 is 0.0f. Up to channel 15 the values stay below
// 2^24, so every one is an exact float.
float countingSample(int channel, int64_t n)
{
    return static_cast<float>(channel * 1048576 + (n % 1048576));
}

// The data is planar: channel c fills data[c * samples, (c + 1) * samples), with a stride of
// samples * 4 bytes. first is the stream's sample index, so calls whose first advances by samples
// continue the signal.
void sendCounting(AudioSender& sender, int channels, int samples, int64_t first)
{
    std::vector<float> data(static_cast<size_t>(channels * samples));
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            data[static_cast<size_t>(c * samples + i)] = countingSample(c, first + i);
    NDIlib_audio_frame_v2_t frame;
    frame.sample_rate = 48000;
    frame.no_channels = channels;
    frame.no_samples = samples;
    frame.p_data = data.data();
    frame.channel_stride_in_bytes = samples * 4;
    sender.send(frame);
}

// Polls every 5 ms. It returns true as soon as the condition holds and false once the deadline
// passes. The condition is always checked at least once.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// A feed to a sender on loopback, delivering into a synchroniser.
struct Link
{
    // The synchroniser is attached before the feed opens, and the destructor detaches it only
    // after closing the feed. The resolver ignores the name and always points at the sender's
    // loopback port.
    explicit Link(const std::shared_ptr<AudioSender>& sender)
    {
        hub->attach(&frameSync);
        const uint16_t port = sender->port();
        feed = AudioTransport::instance().openFeed("TEST (Link)", hub,
                                                   [port](const std::string&) {
                                                       return SourceAddress{"127.0.0.1", port};
                                                   });
    }
    ~Link()
    {
        AudioTransport::instance().close(feed);
        hub->detach(&frameSync);
    }

    std::shared_ptr<SourceHub> hub = std::make_shared<SourceHub>();
    FrameSync frameSync;
    std::shared_ptr<AudioFeed> feed;
};

/// A raw TCP peer on the sender's port (a blocking socket; closed when connecting failed).
Socket connectRaw(uint16_t port)
{
    Socket socket(4, Socket::Type::stream);
    // A failed connect returns a default Socket, which callers check with isOpen.
    if (socket.connect({IpAddress::loopbackV4(), port}) != SocketResult::done)
        return {};
    return socket;
}

/// Sends all of data on a blocking socket.
bool sendAll(Socket& socket, const uint8_t* data, size_t size)
{
    while (size > 0)
    {
        size_t sent = 0;
        // A partial send advances data by sent and loops. Any other result, including a closed
        // connection, returns false.
        if (socket.send(data, size, sent) != SocketResult::done)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}

/// True once the peer's connection was closed by the other side.
bool closedByPeer(Socket& socket, std::chrono::milliseconds timeout = 5s)
{
    // Non-blocking, so each poll returns at once. Data the peer still sends is read and dropped,
    // and only a closed or failed receive counts as being cut off.
    socket.setNonBlocking();
    return waitUntil(
        [&socket]
        {
            uint8_t buffer[65536];
            size_t got = 0;
            const auto result = socket.receive(buffer, sizeof(buffer), got);
            return result == SocketResult::closed || result == SocketResult::failed;
        },
        timeout);
}

} // namespace

TEST(AudioTransport, FramesArriveBitExactAndInOrder)
{
    auto sender = AudioTransport::instance().openSender("TEST (Order)");
    ASSERT_NE(sender->port(), 0);
    Link link(sender);
    // Waits until the sender counts the link as a receiver, so that all 400 blocks are sent to it.
    ASSERT_TRUE(waitUntil([&] { return sender->connectedReceivers() == 1; }));

    constexpr int channels = 3;
    constexpr int block = 480;
    constexpr int blocks = 400;
    int64_t read = 0;
    // Captures only whole 512-sample chunks that have already arrived. After block 7, 3840 samples
    // are available, so 7 chunks (3584 samples) are read and 256 wait for the next round.
    const auto captureAvailable = [&](int64_t available)
    {
        // Everything sent reaches the synchroniser, in order.
        while (read + 512 <= available)
        {
            NDIlib_audio_frame_v2_t frame;
            link.frameSync.capture(frame, 48000, 0, 512);
            ASSERT_EQ(frame.no_channels, channels);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < 512; ++i)
                    ASSERT_EQ(frame.p_data[c * 512 + i], countingSample(c, read + i));
            link.frameSync.release(frame);
            read += 512;
        }
    };
    for (int b = 0; b < blocks; ++b)
    {
        sendCounting(*sender, channels, block, static_cast<int64_t>(b) * block);
        // Every eighth block, the loop waits until the feed has received every block so far and
        // then drains the synchroniser.
        if (b % 8 == 7) // let the network thread keep up with the 8 slots
        {
            ASSERT_TRUE(waitUntil([&] { return link.feed->framesReceived() >= uint64_t(b + 1); }));
            captureAvailable(static_cast<int64_t>(b + 1) * block);
        }
    }
    ASSERT_TRUE(waitUntil([&] { return link.feed->framesReceived() == uint64_t(blocks); }));
    EXPECT_EQ(link.feed->sequenceGaps(), 0u);
    EXPECT_EQ(sender->droppedFrames(), 0u);
    // At block 399, 400 x 480 = 192000 samples are available, exactly 375 chunks of 512, so read
    // ends at 192000.
    EXPECT_GT(read, 190000);
    AudioTransport::instance().close(sender);
}

TEST(AudioTransport, HostilePeersAreCutOffWithoutHarmingOthers)
{
    auto sender = AudioTransport::instance().openSender("TEST (Hostile)");
    Link good(sender);
    ASSERT_TRUE(waitUntil([&] { return sender->connectedReceivers() == 1; }));

    // A fixed seed makes the noise the same on every run.
    std::mt19937 random(7);
    std::vector<std::vector<uint8_t>> attacks;
    attacks.push_back({'G', 'E', 'T', ' ', '/', '\r', '\n'});
    std::vector<uint8_t> oversized(12, 0);
    const uint8_t header[] = {'L', 'M', 'B', 'A', 1, 2, 0, 0, 0x7f, 0xff, 0xff, 0xff};
    std::memcpy(oversized.data(), header, sizeof(header));
    attacks.push_back(oversized);
    std::vector<uint8_t> noise(4096);
    for (auto& byte : noise)
        byte = static_cast<uint8_t>(random());
    attacks.push_back(noise);

    for (const auto& attack : attacks)
    {
        // Each misbehaving peer is a separate raw connection, while the good link stays connected
        // throughout.
        Socket peer = connectRaw(sender->port());
        ASSERT_TRUE(peer.isOpen());
        ASSERT_TRUE(sendAll(peer, attack.data(), attack.size()));
        EXPECT_TRUE(closedByPeer(peer)) << "a peer that sends garbage is disconnected";
    }

    // A peer that connects and says nothing is dropped after the hello time-out; a
    // truncated message leaves the peer waiting until then too.
    Socket silent = connectRaw(sender->port());
    const uint8_t truncated[] = {'L', 'M', 'B', 'A', 1};
    sendAll(silent, truncated, sizeof(truncated));
    // The longer time-out is needed because this close waits for the hello time-out rather than a
    // parse error.
    EXPECT_TRUE(closedByPeer(silent, 10s));

    // The good receiver got everything meanwhile.
    const auto before = good.feed->framesReceived();
    // Four two-channel blocks of 256 samples: the good feed's count must rise by exactly 4 from
    // its value before them.
    for (int b = 0; b < 4; ++b)
        sendCounting(*sender, 2, 256, b * 256);
    EXPECT_TRUE(waitUntil([&] { return good.feed->framesReceived() == before + 4; }));
    EXPECT_EQ(good.feed->sequenceGaps(), 0u);
    AudioTransport::instance().close(sender);
}

TEST(AudioTransport, AReceiverThatStallsLosesFramesForItselfOnly)
{
    auto sender = AudioTransport::instance().openSender("TEST (Stall)");
    Link good(sender);

    // The stalled peer says Hello and never reads.
    Socket stalled = connectRaw(sender->port());
    // With a small receive buffer, the stalled peer's socket fills after little data.
    stalled.setReceiveBufferSize(4096);
    std::vector<uint8_t> hello;
    AudioWire::writeHello("stalled", hello);
    sendAll(stalled, hello.data(), hello.size());
    // The count 2 is the good link plus the stalled peer.
    ASSERT_TRUE(waitUntil([&] { return sender->connectedReceivers() == 2; }));

    // A second of audio at most waits for a receiver; send well beyond that.
    constexpr int blocks = 600; // 600 x 8 x 1024 floats = 19 MB
    // Each block waits for the good feed before the next is sent, so the healthy receiver is never
    // behind while the stalled peer's backlog grows. 600 blocks of 1024 samples at 48000 Hz is
    // 12.8 s of audio.
    for (int b = 0; b < blocks; ++b)
    {
        sendCounting(*sender, 8, 1024, static_cast<int64_t>(b) * 1024);
        ASSERT_TRUE(waitUntil([&] { return good.feed->framesReceived() >= uint64_t(b + 1); }))
            << "block " << b;
    }
    EXPECT_EQ(good.feed->sequenceGaps(), 0u) << "the healthy receiver lost nothing";
    EXPECT_EQ(sender->droppedFrames(), 0u) << "the sender never waited for anyone";
    stalled.close();
    AudioTransport::instance().close(sender);
}

TEST(AudioTransport, AFeedReconnectsWhenTheSenderReturns)
{
    auto sender = AudioTransport::instance().openSender("TEST (Return)");
    const uint16_t firstPort = sender->port();
    auto hub = std::make_shared<SourceHub>();
    // The resolver reads port at each call, so storing the new sender's port below redirects the
    // feed's reconnection to it.
    std::atomic<uint16_t> port{firstPort};
    auto feed =
        AudioTransport::instance().openFeed("TEST (Return)", hub,
                                            [&port](const std::string&) {
                                                return SourceAddress{"127.0.0.1", port.load()};
                                            });
    ASSERT_TRUE(waitUntil([&] { return feed->connected(); }));

    AudioTransport::instance().close(sender);
    sender.reset();
    ASSERT_TRUE(waitUntil([&] { return !feed->connected(); }, 10s));

    // The reopened sender may listen on a different port than firstPort.
    auto again = AudioTransport::instance().openSender("TEST (Return)");
    port = again->port();
    ASSERT_TRUE(waitUntil([&] { return feed->connected(); }, 10s));
    ASSERT_TRUE(waitUntil([&] { return again->connectedReceivers() == 1; }));
    sendCounting(*again, 1, 64, 0);
    // No frames were sent before the reconnect, so one block brings the count to exactly 1.
    EXPECT_TRUE(waitUntil([&] { return feed->framesReceived() == 1; }));
    AudioTransport::instance().close(feed);
    AudioTransport::instance().close(again);
}

TEST(AudioWire, ParsesOnlyWellFormedMessages)
{
    std::vector<float> samples = {0.5f, -1.0f, 3.0f, 4.0f};
    NDIlib_audio_frame_v2_t frame;
    frame.sample_rate = 44100;
    frame.no_channels = 2;
    frame.no_samples = 2;
    frame.p_data = samples.data();
    // A stride of 8 bytes is 2 floats, so channel 0 is {0.5, -1} and channel 1 is {3, 4}. The
    // decoded planar data must equal samples.
    frame.channel_stride_in_bytes = 8;
    frame.timestamp = 1234;
    // The message is sized for 2 channels of 2 samples each.
    std::vector<uint8_t> message(AudioWire::audioMessageSize(2, 2));
    AudioWire::writeAudio(frame, 99, message.data());

    AudioWire::Header header;
    ASSERT_EQ(AudioWire::parseHeader(message.data(), message.size(), header),
              AudioWire::ParseResult::complete);
    AudioWire::AudioMessage decoded;
    std::vector<float> planar;
    ASSERT_TRUE(AudioWire::readAudio(message.data() + AudioWire::headerSize, header.payloadLength,
                                     decoded, planar));
    EXPECT_EQ(decoded.sampleRate, 44100u);
    EXPECT_EQ(decoded.sequence, 99u);
    EXPECT_EQ(decoded.timestamp, 1234);
    EXPECT_EQ(planar, samples);

    // Every prefix is incomplete, never an error; every single-byte change of the header
    // or the shape is either caught or still decodes to a consistent frame.
    for (size_t size = 0; size < message.size(); ++size)
        EXPECT_EQ(AudioWire::parseHeader(message.data(), size, header),
                  AudioWire::ParseResult::needMore)
            << size;
    // Each round changes one byte within the header and the audio prefix, on a copy. Copies that
    // no longer parse as a complete audio message are skipped. Those that decode must hold
    // channels x samples floats, which is 4 for the unchanged message.
    std::mt19937 random(3);
    for (int round = 0; round < 20000; ++round)
    {
        auto mutated = message;
        mutated[static_cast<size_t>(random()) %
                (AudioWire::headerSize + AudioWire::audioPrefixSize)] =
            static_cast<uint8_t>(random());
        if (AudioWire::parseHeader(mutated.data(), mutated.size(), header) !=
                AudioWire::ParseResult::complete ||
            header.type != AudioWire::MessageType::audio)
            continue;
        if (AudioWire::readAudio(mutated.data() + AudioWire::headerSize, header.payloadLength,
                                 decoded, planar))
        {
            EXPECT_EQ(planar.size(), size_t(decoded.channels) * decoded.samples);
        }
    }
}

} // namespace lumbrel
