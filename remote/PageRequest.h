#pragma once

// One HTTP connection to the remote page's server, from its first byte to its answer.
//
// It reads the request head (peeking, so that a WebSocket's head stays for the WebSocket
// server to read), within requestTimeoutMs and the parser's bounds, decides with
// decideRequest() and then either answers (a resource, or a refusal with its status) and
// closes, or hands the connection over for the page's WebSocket (webSocketRequested).
// One request per connection ("Connection: close"). A client that sends nothing, too
// slowly, or reads the answer too slowly is cut off when its time is up.
//
// Created and owned by RemotePageServer for each accepted connection; GUI thread. The
// socket is a child of the server's listener; this object deletes it (later) when done,
// unless it was handed over.

#include "remote/PageResources.h"
#include "remote/RequestPolicy.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace lumbrel
{

class PageRequest : public QObject
{
    Q_OBJECT

public:
    /// The time for the whole request head, from the connection's acceptance.
    static constexpr int requestTimeoutMs = 5000;
    /// The time for the client to take the answer.
    static constexpr int answerTimeoutMs = 10000;

    /// socket: the accepted connection (a QSslSocket, encrypted, under TLS). served and
    /// resources are borrowed and outlive this request.
    PageRequest(QTcpSocket* socket, const ServedOrigin& served, const PageResources& resources);
    ~PageRequest() override;

    PageRequest(const PageRequest&) = delete;
    PageRequest& operator=(const PageRequest&) = delete;

signals:
    /// The head asks for the page's WebSocket: the socket, with the head unread, is the
    /// receiver's from now on.
    void webSocketRequested(QTcpSocket* socket);
    /// Nothing more to do (answered and closed, cut off, or handed over); emitted once.
    void finished(lumbrel::PageRequest* request);

private:
    void onReadyRead();
    void answer(int status, const QByteArray& contentType, const QByteArray& body,
                bool headOnly = false, const QList<HttpField>& extraFields = {});
    void refuse(int status, const QByteArray& reason);
    void finish();

    QPointer<QTcpSocket> socket;
    const ServedOrigin& served;
    const PageResources& resources;
    QString peer;
    QTimer deadline;
    bool answered = false;
    bool done = false;
};

} // namespace lumbrel
