#pragma once

// Lets one instance of Lumbrel run at a time on this machine.
//
// A running instance holds a small named shared-memory segment; a system semaphore makes
// the check-and-create steps of instances that start at the same moment run one at a
// time, so of two simultaneous starts exactly one wins. Constructing the guard also
// removes a segment that a killed instance left behind (on Unix-like systems such a
// segment outlives its process).
//
// One guard lives on the entry function's stack for the whole run; GUI thread only.

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

namespace lumbrel
{

/// SHA-1 of the UTF-8 bytes of key followed by those of suffix, as 40 lower-case hex digits.
QString deriveGuardKey(const QString& key, const QString& suffix);

class SingleInstanceGuard
{
public:
    explicit SingleInstanceGuard(const QString& baseKey);
    ~SingleInstanceGuard();

    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    /// True when another running instance holds the segment.
    bool anotherInstanceRunning();

    /// Claims the segment; true when this process may run. The claim lasts until release().
    bool tryStart();

    /// Lets go of the segment.
    void release();

private:
    const QString baseKey;
    const QString lockName;
    const QString segmentName;
    QSharedMemory segment;
    QSystemSemaphore lock;
};

} // namespace lumbrel
