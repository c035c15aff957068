// Process entry: reads Lumbrel's few options, refuses a second instance, then runs either
// with its window (the web engine, the application, the QML engine and the bridge, which
// starts the routing engine) or headless (the bridge and the routing engine under a plain
// core application: no display, no GPU, no web engine), with the remote page where it is
// on, runs the event loop and tears everything down in reverse order.

#include "app/CommandLine.h"
#include "app/NetworkLog.h"
#include "app/RemoteControl.h"
#include "app/SettingsFile.h"
#include "app/SingleInstanceGuard.h"
#include "app/TerminationSignals.h"
#include "bridge/QMLWrapper.h"
#include "ndi/ReceiveReserve.h"
#include "persistence/ApplicationSettings.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QUrl>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <juce_events/juce_events.h>

#include <cstdio>

namespace
{

// The application object never sees the real command line: it gets one argument.
char programName[] = "LUMB";
char* fixedArguments[] = {programName, nullptr};
int fixedArgumentCount = 1;

QStringList realArguments(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

std::string settingsPath()
{
    const auto folder =
        QFileInfo(QString::fromStdString(lumbrel::AudioController::defaultConfigPath()))
            .absolutePath()
            .toStdString();
    return lumbrel::ApplicationSettings::pathInFolder(folder);
}

// What the user chooses for the receive reserve on a page is kept in the settings file for
// the next start.
void keepReceiveReserve(lumbrel::QMLWrapper& qmlWrapper, lumbrel::SettingsFile& settingsFile)
{
    qmlWrapper.setReceiveReserveChangeHandler(
        [&settingsFile](const lumbrel::ReserveSetting& reserve)
        {
            settingsFile.change([&reserve](lumbrel::ApplicationSettings::Values& values)
                                { values.receiveReserve = reserve; });
        });
}

int runWindowed(const lumbrel::CommandLineOptions& options)
{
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

    lumbrel::SettingsFile settingsFile(settingsPath());
    lumbrel::setNetworkReserve(settingsFile.values().receiveReserve); // before the first source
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
    keepReceiveReserve(qmlWrapper, settingsFile);
    lumbrel::RemoteControl remoteControl(qmlWrapper, options, settingsFile);
    engine.rootContext()->setContextProperty(QStringLiteral("qmlWrapper"), &qmlWrapper);
    engine.load(mainUrl);
    return QApplication::exec();
}

int runHeadless(const lumbrel::CommandLineOptions& options)
{
    QCoreApplication application(fixedArgumentCount, fixedArguments);
    lumbrel::TerminationSignals terminationSignals; // SIGTERM, SIGINT: a clean stop
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    lumbrel::SettingsFile settingsFile(settingsPath());
    lumbrel::setNetworkReserve(settingsFile.values().receiveReserve); // before the first source
    lumbrel::QMLWrapper qmlWrapper;
    const lumbrel::NetworkLog networkLog;
    keepReceiveReserve(qmlWrapper, settingsFile);
    lumbrel::RemoteControl remoteControl(qmlWrapper, options, settingsFile);
    // No page starts the senders here: they send from the start (2 s later, as after a
    // page's uiReady).
    qmlWrapper.controller().startSending();
    std::printf("%s\n", remoteControl.statusLine().toLocal8Bit().constData());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    const auto options = lumbrel::parseCommandLine(realArguments(argc, argv));
    if (options.help)
    {
        std::printf("%s", lumbrel::commandLineUsage().toLocal8Bit().constData());
        return 0;
    }
    if (!options.error.isEmpty())
    {
        std::fprintf(stderr, "lumbrel: %s\n%s", options.error.toLocal8Bit().constData(),
                     lumbrel::commandLineUsage().toLocal8Bit().constData());
        return 2;
    }
    for (const auto& argument : options.ignored)
        std::fprintf(stderr, "lumbrel: ignored argument: %s\n", argument.toLocal8Bit().constData());

    lumbrel::SingleInstanceGuard guard(QStringLiteral("some_random_key"));
    if (!guard.tryStart())
        return 0;
    return options.headless ? runHeadless(options) : runWindowed(options);
}
