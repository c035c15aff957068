// The two queues between a sender's threads and its receivers: the handoff ring, sized by
// time for the frames really sent, and the backlog the receivers share, bounded by time.

#include "ndi/transport/FrameHandoff.h"
#include "ndi/transport/SenderBacklog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace lumbrel
{
namespace
{

using namespace std::chrono_literals;

/// A message of size bytes (at least 8) that carries its number.
void writeNumbered(uint8_t* out, size_t size, uint64_t number)
{
    std::memset(out, static_cast<int>(number & 0xff), size);
    std::memcpy(out, &number, sizeof number);
}

uint64_t numberOf(const uint8_t* message)
{
    uint64_t number = 0;
    std::memcpy(&number, message, sizeof number);
    return number;
}

std::shared_ptr<const WireMessage> audioMessage(size_t bytes, double seconds)
{
    return std::make_shared<const WireMessage>(WireMessage{std::vector<uint8_t>(bytes), seconds});
}

} // namespace

TEST(FrameHandoff, NothingPassesBeforeTheNetworkThreadOffersARing)
{
    FrameHandoff handoff(500ms);
    handoff.noteShape(1000, 10000);
    EXPECT_EQ(handoff.reserve(1000), nullptr);
    EXPECT_EQ(handoff.capacity(), 0u);
    handoff.resize();
    auto* message = handoff.reserve(1000);
    ASSERT_NE(message, nullptr);
    writeNumbered(message, 1000, 7);
    handoff.commit(1000);
    size_t size = 0;
    const auto* read = handoff.peek(size);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(numberOf(read), 7u);
    handoff.release(size);
    EXPECT_EQ(handoff.peek(size), nullptr);
}

TEST(FrameHandoff, TheRingHoldsItsTimeOfTheFramesReallySent)
{
    struct Case
    {
        size_t messageBytes;
        uint32_t microseconds;
    };
    // 2 channels of 480 at 48 kHz; 8 of 512; 64 of 512; 1 of 16 at 8 kHz.
    const Case cases[] = {{3880, 10000}, {16424, 10666}, {131112, 10666}, {104, 2000}};
    for (const auto& c : cases)
    {
        FrameHandoff handoff(500ms);
        handoff.noteShape(c.messageBytes, c.microseconds);
        handoff.resize();
        const size_t halfSecond = c.messageBytes * (500000 / c.microseconds);
        EXPECT_GE(handoff.capacity(), halfSecond) << c.messageBytes;
        EXPECT_LE(handoff.capacity(), 2 * halfSecond + 8 * (c.messageBytes + 8)) << c.messageBytes;
    }
}

TEST(FrameHandoff, MessagesKeepTheirOrderWhileTheRingIsReplaced)
{
    // The sending thread changes its frames' shape twice; the network thread replaces the
    // ring each time, while messages flow. None is lost, none reordered, none torn.
    FrameHandoff handoff(50ms);
    constexpr uint64_t count = 30000;
    std::atomic<bool> done{false};
    std::thread sending(
        [&]
        {
            for (uint64_t n = 0; n < count;)
            {
                const size_t size = n < count / 3 ? 64 : n < 2 * count / 3 ? 4096 : 512;
                handoff.noteShape(size, 1000);
                auto* message = handoff.reserve(size);
                if (message == nullptr)
                {
                    std::this_thread::yield(); // a real sender drops it; here it waits
                    continue;
                }
                writeNumbered(message, size, n++);
                handoff.commit(size);
            }
            done.store(true);
        });

    uint64_t expected = 0;
    size_t largest = 0;
    while (expected < count)
    {
        handoff.resize();
        largest = std::max(largest, handoff.capacity());
        size_t size = 0;
        const auto* message = handoff.peek(size);
        if (message == nullptr)
        {
            ASSERT_FALSE(done.load() && handoff.peek(size) == nullptr && expected < count);
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(numberOf(message), expected);
        for (size_t i = sizeof(uint64_t); i < size; ++i)
            ASSERT_EQ(message[i], static_cast<uint8_t>(expected & 0xff));
        handoff.release(size);
        ++expected;
    }
    sending.join();
    EXPECT_GE(largest, 50 * 4096u) << "the ring grew for the large frames";
    EXPECT_LT(handoff.capacity(), 50 * 4096u) << "and shrank again for the small ones";
}

TEST(SenderBacklog, KeepsWhatAReceiverNeedsAndNeverMoreThanItsTime)
{
    SenderBacklog backlog;
    for (int i = 0; i < 100; ++i)
        backlog.append(audioMessage(1000, 0.01));
    EXPECT_EQ(backlog.begin(), 0u);
    EXPECT_EQ(backlog.end(), 100u);
    EXPECT_EQ(backlog.heldBytes(), 100000u);

    // Everybody has taken the first 40.
    backlog.trim(40, 1.0);
    EXPECT_EQ(backlog.begin(), 40u);
    EXPECT_EQ(backlog.heldBytes(), 60000u);

    // A receiver still at 40, but only 0.25 s may wait.
    backlog.trim(40, 0.25);
    EXPECT_EQ(backlog.begin(), 75u);
    EXPECT_NEAR(backlog.heldAudioSeconds(), 0.25, 1e-9);
    EXPECT_EQ(backlog.at(75)->bytes.size(), 1000u);

    // Messages without audio (keep-alives) do not count as time.
    backlog.append(audioMessage(12, 0.0));
    backlog.trim(75, 0.25);
    EXPECT_EQ(backlog.end(), 101u);
    EXPECT_EQ(backlog.begin(), 75u);

    backlog.trim(backlog.end(), 1.0);
    EXPECT_EQ(backlog.heldBytes(), 0u);
    EXPECT_EQ(backlog.begin(), backlog.end());
}

} // namespace lumbrel
