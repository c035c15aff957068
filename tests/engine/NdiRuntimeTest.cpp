#include "ndi/LocalDirectory.h"
#include "ndi/NdiLib.h"
#include "ndi/NetworkDirectory.h"
#include "ndi/discovery/ServiceRecordBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace lumbrel
{

namespace
{

struct SenderHandle
{
    explicit SenderHandle(const std::string& name)
    {
        NDIlib_send_create_t settings;
        settings.p_ndi_name = name.c_str();
        instance = NDIlib_send_create(&settings);
    }
    ~SenderHandle() { NDIlib_send_destroy(instance); }
    NDIlib_send_instance_t instance = nullptr;
};

struct ReceiverHandle
{
    explicit ReceiverHandle(const std::string& fullName)
    {
        NDIlib_recv_create_t settings;
        settings.source_to_connect_to.p_ndi_name = fullName.c_str();
        instance = NDIlib_recv_create_v2(&settings);
        frameSync = NDIlib_framesync_create(instance);
    }
    ~ReceiverHandle()
    {
        NDIlib_framesync_destroy(frameSync);
        NDIlib_recv_destroy(instance);
    }
    NDIlib_recv_instance_t instance = nullptr;
    NDIlib_framesync_instance_t frameSync = nullptr;
};

/// Sample n of channel c of a counting signal: distinct for every sample and channel.
float countingSample(int channel, int64_t n)
{
    return static_cast<float>(channel * 1048576 + (n % 1048576));
}

void sendCountingBlock(NDIlib_send_instance_t sender, int channels, int samples, int64_t first)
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
    NDIlib_send_send_audio_v2(sender, &frame);
}

std::vector<std::string> currentSources(NDIlib_find_instance_t finder)
{
    uint32_t count = 0;
    const auto* sources = NDIlib_find_get_current_sources_v2(finder, &count);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i)
        names.emplace_back(sources[i].p_ndi_name);
    return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

TEST(NdiRuntime, VersionEndsInAVersionNumber)
{
    const std::string version = NDIlib_version();
    EXPECT_EQ(version.substr(version.rfind(' ') + 1), "1.0.0");
}

TEST(NdiRuntime, LocalSenderIsFoundUnderMachineAndStreamName)
{
    NDIlib_find_create_t settings;
    auto* finder = NDIlib_find_create_v3(&settings);
    NDIlib_find_wait_for_sources(finder, 0); // take in whatever exists already
    const auto fullName = lumbrel::LocalDirectory::fullNameFor("Runtime Test Bus");
    ASSERT_EQ(fullName, lumbrel::LocalDirectory::machineName() + " (Runtime Test Bus)");

    {
        SenderHandle sender("Runtime Test Bus");
        EXPECT_TRUE(NDIlib_find_wait_for_sources(finder, 1000));
        EXPECT_TRUE(contains(currentSources(finder), fullName));
        EXPECT_FALSE(NDIlib_find_wait_for_sources(finder, 50)) << "no change, no report";
    }
    EXPECT_TRUE(NDIlib_find_wait_for_sources(finder, 1000));
    EXPECT_FALSE(contains(currentSources(finder), fullName));
    NDIlib_find_destroy(finder);
}

TEST(NdiRuntime, ASenderIsPublishedUnderItsExactFullNameOrNotAtAll)
{
    // Which names can be published, for any machine name: the rule is the network's.
    const std::string machine63(63, 'M');
    std::string notes; // 40 characters of 3 bytes: the longest name the page allows
    for (int i = 0; i < 40; ++i)
        notes += "\xE2\x99\xAA";
    const auto room = ServiceRecordBuilder::maxNameLength - machine63.size() - 3;
    const struct
    {
        std::string machine;
        std::string stream;
        std::string refusal; // empty: published
    } cases[] = {
        {"STUDIO", "Mic", ""},
        {machine63, notes, ""},
        {machine63, std::string(room, 's'), ""},
        {machine63, std::string(room + 1, 's'),
         "the full name \"" + machine63 + " (" + std::string(room + 1, 's') +
             ")\" cannot be published: it takes 243 bytes of UTF-8, more than the 242 a name "
             "can take on the network"},
        {"STUDIO", "Mic \xC3",
         "the full name \"STUDIO (Mic \xC3)\" cannot be published: it is not valid UTF-8"},
        {"STUDIO", "", "the full name \"STUDIO ()\" cannot be published: its stream name is empty"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetworkDirectory::publishRefusal(c.machine, c.stream).value_or(""), c.refusal)
            << c.machine << " (" << c.stream << ")";

    // The runtime publishes this machine's senders by that rule: whole, or not at all.
    const auto& machine = LocalDirectory::machineName();
    const std::string longest(ServiceRecordBuilder::maxNameLength - machine.size() - 3, 'L');
    const std::string tooLong = longest + "L";
    NDIlib_find_create_t settings;
    auto* finder = NDIlib_find_create_v3(&settings);
    NDIlib_find_wait_for_sources(finder, 0);
    {
        SenderHandle published(longest);
        SenderHandle refused(tooLong);
        SenderHandle broken("Bus \xC3");
        EXPECT_NE(published.instance, nullptr);
        EXPECT_EQ(refused.instance, nullptr);
        EXPECT_EQ(broken.instance, nullptr);
        EXPECT_FALSE(LocalDirectory::publishRefusal(longest));
        EXPECT_TRUE(LocalDirectory::publishRefusal(tooLong));
        EXPECT_TRUE(NDIlib_find_wait_for_sources(finder, 1000));
        const auto names = currentSources(finder);
        EXPECT_TRUE(contains(names, LocalDirectory::fullNameFor(longest)));
        for (const auto& name : names)
            EXPECT_EQ(name.find("Bus \xC3"), std::string::npos) << "published as " << name;
        EXPECT_FALSE(std::any_of(names.begin(), names.end(),
                                 [&](const std::string& name)
                                 { return name.find(longest + "L") != std::string::npos; }));
    }
    NDIlib_find_destroy(finder);
}

TEST(NdiRuntime, FinderThatHidesLocalSourcesSeesNone)
{
    SenderHandle sender("Hidden Local Bus");
    NDIlib_find_create_t settings;
    settings.show_local_sources = false;
    auto* finder = NDIlib_find_create_v3(&settings);
    EXPECT_FALSE(NDIlib_find_wait_for_sources(finder, 20));
    EXPECT_TRUE(currentSources(finder).empty());
    NDIlib_find_destroy(finder);
}

TEST(NdiRuntime, FrameSyncIsEmptyBeforeAnyAudio)
{
    SenderHandle sender("Silent Bus");
    ReceiverHandle receiver(lumbrel::LocalDirectory::fullNameFor("Silent Bus"));
    NDIlib_audio_frame_v2_t frame;
    NDIlib_framesync_capture_audio(receiver.frameSync, &frame, 48000, 0, 512);
    EXPECT_EQ(frame.no_channels, 0);
    EXPECT_EQ(frame.no_samples, 0);
    NDIlib_framesync_free_audio(receiver.frameSync, &frame);
}

TEST(NdiRuntime, FrameSyncDeliversLocalAudioBitExactInAnyBlockSize)
{
    constexpr int channels = 3;
    SenderHandle sender("Counting Bus");
    ReceiverHandle receiver(lumbrel::LocalDirectory::fullNameFor("Counting Bus"));

    // The source sends blocks of 480, the capture asks for 512: every sample arrives once,
    // in order, on its own channel.
    int64_t sent = 0;
    int64_t received = 0;
    for (int cycle = 0; cycle < 200; ++cycle)
    {
        while (sent < received + 512)
        {
            sendCountingBlock(sender.instance, channels, 480, sent);
            sent += 480;
        }
        NDIlib_audio_frame_v2_t frame;
        NDIlib_framesync_capture_audio(receiver.frameSync, &frame, 48000, 0, 512);
        ASSERT_EQ(frame.no_channels, channels);
        ASSERT_EQ(frame.no_samples, 512);
        ASSERT_EQ(frame.channel_stride_in_bytes, 512 * 4);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ(frame.p_data[c * 512 + i], countingSample(c, received + i))
                    << "cycle " << cycle << " channel " << c << " sample " << i;
        NDIlib_framesync_free_audio(receiver.frameSync, &frame);
        received += 512;
    }
}

TEST(NdiRuntime, FrameSyncFillsAnUnderrunWithSilence)
{
    SenderHandle sender("Short Bus");
    ReceiverHandle receiver(lumbrel::LocalDirectory::fullNameFor("Short Bus"));
    sendCountingBlock(sender.instance, 1, 100, 1);

    NDIlib_audio_frame_v2_t frame;
    NDIlib_framesync_capture_audio(receiver.frameSync, &frame, 48000, 0, 256);
    ASSERT_EQ(frame.no_samples, 256);
    EXPECT_EQ(frame.p_data[99], countingSample(0, 100));
    EXPECT_EQ(frame.p_data[100], 0.0f);
    EXPECT_EQ(frame.p_data[255], 0.0f);
    NDIlib_framesync_free_audio(receiver.frameSync, &frame);
}

TEST(NdiRuntime, DistinctInstancesWorkInParallel)
{
    // Each thread owns its own sender and receiver; all share the runtime.
    constexpr int threads = 4;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back(
            [t, &failures]
            {
                const std::string name = "Parallel Bus " + std::to_string(t);
                NDIlib_find_create_t findSettings;
                auto* finder = NDIlib_find_create_v3(&findSettings);
                SenderHandle sender(name);
                ReceiverHandle receiver(lumbrel::LocalDirectory::fullNameFor(name));
                for (int64_t block = 0; block < 300; ++block)
                {
                    sendCountingBlock(sender.instance, 2, 64, block * 64);
                    NDIlib_audio_frame_v2_t frame;
                    NDIlib_framesync_capture_audio(receiver.frameSync, &frame, 48000, 0, 64);
                    if (frame.no_samples != 64 ||
                        frame.p_data[64 + 63] != countingSample(1, block * 64 + 63))
                        ++failures;
                    NDIlib_framesync_free_audio(receiver.frameSync, &frame);
                    NDIlib_find_wait_for_sources(finder, 0);
                    currentSources(finder);
                }
                NDIlib_find_destroy(finder);
            });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace lumbrel
