/*
 * Keeps a second Lumbrel from running by holding a named shared-memory segment, with a system
 * semaphore serialising the attach, detach and create steps. Both names are SHA-1 hex digests of
 * the base key followed by a fixed suffix.
 */
#include "app/SingleInstanceGuard.h"

#include <QCryptographicHash>

namespace lumbrel
{

QString deriveGuardKey(const QString& key, const QString& suffix)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(key.toUtf8());
    hash.addData(suffix.toUtf8());
    return QString::fromLatin1(hash.result().toHex());
}

SingleInstanceGuard::SingleInstanceGuard(const QString& key)
    : baseKey(key), lockName(deriveGuardKey(key, QStringLiteral("_memLockKey"))),
      segmentName(deriveGuardKey(key, QStringLiteral("_sharedmemKey"))), segment(segmentName),
      lock(lockName, 1, QSystemSemaphore::Open)
{
    // Attaching and detaching once removes a segment that a killed instance left behind:
    // the system deletes a segment when its last attached process detaches.
    lock.acquire();
    {
        QSharedMemory leftOver(segmentName);
        // The attach result is ignored; leftOver detaches as it leaves scope.
        leftOver.attach(QSharedMemory::ReadWrite);
    }
    lock.release();
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    release();
}

bool SingleInstanceGuard::anotherInstanceRunning()
{
    // This process's own claimed segment does not count as another instance.
    if (segment.isAttached())
        return false;

    lock.acquire();
    const bool attached = segment.attach(QSharedMemory::ReadWrite);
    if (attached)
        segment.detach();
    lock.release();
    return attached;
}

bool SingleInstanceGuard::tryStart()
{
    if (anotherInstanceRunning())
        return false;

    lock.acquire();
    // create fails when the segment already exists, so an instance that got in after the check
    // loses here.
    const bool created = segment.create(8, QSharedMemory::ReadWrite);
    lock.release();

    if (!created)
    {
        release();
        return false;
    }
    return true;
}

void SingleInstanceGuard::release()
{
    lock.acquire();
    if (segment.isAttached())
        segment.detach();
    lock.release();
}

} // namespace lumbrel
