// The runtime's C-style entry points: each handle type wraps one object of the runtime.

#include "ndi/NdiLib.h"

#include "ndi/FrameSync.h"
#include "ndi/LocalDirectory.h"
#include "ndi/NetworkDirectory.h"
#include "ndi/ReceiveReserve.h"
#include "ndi/RuntimeStats.h"
#include "ndi/net/Socket.h"
#include "ndi/transport/AudioTransport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using lumbrel::AudioFeed;
using lumbrel::AudioSender;
using lumbrel::AudioTransport;
using lumbrel::FrameSync;
using lumbrel::LocalDirectory;
using lumbrel::NetworkDirectory;
using lumbrel::SourceAddress;
using lumbrel::SourceHub;

namespace
{

// Process-wide tallies that runtimeStats() reports; each is atomic so any thread calling an entry
// point can change it without a lock.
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

    // Counts calls made after NDIlib_destroy() until NDIlib_initialize() or resetRuntimeStats()
    // clears the flag.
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

/// The network feed of one source, shared by every receiver of that source in this
/// process (so each frame reaches the source's hub once). Closed with its last receiver.
class SharedFeed
{
public:
    // The resolver returns no address for a name a sender of this process announces, and the
    // network directory's answer for any other name.
    SharedFeed(const std::string& fullName, std::shared_ptr<SourceHub> hub)
        : feed(AudioTransport::instance().openFeed(
              fullName, std::move(hub),
              [](const std::string& name) -> std::optional<SourceAddress>
              {
                  // A sender of this process reaches its receivers without the network.
                  if (LocalDirectory::instance().isAnnounced(name))
                      return std::nullopt;
                  return NetworkDirectory::instance().resolve(name);
              }))
    {
    }
    // Runs when the last receiver holding this feed releases it.
    ~SharedFeed() { AudioTransport::instance().close(feed); }
    SharedFeed(const SharedFeed&) = delete;
    SharedFeed& operator=(const SharedFeed&) = delete;

    // Same weak-map pattern as LocalDirectory::hubFor: a second receiver of one name gets the same
    // feed while the first still holds it. The hub argument matters only when the feed is created,
    // and expired entries are swept on each call.
    static std::shared_ptr<SharedFeed> forSource(const std::string& fullName,
                                                 const std::shared_ptr<SourceHub>& hub)
    {
        static std::mutex mutex;
        static std::map<std::string, std::weak_ptr<SharedFeed>> feeds;
        const std::lock_guard lock(mutex);
        auto shared = feeds[fullName].lock();
        if (shared == nullptr)
        {
            shared = std::make_shared<SharedFeed>(fullName, hub);
            feeds[fullName] = shared;
        }
        for (auto it = feeds.begin(); it != feeds.end();)
            it = it->second.expired() ? feeds.erase(it) : std::next(it);
        return shared;
    }

    std::shared_ptr<AudioFeed> feed;
};

} // namespace

// names owns the strings that records' p_ndi_name fields point into, so the array returned to a
// caller stays valid only until the next get_current_sources call or destroy. The two generations
// are those last reported by wait_for_sources.
struct NDIlib_find_instance_type
{
    bool showLocalSources = true;
    uint64_t seenGeneration = 0;
    uint64_t seenNetworkGeneration = 0;
    std::vector<std::string> names;
    std::vector<NDIlib_source_t> records;
};

struct NDIlib_recv_instance_type
{
    std::string sourceName;
    std::shared_ptr<SourceHub> hub;
    // Empty when the receiver was created without a source name.
    std::shared_ptr<SharedFeed> feed;
};

struct NDIlib_framesync_instance_type
{
    explicit NDIlib_framesync_instance_type(const FrameSync::Settings& settings)
        : frameSync(settings)
    {
    }
    FrameSync frameSync;
    std::shared_ptr<SourceHub> hub;
    // Tells destroy whether this synchroniser must also be removed from NetworkReserve.
    bool network = false; ///< registered with NetworkReserve
};

struct NDIlib_send_instance_type
{
    std::string fullName;
    std::shared_ptr<SourceHub> hub;
    std::shared_ptr<AudioSender> network;
    // 0 means the sender was never published to the network directory.
    NetworkDirectory::Registration registration = 0;
};

namespace
{

/// The reserve setting of the network sources' synchronisers, and those synchronisers: a
/// new setting reaches every one of them, and a new one starts with the setting. Only the
/// GUI and discovery threads come here (setting, creating, destroying); captures never do.
class NetworkReserve
{
public:
    static NetworkReserve& instance()
    {
        static NetworkReserve reserve;
        return reserve;
    }

    // The new setting reaches every registered synchroniser under the same lock that create() and
    // forget() take.
    void set(const lumbrel::ReserveSetting& setting)
    {
        const std::lock_guard lock(mutex);
        current = setting;
        for (FrameSync* member : members)
            apply(*member);
    }

    lumbrel::ReserveSetting get()
    {
        const std::lock_guard lock(mutex);
        return current;
    }

    /// A synchroniser for a network source, with the setting in force, and registered so
    /// that later settings reach it.
    std::unique_ptr<NDIlib_framesync_instance_type> create()
    {
        const std::lock_guard lock(mutex);
        FrameSync::Settings settings;
        settings.reserveMode = current.mode;
        settings.targetLatencySeconds =
            current.mode == lumbrel::ReserveMode::fixed ? current.fixedMilliseconds / 1000.0 : 0.0;
        auto instance = std::make_unique<NDIlib_framesync_instance_type>(settings);
        members.insert(&instance->frameSync);
        return instance;
    }

    void forget(FrameSync* member)
    {
        const std::lock_guard lock(mutex);
        members.erase(member);
    }

private:
    NetworkReserve() = default;

    void apply(FrameSync& member) const
    {
        // Passes the fixed length in seconds whatever the mode.
        member.setReserve(current.mode, current.fixedMilliseconds / 1000.0);
    }

    std::mutex mutex;
    lumbrel::ReserveSetting current;
    std::set<FrameSync*> members;
};

} // namespace

extern "C"
{

    const char* NDIlib_version()
    {
        return "Lumbrel network runtime 1.0.0";
    }

    bool NDIlib_initialize()
    {
        ++counters().initializeCalls;
        // Clears the after-destroy marker, so later calls are no longer counted as late.
        counters().destroyed = false;
        return lumbrel::startNetworking(); // the system's sockets (Winsock on Windows)
    }

    // Only records how many receivers and senders are still alive and marks the runtime destroyed;
    // no handle is closed here.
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
        // The unique_ptr deletes the finder when it goes out of scope.
        std::unique_ptr<NDIlib_find_instance_type> owned(finder);
        --counters().liveFinders;
    }

    bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t finder, uint32_t timeout_ms)
    {
        if (finder == nullptr)
            return false;
        counters().noteCall();
        // Local senders show at once; the network's in the time discovery takes.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;)
        {
            const auto now = std::chrono::steady_clock::now();
            const auto slice = std::min<std::chrono::steady_clock::duration>(
                deadline - now, std::chrono::milliseconds(50));
            // A slice gone negative after the deadline is clamped to zero. With local sources
            // hidden the local generation is left as it was and never counts as a change.
            const auto local =
                finder->showLocalSources
                    ? LocalDirectory::instance().waitForChange(
                          finder->seenGeneration,
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::max(slice, std::chrono::steady_clock::duration{})))
                    : finder->seenGeneration;
            const auto network = NetworkDirectory::instance().generation();
            // A change on either side is reported once and remembered, so the next call waits for
            // a newer change.
            if (local != finder->seenGeneration || network != finder->seenNetworkGeneration)
            {
                finder->seenGeneration = local;
                finder->seenNetworkGeneration = network;
                return true;
            }
            // A timeout of 0 still makes one check before returning false here.
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            // Without the local wait the loop would spin, so it waits on the network directory for
            // up to 50 ms instead.
            if (!finder->showLocalSources)
                NetworkDirectory::instance().waitForChange(network, std::chrono::milliseconds(50));
        }
    }

    const NDIlib_source_t* NDIlib_find_get_current_sources_v2(NDIlib_find_instance_t finder,
                                                              uint32_t* no_sources)
    {
        // A null finder reports no sources and a null array.
        if (finder == nullptr)
        {
            if (no_sources != nullptr)
                *no_sources = 0;
            return nullptr;
        }
        counters().noteCall();
        std::vector<std::string> local;
        if (finder->showLocalSources)
            local = LocalDirectory::instance().currentSources();
        // The set sorts the names and merges duplicates, so a name seen both locally and from the
        // network is listed once.
        std::set<std::string> names(local.begin(), local.end());
        for (auto& name : NetworkDirectory::instance().sources())
        {
            // This process's own senders come back from the network too; they are local.
            if (!finder->showLocalSources && LocalDirectory::instance().isAnnounced(name))
                continue;
            names.insert(std::move(name));
        }
        // names is filled before records because each record points into its strings; the
        // previously returned array is replaced.
        finder->names.assign(names.begin(), names.end());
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
        // The hub of the name is shared with local senders of it; an empty name still gets one but
        // no network feed.
        receiver->hub = LocalDirectory::instance().hubFor(receiver->sourceName);
        if (!receiver->sourceName.empty())
            receiver->feed = SharedFeed::forSource(receiver->sourceName, receiver->hub);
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
        // A sender of this process delivers at once; audio from the network keeps a
        // reserve that rides out the lateness of the network and of either side's machine.
        const bool network = !LocalDirectory::instance().isAnnounced(receiver->sourceName);
        auto frameSync =
            network ? NetworkReserve::instance().create()
                    : std::make_unique<NDIlib_framesync_instance_type>(FrameSync::Settings{});
        frameSync->network = network;
        frameSync->hub = receiver->hub;
        // The hub keeps this raw pointer until destroy detaches it.
        frameSync->hub->attach(&frameSync->frameSync);
        ++counters().liveFrameSyncs;
        return frameSync.release();
    }

    void NDIlib_framesync_destroy(NDIlib_framesync_instance_t frameSync)
    {
        if (frameSync == nullptr)
            return;
        std::unique_ptr<NDIlib_framesync_instance_type> owned(frameSync);
        // Detaching first waits out any delivery in progress (SourceHub holds its lock while
        // delivering), so the synchroniser is not pushed to after it is freed.
        owned->hub->detach(&owned->frameSync);
        if (owned->network)
            NetworkReserve::instance().forget(&owned->frameSync);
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
        // A null settings block or a null or empty name is refused before anything is counted or
        // announced.
        if (settings == nullptr || settings->p_ndi_name == nullptr ||
            settings->p_ndi_name[0] == '\0')
            return nullptr;
        counters().noteCall();
        // Published under its exact full name or not at all, never under another.
        if (LocalDirectory::publishRefusal(settings->p_ndi_name))
            return nullptr;
        auto sender = std::make_unique<NDIlib_send_instance_type>();
        sender->fullName = LocalDirectory::fullNameFor(settings->p_ndi_name);
        sender->hub = LocalDirectory::instance().hubFor(sender->fullName);
        // Announced locally before the network sender opens; a port of 0 leaves it unpublished
        // with registration 0.
        LocalDirectory::instance().announce(sender->fullName);
        sender->network = AudioTransport::instance().openSender(sender->fullName);
        if (sender->network->port() != 0)
            sender->registration = NetworkDirectory::instance().publish(
                LocalDirectory::machineName(), settings->p_ndi_name, sender->network->port());
        ++counters().liveSenders;
        return sender.release();
    }

    void NDIlib_send_destroy(NDIlib_send_instance_t sender)
    {
        if (sender == nullptr)
            return;
        counters().noteCall();
        // Withdraws the network registration, closes the transport sender, and withdraws the local
        // announcement, in that order; the hub is released when owned is deleted.
        std::unique_ptr<NDIlib_send_instance_type> owned(sender);
        if (owned->registration != 0)
            NetworkDirectory::instance().withdraw(owned->registration);
        AudioTransport::instance().close(owned->network);
        LocalDirectory::instance().withdraw(owned->fullName);
        --counters().liveSenders;
    }

    void NDIlib_send_send_audio_v2(NDIlib_send_instance_t sender,
                                   const NDIlib_audio_frame_v2_t* frame)
    {
        if (sender == nullptr || frame == nullptr)
            return;
        counters().audioFramesSent.fetch_add(1, std::memory_order_relaxed);
        // Local receivers get the frame first, then the network sender.
        sender->hub->deliver(*frame);
        sender->network->send(*frame);
    }

} // extern "C"

namespace lumbrel
{

// Each counter is read on its own, so the snapshot is not taken at a single instant.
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

FrameSyncStats frameSyncStats(NDIlib_framesync_instance_t frameSync)
{
    FrameSyncStats stats;
    // A null synchroniser yields default-constructed statistics.
    if (frameSync != nullptr)
    {
        stats.underrunSamples = frameSync->frameSync.underrunSamples();
        stats.droppedSamples = frameSync->frameSync.droppedSamples();
        stats.dropouts = frameSync->frameSync.dropouts();
        stats.fillSeconds = frameSync->frameSync.fillSeconds();
        stats.clockOffsetPpm = frameSync->frameSync.clockOffsetPpm();
        stats.underruns = frameSync->frameSync.underrunCount();
        stats.reserveMode = frameSync->frameSync.reserveMode();
        // The reserve is kept in seconds and reported in milliseconds.
        stats.reserveMilliseconds = frameSync->frameSync.reserveSeconds() * 1000.0;
        stats.reserveDroppedSamples = frameSync->frameSync.reserveDroppedSamples();
        stats.reserveInsertedSamples = frameSync->frameSync.reserveInsertedSamples();
    }
    return stats;
}

void setNetworkReserve(const ReserveSetting& setting)
{
    ReserveSetting clamped = setting;
    // A NaN or infinite value, even plus infinity, becomes the minimum; a finite value outside the
    // range is clamped to the nearest bound.
    clamped.fixedMilliseconds =
        std::clamp(std::isfinite(setting.fixedMilliseconds) ? setting.fixedMilliseconds
                                                            : minimumFixedReserveMilliseconds,
                   minimumFixedReserveMilliseconds, maximumFixedReserveMilliseconds);
    NetworkReserve::instance().set(clamped);
}

ReserveSetting networkReserve()
{
    return NetworkReserve::instance().get();
}

std::optional<ReserveSetting> reserveSettingFromText(const std::string& text)
{
    ReserveSetting setting;
    // "auto" gives the default-constructed setting.
    if (text == "auto")
        return setting;
    size_t used = 0;
    double milliseconds = 0.0;
    try
    {
        // stod throws on text with no number at its start, such as "abc", and on overflow; either
        // yields nullopt.
        milliseconds = std::stod(text, &used);
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
    // Trailing text fails the length check ("40ms" uses 2 of 4 characters); the negated range test
    // also rejects NaN, since every comparison with NaN is false. "40", if within the limits,
    // becomes a fixed reserve of 40 ms.
    if (used != text.size() || !(milliseconds >= minimumFixedReserveMilliseconds &&
                                 milliseconds <= maximumFixedReserveMilliseconds))
        return std::nullopt;
    setting.mode = ReserveMode::fixed;
    setting.fixedMilliseconds = milliseconds;
    return setting;
}

size_t takeFrameSyncPeaks(NDIlib_framesync_instance_t frameSync, float* peaks, size_t count,
                          uint64_t* blocks)
{
    // A null synchroniser reports no peaks and zero blocks.
    if (frameSync == nullptr)
    {
        if (blocks != nullptr)
            *blocks = 0;
        return 0;
    }
    return frameSync->frameSync.takePeaks(peaks, count, blocks);
}

void setFrameSyncPeakMetering(NDIlib_framesync_instance_t frameSync, bool on)
{
    if (frameSync != nullptr)
        frameSync->frameSync.setPeakMetering(on);
}

SenderConnectionStats senderConnectionStats(NDIlib_send_instance_t sender)
{
    // A null sender or one without a network sender reports default statistics.
    if (sender == nullptr || sender->network == nullptr)
        return {};
    return sender->network->stats();
}

std::vector<SenderConnectionStats> senderConnectionStats()
{
    return AudioTransport::instance().senderStats();
}

ReceiverConnectionStats receiverConnectionStats(NDIlib_recv_instance_t receiver)
{
    // A receiver made without a source name has no feed and reports default statistics.
    if (receiver == nullptr || receiver->feed == nullptr)
        return {};
    return receiver->feed->feed->connectionStats();
}

std::vector<ReceiverConnectionStats> receiverConnectionStats()
{
    return AudioTransport::instance().feedStats();
}

// Leaves the live counts and audioFramesSent as they are; only the lifecycle tallies and the
// destroyed flag are cleared.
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

} // namespace lumbrel
