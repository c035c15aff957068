#include "app/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#if !defined(_WIN32)
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace lumbrel
{

namespace
{
// Written by the signal handler, read by the GUI thread: the only async-signal-safe path.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[0], &byte, 1);
}
} // namespace
#endif

TerminationSignals::TerminationSignals()
{
#if !defined(_WIN32)
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;

    notifier = std::make_unique<QSocketNotifier>(signalPipe[1], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, this,
                     []
                     {
                         char byte = 0;
                         [[maybe_unused]] const auto received = ::read(signalPipe[1], &byte, 1);
                         QCoreApplication::quit();
                     });

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signalNumber, &action, nullptr);
#endif
}

TerminationSignals::~TerminationSignals()
{
#if !defined(_WIN32)
    if (signalPipe[0] < 0)
        return;
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        ::signal(signalNumber, SIG_DFL);
    notifier.reset();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
#endif
}

} // namespace lumbrel
