#pragma once

// Turns SIGTERM, SIGINT and SIGHUP into a normal quit of the event loop, so that a
// session logout or a service manager stopping Lumbrel tears down exactly like closing
// the window (the routing is saved, the device closed). Does nothing on Windows.
//
// One object on the entry's stack, created after the application object; GUI thread.

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace lumbrel
{

class TerminationSignals : public QObject
{
public:
    TerminationSignals();
    ~TerminationSignals() override;

private:
    std::unique_ptr<QSocketNotifier> notifier;
};

} // namespace lumbrel
