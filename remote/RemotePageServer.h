#pragma once

// Serves the routing page to browsers on the network, and the web channel to it, on one
// port: HTTP for the page and its files, a WebSocket (at webSocketPath) for the channel.
//
// Each accepted connection is read by a PageRequest, which answers it from the page's
// resources or hands it over as a WebSocket; Qt's QWebSocketServer does the handshake
// (handleConnection()), and each WebSocket becomes a RemotePageConnection, which waits for
// the access token before it becomes a transport of this server's own QWebChannel, on which
// the published object (QMLWrapper) is registered under its name. So remote pages share
// one channel, apart from the window's: the window's page never depends on them.
//
// Bounds: at most maxPages pages at once (more are refused with a close code and the
// reason), maxWaitingPages connections waiting for their token, maxRequests HTTP requests
// being read or answered (more are closed at once); each request and token has its time
// (PageRequest, RemotePageConnection). With a certificate and key, everything is served
// over TLS only (QSslServer).
//
// Owned by the process entry (RemoteControl), after the published object and destroyed
// before it; GUI thread only.

#include "remote/ChannelMessageFilter.h"
#include "remote/PageRequest.h"
#include "remote/PageResources.h"
#include "remote/RemotePageConnection.h"
#include "remote/RequestPolicy.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QWebChannel>
#include <QWebSocketServer>

#include <memory>
#include <optional>
#include <vector>

namespace lumbrel
{

class RemotePageServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int maxPages = 16;
    static constexpr int maxWaitingPages = 8;
    static constexpr int maxRequests = 32;

    struct Config
    {
        QHostAddress address = QHostAddress::LocalHost;
        quint16 port = 0; ///< 0: a free port of the system's choosing (tests)
        QString token;
        /// Set: TLS only, with this certificate and key.
        std::optional<QSslConfiguration> tls;
    };

    /// published: registered on the channel as publishedName; borrowed, outlives the
    /// server. allowedMethods: what a remote page may invoke (ChannelMessageFilter).
    RemotePageServer(QObject& published, const QString& publishedName,
                     const QStringList& allowedMethods, Config config);
    ~RemotePageServer() override;

    RemotePageServer(const RemotePageServer&) = delete;
    RemotePageServer& operator=(const RemotePageServer&) = delete;

    /// Starts listening; false with the reason in error (the port taken, say).
    bool listen(QString& error);

    /// The address a browser opens: scheme://HOST:PORT/#TOKEN. HOST is the address
    /// listened on, or for a wildcard address the first of this machine's IPv4 addresses
    /// that is not loopback (127.0.0.1 when there is none).
    QString pageAddress() const;
    quint16 port() const;

    /// Every page connected or connecting is closed (the token they presented is no
    /// longer valid); later pages need the new one.
    void replaceToken(const QString& token);

    /// Pages admitted and served.
    int openPages() const;

signals:
    /// A page was connected or closed (tests and the log).
    void pagesChanged(int openPages);

private:
    void onNewConnection();
    void onWebSocket();
    void onTokenAccepted(RemotePageConnection* connection);
    void onConnectionFinished(RemotePageConnection* connection);
    void onRequestFinished(PageRequest* request);
    int waitingPages() const;

    const QStringList allowedMethods;
    Config config;
    ServedOrigin served;
    PageResources resources;
    ChannelMessageFilter filter;
    QWebChannel channel;
    std::unique_ptr<QTcpServer> listener;
    QWebSocketServer webSocketServer;
    std::vector<std::unique_ptr<PageRequest>> requests;
    std::vector<std::unique_ptr<RemotePageConnection>> connections;
};

} // namespace lumbrel
