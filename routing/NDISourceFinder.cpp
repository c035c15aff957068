/*
 * Wraps the runtime's source finder. Each pass waits for a change report, collects the non-empty
 * names, drops this program's own senders by machine and stream name, and swaps the result into
 * currentSources under sourcesMutex before calling the listener. DiscoveryFlag lets the loop's
 * pauses end at once when stopped.
 */
#include "routing/NDISourceFinder.h"

#include "model/SourceNaming.h"
#include "ndi/LocalDirectory.h"

#include <thread>
#include <utility>
#include <vector>

namespace lumbrel
{

void DiscoveryFlag::stop()
{
    {
        const std::lock_guard lock(mutex);
        // The flag changes under the mutex, so a pause that has just checked it and is about to
        // sleep cannot miss the notify.
        isRunning.store(false, std::memory_order_release);
    }
    stopped.notify_all();
}

bool DiscoveryFlag::pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(mutex);
    // This is true when the whole duration passed still running. It is false as soon as stop() is
    // seen, including a stop that came before the wait.
    return !stopped.wait_for(lock, duration, [this] { return !running(); });
}

NDISourceFinder::NDISourceFinder(OwnSenderNames senderNames)
    : NDISourceFinder(std::move(senderNames), LocalDirectory::machineName())
{
}

NDISourceFinder::NDISourceFinder(OwnSenderNames senderNames, std::string machine)
    : ownSenderNames(std::move(senderNames)), machineName(std::move(machine))
{
    NDIlib_find_create_t settings;
    // Sources on this machine are listed too; own senders among them are removed by name in
    // discoveryPass.
    settings.show_local_sources = true;
    settings.p_groups = nullptr;
    settings.p_extra_ips = nullptr;
    findInstance = NDIlib_find_create_v3(&settings);
}

NDISourceFinder::~NDISourceFinder()
{
    NDIlib_find_destroy(findInstance);
}

void NDISourceFinder::discoveryLoop(DiscoveryFlag& flag)
{
    constexpr std::chrono::milliseconds interval(500);
    while (flag.running())
    {
        // One loop turn can take up to a second: up to 500 ms waiting for a change, then a 500 ms
        // pause.
        discoveryPass(interval);
        if (!flag.pause(interval))
            return;
    }
}

bool NDISourceFinder::discoveryPass(std::chrono::milliseconds timeout)
{
    // When no change comes within the timeout, currentSources and the listener are left untouched.
    if (!NDIlib_find_wait_for_sources(findInstance, static_cast<uint32_t>(timeout.count())))
        return false;

    uint32_t count = 0;
    const auto* records = NDIlib_find_get_current_sources_v2(findInstance, &count);
    std::vector<std::string> names;
    names.reserve(count);
    // Records with a null or empty name are dropped.
    for (uint32_t i = 0; i < count; ++i)
        if (records[i].p_ndi_name != nullptr && records[i].p_ndi_name[0] != '\0')
            names.emplace_back(records[i].p_ndi_name);

    // Read after the list: an own sender in it was named live before it was created.
    const auto own = ownSenderNames();
    std::unordered_set<std::string> sources;
    for (auto& name : names)
        if (!isOwnSource(name, machineName, own))
            sources.insert(std::move(name));

    // The lock is taken only for the swap and the listener call, so building and filtering the
    // list does not hold it.
    const std::lock_guard lock(sourcesMutex);
    currentSources = std::move(sources);
    if (listener != nullptr)
        listener->sourceListChanged(*this);
    return true;
}

std::string NDISourceFinder::streamName(const std::string& fullName)
{
    return streamNameOf(fullName);
}

} // namespace lumbrel
