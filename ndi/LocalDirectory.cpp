/*
 * Keeps the registry of this process's own sources and the in-process path for their audio.
 * SourceHub holds a mutex-guarded list of frame synchronisers and pushes each frame to all of them
 * under that lock. LocalDirectory counts announcements per full name, raises a generation only
 * when a name first appears or finally disappears, and wakes waiters on a condition variable. It
 * hands out hubs through weak pointers, so every holder of one name shares one hub. The machine
 * name is worked out once and reused in every full name.
 */
#include "ndi/LocalDirectory.h"

#include "model/RoutingLimits.h"
#include "model/SourceNaming.h"
#include "ndi/FrameSync.h"
#include "ndi/NetworkDirectory.h"
#include "ndi/discovery/ServiceRecordBuilder.h"
#include "ndi/net/Socket.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace lumbrel
{

// Every sender name the routing page allows is published whole from any machine whose name
// is a DNS label: the machine name, " (", the sender name and ")" fit an instance name.
static_assert(DnsMessage::maxLabelLength + 3 + maxSenderNameBytes <=
              ServiceRecordBuilder::maxNameLength);

void SourceHub::attach(FrameSync* sink)
{
    std::lock_guard lock(mutex);
    sinks.push_back(sink);
}

void SourceHub::detach(FrameSync* sink)
{
    std::lock_guard lock(mutex);
    // Erase-remove drops every copy of the pointer, so a sink attached twice is gone after one
    // detach.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

void SourceHub::deliver(const NDIlib_audio_frame_v2_t& frame)
{
    std::lock_guard lock(mutex);
    // The lock is held across every push, so detach() blocks until a delivery in progress ends;
    // this is why a detached synchroniser is never touched afterwards.
    for (auto* sink : sinks)
        sink->push(frame);
}

LocalDirectory& LocalDirectory::instance()
{
    static LocalDirectory directory;
    return directory;
}

std::shared_ptr<SourceHub> LocalDirectory::hubFor(const std::string& fullName)
{
    std::lock_guard lock(mutex);
    // operator[] inserts an empty weak pointer for a new name, and lock() of an expired one also
    // yields null; both cases build a fresh hub.
    auto& slot = hubs[fullName];
    auto hub = slot.lock();
    if (hub == nullptr)
    {
        hub = std::make_shared<SourceHub>();
        slot = hub;
    }
    // Drop the entries of names nobody holds any more, so the map does not grow forever.
    for (auto it = hubs.begin(); it != hubs.end();)
        it = it->second.expired() ? hubs.erase(it) : std::next(it);
    return hub;
}

void LocalDirectory::announce(const std::string& fullName)
{
    {
        std::lock_guard lock(mutex);
        // Counts senders per name: two senders of one name raise the generation at the first
        // announce only, leaving the count at 2.
        if (++announced[fullName] == 1)
            ++generation;
    }
    changed.notify_all();
}

void LocalDirectory::withdraw(const std::string& fullName)
{
    {
        std::lock_guard lock(mutex);
        auto it = announced.find(fullName);
        if (it == announced.end())
            return;
        // Only the last withdraw of a name changes the generation; an unknown name returns without
        // waking anyone.
        if (--it->second == 0)
        {
            announced.erase(it);
            ++generation;
        }
    }
    changed.notify_all();
}

uint64_t LocalDirectory::waitForChange(uint64_t seenGeneration, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    // The predicate skips spurious wake-ups; on time-out the returned generation equals
    // seenGeneration.
    changed.wait_for(lock, timeout, [&] { return generation != seenGeneration; });
    return generation;
}

bool LocalDirectory::isAnnounced(const std::string& fullName)
{
    std::lock_guard lock(mutex);
    return announced.count(fullName) != 0;
}

std::vector<std::string> LocalDirectory::currentSources()
{
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    names.reserve(announced.size());
    for (const auto& entry : announced)
        names.push_back(entry.first);
    return names;
}

const std::string& LocalDirectory::machineName()
{
    // A function-local static, so the environment and host name are read once, on the first call.
    static const std::string name = []
    {
        if (const char* forTests = std::getenv("LUMBREL_MACHINE_NAME");
            forTests != nullptr && forTests[0] != '\0')
            return std::string(forTests);
        // The DNS host name, as discovery publishes it; only its first label:
        // "studio-pc.example.org" is shown as "STUDIO-PC".
        std::string result = machineHostName();
        // find() gives npos when there is no dot, and substr then keeps the whole name.
        result = result.substr(0, result.find('.'));
        // An empty host name, or one starting with a dot, would leave nothing here.
        if (result.empty())
            result = "localhost";
        // Each char goes through unsigned char because toupper needs a non-negative value.
        std::transform(result.begin(), result.end(), result.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return result;
    }();
    return name;
}

std::string LocalDirectory::fullNameFor(const std::string& streamName)
{
    return fullNameOf(machineName(), streamName);
}

std::optional<std::string> LocalDirectory::publishRefusal(const std::string& streamName)
{
    return NetworkDirectory::publishRefusal(machineName(), streamName);
}

} // namespace lumbrel
