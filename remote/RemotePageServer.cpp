/*
 * Accepts TCP or TLS connections and lets a PageRequest answer each one or hand it to the
 * WebSocket server. Each WebSocket becomes a RemotePageConnection, which joins the shared channel
 * as a transport only after its token is accepted and a slot is free. The server owns requests and
 * connections in two vectors and releases each with deleteLater when it signals finished, because
 * that signal arrives from inside the object itself. listen fills in the served port that incoming
 * requests are checked against. Counts of waiting and admitted pages are recomputed from the
 * connection states whenever they are asked for.
 */
#include "remote/RemotePageServer.h"

#include "remote/RemoteLog.h"

#include <QNetworkInterface>
#include <QSslServer>
#include <QWebSocket>

#include <algorithm>

namespace lumbrel
{

// Info and above are enabled by default, so debug details need a logging rule.
Q_LOGGING_CATEGORY(lcRemote, "lumbrel.remote", QtInfoMsg)

namespace
{
/// The host part of the page's address for the address listened on.
QString hostForAddress(const QHostAddress& address)
{
    auto host = address;
    if (address == QHostAddress::Any || address == QHostAddress::AnyIPv4 ||
        address == QHostAddress::AnyIPv6)
    {
        host = QHostAddress(QHostAddress::LocalHost);
        for (const auto& candidate : QNetworkInterface::allAddresses())
            if (candidate.protocol() == QAbstractSocket::IPv4Protocol && !candidate.isLoopback())
            {
                host = candidate;
                break;
            }
    }
    if (host.protocol() == QAbstractSocket::IPv6Protocol)
        return QLatin1Char('[') + host.toString() + QLatin1Char(']');
    return host.toString();
}

template <typename T> void releaseLater(std::vector<std::unique_ptr<T>>& owned, T* object)
{
    // Finds the owner entry by raw pointer. An object that is not, or no longer, in the vector is
    // ignored, so a second call for the same object does nothing.
    const auto it = std::find_if(owned.begin(), owned.end(),
                                 [object](const auto& entry) { return entry.get() == object; });
    if (it == owned.end())
        return;
    // Not deleted here: this runs inside one of the object's own signals.
    it->release()->deleteLater();
    // release hands the object to the event loop before the entry is erased, so erasing the entry
    // does not delete it.
    owned.erase(it);
}
} // namespace

RemotePageServer::RemotePageServer(QObject& published, const QString& publishedName,
                                   const QStringList& methods, Config serverConfig)
    : allowedMethods(methods), config(std::move(serverConfig)),
      filter(*published.metaObject(), publishedName, allowedMethods),
      webSocketServer(QStringLiteral("Lumbrel"), QWebSocketServer::NonSecureMode)
{
    // Only the published object is registered; remote pages see nothing else on this channel.
    channel.registerObject(publishedName, &published);
    served.scheme = config.tls ? "https" : "http";
    // A loopback listening address makes RequestPolicy accept only loopback host names.
    served.loopbackOnly = config.address.isLoopback();
    for (const auto& missing : resources.missing())
        qCWarning(lcRemote).noquote() << "the remote page lacks the resource" << missing;

    if (config.tls)
    {
        // With a TLS configuration the listener is a QSslServer. Its handshake is limited to the
        // same time as a request, and handshake failures are logged at debug level only.
        auto sslServer = std::make_unique<QSslServer>();
        sslServer->setSslConfiguration(*config.tls);
        sslServer->setHandshakeTimeout(PageRequest::requestTimeoutMs);
        connect(sslServer.get(), &QSslServer::errorOccurred, this,
                [](QSslSocket* socket, QAbstractSocket::SocketError)
                {
                    qCDebug(lcRemote).noquote()
                        << "TLS connection from" << socket->peerAddress().toString()
                        << "failed:" << socket->errorString();
                });
        listener = std::move(sslServer);
    }
    else
    {
        listener = std::make_unique<QTcpServer>();
    }
    // The same slot serves both kinds of listener.
    connect(listener.get(), &QTcpServer::pendingConnectionAvailable, this,
            &RemotePageServer::onNewConnection);
    connect(&webSocketServer, &QWebSocketServer::newConnection, this,
            &RemotePageServer::onWebSocket);
}

RemotePageServer::~RemotePageServer()
{
    // The pages hear that Lumbrel stops (RemotePageConnection's destructor) before the
    // channel goes.
    connections.clear();
    requests.clear();
}

bool RemotePageServer::listen(QString& error)
{
    if (!listener->listen(config.address, config.port))
    {
        error = listener->errorString();
        return false;
    }
    // With port 0 the system's choice is read back, so the served origin and the page address
    // carry the real port.
    served.port = listener->serverPort();
    qCDebug(lcRemote).noquote() << "serving the remote page on"
                                << hostForAddress(config.address) + QLatin1Char(':') +
                                       QString::number(served.port);
    return true;
}

QString RemotePageServer::pageAddress() const
{
    return QString::fromLatin1(served.scheme) + QStringLiteral("://") +
           hostForAddress(config.address) + QLatin1Char(':') + QString::number(served.port) +
           QStringLiteral("/#") + config.token;
}

quint16 RemotePageServer::port() const
{
    return served.port;
}

void RemotePageServer::replaceToken(const QString& token)
{
    // The new token is stored first so that connections created afterwards expect it. Each
    // existing connection, admitted or not, is refused, since it was built with the old token.
    config.token = token;
    for (const auto& connection : connections)
        connection->refuse(RemotePageConnection::refusedCode,
                           QStringLiteral("the access token was replaced"));
}

int RemotePageServer::openPages() const
{
    return static_cast<int>(std::count_if(connections.begin(), connections.end(),
                                          [](const auto& c) { return c->isAdmitted(); }));
}

int RemotePageServer::waitingPages() const
{
    return static_cast<int>(std::count_if(connections.begin(), connections.end(),
                                          [](const auto& c) { return c->isWaitingForToken(); }));
}

void RemotePageServer::onNewConnection()
{
    while (auto* socket = listener->nextPendingConnection())
    {
        // With maxRequests (32) requests already held, the 33rd connection is aborted and
        // scheduled for deletion without a reply.
        if (requests.size() >= static_cast<std::size_t>(maxRequests))
        {
            qCWarning(lcRemote).noquote()
                << "connection from" << socket->peerAddress().toString() << "closed:" << maxRequests
                << "requests are being served already";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto request = std::make_unique<PageRequest>(socket, served, resources);
        connect(request.get(), &PageRequest::webSocketRequested, this,
                [this](QTcpSocket* handedOver) { webSocketServer.handleConnection(handedOver); });
        connect(request.get(), &PageRequest::finished, this, &RemotePageServer::onRequestFinished);
        requests.push_back(std::move(request));
    }
}

void RemotePageServer::onRequestFinished(PageRequest* request)
{
    releaseLater(requests, request);
}

void RemotePageServer::onWebSocket()
{
    while (auto* webSocket = webSocketServer.nextPendingConnection())
    {
        // The connection takes ownership of the socket and copies the token current at this
        // moment.
        auto connection = std::make_unique<RemotePageConnection>(
            std::unique_ptr<QWebSocket>(webSocket), config.token, filter);
        auto* page = connection.get();
        // The direct connection matters: onTokenAccepted must run inside checkToken's emit,
        // because checkToken refuses any page still undecided once the emit returns.
        connect(page, &RemotePageConnection::tokenAccepted, this,
                &RemotePageServer::onTokenAccepted, Qt::DirectConnection);
        connect(page, &RemotePageConnection::finished, this,
                &RemotePageServer::onConnectionFinished);
        // Counted before the new connection is added. With 8 (maxWaitingPages) already waiting,
        // the 9th is refused at once, while the 8 existing waiters are kept.
        const int waiting = waitingPages();
        connections.push_back(std::move(connection));
        // Pages beyond the limit learn so once they present their token (onTokenAccepted):
        // nothing about the server is told a page without one. Only a crowd of connections
        // that present nothing is cut short here.
        if (waiting >= maxWaitingPages)
            page->refuse(RemotePageConnection::busyCode,
                         QStringLiteral("too many pages are connecting at once"));
    }
}

void RemotePageServer::onTokenAccepted(RemotePageConnection* connection)
{
    // Only admitted pages count. With 16 (maxPages) open, the next page with a good token is
    // refused with busyCode 1013 and the reason.
    if (openPages() >= maxPages)
    {
        connection->refuse(
            RemotePageConnection::busyCode,
            QStringLiteral("Lumbrel serves at most %1 remote pages at once").arg(maxPages));
        return;
    }
    // Admitting before connectTo puts the connection in the open state, so messages the channel
    // sends to it are not dropped.
    connection->admit();
    channel.connectTo(connection);
    const int open = openPages();
    qCInfo(lcRemote).noquote()
        << QStringLiteral("remote page %1 connected (%2 of %3)").arg(connection->peer()).arg(open).arg(maxPages);
    emit pagesChanged(open);
}

void RemotePageServer::onConnectionFinished(RemotePageConnection* connection)
{
    // The channel stops using it as a transport before it is released for deletion.
    channel.disconnectFrom(connection);
    releaseLater(connections, connection);
    emit pagesChanged(openPages());
}

} // namespace lumbrel
