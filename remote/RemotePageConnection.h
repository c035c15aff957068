#pragma once

// One remote page's WebSocket, and the web channel's transport over it.
//
// A connection first waits for the page's access token: the first message, a JSON object
// {"token": "..."}, within tokenTimeoutMs. A missing or wrong token, or none in time,
// closes it with a close code and a reason. A good one is reported (tokenAccepted), and the
// server either admits the page, which then hears {"access": "granted"} and only then opens
// the web channel, or refuses it (too many pages). Until it is admitted the connection is no
// transport of the channel: nothing is sent to it, nothing it sends reaches the application.
// (The page waits for the grant before it sends anything more, so a refusal always finds its
// messages read: a socket closed with unread data would be reset, and the browser would
// lose the close frame with the reason.)
//
// Once admitted it passes the page's messages to the channel (messageReceived) and sends
// the channel's messages to the page (sendMessage). It closes at once, logs why and lets the
// rest of the server serve on, when the page sends a message over maxMessageBytes (the
// WebSocket itself refuses it), binary data, text that is not a JSON object, or a message
// the ChannelMessageFilter refuses; and when more than maxUnsentBytes wait to be sent to it
// (a page that does not read).
//
// Created by RemotePageServer, which owns it, admits it and connects it to the channel,
// and at finished() disconnects it and deletes it later (never inside one of its socket's
// signals). GUI thread only: the channel calls sendMessage there (signals that other
// threads emit reach the channel queued).

#include "remote/ChannelMessageFilter.h"

#include <QHostAddress>
#include <QTimer>
#include <QWebChannelAbstractTransport>
#include <QWebSocket>
#include <QWebSocketProtocol>

#include <memory>

namespace lumbrel
{

class RemotePageConnection : public QWebChannelAbstractTransport
{
    Q_OBJECT

public:
    static constexpr qint64 maxMessageBytes = 64 * 1024;
    static constexpr qint64 maxUnsentBytes = 8 * 1024 * 1024;
    static constexpr int tokenTimeoutMs = 5000;

    /// Close codes of refusals (RFC 6455, 7.4).
    static constexpr auto refusedCode = QWebSocketProtocol::CloseCodePolicyViolated;
    static constexpr auto malformedCode = QWebSocketProtocol::CloseCodeWrongDatatype;
    static constexpr auto busyCode = QWebSocketProtocol::CloseCode(1013); // try again later

    /// socket: the upgraded connection, owned from now on. token: the access token a page
    /// must present; filter: borrowed, outlives the connection.
    RemotePageConnection(std::unique_ptr<QWebSocket> socket, QString token,
                         const ChannelMessageFilter& filter);
    ~RemotePageConnection() override;

    RemotePageConnection(const RemotePageConnection&) = delete;
    RemotePageConnection& operator=(const RemotePageConnection&) = delete;

    /// The web channel's messages to the page; dropped unless the page is admitted.
    void sendMessage(const QJsonObject& message) override;

    /// After tokenAccepted: the page is served from now on; it hears that it may open the
    /// web channel.
    void admit();

    /// Closes the connection with a code and a reason (logged with the peer's address).
    void refuse(QWebSocketProtocol::CloseCode code, const QString& reason);

    /// Whether the page is admitted and not closed.
    bool isAdmitted() const { return state == State::open; }
    /// Whether the page has yet to present its token.
    bool isWaitingForToken() const { return state == State::awaitingToken; }
    /// "ADDRESS:PORT" of the page's end, for the log.
    QString peer() const { return peerText; }

signals:
    /// The page presented the right token. The receiver (connected directly) admits it or
    /// refuses it before returning.
    void tokenAccepted(lumbrel::RemotePageConnection* connection);
    /// The connection is closed; emitted once.
    void finished(lumbrel::RemotePageConnection* connection);

private:
    enum class State
    {
        awaitingToken,
        tokenAccepted, ///< between the good token and the server's admission or refusal
        open,
        closed,
    };

    void onTextMessage(const QString& text);
    void checkToken(const QString& text);
    void onDisconnected();

    std::unique_ptr<QWebSocket> socket;
    const QString expectedToken;
    const ChannelMessageFilter& filter;
    QString peerText;
    State state = State::awaitingToken;
    bool finishedEmitted = false;
    bool stalled = false; ///< too much unsent: sending stopped, the refusal is on its way
    QTimer tokenTimer;
    QTimer closingTimer; ///< the grace for a refused page's close frame
};

} // namespace lumbrel
