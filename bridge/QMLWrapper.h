#pragma once

// The bridge between the routing page and the routing engine, published to the page as
// "qmlWrapper" on its own web channel.
//
// It owns the routing controller and turns the controller's notifications into three
// JSON snapshots (sources, senders, connections), each sent to the page whole as compact
// JSON text. The slots carry out the page's commands.
//
// Created without a parent by the process entry, on the GUI thread; destroyed there after
// the event loop has ended. Listener operations arrive on any thread: jsonMutex guards the
// snapshots and is held while a snapshot is emitted, so emissions follow the order of the
// changes. No controller operation is called with jsonMutex held.
//
// Once a page is ready it also gets the level meters and source health, read from the
// controller on the GUI thread by a timer and sent as one JSON text (levelsUpdated).
//
// The receive reserve of every network source (ndi/ReceiveReserve.h) is shown and set on
// the page through receiveReserveUpdated and setReceiveReserve. The runtime holds the
// setting in force; the wrapper only applies it and tells the pages. Whoever keeps the
// setting across runs applies the kept one with applyReceiveReserve and hears of the
// user's changes through setReceiveReserveChangeHandler.
// Pages in browsers elsewhere (the remote page, RemotePageServer) reach the same object on
// a channel of their own. Everything such a page needs is a slot that answers the caller
// alone: remotePageReady gives it the snapshots, and because it cannot open this machine's
// file dialogs, configFiles, loadConfigFile and saveConfigFileAs work on plain names in the
// application-data folder. While remote pages may be connected (setSharedRouting), every
// applied change of the senders and connections goes to every page (routingUpdated), since
// a page no longer makes every change itself.

#include "bridge/LevelPublisher.h"
#include "bridge/WebUIControllerWebChannel.h"
#include "ndi/ReceiveReserve.h"
#include "routing/AudioController.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace lumbrel
{

class QMLWrapper : public QObject, public AudioController::Listener
{
    Q_OBJECT
    Q_PROPERTY(WebUIControllerWebChannel* webUIControllerWebChannel READ webUIControllerWebChannel
                   NOTIFY webUIControllerWebChannelChanged)
    Q_PROPERTY(QString productVersion READ getProductVersion NOTIFY productVersionChanged)
    Q_PROPERTY(QString ndiLibVersion READ getNdiLibVersion NOTIFY ndiLibVersionChanged)
    /// The routing's limits, for the page's own checks: {"maxSenders", "maxChannelsPerSender",
    /// "maxSenderNameLength"} (model/RoutingLimits.h; the name length counted as the page
    /// counts it). Constant.
    Q_PROPERTY(QJsonObject routingLimits READ routingLimits CONSTANT)
    /// The remote page's address with its access token (http://ADDRESS:PORT/#TOKEN), or ""
    /// while it is not served.
    Q_PROPERTY(QString remotePageAddress READ remotePageAddress NOTIFY remotePageAddressChanged)

public:
    /// What the process entry gives the wrapper of the remote page's server: its address,
    /// and the replacement of its access token. GUI thread.
    class RemotePageControl
    {
    public:
        /// As the property remotePageAddress: "" while the page is not served.
        virtual QString pageAddress() const = 0;
        /// Makes and keeps a new token; every remote page connected with the old one closes.
        virtual void replaceToken() = 0;

    protected:
        ~RemotePageControl() = default;
    };

    /// GUI thread. Creates the controller last, which opens the audio device: listener
    /// operations may arrive before the constructor returns.
    QMLWrapper();
    ~QMLWrapper() override;

    QMLWrapper(const QMLWrapper&) = delete;
    QMLWrapper& operator=(const QMLWrapper&) = delete;

    WebUIControllerWebChannel* webUIControllerWebChannel() { return &webChannel; }
    QString getProductVersion() const { return productVersion; }
    QString getNdiLibVersion() const { return ndiLibVersion; }
    QJsonObject routingLimits() const;

    /// The last space-separated word of a version text ("" for an empty text or one that
    /// ends in a space).
    static QString lastVersionWord(const char* versionText);

    /// The controller, for the process entry and tests; valid for the wrapper's life.
    AudioController& controller() { return *audioController; }

    /// GUI thread: the remote page's control (borrowed; nullptr when none), which must
    /// stay valid until it is replaced or the wrapper is destroyed.
    void setRemotePageControl(RemotePageControl* control);
    QString remotePageAddress() const;

    /// Any thread: whether every applied change of the senders and connections is sent to
    /// every page (routingUpdated); on while the remote page is served.
    void setSharedRouting(bool on) { sharedRouting.store(on); }

    /// The methods a remote page may invoke (RemotePageServer's ChannelMessageFilter): the
    /// page's commands without the file dialogs and the token's replacement.
    static QStringList remotePageMethods();

    /// GUI thread: reads the levels and emits levelsUpdated when they changed (the timer
    /// started by uiReady calls it).
    void publishLevels();

    static constexpr int levelsIntervalMs = 60;

    /// GUI thread: sets the receive reserve of every network source from outside the page
    /// (a kept setting at start): a fixed value outside its bounds is clamped. The pages are
    /// told (receiveReserveUpdated); the change handler is not called.
    void applyReceiveReserve(const ReserveSetting& setting);

    /// GUI thread: handler is called on the GUI thread after a page changed the receive
    /// reserve, with the setting now in force (to keep it). Replaces the previous handler;
    /// an empty one removes it.
    void setReceiveReserveChangeHandler(std::function<void(const ReserveSetting&)> handler);

    /// The text of receiveReserveUpdated for a setting: {"fixedMilliseconds": ms,
    /// "maxMilliseconds": ms, "minMilliseconds": ms, "mode": "automatic"|"fixed"}, with the
    /// bounds of a fixed reserve.
    static QString receiveReserveJson(const ReserveSetting& setting);

    // AudioController::Listener, any thread.
    void sendersChanged(const SenderMappingsSnapshot& senders) override;
    void sourceAdded(const std::string& sourceName, int32_t channelCount) override;
    void sourceRemoved(const std::string& sourceName) override;
    void sourceChannelCountChanged(const std::string& sourceName, int32_t channelCount) override;
    void senderTableApplied(const SenderMappingsSnapshot& senders) override;
    void defaultFileWriteFailed(const std::string& reason) override;

signals:
    void webUIControllerWebChannelChanged();
    void productVersionChanged();
    void ndiLibVersionChanged();
    void sourcesUpdated(QString sourcesJson);
    void sendersUpdated(QString sendersJson);
    void connectionsUpdated(QString connectionsJson);
    /// A configuration file could not be written, or was rejected and not loaded; the
    /// routing is unchanged. The message is short and meant for the page's error popup.
    /// The default file's automatic writes report here once when they begin to fail (and
    /// to each page that becomes ready while they fail), again only after one succeeded.
    void configFileFailed(QString message);
    /// The meters and source health, about 16 times a second once a page is ready (the
    /// format is LevelPublisher's). An update equal to the previous one is not sent.
    void levelsUpdated(QString levelsJson);
    /// A page command was refused because it goes beyond the routing's limits; the routing
    /// is unchanged. The message is short and meant for the page's error popup. The page's
    /// lists may show the refused change already: sendersUpdated and connectionsUpdated
    /// follow with the true routing once the changes posted before it are applied.
    void routingChangeRefused(QString message);
    /// The receive reserve in force (receiveReserveJson), for the page's settings: sent by
    /// uiReady, applyReceiveReserve and every setReceiveReserve, a refused one included.
    void receiveReserveUpdated(QString receiveReserveJson);
    void remotePageAddressChanged();
    /// The senders and connections after a change was applied, both snapshots at once
    /// (the senders as in sendersUpdated, the connections as in connectionsUpdated). Sent
    /// only while the routing is shared (setSharedRouting).
    void routingUpdated(QString sendersJson, QString connectionsJson);

public slots:
    // The page's commands. Channels arrive counted from 0; nothing is checked here, the
    // controller's rules apply. None of them changes the snapshots on its own.
    void connectionAdded(const QString& sourceName, int sourceChannel, const QString& senderName,
                         int senderChannel);
    /// sourceChannel is not used: the sender channel is cleared whatever it carries.
    void connectionRemoved(const QString& sourceName, int sourceChannel, const QString& senderName,
                           int senderChannel);
    /// Sends the three snapshots, then starts sending 2 s later.
    void uiReady();
    /// A sender beyond the routing's limits is refused with routingChangeRefused.
    void senderAdded(const QString& senderName, int numChannels);
    void senderRemoved(const QString& senderName);
    /// "Open File" dialog, then the chosen file replaces the whole routing.
    void loadFileButtonPressed();
    /// Writes the routing to the current configuration path, without a dialog.
    void saveFileButtonPressed();
    /// Save dialog, then writes there; the chosen path becomes the current one even when
    /// the write failed.
    void saveAsFileButtonPressed();
    /// The receive reserve of every network source: mode "automatic" or "fixed", and the
    /// fixed reserve in milliseconds within its bounds (kept while the mode is automatic).
    /// Anything else is refused with a log line and changes nothing. receiveReserveUpdated
    /// follows either way, so that the page shows what holds.
    void setReceiveReserve(const QString& mode, double fixedMilliseconds);

    // The remote page's commands (the window's page may use them too). Each answers its
    // caller alone.

    /// What uiReady does (sending starts 2 s later, the meters start), but the snapshots go
    /// to the caller alone: [sourcesJson, sendersJson, connectionsJson].
    QStringList remotePageReady();
    /// The mapping files in the application-data folder, by name (ConfigFolder).
    QStringList configFiles();
    /// Loads the named file of the application-data folder in place of the routing: "" once
    /// the load is queued, else why not. The current configuration path stays.
    QString loadConfigFile(const QString& name);
    /// Writes the routing to the named file of the application-data folder (".lumbc" is
    /// added), which becomes the current configuration path even when the write failed: ""
    /// on success, else why not. A name that is not plain (ConfigFolder) changes nothing.
    QString saveConfigFileAs(const QString& name);
    /// The window's About popup: a new access token for the remote page.
    void replaceRemoteToken();

private:
    void sendSnapshots();
    void sendReceiveReserve();
    void startPageServices();
    /// False, with a log line, where no widget can be shown (headless).
    static bool dialogsAvailable();
    /// Reports a failed file operation to the page (and the log); nothing on success.
    void reportFileResult(const std::optional<std::string>& error);
    /// The page's message for a failed automatic write of the default file.
    static QString defaultFileFailureMessage(const std::string& reason);
    /// Rebuilds the senders and connections snapshots; jsonMutex held.
    void rebuildSenderSnapshots(const SenderMappingsSnapshot& senders);

    static QString compact(const QJsonObject& object);
    static QString compact(const QJsonArray& array);

    WebUIControllerWebChannel webChannel;
    QString productVersion;
    QString ndiLibVersion;
    std::unique_ptr<AudioController> audioController;
    QJsonObject sourcesJsonObject;
    QJsonObject sendersJsonObject;
    QJsonArray connectionsJsonArray;
    std::mutex jsonMutex;
    std::atomic<bool> sharedRouting{false};
    RemotePageControl* remotePageControl = nullptr;

    // The meters (GUI thread).
    QTimer levelsTimer;
    QElapsedTimer levelsClock;
    LevelPublisher levelPublisher;
    QString lastLevelsJson;

    std::function<void(const ReserveSetting&)> receiveReserveChanged; // GUI thread
};

} // namespace lumbrel
