// Process entry: refuses a second instance, starts the web engine, the application, the
// QML engine and the bridge (which starts the routing engine), shows the window, runs the
// event loop and tears everything down in reverse order.

#include "app/NetworkLog.h"
#include "app/SingleInstanceGuard.h"
#include "app/TerminationSignals.h"
#include "bridge/QMLWrapper.h"

#include <QApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QUrl>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <juce_events/juce_events.h>

int main(int, char**)
{
    // The command line is ignored: the application object always sees one argument.
    static char programName[] = "LUMB";
    static char* fixedArguments[] = {programName, nullptr};
    int fixedArgumentCount = 1;

    lumbrel::SingleInstanceGuard guard(QStringLiteral("some_random_key"));
    if (!guard.tryStart())
        return 0;

    QtWebEngineQuick::initialize();
    QApplication application(fixedArgumentCount, fixedArguments);
#if !defined(_WIN32)
    // Windows takes the icon from the executable's resources.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/icon.png")));
    QGuiApplication::setDesktopFileName(QStringLiteral("lumbrel"));
#endif
    lumbrel::TerminationSignals
        terminationSignals; // a polite request to quit ends the loop like a closed window

    // The audio library needs its message manager; Qt owns the event loop.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    QQmlApplicationEngine engine;
    const QUrl mainUrl(QStringLiteral("qrc:/main.qml"));
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreated, &application,
        [mainUrl](QObject* object, const QUrl& url)
        {
            if (object == nullptr && url == mainUrl)
                QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);

    lumbrel::QMLWrapper qmlWrapper;
    // Windows ends the process soon after the session's end (logoff, shutdown): the routing
    // is saved then, as it is at every exit.
    const lumbrel::SessionEnd sessionEnd(
        [&qmlWrapper]
        {
            auto& controller = qmlWrapper.controller();
            controller.saveChannelMappings(lumbrel::AudioController::defaultConfigPath());
        });
    const lumbrel::NetworkLog networkLog; // the senders' refused and dropped connections
    engine.rootContext()->setContextProperty(QStringLiteral("qmlWrapper"), &qmlWrapper);
    engine.load(mainUrl);
    return QApplication::exec();
}
