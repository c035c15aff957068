/*
 * Tests the send side (NDITx) over tables that a rig fills by hand instead of a running
 * controller. The rig puts a three-channel captured frame for one source into ring slot 0 and
 * marks the slot captured; addSender adds a real network sender with its channel mappings and a
 * receiver with a frame sync tuned to that sender's full name. processOnce resolves the routing
 * again, runs the send side once and returns how many frames it sent, measured on the process-wide
 * statistics. The tests then pull one block from the frame sync and compare it sample by sample
 * with the captured values, where 0 means silence.
 */
#include "routing/NDITx.h"
#include "ndi/LocalDirectory.h"
#include "ndi/NdiLib.h"
#include "ndi/RuntimeStats.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace lumbrel
{

namespace
{

struct Receiver
{
    // Each frame sync is made on its receiver's instance, so the two are destroyed together in the
    // rig's destructor.
    NDIlib_recv_instance_t instance = nullptr;
    NDIlib_framesync_instance_t frameSync = nullptr;
};

constexpr int blockSize = 512;
const std::string sourceName = "HOST (Capture)";

/// Sample i of channel c of the captured frame: distinct everywhere, never 0.
float capturedSample(int channel, int i)
{
    // Channel times 100,000 plus sample index plus one, e.g. channel 2 sample 0 gives 300001; a
    // block of 512 samples never reaches the next channel's range, and 0 stays free to mean
    // silence.
    return static_cast<float>((channel + 1) * 100000 + i + 1);
}

/// The send side over hand-filled tables: one source whose ring slot 0 holds a captured
/// three-channel frame, and senders that are real network senders, listened to by a
/// receiver of the sender's own name.
struct SendSideRig
{
    SendSideRig()
    {
        // The send side is built over the rig's own tables and ring index, which the tests change
        // in place later.
        sendSide = std::make_unique<NDITx>(senderOutputs, frameRings, capturedFlags, senderMappings,
                                           ringIndex);
        // Every rig starts with slot 0 captured: three channels of one full block.
        captureIntoSlot(0, 3, blockSize);
    }

    ~SendSideRig()
    {
        for (auto& receiver : receivers)
        {
            NDIlib_framesync_destroy(receiver.frameSync);
            NDIlib_recv_destroy(receiver.instance);
        }
        for (auto& [name, output] : senderOutputs)
            output->destroySender();
    }

    void captureIntoSlot(int slot, int channels, int samples)
    {
        auto& ring = frameRings[sourceName];
        if (!ring)
            ring = std::make_unique<SourceFrameRing>();
        auto& flags = capturedFlags[sourceName];
        if (!flags)
            flags = std::make_unique<CapturedSlots>();

        auto& data = capturedData[static_cast<size_t>(slot)];
        // Planar layout: channel c starts at c times samples; for 3 channels of 512 that is 1536
        // floats with a stride of 2048 bytes per channel.
        data.assign(static_cast<size_t>(channels * samples), 0.0f);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                data[static_cast<size_t>(c * samples + i)] = capturedSample(c, i);
        auto& frame = ring->frames[static_cast<size_t>(slot)];
        frame.no_channels = channels;
        frame.no_samples = samples;
        frame.channel_stride_in_bytes = samples * static_cast<int>(sizeof(float));
        // The frame points into capturedData, which the rig owns, so the samples stay valid as
        // long as the rig does; capturing 0 channels and 0 samples leaves an empty frame that is
        // still flagged captured.
        frame.p_data = data.data();
        (*flags)[static_cast<size_t>(slot)] = true;
    }

    /// Adds a sender with these mappings and a receiver listening to it.
    NDIlib_framesync_instance_t addSender(const std::string& name, SenderChannelMappings mappings)
    {
        // The sender gets one output channel per mapping entry, at 48000 Hz with the rig's block
        // size.
        auto output = std::make_unique<SenderOutput>(name, static_cast<int>(mappings.size()), 48000,
                                                     blockSize);
        output->createSender();
        senderOutputs[name] = std::move(output);
        senderMappings[name] = std::make_unique<SenderChannelMappings>(std::move(mappings));

        const auto fullName = lumbrel::LocalDirectory::fullNameFor(name);
        NDIlib_recv_create_t settings;
        settings.source_to_connect_to.p_ndi_name = fullName.c_str();
        Receiver receiver;
        receiver.instance = NDIlib_recv_create_v2(&settings);
        receiver.frameSync = NDIlib_framesync_create(receiver.instance);
        receivers.push_back(receiver);
        // The frame sync is returned so the test can pull the block that the sender transmits.
        return receiver.frameSync;
    }

    /// Runs the send side once and returns how many frames it handed to the runtime. The
    /// rig changes the tables between runs, so it resolves them first, as the controller
    /// does after every change.
    long long processOnce()
    {
        const auto before = lumbrel::runtimeStats().audioFramesSent;
        sendSide->resolveRouting();
        sendSide->process();
        // The counter is shared by the whole process, so only the difference across this one run
        // is returned.
        return lumbrel::runtimeStats().audioFramesSent - before;
    }

    SenderOutputTable senderOutputs;
    FrameRingTable frameRings;
    CapturedFlagTable capturedFlags;
    SenderMappingTable senderMappings;
    int32_t ringIndex = 0;
    std::unique_ptr<NDITx> sendSide;
    std::array<std::vector<float>, frameRingSize> capturedData;
    std::vector<Receiver> receivers;
};

} // namespace

TEST(SendSide, OneLiveChannelOfFourSendsFourChannelsWithThreeSilent)
{
    SendSideRig rig;
    const auto frameSync = rig.addSender("Four", {{-1, ""}, {2, sourceName}, {-1, ""}, {-1, ""}});
    rig.sendSide->setReady();
    ASSERT_EQ(rig.processOnce(), 1);

    NDIlib_audio_frame_v2_t frame;
    // Asks for one block at 48000 Hz from what the sender transmitted.
    NDIlib_framesync_capture_audio(frameSync, &frame, 48000, 0, blockSize);
    ASSERT_EQ(frame.no_channels, 4);
    ASSERT_EQ(frame.no_samples, blockSize);
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < blockSize; ++i)
        {
            // Output channel 1 is mapped to source channel 2; the other three are unmapped and
            // must carry zeros.
            const float expected = c == 1 ? capturedSample(2, i) : 0.0f;
            ASSERT_EQ(frame.p_data[c * blockSize + i], expected)
                << "channel " << c << " sample " << i;
        }
    NDIlib_framesync_free_audio(frameSync, &frame);
}

TEST(SendSide, EachChannelCopiesItsOwnSourceChannel)
{
    SendSideRig rig;
    // Channels in another order than the source's, one source channel twice.
    const auto frameSync =
        rig.addSender("Swap", {{2, sourceName}, {0, sourceName}, {0, sourceName}});
    rig.sendSide->setReady();
    ASSERT_EQ(rig.processOnce(), 1);

    NDIlib_audio_frame_v2_t frame;
    NDIlib_framesync_capture_audio(frameSync, &frame, 48000, 0, blockSize);
    ASSERT_EQ(frame.no_channels, 3);
    // Source channel for each output channel, as mapped above: 2, then 0 twice.
    const int expectedSource[] = {2, 0, 0};
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < blockSize; ++i)
            ASSERT_EQ(frame.p_data[c * blockSize + i], capturedSample(expectedSource[c], i))
                << "channel " << c << " sample " << i;
    NDIlib_framesync_free_audio(frameSync, &frame);
}

TEST(SendSide, NothingIsSentBeforeReady)
{
    SendSideRig rig;
    rig.addSender("Early", {{0, sourceName}});
    EXPECT_EQ(rig.processOnce(), 0);
    rig.sendSide->setReady();
    EXPECT_EQ(rig.processOnce(), 1);
}

TEST(SendSide, ASenderWithNoLiveChannelSendsNothing)
{
    struct Case
    {
        const char* what;
        SenderChannelMappings mappings;
        std::function<void(SendSideRig&)> prepare;
    };
    // Each case must send no frame at all, not a block of silence.
    const std::vector<Case> cases = {
        {"unconnected", {{-1, ""}, {-1, ""}}, [](auto&) {}},
        {"source never seen", {{0, "HOST (Other)"}}, [](auto&) {}},
        {"source lost",
         {{0, sourceName}},
         [](SendSideRig& f) { f.frameRings[sourceName]->valid = false; }},
        {"slot not captured",
         {{0, sourceName}},
         [](SendSideRig& f) { (*f.capturedFlags[sourceName])[0] = false; }},
        {"slot captured before any audio arrived",
         {{0, sourceName}},
         [](SendSideRig& f) { f.captureIntoSlot(0, 0, 0); }},
        {"source channel beyond the captured frame", {{3, sourceName}}, [](auto&) {}},
        {"captured block of another size",
         {{0, sourceName}},
         [](SendSideRig& f) { f.captureIntoSlot(0, 3, blockSize / 2); }},
        {"another slot captured", {{0, sourceName}}, [](SendSideRig& f) { f.ringIndex = 1; }},
    };
    for (const auto& c : cases)
    {
        // A fresh rig per case, so each prepare step changes a clean setup.
        SendSideRig f;
        f.addSender("Dead", c.mappings);
        c.prepare(f);
        f.sendSide->setReady();
        EXPECT_EQ(f.processOnce(), 0) << c.what;
    }
}

TEST(SendSide, AChannelBeyondTheCapturedFrameIsSilentBesideALiveOne)
{
    SendSideRig rig;
    // Channel 0 asks for source channel 7 of a 3-channel frame: it must read nothing
    // outside the frame (the sanitizer build checks the reads) and send silence.
    const auto frameSync = rig.addSender("Mixed", {{7, sourceName}, {1, sourceName}});
    rig.sendSide->setReady();
    ASSERT_EQ(rig.processOnce(), 1);

    NDIlib_audio_frame_v2_t frame;
    NDIlib_framesync_capture_audio(frameSync, &frame, 48000, 0, blockSize);
    ASSERT_EQ(frame.no_channels, 2);
    for (int i = 0; i < blockSize; ++i)
    {
        ASSERT_EQ(frame.p_data[i], 0.0f) << i;
        ASSERT_EQ(frame.p_data[blockSize + i], capturedSample(1, i)) << i;
    }
    NDIlib_framesync_free_audio(frameSync, &frame);
}

TEST(SendSide, AMappingListShorterThanTheSenderLeavesTheRestSilent)
{
    SendSideRig rig;
    const auto frameSync =
        rig.addSender("Short", {{0, sourceName}, {1, sourceName}, {2, sourceName}});
    // Cuts the mapping list to one entry after the sender was made with three channels.
    rig.senderMappings["Short"]->resize(1);
    rig.sendSide->setReady();
    ASSERT_EQ(rig.processOnce(), 1);

    NDIlib_audio_frame_v2_t frame;
    NDIlib_framesync_capture_audio(frameSync, &frame, 48000, 0, blockSize);
    ASSERT_EQ(frame.no_channels, 3);
    EXPECT_EQ(frame.p_data[0], capturedSample(0, 0));
    EXPECT_EQ(frame.p_data[blockSize], 0.0f);
    // Last sample of channel 2: index 2 × 512 + 511 = 1535.
    EXPECT_EQ(frame.p_data[2 * blockSize + blockSize - 1], 0.0f);
    NDIlib_framesync_free_audio(frameSync, &frame);
}

} // namespace lumbrel
