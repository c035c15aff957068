#pragma once

// The routing controller: the one object that holds Lumbrel's routing state and whose
// audio device clocks the routing.
//
// It is a juce::AudioDeviceManager that registers itself as its own device callback:
// construction initialises the network runtime and opens the device at 48000 Hz and 512
// samples (2 inputs, 2 outputs); every device callback is one routing cycle. The device
// is used only as a clock: its inputs are not read and its outputs carry silence.
//
// Threads:
// - the device's audio thread runs the routing cycle (and the worker pool its parallel
//   tasks): it never allocates, blocks or waits for a lock that slow work holds;
// - the discovery thread follows the sources and builds their receivers;
// - the housekeeping thread does the slow work that applied changes leave behind and
//   delivers channel-count changes;
// - the GUI thread calls the operations. Changes reach the routing only as queued events.
//
// The device types are the audio library's defaults followed by Lumbrel's software
// clock, which is opened only when no other device type can open a device, so that
// routing runs on any machine.
//
// Owned by QMLWrapper. Constructed and destroyed on the GUI thread; the listener must
// outlive the controller and accept calls from any thread.

#include "model/SenderChannelMapping.h"
#include "ndi/RuntimeStats.h"
#include "routing/LiveSenderNames.h"
#include "routing/NDIRx.h"
#include "routing/NDISourceFinder.h"
#include "routing/NDITx.h"
#include "routing/RoutingEvent.h"
#include "routing/RoutingTables.h"
#include "routing/RoutingWorkerPool.h"
#include "routing/SourceStorage.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
                        public NDISourceFinder::Listener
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

    /// GUI thread. Closes the device, then releases the runtime's objects and the runtime.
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
    /// watch thread after a loss).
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

    /// How applyPendingEvents treats slow work (destroying and creating network senders,
    /// and the pause between the old and the new senders of a loaded file).
    enum class ApplyMode
    {
        routingCycle, ///< never waits: slow work goes to the housekeeping thread
        blocking,     ///< does it on the spot (device start, before the first cycle)
    };

    /// Applies every queued event, in posting order.
    void applyPendingEvents(ApplyMode mode);

    /// Any thread: the names of the senders in the routing, of those about to join it
    /// (their network senders may exist already) and of those whose network sender exists
    /// still (or was destroyed a moment ago, LiveSenderNames).
    std::unordered_set<std::string> ownSenderNames();
    /// Any thread: events posted and not yet applied.
    size_t pendingEventCount();

    /// Any thread: true once the send side sends (2 s after the first startSending).
    bool isSending();

    // Levels and source health, for the page's meters (AudioControllerLevels.cpp).

    /// Any thread: whether peaks are measured (on from the start): by the send side of the
    /// routing cycle as it copies, and by the sources' synchronisers as audio arrives. Off,
    /// the cycle does exactly what it does without meters.
    void setLevelMetering(bool on);
    bool levelMetering() const { return levelMeteringOn.load(std::memory_order_relaxed); }

    /// One source as the meters see it.
    struct SourceLevels
    {
        std::string name;
        bool active = false; ///< present on the network (its loss not applied)
        bool inUse = false;  ///< routed: captured every cycle, so its health means something
        /// Per channel (up to the metered ones), linear: the peak of the audio that arrived
        /// since the last reading. Empty while the source is lost.
        std::vector<float> peaks;
        uint64_t measuredBlocks = 0;    ///< blocks metered by its current synchroniser
        lumbrel::FrameSyncStats health; ///< of its current frame synchroniser
    };
    struct SenderLevels
    {
        std::string name;
        std::vector<float> peaks; ///< per channel, linear, since the last read
    };
    struct LevelReading
    {
        std::vector<SourceLevels> sources; ///< in receiver-index order
        std::vector<SenderLevels> senders; ///< in table order
    };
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
    std::string runningDeviceType();
    /// Any thread: how often the device watch replaced a stopped device or returned to the
    /// lost device type.
    int deviceRecoveries();

protected:
    /// The library's default device types, then the software clock.
    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override;

private:
    using EventLock = std::unique_lock<std::mutex>;

    void openDevice();

    // The device watch (AudioControllerDevice.cpp): its own thread, the only one that
    // changes the device after construction.
    void noteDeviceStarted(const juce::AudioIODevice& device);
    void startDeviceWatch();
    void stopDeviceWatch();
    /// Waits for the time given, a stop report or the end; false at the end.
    bool deviceWatchPause(std::chrono::milliseconds duration);
    void runDeviceWatch();
    bool deviceTypeOpens(const std::string& typeName);
    bool openDeviceOfType(const std::string& typeName);
    /// Closes the device and opens one of typeName (the software clock when that fails).
    void replaceDevice(const std::string& typeName);
    /// GUI thread: waits until the routing cycles have applied every posted event (or
    /// cycles stop coming, or a few seconds pass).
    void waitForPendingEvents();
    void openFirstWorkingDevice(const juce::AudioDeviceManager::AudioDeviceSetup& preferred);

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

    // Applying one event (eventMutex held). False when the drain must stop here until the
    // housekeeping thread has finished the event's slow work.
    bool applyEvent(RoutingEvent& event, ApplyMode mode);
    void applyRemoveSender(RoutingEvent& event, ApplyMode mode);
    void applyAddSender(RoutingEvent& event, ApplyMode mode);
    void applySetChannelMapping(RoutingEvent& event);
    bool applyRemoveAllSenders(RoutingEvent& event, ApplyMode mode);
    void retire(std::unique_ptr<RoutingEvent> event);

    // Housekeeping thread: everything slow that applied events leave behind.
    void runHousekeeping();
    void finishLoadPause();
    void stopHousekeeping();
    void wakeHousekeeping();

    SenderMappingsSnapshot copySenderTable(const EventLock& heldLock) const;

    // Sources (AudioControllerSources.cpp).
    void applySourceLost(RoutingEvent& event);
    void applySourceFound(RoutingEvent& event);
    /// Releases every captured frame of a receiver (between cycles).
    static void releaseCapturedFrames(SourceReceiver& receiver);
    void runDiscovery();
    void stopDiscovery();
    /// Housekeeping thread: reports the receivers whose channel count changed.
    void deliverChannelCounts();
    void destroyReceivers();

    /// One routing cycle's parallel work: the send side and the capture tasks.
    struct CycleJobs
    {
        AudioController& controller;
        void operator()(size_t job);
    };
    void releaseSentSlot();

    std::unique_ptr<NDITx> sendSide;
    std::unique_ptr<NDIRx> receiveSide;
    int32_t deviceBufferSize = 0;
    int32_t deviceSampleRate = 0;
    int32_t ringIndex = 0;
    std::string currentConfigPath;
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

    // Handed from the applying thread to the housekeeping thread (guarded by eventMutex).
    std::vector<std::unique_ptr<RoutingEvent>> retiredEvents;
    bool publishRequested = false;
    bool senderTableChanged = false;
    bool loadPauseActive = false; // the drain waits behind a RemoveAllSenders
    std::chrono::steady_clock::time_point loadPauseEnds;
    std::optional<std::chrono::steady_clock::time_point> sendingStartsAt;

    std::mutex housekeepingMutex;
    std::condition_variable housekeepingWake;
    bool housekeepingWakeRequested = false;
    bool housekeepingStop = false;
    std::thread housekeepingThread;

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
    std::atomic<bool> levelMeteringOn{true};
    std::atomic<uint64_t> appliedEventCount{0};

    // The device watch.
    std::atomic<bool> deviceRunning{false}; // between a device's start and its stop
    std::mutex deviceStateMutex;            // guards deviceTypeName and recoveries
    std::string deviceTypeName;
    int recoveries = 0;
    std::string preferredDeviceType; // watch thread: the type to return to
    std::mutex deviceWatchMutex;     // guards the two flags below
    std::condition_variable deviceWatchWake;
    bool deviceStopReported = false;
    bool deviceWatchStop = false;
    std::thread deviceWatchThread;
};

} // namespace lumbrel
