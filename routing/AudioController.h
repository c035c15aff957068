#pragma once

// The routing controller: the one object that holds Lumbrel's routing state and whose
// audio device clocks the routing.
//
// It is a juce::AudioDeviceManager that registers itself as its own device callback:
// construction initialises the network runtime and opens the device at 48000 Hz and 512
// samples (2 inputs, 2 outputs); every device callback is one routing cycle. The device
// is used only as a clock: its inputs are not read and its outputs carry silence.
//
// The controller holds the routing tables, the event queue that is the only way to change
// them, and the operations. Its files follow its threads:
// - AudioController.cpp: life and the device start sequence (GUI thread, device watch);
// - AudioControllerCycle.cpp: the routing cycle and the application of events (audio
//   thread): nothing there allocates, blocks, waits for a lock or starts a thread;
// - AudioControllerOperations.cpp: the operations and the mapping file (GUI thread);
// - AudioControllerSources.cpp: the reaction to a new source list (discovery thread);
// - AudioControllerHousekeeping.cpp: what the housekeeping thread asks of it.
// What it does beyond its tables is done by parts it owns, each in its own files: the
// device watch (DeviceWatch, its own thread), housekeeping (Housekeeping, its own thread),
// the routing of the first start (StartupRouting), the default file that follows every
// change of the routing (DefaultFileSaver, its own thread) and the level meters
// (LevelMeters).
//
// The device types are the audio library's defaults followed by Lumbrel's software
// clock, which is opened only when no other device type can open a device, so that
// routing runs on any machine.
//
// Owned by QMLWrapper. Constructed and destroyed on the GUI thread; the listener must
// outlive the controller and accept calls from any thread.

#include "model/SenderChannelMapping.h"
#include "ndi/RuntimeStats.h"
#include "routing/DefaultFileSaver.h"
#include "routing/DeviceWatch.h"
#include "routing/Housekeeping.h"
#include "routing/LevelMeters.h"
#include "routing/LiveSenderNames.h"
#include "routing/NDIRx.h"
#include "routing/NDISourceFinder.h"
#include "routing/NDITx.h"
#include "routing/RoutingEvent.h"
#include "routing/RoutingTables.h"
#include "routing/RoutingWorkerPool.h"
#include "routing/SourceStorage.h"
#include "routing/StartupRouting.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace lumbrel
{

class AudioController : public juce::AudioDeviceManager,
                        public juce::AudioIODeviceCallback,
                        public NDISourceFinder::Listener,
                        private Housekeeping::Engine
{
public:
    /// Receives the controller's notifications. Calls may come from any thread.
    class Listener
    {
    public:
        /// The sender table changed as a whole (after a mapping-file load).
        virtual void sendersChanged(const SenderMappingsSnapshot& senders) = 0;
        /// A new or returning source; channelCount is 0 until audio from it was seen.
        virtual void sourceAdded(const std::string& sourceName, int32_t channelCount) = 0;
        virtual void sourceRemoved(const std::string& sourceName) = 0;
        virtual void sourceChannelCountChanged(const std::string& sourceName,
                                               int32_t channelCount) = 0;
        /// The applied sender table after every change of it, without any page update of
        /// its own: keeps the listener's copy true between sendersChanged calls.
        virtual void senderTableApplied(const SenderMappingsSnapshot& senders) = 0;
        /// The default mapping file could not be written after a change of the routing; the
        /// file keeps what it held, and the write is tried again. Called once for a run of
        /// failed writes, again only after a write has succeeded; on the default file's
        /// writer thread.
        virtual void defaultFileWriteFailed(const std::string& reason) = 0;

    protected:
        ~Listener() = default;
    };

    static constexpr double requestedSampleRate = 48000.0;
    static constexpr int requestedBufferSize = 512;
    static constexpr int requestedInputChannels = 2;
    static constexpr int requestedOutputChannels = 2;

    /// GUI thread. Opens the audio device; the listener must outlive the controller.
    /// onlyDeviceType replaces every other device type (tests drive their own clock).
    explicit AudioController(Listener& listener,
                             std::unique_ptr<juce::AudioIODeviceType> onlyDeviceType = nullptr);

    /// GUI thread. Saves the default file, closes the device, then releases the runtime's
    /// objects and the runtime.
    ~AudioController() override;

    AudioController(const AudioController&) = delete;
    AudioController& operator=(const AudioController&) = delete;

    /// Device thread: one routing cycle.
    void
    audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                     float* const* outputChannelData, int numOutputChannels,
                                     int numSamples,
                                     const juce::AudioIODeviceCallbackContext& context) override;

    /// The thread that starts the device (the GUI thread inside construction, the device
    /// watch thread after a loss): the device start sequence.
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    /// The thread that stops the device (for a device that dies, its own thread): wakes the
    /// device watch, which replaces the device unless it starts again by itself.
    void audioDeviceStopped() override;

    /// Discovery thread (the finder's sourcesMutex held): builds receivers for new and
    /// returning sources, reports found and lost sources, and posts their events.
    void sourceListChanged(NDISourceFinder& finder) override;

    /// Housekeeping thread: passes a capture's new channel count on to the listener.
    void channelCountChanged(const std::string& sourceName, int32_t channelCount);

    // Routing operations. GUI thread; each returns once its events are posted, and takes
    // effect at the end of the next routing cycle. Channels count from 0.

    /// Adds a sender of numChannels unconnected channels. A sender beyond the routing's
    /// limits (model/RoutingLimits.h: its channels, its name's length, one sender too many,
    /// counting those still on their way in), or one whose full name this machine cannot
    /// publish whole (LocalDirectory::publishRefusal()), is refused: nothing is posted and
    /// the reason is returned. A name already in use is not refused here: the existing
    /// sender stays.
    std::optional<std::string> addSender(const std::string& senderName, int32_t numChannels);
    void removeSender(const std::string& senderName);
    /// Routes a source channel to a sender channel, replacing what that channel carried.
    void addConnection(const std::string& sourceName, int32_t sourceChannel,
                       const std::string& senderName, int32_t senderChannel);
    /// Leaves the sender channel unconnected, whatever it carried.
    void removeConnection(const std::string& sourceName, const std::string& senderName,
                          int32_t senderChannel);
    /// The send side starts sending 2 s from now.
    void startSending();
    /// Once every change posted so far is applied, the listener's sendersChanged receives
    /// the sender table (for a page that has to be set right after a refused change).
    void publishSenders();

    // The mapping file. GUI thread (and the destroying thread for the final save).

    /// The default file, in the application-data folder.
    static std::string defaultConfigPath();
    /// True when the default file can be opened for reading.
    static bool channelMappingsFileExists();
    /// Writes the routing to path, once the changes already posted are applied (waits for
    /// the routing cycles that apply them, at most a few seconds). An empty optional on
    /// success, else the reason.
    std::optional<std::string> saveChannelMappings(const std::string& path);
    /// Queues the routing of a file to replace the whole routing. An empty optional when
    /// queued, else the reason; a rejected file (one beyond the routing's limits, or with a
    /// sender whose full name this machine cannot publish whole) leaves the routing as it
    /// was.
    std::optional<std::string> loadChannelMappings(const std::string& path);
    std::string getCurrentConfigPath();
    void setCurrentConfigPath(const std::string& path);
    /// Any thread: why the default file could not be written after the last change, while
    /// no write of it has succeeded since (the default file follows every change: see
    /// DefaultFileSaver).
    std::optional<std::string> defaultFileFailure() const { return defaultFileSaver.failure(); }
    /// Any thread: automatic writes of the default file attempted so far.
    uint64_t defaultFileWriteAttempts() const { return defaultFileSaver.writeAttempts(); }

    /// Any thread: a copy of the applied sender table, in table order.
    SenderMappingsSnapshot senderTableSnapshot();
    /// Any thread: a copy of the applied connection counts.
    SourceUseCounts sourceUseCountsSnapshot();
    /// Any thread: how many senders the table holds and whether each has a network sender.
    std::vector<std::pair<std::string, bool>> senderOutputsSnapshot();

    /// What the routing cycle holds about one source's receiver.
    struct ReceiverState
    {
        std::string sourceName;
        bool active = false;
        int32_t channelCount = 0;
        const SourceFrameRing* ring = nullptr; ///< identity of the source's ring
        const void* frameSync = nullptr;       ///< identity of its current synchroniser
    };
    /// Any thread: the applied receivers, in receiver-index order.
    std::vector<ReceiverState> receiverSnapshot();
    /// Any thread: the receiver ranges of the capture tasks, as the next cycle uses them.
    std::vector<CaptureTask> captureTaskSnapshot();

    /// Any thread: the names of the senders in the routing, of those about to join it
    /// (their network senders may exist already) and of those whose network sender exists
    /// still (or was destroyed a moment ago, LiveSenderNames).
    std::unordered_set<std::string> ownSenderNames();
    /// Any thread: events posted and not yet applied.
    size_t pendingEventCount();

    /// Any thread: true once the send side sends (2 s after the first startSending).
    bool isSending();

    // Levels and source health, for the page's meters (LevelMeters).
    using SourceLevels = lumbrel::SourceLevels;
    using SenderLevels = lumbrel::SenderLevels;
    using LevelReading = lumbrel::LevelReading;

    /// Any thread: whether peaks are measured (on from the start): by the send side of the
    /// routing cycle as it copies, and by the sources' synchronisers as audio arrives. Off,
    /// the cycle does exactly what it does without meters.
    void setLevelMetering(bool on);
    bool levelMetering() const { return levelMeters.isOn(); }
    /// GUI thread: takes the peaks measured since the last call, with each source's health.
    /// Holds eventMutex briefly; a cycle that finds it held applies its events next cycle.
    LevelReading takeLevels();

    /// Any thread: routing cycles completed since construction.
    uint64_t completedCycles() const { return cycleCount.load(std::memory_order_relaxed); }
    /// Any thread: routing events applied since construction.
    uint64_t appliedEvents() const { return appliedEventCount.load(std::memory_order_relaxed); }

    /// How a cycle spreads its side and capture tasks (see RoutingWorkerPool). Only while no
    /// cycle runs: a benchmark sets it between the ticks of its own clock.
    void setCycleDispatch(RoutingWorkerPool::Dispatch mode) { workerPool->setDispatch(mode); }

    /// Only while no cycle runs: the next cycle gives the routing workers its thread's
    /// priority (as at every device start), for a host that changed its device thread's.
    void refreshWorkerScheduling() { workerSchedulingDue.store(true, std::memory_order_release); }

    /// The rate and buffer size the routing runs at, set at device start.
    int32_t sampleRate() const { return deviceSampleRate; }
    int32_t bufferSize() const { return deviceBufferSize; }

    /// Any thread: the type name of the device that clocks the routing ("JACK",
    /// "Software Clock", ...), or empty before any device started.
    std::string runningDeviceType() { return deviceWatch.runningDeviceType(); }
    /// Any thread: how often the device watch replaced a stopped device or returned to the
    /// lost device type.
    int deviceRecoveries() { return deviceWatch.recoveries(); }

protected:
    /// The library's default device types, then the software clock.
    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override;

private:
    using EventLock = std::unique_lock<std::mutex>;

    // Life and the device start (AudioController.cpp).
    void openDevice();
    void openFirstWorkingDevice(const juce::AudioDeviceManager::AudioDeviceSetup& preferred);
    /// Device start thread, before the first cycle on the device: applies every queued
    /// event, waiting for housekeeping's share of them (a load's pause).
    void applyAllPendingEvents();
    void runDiscovery();
    void stopDiscovery();

    // The routing cycle (AudioControllerCycle.cpp): audio thread, and the device start
    // thread before any cycle runs.

    /// One routing cycle's parallel work: the send side and the capture tasks.
    struct CycleJobs
    {
        AudioController& controller;
        void operator()(size_t job);
    };
    void releaseSentSlot();
    /// Applies the queued events in posting order, unless a poster holds eventMutex (then
    /// the next cycle does) or a load's pause holds the drain. Stops after a removal of
    /// every sender until housekeeping has ended its pause.
    void applyPendingEvents();
    /// Applies one event (eventMutex held); false when the drain stops after it.
    bool applyEvent(RoutingEvent& event);
    void apply(SourceLostEvent& change);
    void apply(SourceFoundEvent& change);
    void apply(RemoveSenderEvent& change);
    void apply(AddSenderEvent& change);
    void apply(ReplaceSourceUseCountsEvent& change);
    void apply(SetChannelMappingEvent& change);
    void apply(RemoveAllSendersEvent& change);
    void apply(PublishSendersEvent& change);
    /// Releases every captured frame of a receiver (between cycles).
    static void releaseCapturedFrames(SourceReceiver& receiver);

    // Operations (AudioControllerOperations.cpp): GUI thread; the posting helpers also serve
    // discovery.

    /// Appends an event; the caller holds eventMutex (the lock is the proof).
    void postEvent(std::unique_ptr<RoutingEvent> event, const EventLock& heldLock);
    /// The count table that the next replacement starts from: the last one posted.
    SourceUseCounts latestUseCounts(const EventLock& heldLock) const;
    std::unique_ptr<RoutingEvent> makeUseCountsEvent(SourceUseCounts counts,
                                                     const EventLock& heldLock);
    /// True when a sender of this name fits the routing once every posted event is applied:
    /// it is one of them already (and the new one will be discarded), or there are fewer
    /// than maxSenders.
    bool roomForSender(const std::string& senderName, const EventLock& heldLock) const;
    std::unique_ptr<RoutingEvent> makeAddSenderEvent(const std::string& senderName,
                                                     SenderChannelMappings mappings,
                                                     bool createNow);
    /// Waits until the routing cycles have applied every posted event (or cycles stop
    /// coming, or a few seconds pass).
    void waitForPendingEvents();
    SenderMappingsSnapshot copySenderTable(const EventLock& heldLock) const;

    // Sources (AudioControllerSources.cpp): discovery thread, the finder's lock held.

    /// The event of a source seen for the first time: its receiver (instances created),
    /// ring and flags, and more room for the source tables when they need it.
    SourceFoundEvent newSource(const std::string& name);
    /// The event of a source that returns: new runtime instances for its receiver.
    SourceFoundEvent returningSource(SourceRegistryEntry& entry);

    // Housekeeping::Engine (AudioControllerHousekeeping.cpp): housekeeping thread.
    Housekeeping::Handover takeHandover() override;
    void endLoadPause() override;
    void deliverChannelCounts() override;
    void reportSenderTable(const SenderMappingsSnapshot& table, bool changed,
                           bool publish) override;
    void mirrorToDefaultFile(SenderMappingsSnapshot table) override;

    // The routing's state, as the design names it.
    std::unique_ptr<NDITx> sendSide;
    std::unique_ptr<NDIRx> receiveSide;
    int32_t deviceBufferSize = 0;
    int32_t deviceSampleRate = 0;
    int32_t ringIndex = 0;
    std::string currentConfigPath; // guarded by eventMutex
    SenderMappingTable senderMappings;
    std::unique_ptr<SourceUseCounts> sourceUseCounts;
    SenderOutputTable senderOutputs;
    FrameRingTable frameRings;
    CapturedFlagTable capturedFlags;
    ReceiverList receivers;
    std::vector<CaptureTask> captureTasks;
    Listener& listener;
    std::unique_ptr<juce::AudioIODeviceType> testDeviceType;
    LiveSenderNames liveSenderNames; // outlives every SenderOutput of the controller

    std::mutex eventMutex;
    std::vector<std::unique_ptr<RoutingEvent>> eventQueue; // guarded by eventMutex
    std::unique_ptr<SourceUseCounts> lastPostedUseCounts;  // guarded by eventMutex

    /// What the housekeeping thread is to do next (guarded by eventMutex): what applied
    /// events left behind, and when the send side starts.
    struct HousekeepingTasks
    {
        /// Room kept by the posters for every queued event, so that a drain never grows it.
        std::vector<std::unique_ptr<RoutingEvent>> retiredEvents;
        bool publishRequested = false;
        bool senderTableChanged = false;
        bool loadPauseActive = false; ///< the drain waits behind a RemoveAllSenders
        /// A load is half applied: its RemoveAllSenders is, the loaded senders are not yet.
        /// Set with the pause; cleared by the next drain, which applies the rest of the load
        /// (all of its events were posted at once, so they lead the queue).
        bool loadHalfApplied = false;
        /// The sender table changed since the default file's writer last got it.
        bool defaultFileBehind = false;
        std::optional<std::chrono::steady_clock::time_point> sendingStartsAt;
    } housekeepingTasks;

    // Discovery thread only (and sourceListChanged): which sources it has seen.
    SourceRegistry sourceRegistry;
    int32_t nextReceiverIndex = 0;
    /// The room the source tables have once every SourceFound posted is applied.
    size_t postedSourceRoom = initialSourceRoom;
    std::unique_ptr<NDISourceFinder> sourceFinder; // one for the controller's life
    DiscoveryFlag discoveryRunning;
    std::thread discoveryThread;

    std::atomic<bool> channelCountsDue{false}; // set by the cycle, taken by housekeeping
    std::unique_ptr<RoutingWorkerPool> workerPool;

    std::atomic<uint64_t> cycleCount{0};
    /// Set at every device start: the next cycle gives the workers its thread's priority.
    std::atomic<bool> workerSchedulingDue{false};
    std::atomic<uint64_t> appliedEventCount{0};

    // The parts it owns. Declared last: they go first, while the tables still exist.
    LevelMeters levelMeters;
    StartupRouting startupRouting{*this};
    DefaultFileSaver defaultFileSaver;
    Housekeeping housekeeping{*this};
    DeviceWatch deviceWatch{*this, *this, requestedInputChannels, requestedOutputChannels};
};

} // namespace lumbrel
