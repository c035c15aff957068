/*
 * Sets up the remote page for this run: merges the settings file's remote-page values with the
 * command-line options, makes sure a well-formed access token exists, and starts a
 * RemotePageServer when the page is enabled. The merged values live in effective; only the token
 * is written back to the file, through makeToken. A failure to start leaves server empty and
 * failure set, which statusLine and pageAddress report while routing continues.
 */
#include "app/RemoteControl.h"

#include "remote/AccessToken.h"
#include "remote/RemoteLog.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

namespace lumbrel
{

namespace
{
/// The TLS configuration of a certificate (chain) and key in PEM files, or nothing with
/// the reason.
std::optional<QSslConfiguration> loadTls(const QString& certificateFile, const QString& keyFile,
                                         QString& error)
{
    if (!QSslSocket::supportsSsl())
    {
        error = QStringLiteral("TLS is not available: %1").arg(QSslSocket::activeBackend());
        return std::nullopt;
    }
    const auto chain = QSslCertificate::fromPath(certificateFile, QSsl::Pem,
                                                 QSslCertificate::PatternSyntax::FixedString);
    if (chain.isEmpty())
    {
        error = QStringLiteral("no PEM certificate in %1").arg(certificateFile);
        return std::nullopt;
    }
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly))
    {
        error = QStringLiteral("cannot read the key %1: %2").arg(keyFile, file.errorString());
        return std::nullopt;
    }
    // At most 1 MiB of the key file is read.
    const auto pem = file.read(1024 * 1024);
    QSslKey key;
    // The file does not say its key type, so each algorithm is tried in turn and the first that
    // parses is kept.
    for (const auto algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa})
    {
        key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull())
    {
        error = QStringLiteral("no PEM private key (without a passphrase) in %1").arg(keyFile);
        return std::nullopt;
    }
    auto configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    // Browsers are not asked for client certificates; access rests on the token.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    return configuration;
}
} // namespace

RemoteControl::RemoteControl(QMLWrapper& qmlWrapper, const CommandLineOptions& options,
                             SettingsFile& settings)
    : wrapper(qmlWrapper), settingsFile(settings), effective(settings.values().remotePage)
{
    // Options override the file's values field by field; anything not given keeps the file's
    // value.
    if (options.remote)
        effective.enabled = *options.remote;
    if (options.remoteAddress)
        effective.address = options.remoteAddress->toStdString();
    else if (options.remotePort)
        effective.address = RemotePageSettings{}.address; // "--remote PORT": loopback
    if (options.remotePort)
        effective.port = *options.remotePort;
    if (options.tlsCertificateFile)
        effective.tlsCertificateFile = options.tlsCertificateFile->toStdString();
    if (options.tlsKeyFile)
        effective.tlsKeyFile = options.tlsKeyFile->toStdString();

    // Runs before start, so the server starts with the replacement token.
    if (options.newToken)
        makeToken();
    if (effective.enabled)
        start();
    // Registered after start, so the shared-routing flag reflects whether a server is actually
    // listening.
    wrapper.setRemotePageControl(this);
    wrapper.setSharedRouting(server != nullptr);
}

RemoteControl::~RemoteControl()
{
    wrapper.setSharedRouting(false);
    wrapper.setRemotePageControl(nullptr);
}

void RemoteControl::start()
{
    const QHostAddress address(QString::fromStdString(effective.address));
    if (address.isNull())
    {
        failure = QStringLiteral("the address %1 is not an IPv4 or IPv6 address")
                      .arg(QString::fromStdString(effective.address));
        qCCritical(lcRemote).noquote() << "remote page not served:" << failure;
        return;
    }
    // A missing or malformed token is replaced, and saved, before the server is configured.
    if (!isWellFormedAccessToken(QString::fromStdString(effective.token)))
        makeToken();

    RemotePageServer::Config config;
    config.address = address;
    config.port = effective.port;
    config.token = QString::fromStdString(effective.token);
    const auto certificate = QString::fromStdString(effective.tlsCertificateFile);
    const auto key = QString::fromStdString(effective.tlsKeyFile);
    // TLS is wanted when either file is named; one without the other is a failure, not a fallback
    // to serving without TLS.
    if (!certificate.isEmpty() || !key.isEmpty())
    {
        if (certificate.isEmpty() || key.isEmpty())
            failure = QStringLiteral("TLS needs both a certificate and a key");
        else
            config.tls = loadTls(certificate, key, failure);
        if (!config.tls)
        {
            qCCritical(lcRemote).noquote() << "remote page not served:" << failure;
            return;
        }
    }

    server = std::make_unique<RemotePageServer>(wrapper, QStringLiteral("qmlWrapper"),
                                                QMLWrapper::remotePageMethods(), config);
    QString error;
    if (!server->listen(error))
    {
        failure = QStringLiteral("cannot listen on %1 port %2: %3")
                      .arg(address.toString())
                      .arg(effective.port)
                      .arg(error);
        qCCritical(lcRemote).noquote() << "remote page not served:" << failure;
        // Dropped so that statusLine and pageAddress report the failure instead of a server that
        // is not listening.
        server.reset();
        return;
    }
    if (!config.tls)
        qCInfo(lcRemote) << "the remote page is served without TLS: its token and the routing "
                            "travel in the clear";
}

void RemoteControl::makeToken()
{
    effective.token = generateAccessToken().toStdString();
    // change returns the write error, so a non-empty optional means the token lasts for this run
    // only.
    if (settingsFile.change([this](ApplicationSettings::Values& values)
                            { values.remotePage.token = effective.token; }))
        qCWarning(lcRemote) << "the access token is not kept for the next start";
}

QString RemoteControl::statusLine() const
{
    // A running server comes first, then a recorded failure; otherwise the page was never enabled.
    if (server)
        return QStringLiteral("Remote page: ") + server->pageAddress();
    if (!failure.isEmpty())
        return QStringLiteral("Remote page: not served (%1)").arg(failure);
    return QStringLiteral("Remote page: off (start with --remote [ADDRESS:]PORT, or see the "
                          "settings file)");
}

QString RemoteControl::pageAddress() const
{
    return server ? server->pageAddress() : QString();
}

void RemoteControl::replaceToken()
{
    makeToken();
    // A running server switches tokens as well; otherwise the new one is only saved.
    if (server)
        server->replaceToken(QString::fromStdString(effective.token));
    qCInfo(lcRemote) << "the remote page's access token was replaced";
}

} // namespace lumbrel
