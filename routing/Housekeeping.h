#pragma once

// The housekeeping thread: the slow work that applied routing events leave behind, done
// off the audio thread. It releases the applied events with whatever they carried out of
// the tables (destroying removed network senders and replaced receivers), ends a mapping
// file load's pause a second after the old senders left the network, passes on the channel
// counts the routing cycle saw change, tells the listener about the sender table, and hands
// each whole sender table that changed to the default file's writer (never waiting for it).
//
// Owned by the routing controller, which it reaches only through the Engine interface.
// One thread, its own, from start() to stop(). wake() may be called from any thread, the
// routing cycle's included: it takes no lock. Without a wake the thread looks every 100 ms
// (the send side's start time is checked then).

#include "model/SenderChannelMapping.h"
#include "routing/RoutingEvent.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lumbrel
{

class Housekeeping
{
public:
    /// What applied events left for housekeeping, taken all at once.
    struct Handover
    {
        std::vector<std::unique_ptr<RoutingEvent>> retiredEvents;
        bool senderTableChanged = false;
        bool publishRequested = false; ///< a PublishSenders was applied
        /// The default file is to follow the sender table: it changed, and no load is half
        /// applied.
        bool defaultFileDue = false;
        /// The sender table after the events, when it changed, is to be published or is
        /// due in the default file.
        std::optional<SenderMappingsSnapshot> senderTable;
        bool loadPauseActive = false; ///< a load's removal stopped the drain
    };

    /// The routing engine as housekeeping sees it. Every call comes from the housekeeping
    /// thread.
    class Engine
    {
    public:
        /// Takes what applied events left (under the engine's event lock), and lets the send
        /// side start once its time has come.
        virtual Handover takeHandover() = 0;
        /// A load's pause is over: the loaded senders are created and the drain goes on.
        virtual void endLoadPause() = 0;
        /// Passes on the channel counts that the routing cycle saw change.
        virtual void deliverChannelCounts() = 0;
        /// Tells the listener about the sender table: that it changed, that it is to be
        /// published, or both.
        virtual void reportSenderTable(const SenderMappingsSnapshot& table, bool changed,
                                       bool publish) = 0;
        /// Hands the sender table to the default file's writer; returns at once.
        virtual void mirrorToDefaultFile(SenderMappingsSnapshot table) = 0;

    protected:
        ~Engine() = default;
    };

    /// The pause between the old senders of a load leaving the network and the new ones
    /// appearing, so that receivers notice the change.
    static constexpr std::chrono::seconds loadPause{1};
    /// How often the thread looks without a wake.
    static constexpr std::chrono::milliseconds lookEvery{100};

    /// engine must outlive the thread (stop() before it goes).
    explicit Housekeeping(Engine& engine);
    ~Housekeeping();

    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

    void start();
    /// Finishes the round under way (a load's pause is cut short) and joins the thread.
    void stop();
    /// Any thread, without a lock: housekeeping looks at once (or, should the wake fall
    /// between its look and its sleep, at its next regular look).
    void wake();

    /// Destroys the network senders and receivers that events carried out of the tables,
    /// and the events. Slow; never on the audio thread.
    static void release(std::vector<std::unique_ptr<RoutingEvent>>& events);

private:
    void run();
    /// Sleeps until woken or the regular look; true when asked to stop.
    bool waitForWork();
    /// Waits out a load's pause; false when asked to stop meanwhile.
    bool pauseForLoad();

    Engine& engine;
    std::atomic<bool> wakeRequested{false};
    std::mutex mutex; // guards stopRequested, for the waits
    std::condition_variable wakeUp;
    bool stopRequested = false;
    std::thread thread;
};

} // namespace lumbrel
