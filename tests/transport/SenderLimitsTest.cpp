// The limits a sender sets the peers that connect to it, over loopback TCP, with limits
// small enough to reach in a test: connections beyond them are refused at once with the
// reason, peers that do not speak or do not read are dropped (and told why, should they
// read again), they never lock out a receiver that does its part, and what waits for a
// stalled receiver stays within its time of audio.

#include "ndi/FrameSync.h"
#include "ndi/LocalDirectory.h"
#include "ndi/net/Socket.h"
#include "ndi/transport/AudioTransport.h"
#include "ndi/transport/AudioWire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace lumbrel
{
namespace
{

using namespace std::chrono_literals;
using Reason = AudioWire::RefusalReason;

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

/// Sends frames of 8 channels x 480 samples at 48 kHz, one every 10 ms, from a thread of its
/// own, as a routing cycle does.
class PacedSender
{
public:
    explicit PacedSender(AudioSender& sender)
        : thread(
              [this, &sender]
              {
                  std::vector<float> samples(8 * 480, 0.25f);
                  NDIlib_audio_frame_v2_t frame;
                  frame.no_channels = 8;
                  frame.no_samples = 480;
                  frame.p_data = samples.data();
                  frame.channel_stride_in_bytes = 480 * 4;
                  while (!stopping.load())
                  {
                      sender.send(frame);
                      std::this_thread::sleep_for(10ms);
                  }
              })
    {
    }
    ~PacedSender()
    {
        stopping.store(true);
        thread.join();
    }
    PacedSender(const PacedSender&) = delete;
    PacedSender& operator=(const PacedSender&) = delete;

    static constexpr size_t bytesPerSecond =
        100 * (AudioWire::headerSize + AudioWire::audioPrefixSize + 8 * 480 * 4);

private:
    std::atomic<bool> stopping{false};
    std::thread thread;
};

/// A TCP peer of the sender that reads only when told to.
struct RawPeer
{
    RawPeer(uint16_t port, bool sayHello, int receiveBuffer = 0)
    {
        Socket attempt(4, Socket::Type::stream);
        if (receiveBuffer > 0)
            attempt.setReceiveBufferSize(receiveBuffer);
        if (attempt.connect({IpAddress::loopbackV4(), port}) != SocketResult::done)
            return;
        socket = std::move(attempt);
        if (sayHello)
        {
            std::vector<uint8_t> hello;
            AudioWire::writeHello("raw peer", hello);
            size_t sent = 0;
            socket.send(hello.data(), hello.size(), sent);
        }
        socket.setNonBlocking();
    }

    /// Reads until a whole message is here; its type, or nothing at the end of the stream
    /// or after the time-out. payload receives its payload.
    std::optional<AudioWire::MessageType> next(std::vector<uint8_t>& payload,
                                               std::chrono::milliseconds timeout = 5s)
    {
        std::optional<AudioWire::MessageType> type;
        waitUntil(
            [&]
            {
                const bool open = fill();
                AudioWire::Header header;
                if (AudioWire::parseHeader(input.data(), input.size(), header) ==
                    AudioWire::ParseResult::complete)
                {
                    const auto size = AudioWire::headerSize + header.payloadLength;
                    payload.assign(input.begin() + AudioWire::headerSize,
                                   input.begin() + static_cast<std::ptrdiff_t>(size));
                    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(size));
                    type = header.type;
                    return true;
                }
                return !open;
            },
            timeout);
        return type;
    }

    /// Reads past the audio to the Refusal that ends the connection.
    std::optional<AudioWire::Refusal> refusal(std::chrono::milliseconds timeout = 5s)
    {
        std::vector<uint8_t> payload;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            const auto type = next(payload, timeout);
            if (!type)
                return std::nullopt;
            AudioWire::Refusal refusal;
            if (*type == AudioWire::MessageType::refusal &&
                AudioWire::readRefusal(payload.data(), payload.size(), refusal))
                return refusal;
        }
        return std::nullopt;
    }

    /// True once the sender ended the stream (in order, or with a reset).
    bool ended(std::chrono::milliseconds timeout = 5s)
    {
        return waitUntil([this] { return !fill(); }, timeout);
    }

    /// Reads what is there; false at the end of the stream.
    bool fill()
    {
        uint8_t buffer[65536];
        for (;;)
        {
            size_t got = 0;
            const auto result = socket.receive(buffer, sizeof(buffer), got);
            if (result == SocketResult::wouldBlock)
                return true;
            if (result != SocketResult::done)
                return false;
            input.insert(input.end(), buffer, buffer + got);
        }
    }

    Socket socket;
    std::vector<uint8_t> input;
};

/// A receiver of the transport, as the runtime makes one for a source on the network.
struct Link
{
    explicit Link(uint16_t port)
    {
        hub->attach(&frameSync);
        feed = AudioTransport::instance().openFeed("TEST (Limits)", hub,
                                                   [port](const std::string&) {
                                                       return SourceAddress{"127.0.0.1", port};
                                                   });
    }
    ~Link()
    {
        AudioTransport::instance().close(feed);
        hub->detach(&frameSync);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    std::shared_ptr<SourceHub> hub = std::make_shared<SourceHub>();
    FrameSync frameSync;
    std::shared_ptr<AudioFeed> feed;
};

TransportLimits smallLimits()
{
    TransportLimits limits;
    limits.maxReceivers = 3;
    limits.maxPendingConnections = 2;
    limits.helloTimeout = 600ms;
    limits.receiverQueue = 200ms;
    limits.stalledReceiverTimeout = 800ms;
    limits.displaceAfter = 30s; // the tests of taking places set it short
    limits.closingGrace = 10s;
    return limits;
}

} // namespace

TEST(SenderLimits, ConnectionsBeyondALimitAreRefusedAtOnceAndTheHeldOnesTimeOut)
{
    struct Case
    {
        const char* what;
        bool sayHello;
        Reason refusedWith;
    };
    const Case cases[] = {
        {"receivers (said Hello)", true, Reason::tooManyReceivers},
        {"connections without a Hello", false, Reason::tooManyPendingConnections},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto limits = smallLimits();
        auto sender = AudioTransport::instance().openSender("TEST (Refusals)", limits);
        const int held = c.sayHello ? limits.maxReceivers : limits.maxPendingConnections;
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (int i = 0; i < held + 2; ++i)
        {
            peers.push_back(std::make_unique<RawPeer>(sender->port(), c.sayHello));
            ASSERT_TRUE(peers.back()->socket.isOpen());
            if (i >= held)
                continue;
            // Admitted in turn, so that the refused are the last ones.
            ASSERT_TRUE(waitUntil(
                [&]
                {
                    const auto stats = sender->stats();
                    return (c.sayHello ? stats.receivers : stats.pendingConnections) == i + 1;
                }));
        }

        // The two beyond the limit hear why, and the connection ends: never left hanging.
        for (int i = held; i < held + 2; ++i)
        {
            const auto refusal = peers[static_cast<size_t>(i)]->refusal();
            ASSERT_TRUE(refusal.has_value()) << "peer " << i;
            EXPECT_EQ(refusal->reason, c.refusedWith);
            EXPECT_EQ(refusal->limit, static_cast<uint32_t>(held));
            EXPECT_TRUE(peers[static_cast<size_t>(i)]->ended());
        }
        const auto stats = sender->stats();
        EXPECT_EQ(c.sayHello ? stats.refusedTooManyReceivers : stats.refusedTooManyPending, 2u);
        EXPECT_EQ(c.sayHello ? stats.receivers
                             : stats.pendingConnections + static_cast<int>(stats.droppedNoHello),
                  held);

        if (!c.sayHello)
        {
            // The held ones never speak: closed when their time is up, and told why.
            for (int i = 0; i < held; ++i)
            {
                const auto refusal = peers[static_cast<size_t>(i)]->refusal();
                ASSERT_TRUE(refusal.has_value()) << "peer " << i;
                EXPECT_EQ(refusal->reason, Reason::noHello);
                EXPECT_EQ(refusal->limit, 600u);
                EXPECT_TRUE(peers[static_cast<size_t>(i)]->ended());
            }
            EXPECT_EQ(sender->stats().droppedNoHello, static_cast<uint64_t>(held));
            EXPECT_TRUE(waitUntil([&] { return sender->stats().pendingConnections == 0; }));
        }
        AudioTransport::instance().close(sender);
    }
}

TEST(SenderLimits, AConnectionThatWaitsTooLongForItsHelloMakesRoomForANewOne)
{
    auto limits = smallLimits();
    limits.helloTimeout = 30s; // only the newcomers push the silent ones out
    limits.displaceAfter = 300ms;
    auto sender = AudioTransport::instance().openSender("TEST (Silent)", limits);
    RawPeer first(sender->port(), false);
    RawPeer second(sender->port(), false);
    ASSERT_TRUE(waitUntil([&] { return sender->stats().pendingConnections == 2; }));
    std::this_thread::sleep_for(limits.displaceAfter + 100ms);

    RawPeer third(sender->port(), false);
    const auto refusal = first.refusal();
    ASSERT_TRUE(refusal.has_value()) << "the longest silent one makes room";
    EXPECT_EQ(refusal->reason, Reason::noHello);
    EXPECT_TRUE(first.ended());
    EXPECT_TRUE(waitUntil([&] { return sender->stats().pendingConnections == 2; }));
    EXPECT_EQ(sender->stats().refusedTooManyPending, 0u);

    // And a receiver gets in past silent peers, whatever their number.
    Link link(sender->port());
    EXPECT_TRUE(waitUntil([&] { return sender->connectedReceivers() == 1; }));
    AudioTransport::instance().close(sender);
}

TEST(SenderLimits, AReceiverThatStopsReadingIsDroppedWithinItsQueueAndMayComeBack)
{
    const auto limits = smallLimits();
    auto sender = AudioTransport::instance().openSender("TEST (Stalled)", limits);
    Link healthy(sender->port());
    RawPeer stalled(sender->port(), true, 4096);
    ASSERT_TRUE(waitUntil([&] { return sender->connectedReceivers() == 2; }));

    {
        PacedSender frames(*sender);
        // What waits for the stalled receiver is its queue's time of audio (and the message
        // it is in), however long it stalls.
        const size_t bound =
            PacedSender::bytesPerSecond * static_cast<size_t>(limits.receiverQueue.count()) / 1000 +
            2 * PacedSender::bytesPerSecond / 100;
        size_t largest = 0;
        ASSERT_TRUE(waitUntil(
            [&]
            {
                largest = std::max(largest, sender->stats().queuedBytes);
                return sender->stats().droppedNotReading == 1;
            },
            10s));
        EXPECT_LE(largest, bound);
        EXPECT_GT(sender->stats().framesLostByReceivers, 0u) << "it fell behind its queue";
        EXPECT_TRUE(waitUntil([&] { return sender->connectedReceivers() == 1; }));
        EXPECT_EQ(healthy.feed->sequenceGaps(), 0u) << "the healthy receiver lost nothing";
        EXPECT_EQ(sender->droppedFrames(), 0u);
    }

    // Reading again within the grace time, the dropped receiver hears why at the end of
    // what it was sent.
    const auto refusal = stalled.refusal(10s);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->reason, Reason::notReading);
    EXPECT_EQ(refusal->limit, 800u);
    EXPECT_TRUE(stalled.ended());

    // It may connect again.
    RawPeer again(sender->port(), true);
    ASSERT_TRUE(waitUntil([&] { return sender->connectedReceivers() == 2; }));
    AudioTransport::instance().close(sender);
}

TEST(SenderLimits, ANewReceiverTakesThePlaceOfOneThatDoesNotReadButNotOfOneThatDoes)
{
    auto limits = smallLimits();
    limits.maxReceivers = 2;
    limits.stalledReceiverTimeout = 60s; // only a newcomer pushes a stalled one out
    limits.displaceAfter = 300ms;
    auto sender = AudioTransport::instance().openSender("TEST (Places)", limits);
    PacedSender frames(*sender);

    // Two that read: a third is refused at once, and its feed reports why.
    {
        Link first(sender->port());
        Link second(sender->port());
        ASSERT_TRUE(waitUntil([&] { return sender->connectedReceivers() == 2; }));
        Link third(sender->port());
        ASSERT_TRUE(waitUntil([&] { return third.feed->connectionStats().refused > 0; }));
        const auto stats = third.feed->connectionStats();
        EXPECT_EQ(stats.refusedReason, "too many receivers: the sender serves 2 receivers at most");
        EXPECT_EQ(stats.dropped, 0u);
        EXPECT_EQ(first.feed->connectionStats().refused, 0u);
    }
    ASSERT_TRUE(waitUntil([&] { return sender->connectedReceivers() == 0; }));

    // One that reads and one that does not: a newcomer takes the place of the one that
    // does not.
    Link reading(sender->port());
    RawPeer stalled(sender->port(), true, 4096);
    ASSERT_TRUE(waitUntil([&] { return sender->connectedReceivers() == 2; }));
    // Stuck once it fell a queue behind (the system's buffers took what they could: from
    // then on the connection takes nothing), and idle a while after that.
    ASSERT_TRUE(waitUntil([&] { return sender->stats().framesLostByReceivers > 0; }, 10s));
    std::this_thread::sleep_for(limits.displaceAfter + 100ms);
    Link newcomer(sender->port());
    ASSERT_TRUE(waitUntil([&] { return newcomer.feed->framesReceived() > 10; }));
    EXPECT_EQ(newcomer.feed->connectionStats().refused, 0u);
    EXPECT_EQ(sender->stats().droppedNotReading, 1u);
    EXPECT_TRUE(waitUntil([&] { return sender->connectedReceivers() == 2; }));
    EXPECT_TRUE(reading.feed->connected());
    EXPECT_EQ(reading.feed->connectionStats().dropped, 0u);
    EXPECT_EQ(reading.feed->sequenceGaps(), 0u);
    AudioTransport::instance().close(sender);
}

} // namespace lumbrel
