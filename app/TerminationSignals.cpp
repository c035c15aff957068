/*
 * Turns outside requests to stop into a normal quit of the Qt event loop. On Unix-like systems a
 * signal handler writes one byte into a socket pair whose other end a QSocketNotifier watches on
 * the GUI thread, which then quits. On Windows a native event filter catches the final session-end
 * message, runs the given action and quits. Each platform leaves the other class empty.
 */
#include "app/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#if defined(_WIN32)
#include <QAbstractNativeEventFilter>
#include <QByteArray>

#include <windows.h>
#else
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace lumbrel
{

#if defined(_WIN32)

TerminationSignals::TerminationSignals() = default;

TerminationSignals::~TerminationSignals() = default;

struct SessionEnd::Filter : QAbstractNativeEventFilter
{
    explicit Filter(std::function<void()> endAction) : action(std::move(endAction)) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        // done makes the action run at most once, even if the message comes again.
        if (eventType != "windows_generic_MSG" || done)
            return false;
        const auto* msg = static_cast<const MSG*>(message);
        // WM_ENDSESSION with wParam TRUE: the session ends for certain, and the process
        // may be ended as soon as this message has been handled.
        if (msg->message != WM_ENDSESSION || msg->wParam == FALSE)
            return false;
        done = true;
        action();
        QCoreApplication::quit();
        return false; // Qt handles the message as well
    }

    std::function<void()> action;
    bool done = false;
};

SessionEnd::SessionEnd(std::function<void()> action)
    : filter(std::make_unique<Filter>(std::move(action)))
{
    // The application object must already exist.
    QCoreApplication::instance()->installNativeEventFilter(filter.get());
}

SessionEnd::~SessionEnd()
{
    if (auto* application = QCoreApplication::instance())
        application->removeNativeEventFilter(filter.get());
}

#else

namespace
{
// Written by the signal handler, read by the GUI thread: the only async-signal-safe path.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    // The handler only writes one byte and ignores a failed write, as a handler may call only
    // async-signal-safe functions.
    [[maybe_unused]] const auto written = ::write(signalPipe[0], &byte, 1);
}
} // namespace

TerminationSignals::TerminationSignals()
{
    // Without the pair no handlers are installed, and the default signal behaviour stays.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;

    notifier = std::make_unique<QSocketNotifier>(signalPipe[1], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, this,
                     []
                     {
                         char byte = 0;
                         // Drains the byte so the notifier does not fire again for it.
                         [[maybe_unused]] const auto received = ::read(signalPipe[1], &byte, 1);
                         QCoreApplication::quit();
                     });

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls that the signal interrupted instead of failing them.
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signalNumber, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    if (signalPipe[0] < 0)
        return;
    // Default handlers come back before the sockets close, so a late signal does not write to a
    // closed descriptor.
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        ::signal(signalNumber, SIG_DFL);
    notifier.reset();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

// The session's end arrives as SIGTERM or SIGHUP, which TerminationSignals handles.
struct SessionEnd::Filter
{
};

SessionEnd::SessionEnd(std::function<void()>) {}

SessionEnd::~SessionEnd() = default;

#endif

} // namespace lumbrel
