/*
 * Runs the automatic writes as a three-state machine under one mutex. start() launches a thread
 * that loops in run() and sleeps on wakeUp until the schedule's next write is due or a change or a
 * stop wakes it. routingChanged() only swaps in the newest snapshot and tells the schedule, so a
 * burst of changes leaves one owed routing. The file write itself runs with the mutex released and
 * is serialised by writeMutex, so callers never wait on the disk.
 */
#include "routing/DefaultFileSaver.h"

#include "persistence/MappingFile.h"
#include "routing/RoutingLog.h"

#include <utility>

namespace lumbrel
{

DefaultFileSaver::DefaultFileSaver(std::string path, RoutingSource routingSource,
                                   FailureReport failureReport, SaveTiming timing)
    : filePath(std::move(path)), routingAtExit(std::move(routingSource)),
      reportFailure(std::move(failureReport)), schedule(timing)
{
}

DefaultFileSaver::~DefaultFileSaver()
{
    {
        // Stopped is set under the mutex before notifying, so run() sees it on waking; the
        // joinable check covers a saver that never started and one whose thread saveAtExit already
        // joined.
        const std::lock_guard lock(mutex);
        state = State::stopped;
    }
    wakeUp.notify_one();
    if (thread.joinable())
        thread.join();
}

void DefaultFileSaver::start()
{
    const std::lock_guard lock(mutex);
    // A second call, or one after stopping, returns here, so the thread is never started twice.
    if (state != State::waiting)
        return;
    state = State::following;
    // run() first takes the mutex, so it begins only after this returns, with state already
    // following.
    thread = std::thread([this] { run(); });
}

void DefaultFileSaver::routingChanged(SenderMappingsSnapshot senders)
{
    {
        const std::lock_guard lock(mutex);
        if (state == State::stopped)
            return;
        // Only the newest snapshot is kept; one reported while waiting is due as soon as run()
        // first looks at the schedule.
        unwritten = std::move(senders);
        schedule.changed(SaveSchedule::Clock::now());
    }
    wakeUp.notify_one();
}

std::optional<std::string> DefaultFileSaver::save(const SenderMappingsSnapshot& senders)
{
    return writeFile(senders);
}

std::optional<std::string> DefaultFileSaver::saveAtExit()
{
    {
        const std::lock_guard lock(mutex);
        const bool started = state == State::following;
        state = State::stopped;
        if (!started)
        {
            // No first routing was ever applied (no device started), or the file was
            // rejected and could not be kept aside: it stays as it is.
            qCDebug(lcRouting) << "the default mapping file is left as it was";
            return std::nullopt;
        }
    }
    // A write under way ends first; whatever was still owed is part of the routing now.
    wakeUp.notify_one();
    thread.join();
    // routingAtExit is called without the mutex, since it may wait for routing cycles.
    return writeFile(routingAtExit());
}

std::optional<std::string> DefaultFileSaver::failure() const
{
    const std::lock_guard lock(mutex);
    return currentFailure;
}

uint64_t DefaultFileSaver::writeAttempts() const
{
    const std::lock_guard lock(mutex);
    return attempts;
}

void DefaultFileSaver::run()
{
    std::unique_lock lock(mutex);
    while (state == State::following)
    {
        const auto due = schedule.nextWrite();
        // Nothing owed: sleep until notified; a spurious wakeup just asks the schedule again.
        if (!due)
            wakeUp.wait(lock);
        else if (SaveSchedule::Clock::now() < *due)
            wakeUp.wait_until(lock, *due);
        else
            writeOwedRouting(lock);
    }
}

void DefaultFileSaver::writeOwedRouting(std::unique_lock<std::mutex>& lock)
{
    // The schedule learns of the write before the owed check, so an empty one does not stay due.
    schedule.writeStarted();
    if (!unwritten)
        return; // nothing owed after all
    auto senders = std::move(*unwritten);
    unwritten.reset();

    lock.unlock();
    auto error = writeFile(senders);
    lock.lock();

    ++attempts;
    schedule.writeEnded(SaveSchedule::Clock::now(), !error);
    if (!error)
    {
        qCDebug(lcRouting) << "routing written to the default mapping file";
        // exchange clears the failure and returns the old one, so the recovery warning appears
        // only after a failed run.
        if (std::exchange(currentFailure, std::nullopt))
            qCWarning(lcRouting) << "the routing is written to the default mapping file again";
        return;
    }

    qCDebug(lcRouting).noquote() << "routing not written to the default mapping file:"
                                 << error->c_str();
    // The old file stays; this routing is owed again, unless a newer one came meanwhile.
    if (!unwritten)
        unwritten = std::move(senders);
    // Only the first failure of a run is reported; later ones just replace the stored reason.
    const bool firstFailure = !currentFailure;
    currentFailure = error;
    if (!firstFailure)
        return;
    // Unlocked so a report that calls failure() or routingChanged() does not block on this mutex.
    lock.unlock();
    qCWarning(lcRouting).noquote()
        << "the routing could not be kept in the default mapping file:" << error->c_str();
    reportFailure(*error);
    lock.lock();
}

std::optional<std::string> DefaultFileSaver::writeFile(const SenderMappingsSnapshot& senders)
{
    const std::lock_guard lock(writeMutex);
    return saveMappingFile(filePath, senders);
}

} // namespace lumbrel
