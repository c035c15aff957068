#pragma once

// Keeps the default mapping file in step with the routing, so that the routing survives a
// restart, a crash or a power cut.
//
// After every applied change the routing is written again on a thread of its own: the same
// bytes through the same atomic write as the save at exit (writeMappingFile,
// saveFileAtomically), debounced by a SaveSchedule (a burst is written once, shortly after
// it ends; never more than about one write a second). A write that fails leaves the old
// file; the failure is reported once, and again only after a write has succeeded in
// between; the write is tried again with the next change, or a few seconds later.
//
// Automatic writes begin with start(), once the first routing of the run is applied: until
// then nothing is written, so the file is never replaced by a routing that has not been
// loaded from it yet. saveAtExit() ends them (a write under way is finished first) and then
// writes the routing one last time; a saver that never started writes nothing at exit
// either. Every write of the file, explicit ones (save()) included, takes one lock, so two
// never run at once.
//
// Owned by the routing controller. The routing at exit comes from a function the
// controller gives it, which returns the routing as it stands once the changes posted so
// far are applied (and may wait for the routing cycles that apply them). Threads:
// routingChanged() comes from the housekeeping thread and never waits for a write; the
// failure report is called on the saver's own thread; the rest from the GUI thread (and
// the device start thread for start()).

#include "model/SenderChannelMapping.h"
#include "routing/SaveSchedule.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace lumbrel
{

class DefaultFileSaver
{
public:
    using RoutingSource = std::function<SenderMappingsSnapshot()>;
    /// Why an automatic write failed; called on the saver's thread, once for a run of
    /// failures.
    using FailureReport = std::function<void(const std::string& reason)>;

    /// path: the default mapping file. routingAtExit and reportFailure must stay callable
    /// for the saver's life.
    DefaultFileSaver(std::string path, RoutingSource routingAtExit, FailureReport reportFailure,
                     SaveTiming timing = {});
    /// Ends the automatic writes (a write under way is finished first); writes nothing.
    ~DefaultFileSaver();

    DefaultFileSaver(const DefaultFileSaver&) = delete;
    DefaultFileSaver& operator=(const DefaultFileSaver&) = delete;

    /// Once the first routing is applied: automatic writes begin. A routing reported
    /// before is written now. Only the first call counts.
    void start();

    /// Housekeeping thread: the applied routing after a change, whole (never half of a
    /// mapping-file load). Returns at once; the write follows on the saver's thread.
    void routingChanged(SenderMappingsSnapshot senders);

    /// Any thread: writes senders to the default file now, between two automatic writes
    /// ("Save Config" onto the default file, the end of a session). An empty optional on
    /// success, else the reason.
    std::optional<std::string> save(const SenderMappingsSnapshot& senders);

    /// The thread that destroys the controller, before anything of the routing goes: ends
    /// the automatic writes, then writes the routing to the default file, whatever "Save
    /// Config As" chose since. An empty optional on success (or when the saver never
    /// started, and so writes nothing), else the reason.
    std::optional<std::string> saveAtExit();

    /// Any thread: why the last automatic write failed, while no write has succeeded since.
    std::optional<std::string> failure() const;
    /// Any thread: automatic writes attempted so far, failed ones included.
    uint64_t writeAttempts() const;

    const std::string& path() const { return filePath; }

private:
    /// The life of the automatic writes.
    enum class State
    {
        waiting,   ///< for the first routing: changes are kept, nothing is written
        following, ///< every change is written
        stopped,   ///< nothing more is written automatically
    };

    /// The saver's thread: writes each routing when the schedule says.
    void run();
    /// Writes one owed routing; lock held on entry and on return, not during the write.
    void writeOwedRouting(std::unique_lock<std::mutex>& lock);
    std::optional<std::string> writeFile(const SenderMappingsSnapshot& senders);

    const std::string filePath;
    RoutingSource routingAtExit;
    FailureReport reportFailure;

    mutable std::mutex mutex; // guards the members below; never held while writing
    std::condition_variable wakeUp;
    State state = State::waiting;
    SaveSchedule schedule;
    /// The newest routing not yet in the file (it is owed exactly when the schedule owes a
    /// write).
    std::optional<SenderMappingsSnapshot> unwritten;
    std::optional<std::string> currentFailure;
    uint64_t attempts = 0;

    std::mutex writeMutex; // one write of the file at a time
    std::thread thread;
};

} // namespace lumbrel
