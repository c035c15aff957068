#pragma once

// Tells the application's log what the network runtime did with the connections of this
// process's senders, so that a receiver turned away or dropped is never a silent mystery.
// Every 2 s it compares each sender's counts (senderConnectionStats) with the last ones and
// writes one line per change on the category lumbrel.network: connections refused at once
// and receivers dropped for not reading or connections closed for saying no Hello as
// warnings (shown by default), the number of receivers served as information
// (QT_LOGGING_RULES="lumbrel.network.info=true").
//
// One object on the entry's stack, created after the bridge (which starts the runtime) and
// destroyed before it; GUI thread. It reads the runtime's counters only: no part of the
// routing engine is involved, and a sender's counts are read without waiting on its
// network thread.

#include "ndi/RuntimeStats.h"

#include <QLoggingCategory>
#include <QTimer>

#include <map>
#include <string>

namespace lumbrel
{

Q_DECLARE_LOGGING_CATEGORY(lcNetwork)

class NetworkLog
{
public:
    /// Starts the 2-second timer.
    NetworkLog();
    NetworkLog(const NetworkLog&) = delete;
    NetworkLog& operator=(const NetworkLog&) = delete;

    /// GUI thread: logs what changed since the last call (the timer calls it).
    void poll();

private:
    QTimer timer;
    std::map<std::string, SenderConnectionStats> last; // by full name
};

} // namespace lumbrel
