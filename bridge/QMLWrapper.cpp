/*
 * Connects the web page to AudioController. The object is registered on the web channel as
 * "qmlWrapper". The controller's notifications rebuild JSON snapshots of sources, senders and
 * connections under jsonMutex, and emit them as compact text. Page calls are forwarded to the
 * controller, with refusals reported back as signals or returned strings. uiReady and
 * remotePageReady deliver the snapshots and then call startPageServices, which starts the level
 * timer; publishLevels emits a level text only when it differs from the last one. The controller
 * is created after registration and destroyed before everything else.
 */
#include "bridge/QMLWrapper.h"

#include "model/RoutingLimits.h"
#include "ndi/NdiLib.h"
#include "persistence/ConfigFolder.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>

namespace lumbrel
{

Q_LOGGING_CATEGORY(lcBridge, "lumbrel.bridge", QtWarningMsg)

QMLWrapper::QMLWrapper()
{
    webChannel.registerObject(QStringLiteral("qmlWrapper"), this);
    productVersion = QStringLiteral("1.0.0");
    // Keeps only the last space-separated word of the library's version text.
    ndiLibVersion = lastVersionWord(NDIlib_version());
    audioController = std::make_unique<AudioController>(*this);
    // The timer only gets its interval here; it starts in startPageServices.
    levelsTimer.setInterval(levelsIntervalMs);
    connect(&levelsTimer, &QTimer::timeout, this, &QMLWrapper::publishLevels);
}

QMLWrapper::~QMLWrapper()
{
    // Stopped first, so publishLevels cannot reach the controller while it is being destroyed.
    levelsTimer.stop();
    // The controller goes first: it stops every thread that could still notify us.
    audioController.reset();
}

QJsonObject QMLWrapper::routingLimits() const
{
    return {
        {QStringLiteral("maxSenders"), static_cast<int>(maxSenders)},
        {QStringLiteral("maxChannelsPerSender"), static_cast<int>(maxChannelsPerSender)},
        {QStringLiteral("maxSenderNameLength"), static_cast<int>(maxSenderNameLength)},
    };
}

// Null gives an empty string, and text without spaces is returned whole. Empty parts are kept, so
// "a b c" gives "c" while a trailing space gives an empty string.
QString QMLWrapper::lastVersionWord(const char* versionText)
{
    if (versionText == nullptr)
        return {};
    const auto parts = QString::fromUtf8(versionText).split(QLatin1Char(' '), Qt::KeepEmptyParts);
    return parts.last();
}

QString QMLWrapper::compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString QMLWrapper::compact(const QJsonArray& array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// The senders object maps each name to its channel count. Each mapped channel adds one connection,
// and a sourceChannel of -1 marks an unmapped channel. A sender with 4 channels, 2 of them mapped,
// gives "name":4 and two connections. Callers must hold jsonMutex.
void QMLWrapper::rebuildSenderSnapshots(const SenderMappingsSnapshot& senders)
{
    QJsonObject sendersObject;
    QJsonArray connections;
    for (const auto& [senderName, mappings] : senders)
    {
        const auto name = QString::fromStdString(senderName);
        sendersObject.insert(name, static_cast<int>(mappings.size()));
        for (size_t channel = 0; channel < mappings.size(); ++channel)
        {
            const auto& mapping = mappings[channel];
            if (mapping.sourceChannel == -1)
                continue;
            QJsonObject connection;
            connection.insert(QStringLiteral("senderName"), name);
            connection.insert(QStringLiteral("senderChannel"), static_cast<int>(channel));
            connection.insert(QStringLiteral("sourceName"),
                              QString::fromStdString(mapping.sourceName));
            connection.insert(QStringLiteral("sourceChannel"), mapping.sourceChannel);
            connections.append(connection);
        }
    }
    sendersJsonObject = sendersObject;
    connectionsJsonArray = connections;
}

void QMLWrapper::sendersChanged(const SenderMappingsSnapshot& senders)
{
    // The snapshots are also read by the page calls. The signals are emitted under the lock, so
    // two updates cannot interleave their texts.
    std::lock_guard lock(jsonMutex);
    rebuildSenderSnapshots(senders);
    emit sendersUpdated(compact(sendersJsonObject));
    emit connectionsUpdated(compact(connectionsJsonArray));
}

void QMLWrapper::senderTableApplied(const SenderMappingsSnapshot& senders)
{
    // Kept true for the next uiReady. A page that makes all the changes itself hears of
    // them only there or through sendersChanged; pages that share the routing hear of every
    // change.
    std::lock_guard lock(jsonMutex);
    // The snapshot is always refreshed, but it is emitted only when the routing is shared.
    rebuildSenderSnapshots(senders);
    if (sharedRouting.load())
        emit routingUpdated(compact(sendersJsonObject), compact(connectionsJsonArray));
}

void QMLWrapper::defaultFileWriteFailed(const std::string& reason)
{
    // The routing log has said it already.
    emit configFileFailed(defaultFileFailureMessage(reason));
}

QString QMLWrapper::defaultFileFailureMessage(const std::string& reason)
{
    return QStringLiteral("The routing could not be saved: %1. The file keeps the routing it "
                          "held; Lumbrel tries again.")
        .arg(QString::fromStdString(reason));
}

void QMLWrapper::sourceAdded(const std::string& sourceName, int32_t channelCount)
{
    std::lock_guard lock(jsonMutex);
    // insert replaces the count of a source that is already listed.
    sourcesJsonObject.insert(QString::fromStdString(sourceName), channelCount);
    emit sourcesUpdated(compact(sourcesJsonObject));
}

void QMLWrapper::sourceRemoved(const std::string& sourceName)
{
    std::lock_guard lock(jsonMutex);
    sourcesJsonObject.remove(QString::fromStdString(sourceName));
    emit sourcesUpdated(compact(sourcesJsonObject));
}

void QMLWrapper::sourceChannelCountChanged(const std::string& sourceName, int32_t channelCount)
{
    std::lock_guard lock(jsonMutex);
    const auto name = QString::fromStdString(sourceName);
    sourcesJsonObject.remove(name);
    sourcesJsonObject.insert(name, channelCount);
    emit sourcesUpdated(compact(sourcesJsonObject));
}

void QMLWrapper::sendSnapshots()
{
    std::lock_guard lock(jsonMutex);
    emit sourcesUpdated(compact(sourcesJsonObject));
    emit sendersUpdated(compact(sendersJsonObject));
    emit connectionsUpdated(compact(connectionsJsonArray));
}

void QMLWrapper::uiReady()
{
    qCDebug(lcBridge) << "page ready";
    sendSnapshots();
    startPageServices();
}

// Unlike uiReady, this returns the snapshots instead of emitting them. They are copied under the
// lock, and startPageServices runs outside it.
QStringList QMLWrapper::remotePageReady()
{
    qCDebug(lcBridge) << "remote page ready";
    QStringList snapshots;
    {
        std::lock_guard lock(jsonMutex);
        snapshots = {compact(sourcesJsonObject), compact(sendersJsonObject),
                     compact(connectionsJsonArray)};
    }
    startPageServices();
    return snapshots;
}

void QMLWrapper::startPageServices()
{
    // A page that was not there when the default file's writes began to fail hears it now.
    if (const auto failure = audioController->defaultFileFailure())
        emit configFileFailed(defaultFileFailureMessage(*failure));
    sendReceiveReserve();
    audioController->startSending();
    // A page (new or reloaded) gets every meter afresh.
    levelPublisher.reset();
    // Clearing the last text makes the first publish after a page load always emit.
    lastLevelsJson.clear();
    levelsClock.start();
    levelsTimer.start();
}

void QMLWrapper::publishLevels()
{
    // QElapsedTimer gives milliseconds, so 100 ms becomes 0.1 s. An invalid clock gives 0, so
    // holds do not age.
    const double elapsed = levelsClock.isValid() ? levelsClock.restart() / 1000.0 : 0.0;
    auto text = levelPublisher.update(audioController->takeLevels(), elapsed);
    // The meters have already advanced; only the signal is skipped. This relies on update
    // producing the same text for the same state.
    if (text == lastLevelsJson)
        return;
    lastLevelsJson = text;
    emit levelsUpdated(lastLevelsJson);
}

void QMLWrapper::connectionAdded(const QString& sourceName, int sourceChannel,
                                 const QString& senderName, int senderChannel)
{
    audioController->addConnection(sourceName.toStdString(), sourceChannel,
                                   senderName.toStdString(), senderChannel);
}

// The source channel is not passed on; the removal is identified by the source name, the sender
// and the sender channel.
void QMLWrapper::connectionRemoved(const QString& sourceName, int /*sourceChannel*/,
                                   const QString& senderName, int senderChannel)
{
    audioController->removeConnection(sourceName.toStdString(), senderName.toStdString(),
                                      senderChannel);
}

void QMLWrapper::senderAdded(const QString& senderName, int numChannels)
{
    const auto refusal = audioController->addSender(senderName.toStdString(), numChannels);
    // No refusal text means the sender was added.
    if (!refusal)
        return;
    const auto message = QStringLiteral("Sender \"%1\" was not added: %2")
                             .arg(senderName, QString::fromStdString(*refusal));
    qCWarning(lcBridge).noquote() << message;
    emit routingChangeRefused(message);
    // The page listed the sender already; the true routing sets it right.
    audioController->publishSenders();
}

void QMLWrapper::senderRemoved(const QString& senderName)
{
    audioController->removeSender(senderName.toStdString());
}

bool QMLWrapper::dialogsAvailable()
{
    // Only a QApplication, with widgets, can show a QFileDialog. Any other application type makes
    // the file buttons do nothing beyond the warning.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr)
        return true;
    qCWarning(lcBridge) << "no file dialog without a window: use the remote page's file list";
    return false;
}

void QMLWrapper::loadFileButtonPressed()
{
    if (!dialogsAvailable())
        return;
    const auto path = QFileDialog::getOpenFileName(
        nullptr, tr("Open File"), QStringLiteral("/home"), tr("LUMB Config (*.lumbc)"));
    if (path.isEmpty())
        return;
    reportFileResult(audioController->loadChannelMappings(path.toStdString()));
}

void QMLWrapper::saveFileButtonPressed()
{
    // Saves to the current path without a dialog.
    reportFileResult(audioController->saveChannelMappings(audioController->getCurrentConfigPath()));
}

void QMLWrapper::saveAsFileButtonPressed()
{
    if (!dialogsAvailable())
        return;
    const auto path = QFileDialog::getSaveFileName(
        nullptr, tr("Open File"), QStringLiteral("/home"), tr("LUMB Config (*.lumbc)"));
    if (path.isEmpty())
        return;
    const auto error = audioController->saveChannelMappings(path.toStdString());
    // The chosen path becomes the current one even when the save failed; the error is reported
    // after that.
    audioController->setCurrentConfigPath(path.toStdString());
    reportFileResult(error);
}

QString QMLWrapper::receiveReserveJson(const ReserveSetting& setting)
{
    // Carries the bounds, so the page can check a fixed value before sending it.
    return compact(QJsonObject{
        {QStringLiteral("mode"), QString::fromLatin1(reserveModeName(setting.mode))},
        {QStringLiteral("fixedMilliseconds"), setting.fixedMilliseconds},
        {QStringLiteral("minMilliseconds"), minimumFixedReserveMilliseconds},
        {QStringLiteral("maxMilliseconds"), maximumFixedReserveMilliseconds},
    });
}

void QMLWrapper::sendReceiveReserve()
{
    emit receiveReserveUpdated(receiveReserveJson(networkReserve()));
}

void QMLWrapper::applyReceiveReserve(const ReserveSetting& setting)
{
    setNetworkReserve(setting);
    sendReceiveReserve();
}

void QMLWrapper::setReceiveReserveChangeHandler(std::function<void(const ReserveSetting&)> handler)
{
    receiveReserveChanged = std::move(handler);
}

void QMLWrapper::setReceiveReserve(const QString& mode, double fixedMilliseconds)
{
    // An unknown name yields no mode.
    const auto chosenMode = reserveModeFromName(mode.toStdString());
    // Not a number is out of bounds too.
    const bool inBounds = fixedMilliseconds >= minimumFixedReserveMilliseconds &&
                          fixedMilliseconds <= maximumFixedReserveMilliseconds;
    if (!chosenMode || !inBounds)
    {
        // Only a script that bypasses the page's own checks gets here.
        qCWarning(lcBridge).noquote()
            << QStringLiteral("receive reserve not changed: mode \"%1\", fixed %2 ms (a mode "
                              "\"automatic\" or \"fixed\" and %3 to %4 ms are needed)")
                   .arg(mode)
                   .arg(fixedMilliseconds)
                   .arg(minimumFixedReserveMilliseconds)
                   .arg(maximumFixedReserveMilliseconds);
        // Resending the reserve in force lets the page undo its own change.
        sendReceiveReserve();
        return;
    }
    setNetworkReserve({*chosenMode, fixedMilliseconds});
    // Reads back the setting in force rather than the one requested; this value is both logged and
    // passed to the handler.
    const auto inForce = networkReserve();
    qCInfo(lcBridge).noquote()
        << (inForce.mode == ReserveMode::fixed
                ? QStringLiteral("receive reserve: fixed %1 ms").arg(inForce.fixedMilliseconds)
                : QStringLiteral("receive reserve: automatic (fixed value kept: %1 ms)")
                      .arg(inForce.fixedMilliseconds));
    sendReceiveReserve();
    if (receiveReserveChanged)
        receiveReserveChanged(inForce);
}

namespace
{
ConfigFolder applicationDataFolder()
{
    // The folder that holds the default config file.
    return ConfigFolder(
        QFileInfo(QString::fromStdString(AudioController::defaultConfigPath())).absolutePath());
}
} // namespace

QStringList QMLWrapper::configFiles()
{
    return applicationDataFolder().names();
}

QString QMLWrapper::loadConfigFile(const QString& name)
{
    QString refusal;
    const auto path = applicationDataFolder().pathOf(name, refusal);
    // An empty path means pathOf refused the name and filled in refusal.
    if (path.isEmpty())
        return refusal;
    // A name that is missing, or is not a regular file, gets its own message instead of a load
    // error.
    if (!QFileInfo(path).isFile())
        return QStringLiteral("There is no file named \"%1\"").arg(ConfigFolder::fileNameOf(name));
    if (const auto error = audioController->loadChannelMappings(path.toStdString()))
    {
        qCWarning(lcBridge).noquote() << QString::fromStdString(*error);
        return QString::fromStdString(*error);
    }
    return {};
}

QString QMLWrapper::saveConfigFileAs(const QString& name)
{
    QString refusal;
    const auto path = applicationDataFolder().pathOf(name, refusal);
    if (path.isEmpty())
        return refusal;
    const auto error = audioController->saveChannelMappings(path.toStdString());
    // As in saveAsFileButtonPressed, the path becomes current even if the save failed.
    audioController->setCurrentConfigPath(path.toStdString());
    if (error)
    {
        qCWarning(lcBridge).noquote() << QString::fromStdString(*error);
        return QString::fromStdString(*error);
    }
    return {};
}

void QMLWrapper::setRemotePageControl(RemotePageControl* control)
{
    remotePageControl = control;
    emit remotePageAddressChanged();
}

QString QMLWrapper::remotePageAddress() const
{
    // With no control set, the address is empty.
    return remotePageControl != nullptr ? remotePageControl->pageAddress() : QString();
}

void QMLWrapper::replaceRemoteToken()
{
    if (remotePageControl == nullptr)
        return;
    remotePageControl->replaceToken();
    emit remotePageAddressChanged();
}

// Only these calls are offered to a remote page. The dialog buttons, token replacement and control
// setup are not among them.
QStringList QMLWrapper::remotePageMethods()
{
    return {
        QStringLiteral("connectionAdded"),   QStringLiteral("connectionRemoved"),
        QStringLiteral("uiReady"),           QStringLiteral("senderAdded"),
        QStringLiteral("senderRemoved"),     QStringLiteral("saveFileButtonPressed"),
        QStringLiteral("remotePageReady"),   QStringLiteral("configFiles"),
        QStringLiteral("loadConfigFile"),    QStringLiteral("saveConfigFileAs"),
        QStringLiteral("setReceiveReserve"),
    };
}

void QMLWrapper::reportFileResult(const std::optional<std::string>& error)
{
    // No error means success; nothing is logged or emitted.
    if (!error)
        return;
    qCWarning(lcBridge).noquote() << QString::fromStdString(*error);
    emit configFileFailed(QString::fromStdString(*error));
}

} // namespace lumbrel
