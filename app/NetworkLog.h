#pragma once

// Tells the application's log what became of network connections, so that a receiver
// turned away or dropped is never a silent mystery, on either side. Every 2 s it compares
// the runtime's counts with the last ones and writes one line per change on the category
// lumbrel.network:
//   - for each sender of this process (senderConnectionStats): connections refused at once,
//     receivers dropped for not reading and connections closed for saying no Hello, as
//     warnings (shown by default); the number of receivers served, as information
//     (QT_LOGGING_RULES="lumbrel.network.info=true");
//   - for each source this process receives over the network (receiverConnectionStats):
//     its sender refusing or dropping us, with the sender's reason, as warnings; a
//     connection lost otherwise (the source went away), as information.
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
    void logSenders();
    void logSources();

    QTimer timer;
    std::map<std::string, SenderConnectionStats> lastSenders;   // by full name
    std::map<std::string, ReceiverConnectionStats> lastSources; // by full name
};

} // namespace lumbrel
