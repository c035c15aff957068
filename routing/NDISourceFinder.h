#pragma once

// Discovery: the list of audio sources visible on the network, without Lumbrel's own
// senders: those published under this machine's name with one of the controller's sender
// names as the stream name. Another machine's sender of the same name is listed.
//
// The controller owns one finder for its whole life and runs discoveryLoop() on a thread
// of its own. After every change that the runtime reports, the finder rebuilds
// currentSources and calls its listener, always on the discovery thread and with
// sourcesMutex held (the lock that also orders every other source notification).

#include "routing/RoutingTables.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

namespace lumbrel
{

/// Keeps the discovery loop running until stop(); its pauses end at once on stop().
class DiscoveryFlag
{
public:
    bool running() const { return isRunning.load(std::memory_order_acquire); }
    void stop();
    /// Waits for the given time or until stop(); false once stopped.
    bool pause(std::chrono::milliseconds duration);

private:
    std::atomic<bool> isRunning{true};
    std::mutex mutex;
    std::condition_variable stopped;
};

class NDISourceFinder
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /// Discovery thread, sourcesMutex held. May read finder.currentSources, and must
        /// not keep references to it.
        virtual void sourceListChanged(NDISourceFinder& finder) = 0;
    };

    /// The stream names of the program's own senders: those in the routing, those about to
    /// join it and those whose network sender is still being destroyed. Called on the
    /// discovery thread, once per reported change.
    using OwnSenderNames = std::function<std::unordered_set<std::string>()>;

    /// Leaves out own senders as this machine publishes them (LocalDirectory::machineName).
    explicit NDISourceFinder(OwnSenderNames ownSenderNames);
    /// Leaves out own senders as a machine of this name would publish them.
    NDISourceFinder(OwnSenderNames ownSenderNames, std::string machineName);
    ~NDISourceFinder();

    NDISourceFinder(const NDISourceFinder&) = delete;
    NDISourceFinder& operator=(const NDISourceFinder&) = delete;

    void setListener(Listener* newListener) { listener = newListener; }

    /// The thread body: a pass, then a 500 ms pause, until the flag stops.
    void discoveryLoop(DiscoveryFlag& flag);

    /// One pass: waits up to timeout for the runtime to report a change; on a change
    /// rebuilds currentSources and calls the listener. True when it did.
    bool discoveryPass(std::chrono::milliseconds timeout);

    /// The stream name of a full name, as streamNameOf (model/SourceNaming.h) reads it:
    /// "STUDIO-PC (Mic Bus)" gives "Mic Bus", "STUDIO-PC (Cam (2))" gives "Cam 2".
    static std::string streamName(const std::string& fullName);

    /// Full names of the latest reported list (discovery thread, and the listener).
    std::unordered_set<std::string> currentSources;
    /// Held while the listener is called.
    std::mutex sourcesMutex;

private:
    NDIlib_find_instance_t findInstance = nullptr;
    OwnSenderNames ownSenderNames;
    const std::string machineName;
    Listener* listener = nullptr;
};

} // namespace lumbrel
