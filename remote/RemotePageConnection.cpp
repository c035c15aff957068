/*
 * Drives one page's WebSocket through four states: awaiting the token, token accepted pending the
 * server's decision, open, and closed. The first text message is checked as the token. A good one
 * raises tokenAccepted, whose directly connected receiver must call admit or refuse before the
 * emit returns. Once open, text messages are parsed, screened by the borrowed filter and passed on
 * as messageReceived, while sendMessage writes outgoing JSON. Refusals go through refuse, which
 * logs and closes once, and onDisconnected emits finished at most once.
 */
#include "remote/RemotePageConnection.h"

#include "remote/AccessToken.h"
#include "remote/RemoteLog.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace lumbrel
{

namespace
{
/// How long a refused page has to take the close frame before its connection is cut.
constexpr int closingGraceMs = 2000;
} // namespace

RemotePageConnection::RemotePageConnection(std::unique_ptr<QWebSocket> webSocket, QString token,
                                           const ChannelMessageFilter& messageFilter)
    : socket(std::move(webSocket)), expectedToken(std::move(token)), filter(messageFilter)
{
    const auto address = socket->peerAddress();
    // IPv6 addresses are bracketed so the port stays separable, as in "[::1]:50000"; IPv4 gives a
    // plain "address:port".
    peerText = (address.protocol() == QAbstractSocket::IPv6Protocol
                    ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                    : address.toString()) +
               QLatin1Char(':') + QString::number(socket->peerPort());

    // A frame or message over 64 KiB makes the socket close itself with CloseCodeTooMuchData,
    // which onDisconnected then logs as a warning.
    socket->setMaxAllowedIncomingFrameSize(maxMessageBytes);
    socket->setMaxAllowedIncomingMessageSize(maxMessageBytes);
    connect(socket.get(), &QWebSocket::textMessageReceived, this,
            &RemotePageConnection::onTextMessage);
    connect(socket.get(), &QWebSocket::binaryMessageReceived, this,
            [this] { refuse(malformedCode, QStringLiteral("binary messages are not accepted")); });
    connect(socket.get(), &QWebSocket::disconnected, this, &RemotePageConnection::onDisconnected);

    tokenTimer.setSingleShot(true);
    // Started once here and stopped by checkToken or refuse. If it fires while the token is still
    // awaited, the page is refused, with 5 s (tokenTimeoutMs / 1000) named in the reason.
    connect(&tokenTimer, &QTimer::timeout, this,
            [this]
            {
                if (state == State::awaitingToken)
                    refuse(
                        refusedCode,
                        QStringLiteral("no access token within %1 s").arg(tokenTimeoutMs / 1000));
                else if (state == State::closed)
                    socket->abort(); // the grace for the close frame is over
            });
    tokenTimer.start(tokenTimeoutMs);
}

RemotePageConnection::~RemotePageConnection()
{
    // Detaching first keeps onDisconnected and the message slots from running while members are
    // being destroyed.
    socket->disconnect(this); // its last signals find no half-destroyed connection
    // A connection let go before its socket closed (the server stopping) still says why.
    if (state != State::closed && socket->state() == QAbstractSocket::ConnectedState)
    {
        socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("Lumbrel stops"));
        socket->flush();
    }
}

void RemotePageConnection::sendMessage(const QJsonObject& message)
{
    if (state != State::open)
        return;
    socket->sendTextMessage(
        QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    // More than 8 MiB waiting means the page is not reading. Setting the state to closed drops
    // each further send at once. The queued call sets it back to open only so that refuse, which
    // ignores closed connections, goes ahead and closes with a reason.
    if (socket->bytesToWrite() > maxUnsentBytes)
    {
        // Not here, inside the channel's sending to every page: on the next turn.
        state = State::closed;
        QMetaObject::invokeMethod(
            this,
            [this]
            {
                state = State::open;
                refuse(refusedCode, QStringLiteral("the page does not read what it is sent"));
            },
            Qt::QueuedConnection);
    }
}

void RemotePageConnection::refuse(QWebSocketProtocol::CloseCode code, const QString& reason)
{
    // Repeated refusals are harmless: only the first logs and closes.
    if (state == State::closed)
        return;
    qCWarning(lcRemote).noquote() << "remote page" << peerText << "closed:" << reason;
    state = State::closed;
    tokenTimer.stop();
    socket->close(code, reason);
    // The close frame has this long to leave; a peer that does not read is cut off.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        closingTimer.start(closingGraceMs);
}

void RemotePageConnection::onTextMessage(const QString& text)
{
    // In awaitingToken the first message is always taken as the token. Messages arriving while the
    // server decides, or after closing, are dropped.
    if (state == State::awaitingToken)
        return checkToken(text);
    if (state != State::open)
        return;

    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return refuse(malformedCode, QStringLiteral("a message that is not a JSON object"));
    const auto message = document.object();
    // The filter returns an optional reason; any reason closes the page with the policy-violation
    // code.
    if (const auto refusal = filter.refusal(message))
        return refuse(refusedCode, *refusal);
    emit messageReceived(message, this);
}

void RemotePageConnection::checkToken(const QString& text)
{
    // Any first message ends the wait, whatever its content, so the timer no longer applies.
    tokenTimer.stop();
    const auto document = QJsonDocument::fromJson(text.toUtf8());
    // A document that is not an object yields an empty object, so presented is empty and the page
    // hears that the token is missing.
    const auto presented = document.object().value(QStringLiteral("token")).toString();
    if (!document.isObject() || presented.isEmpty())
        return refuse(refusedCode, QStringLiteral("access token missing"));
    if (!accessTokenMatches(presented, expectedToken))
        return refuse(refusedCode, QStringLiteral("access token wrong"));
    // The state is set before the emit so that the receiver's admit, which requires tokenAccepted,
    // takes effect. The check after the emit then sees open or closed whenever a decision was
    // made.
    state = State::tokenAccepted;
    emit tokenAccepted(this);
    if (state == State::tokenAccepted) // nobody decided: no page without a decision
        refuse(busyCode, QStringLiteral("the page could not be admitted"));
}

void RemotePageConnection::admit()
{
    // Only one admission per good token; a connection that is closed or already open is left
    // alone.
    if (state != State::tokenAccepted)
        return;
    state = State::open;
    socket->sendTextMessage(QStringLiteral("{\"access\":\"granted\"}"));
}

void RemotePageConnection::onDisconnected()
{
    // A message over the limit makes the socket close with TooMuchData. That close is logged as a
    // refusal unless refuse already logged one; other closes are logged at debug level only.
    if (socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData && state != State::closed)
        qCWarning(lcRemote).noquote()
            << "remote page" << peerText << "closed: a message over" << maxMessageBytes << "bytes";
    else
        qCDebug(lcRemote).noquote() << "remote page" << peerText << "disconnected";
    state = State::closed;
    tokenTimer.stop();
    closingTimer.stop();
    // Both refuse's close and the peer's close end here, so the flag limits finished to one
    // emission.
    if (finishedEmitted)
        return;
    finishedEmitted = true;
    emit finished(this);
}

} // namespace lumbrel
