/*
 * Drives one accepted connection. The constructor wires the socket's readyRead and disconnected
 * signals and starts a deadline; onReadyRead peeks at the head, parses it, and gives a complete
 * head to decideRequest. A refusal or a resource is written by answer, which closes the socket and
 * restarts the deadline for the answer's delivery; a WebSocket request detaches the socket and
 * gives it away. finish, reached on disconnect or timeout, deletes the socket and emits finished,
 * with done making it happen once.
 */
#include "remote/PageRequest.h"

#include "remote/RemoteLog.h"

namespace lumbrel
{

PageRequest::PageRequest(QTcpSocket* tcpSocket, const ServedOrigin& servedOrigin,
                         const PageResources& pageResources)
    : socket(tcpSocket), served(servedOrigin), resources(pageResources)
{
    peer =
        socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
    connect(socket, &QTcpSocket::readyRead, this, &PageRequest::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &PageRequest::finish);
    deadline.setSingleShot(true);
    // One timer serves both phases; answered tells which of them ran out.
    connect(&deadline, &QTimer::timeout, this,
            [this]
            {
                qCDebug(lcRemote).noquote()
                    << "request from" << peer
                    << (answered ? "cut off: the answer was not taken in time"
                                 : "cut off: no complete request in time");
                if (socket)
                    socket->abort();
                finish();
            });
    deadline.start(requestTimeoutMs);
    // Bytes that arrived before the signals were connected raise no new readyRead, so a queued
    // call reads them once the event loop runs.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &PageRequest::onReadyRead, Qt::QueuedConnection);
}

PageRequest::~PageRequest()
{
    // Reached without finish or handover: signals are cut first so none reach this object while
    // the socket is aborted and deleted.
    if (socket && !done)
    {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

void PageRequest::onReadyRead()
{
    // Once answered, further bytes are ignored; the socket is already closing.
    if (!socket || answered || done)
        return;
    // Peeking leaves the head in the socket for a WebSocket handover; one byte beyond the limit
    // lets the parser see that a head is too large.
    const auto parse = parseHttpRequestHead(socket->peek(maxRequestHeadBytes + 1));
    switch (parse.status)
    {
    case HttpHeadParse::Status::incomplete:
        return;
    case HttpHeadParse::Status::tooLarge:
        return refuse(431, parse.reason.toUtf8());
    case HttpHeadParse::Status::malformed:
        return refuse(400, parse.reason.toUtf8());
    case HttpHeadParse::Status::complete:
        break;
    }

    const auto decision =
        decideRequest(parse.head, served,
                      [this](const QByteArray& path) { return resources.find(path) != nullptr; });
    switch (decision.kind)
    {
    case RequestDecision::Kind::refusal:
    {
        const auto line =
            QStringLiteral("request from %1 refused: %2 %3 (%4 %5)")
                .arg(peer)
                .arg(decision.status)
                .arg(QString::fromUtf8(decision.reason), QString::fromUtf8(parse.head.method),
                     QString::fromUtf8(parse.head.path().left(200)));
        // A path that is not there is common (a browser's guesses, a scanner): not a warning.
        if (decision.status == 404)
            qCDebug(lcRemote).noquote() << line;
        else
            qCWarning(lcRemote).noquote() << line;
        return refuse(decision.status, decision.reason);
    }
    case RequestDecision::Kind::resource:
    {
        // The head is consumed only here, for a resource.
        socket->read(parse.length);
        const auto* resource = resources.find(decision.path);
        return answer(200, resource->contentType, resource->body, decision.headOnly);
    }
    case RequestDecision::Kind::webSocket:
    {
        // Timer and signals are cut before handing over, so neither the deadline nor finish can
        // abort or delete a socket this object no longer owns; clearing the pointer keeps the
        // destructor away from it too.
        deadline.stop();
        socket->disconnect(this);
        auto* handedOver = socket.data();
        socket.clear();
        done = true;
        emit webSocketRequested(handedOver);
        emit finished(this);
        return;
    }
    }
}

void PageRequest::answer(int status, const QByteArray& contentType, const QByteArray& body,
                         bool headOnly, const QList<HttpField>& extraFields)
{
    answered = true;
    auto fields = resources.commonFields();
    fields.prepend({"Content-Type", contentType});
    fields += extraFields;
    socket->write(httpResponse(status, fields, body, headOnly));
    socket->disconnectFromHost();
    // The restarted deadline gives the client answerTimeoutMs to take the answer; a disconnect
    // before then reaches finish.
    deadline.start(answerTimeoutMs);
}

void PageRequest::refuse(int status, const QByteArray& reason)
{
    QList<HttpField> extra;
    // A 405 lists the methods that are accepted.
    if (status == 405)
        extra.append(HttpField("Allow", "GET, HEAD"));
    answer(status, "text/plain; charset=utf-8", reason + "\n", false, extra);
}

void PageRequest::finish()
{
    // Timeout and disconnect can both arrive; the second call does nothing.
    if (done)
        return;
    done = true;
    deadline.stop();
    if (socket)
    {
        socket->disconnect(this);
        socket->deleteLater();
        socket.clear();
    }
    emit finished(this);
}

} // namespace lumbrel
