#pragma once

// The stream names under which the controller's network senders exist right now, so that
// discovery can leave them out of the sources even in the moments when the routing tables
// do not hold them: a new sender is on the network before its AddSender event is posted,
// and a removed one until the housekeeping thread has destroyed it, after its RemoveSender
// was applied. A name is entered before its network sender is created and leaves a short
// while after that sender's destruction, because this machine's own listing hears the
// sender's goodbye a moment later.
//
// Owned by the controller; each SenderOutput borrows it for its life. Safe from any
// thread except the routing cycle's (it takes a lock), which never creates or destroys a
// network sender.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

namespace lumbrel
{

class LiveSenderNames
{
public:
    using Clock = std::chrono::steady_clock;

    /// How long a name stays after its sender's destruction.
    static constexpr std::chrono::milliseconds linger{1000};

    /// A network sender of this name is about to be created.
    void add(const std::string& name)
    {
        const std::lock_guard lock(mutex);
        ++live[name].senders;
    }

    /// A network sender of this name has been destroyed.
    void remove(const std::string& name, Clock::time_point now = Clock::now())
    {
        const std::lock_guard lock(mutex);
        const auto entry = live.find(name);
        if (entry == live.end() || entry->second.senders == 0)
            return;
        --entry->second.senders;
        entry->second.lastDestroyed = now;
    }

    /// Adds the names that count as live at this moment to names.
    void addTo(std::unordered_set<std::string>& names, Clock::time_point now = Clock::now())
    {
        const std::lock_guard lock(mutex);
        for (auto entry = live.begin(); entry != live.end();)
        {
            if (entry->second.senders == 0 && now - entry->second.lastDestroyed >= linger)
            {
                entry = live.erase(entry);
                continue;
            }
            names.insert(entry->first);
            ++entry;
        }
    }

private:
    struct Entry
    {
        int senders = 0; ///< network senders of this name that exist
        Clock::time_point lastDestroyed;
    };

    std::mutex mutex;
    std::map<std::string, Entry> live;
};

} // namespace lumbrel
