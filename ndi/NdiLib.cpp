// The runtime's C-style entry points: each handle type wraps one object of the runtime.

#include "NdiLib.h"

#include "FrameSync.h"
#include "LocalDirectory.h"
#include "RuntimeStats.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using lumbrel::ndi::FrameSync;
using lumbrel::ndi::LocalDirectory;
using lumbrel::ndi::SourceHub;

namespace
{

struct Counters
{
    std::atomic<int> initializeCalls{0};
    std::atomic<int> destroyCalls{0};
    std::atomic<int> liveFinders{0};
    std::atomic<int> liveReceivers{0};
    std::atomic<int> liveFrameSyncs{0};
    std::atomic<int> liveSenders{0};
    std::atomic<long long> audioFramesSent{0};
    std::atomic<int> receiversAliveAtDestroy{0};
    std::atomic<int> sendersAliveAtDestroy{0};
    std::atomic<int> callsAfterDestroy{0};
    std::atomic<bool> destroyed{false};

    void noteCall()
    {
        if (destroyed.load(std::memory_order_relaxed))
            ++callsAfterDestroy;
    }
};

Counters& counters()
{
    static Counters instance;
    return instance;
}

std::string textOrEmpty(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace

struct NDIlib_find_instance_type
{
    bool showLocalSources = true;
    uint64_t seenGeneration = 0;
    std::vector<std::string> names;
    std::vector<NDIlib_source_t> records;
};

struct NDIlib_recv_instance_type
{
    std::string sourceName;
    std::shared_ptr<SourceHub> hub;
};

struct NDIlib_framesync_instance_type
{
    FrameSync frameSync;
    std::shared_ptr<SourceHub> hub;
};

struct NDIlib_send_instance_type
{
    std::string fullName;
    std::shared_ptr<SourceHub> hub;
};

extern "C"
{

    const char* NDIlib_version()
    {
        return "Lumbrel network runtime 1.0.0";
    }

    bool NDIlib_initialize()
    {
        ++counters().initializeCalls;
        counters().destroyed = false;
        return true;
    }

    void NDIlib_destroy()
    {
        auto& c = counters();
        ++c.destroyCalls;
        c.receiversAliveAtDestroy = c.liveReceivers.load();
        c.sendersAliveAtDestroy = c.liveSenders.load();
        c.destroyed = true;
    }

    NDIlib_find_instance_t NDIlib_find_create_v3(const NDIlib_find_create_t* settings)
    {
        counters().noteCall();
        auto finder = std::make_unique<NDIlib_find_instance_type>();
        if (settings != nullptr)
            finder->showLocalSources = settings->show_local_sources;
        ++counters().liveFinders;
        return finder.release();
    }

    void NDIlib_find_destroy(NDIlib_find_instance_t finder)
    {
        if (finder == nullptr)
            return;
        std::unique_ptr<NDIlib_find_instance_type> owned(finder);
        --counters().liveFinders;
    }

    bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t finder, uint32_t timeout_ms)
    {
        if (finder == nullptr)
            return false;
        counters().noteCall();
        if (!finder->showLocalSources)
        {
            // Only local sources exist in this process: a finder that hides them sees nothing.
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
            return false;
        }
        const auto generation = LocalDirectory::instance().waitForChange(
            finder->seenGeneration, std::chrono::milliseconds(timeout_ms));
        const bool changed = generation != finder->seenGeneration;
        finder->seenGeneration = generation;
        return changed;
    }

    const NDIlib_source_t* NDIlib_find_get_current_sources_v2(NDIlib_find_instance_t finder,
                                                              uint32_t* no_sources)
    {
        if (finder == nullptr)
        {
            if (no_sources != nullptr)
                *no_sources = 0;
            return nullptr;
        }
        counters().noteCall();
        finder->names.clear();
        if (finder->showLocalSources)
            finder->names = LocalDirectory::instance().currentSources();
        finder->records.assign(finder->names.size(), NDIlib_source_t{});
        for (size_t i = 0; i < finder->names.size(); ++i)
            finder->records[i].p_ndi_name = finder->names[i].c_str();
        if (no_sources != nullptr)
            *no_sources = static_cast<uint32_t>(finder->records.size());
        return finder->records.data();
    }

    NDIlib_recv_instance_t NDIlib_recv_create_v2(const NDIlib_recv_create_t* settings)
    {
        counters().noteCall();
        auto receiver = std::make_unique<NDIlib_recv_instance_type>();
        if (settings != nullptr)
            receiver->sourceName = textOrEmpty(settings->source_to_connect_to.p_ndi_name);
        receiver->hub = LocalDirectory::instance().hubFor(receiver->sourceName);
        ++counters().liveReceivers;
        return receiver.release();
    }

    void NDIlib_recv_destroy(NDIlib_recv_instance_t receiver)
    {
        if (receiver == nullptr)
            return;
        counters().noteCall();
        std::unique_ptr<NDIlib_recv_instance_type> owned(receiver);
        --counters().liveReceivers;
    }

    NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t receiver)
    {
        if (receiver == nullptr)
            return nullptr;
        counters().noteCall();
        auto frameSync = std::make_unique<NDIlib_framesync_instance_type>();
        frameSync->hub = receiver->hub;
        frameSync->hub->attach(&frameSync->frameSync);
        ++counters().liveFrameSyncs;
        return frameSync.release();
    }

    void NDIlib_framesync_destroy(NDIlib_framesync_instance_t frameSync)
    {
        if (frameSync == nullptr)
            return;
        std::unique_ptr<NDIlib_framesync_instance_type> owned(frameSync);
        owned->hub->detach(&owned->frameSync);
        --counters().liveFrameSyncs;
    }

    void NDIlib_framesync_capture_audio(NDIlib_framesync_instance_t frameSync,
                                        NDIlib_audio_frame_v2_t* frame, int sample_rate,
                                        int no_channels, int no_samples)
    {
        if (frameSync == nullptr || frame == nullptr)
            return;
        frameSync->frameSync.capture(*frame, sample_rate, no_channels, no_samples);
    }

    void NDIlib_framesync_free_audio(NDIlib_framesync_instance_t frameSync,
                                     NDIlib_audio_frame_v2_t* frame)
    {
        if (frameSync == nullptr || frame == nullptr)
            return;
        frameSync->frameSync.release(*frame);
    }

    NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* settings)
    {
        if (settings == nullptr || settings->p_ndi_name == nullptr ||
            settings->p_ndi_name[0] == '\0')
            return nullptr;
        counters().noteCall();
        auto sender = std::make_unique<NDIlib_send_instance_type>();
        sender->fullName = LocalDirectory::fullNameFor(settings->p_ndi_name);
        sender->hub = LocalDirectory::instance().hubFor(sender->fullName);
        LocalDirectory::instance().announce(sender->fullName);
        ++counters().liveSenders;
        return sender.release();
    }

    void NDIlib_send_destroy(NDIlib_send_instance_t sender)
    {
        if (sender == nullptr)
            return;
        counters().noteCall();
        std::unique_ptr<NDIlib_send_instance_type> owned(sender);
        LocalDirectory::instance().withdraw(owned->fullName);
        --counters().liveSenders;
    }

    void NDIlib_send_send_audio_v2(NDIlib_send_instance_t sender,
                                   const NDIlib_audio_frame_v2_t* frame)
    {
        if (sender == nullptr || frame == nullptr)
            return;
        counters().audioFramesSent.fetch_add(1, std::memory_order_relaxed);
        sender->hub->deliver(*frame);
    }

} // extern "C"

namespace lumbrel::ndi
{

RuntimeStats runtimeStats()
{
    auto& c = counters();
    RuntimeStats stats;
    stats.initializeCalls = c.initializeCalls;
    stats.destroyCalls = c.destroyCalls;
    stats.liveFinders = c.liveFinders;
    stats.liveReceivers = c.liveReceivers;
    stats.liveFrameSyncs = c.liveFrameSyncs;
    stats.liveSenders = c.liveSenders;
    stats.audioFramesSent = c.audioFramesSent;
    stats.receiversAliveAtDestroy = c.receiversAliveAtDestroy;
    stats.sendersAliveAtDestroy = c.sendersAliveAtDestroy;
    stats.callsAfterDestroy = c.callsAfterDestroy;
    return stats;
}

void resetRuntimeStats()
{
    auto& c = counters();
    c.initializeCalls = 0;
    c.destroyCalls = 0;
    c.receiversAliveAtDestroy = 0;
    c.sendersAliveAtDestroy = 0;
    c.callsAfterDestroy = 0;
    c.destroyed = false;
}

} // namespace lumbrel::ndi
