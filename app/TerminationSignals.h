#pragma once

// A polite request to stop ends Lumbrel exactly like closing the window: the routing is
// saved and the device closed.
//
// TerminationSignals turns SIGTERM, SIGINT and SIGHUP into a normal quit of the event loop
// (a session logout or a service manager stopping Lumbrel). Windows has no such signals
// for a windowed program; it tells the windows that the session ends (logoff, shutdown,
// restart) and ends the process soon after, before the event loop could return and tear
// down. There a SessionEnd runs its action (saving the routing) at that moment, while
// Windows waits, and then quits the loop.
//
// One object of each on the entry's stack; GUI thread. TerminationSignals comes right
// after the application object; a SessionEnd after the objects its action uses, so that it
// goes before them.

#include <QObject>

#include <functional>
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

class SessionEnd
{
public:
    /// action runs on the GUI thread when the session ends; does nothing but on Windows.
    explicit SessionEnd(std::function<void()> action);
    ~SessionEnd();
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;

private:
    struct Filter; // the window messages' filter (Windows)
    std::unique_ptr<Filter> filter;
};

} // namespace lumbrel
