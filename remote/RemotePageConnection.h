#pragma once

// One remote page's WebSocket, and the web channel's transport over it.
//
// A connection first waits for the page's access token: the first message, a JSON object
// {"token": "..."}, within tokenTimeout. Until a good token has arrived the connection is
// not a transport of the channel: nothing is sent to it, nothing it sends reaches the
// application. A missing or wrong token, or none in time, closes it with a close code and
// a reason. Then it passes the page's messages to the channel (messageReceived) and sends
// the channel's messages to the page (sendMessage).
//
// Either way it closes at once, logs why and lets the rest of the server serve on, when the
// page sends a message over maxMessageBytes (the WebSocket itself refuses it), binary data,
// text that is not a JSON object, or a message the ChannelMessageFilter refuses; and when
// more than maxUnsentBytes wait to be sent to it (a page that does not read).
//
// Created by RemotePageServer, which owns it, connects it to the channel after
// authenticated(), and at finished() disconnects it and deletes it later (never inside one
// of its socket's signals). GUI thread only: the channel calls sendMessage there (signals
// that other threads emit reach the channel queued).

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

    /// The web channel's messages to the page; dropped unless the page is authenticated.
    void sendMessage(const QJsonObject& message) override;

    /// Closes the connection with a code and a reason (logged with the peer's address).
    void refuse(QWebSocketProtocol::CloseCode code, const QString& reason);

    bool isAuthenticated() const { return state == State::open; }
    /// "ADDRESS:PORT" of the page's end, for the log.
    QString peer() const { return peerText; }

signals:
    /// The page presented the right token. The server connects it to the channel, or
    /// refuses it (too many pages).
    void authenticated(lumbrel::RemotePageConnection* connection);
    /// The connection is closed; emitted once.
    void finished(lumbrel::RemotePageConnection* connection);

private:
    enum class State
    {
        awaitingToken,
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
