/*
 * Decides from an HTTP request head alone whether a request is answered with a resource, upgraded
 * to the page's WebSocket, or refused with a status and a reason. checkHostAndOrigin runs first on
 * each request. The Host must name this server's port, and this machine's loopback when only
 * loopback is served; any Origin must match the served scheme, host and port. decideRequest then
 * admits only GET and HEAD without a body and sends the WebSocket path through the upgrade checks.
 * For any other path it asks the caller's knownPath.
 */
#include "remote/RequestPolicy.h"

#include <QHostAddress>

namespace lumbrel
{

namespace
{
RequestDecision refuse(int status, const QByteArray& reason)
{
    // Only status and reason are set; the remaining fields keep their defaults.
    RequestDecision decision;
    decision.status = status;
    decision.reason = reason;
    return decision;
}

quint16 defaultPort(const QByteArray& scheme)
{
    // An authority without a port is compared as if it named the scheme's default port.
    return scheme == "https" ? 443 : 80;
}

/// A host and its port, from "host", "host:port", "[v6]" or "[v6]:port".
struct Authority
{
    QByteArray host; ///< lower case; an IPv6 address keeps its brackets
    quint16 port = 0;
};

// Examples: "[::1]:8080" gives host "[::1]" and port 8080, and "Example.com" over http gives
// "example.com" and port 80. These give nullopt: a '[' without its ']', text after ']' that does
// not start with ':', an empty host, a host containing '@' or '/', or a port outside 1-65535 or
// written with '+'.
std::optional<Authority> parseAuthority(const QByteArray& text, quint16 portWhenAbsent)
{
    Authority authority;
    QByteArray portText;
    if (text.startsWith('['))
    {
        const auto close = text.indexOf(']');
        if (close < 0)
            return std::nullopt;
        authority.host = text.left(close + 1);
        const auto rest = text.mid(close + 1);
        if (!rest.isEmpty())
        {
            if (!rest.startsWith(':'))
                return std::nullopt;
            portText = rest.mid(1);
        }
    }
    else
    {
        const auto colon = text.indexOf(':');
        authority.host = colon < 0 ? text : text.left(colon);
        if (colon >= 0)
            portText = text.mid(colon + 1);
    }
    if (authority.host.isEmpty() || authority.host.contains('@') || authority.host.contains('/'))
        return std::nullopt;
    authority.host = authority.host.toLower();
    if (portText.isEmpty())
        authority.port = portWhenAbsent;
    else
    {
        bool ok = false;
        const auto port = portText.toUInt(&ok);
        if (!ok || port == 0 || port > 65535 || portText.startsWith('+'))
            return std::nullopt;
        authority.port = static_cast<quint16>(port);
    }
    return authority;
}

bool isLoopbackHost(const QByteArray& host)
{
    if (host == "localhost" || host.endsWith(".localhost"))
        return true;
    auto literal = host;
    if (literal.startsWith('[') && literal.endsWith(']'))
        literal = literal.mid(1, literal.size() - 2);
    const QHostAddress address(QString::fromLatin1(literal));
    return !address.isNull() && address.isLoopback();
}
} // namespace

std::optional<RequestDecision> checkHostAndOrigin(const HttpRequestHead& head,
                                                  const ServedOrigin& served)
{
    // A request without Host is refused, since the port and loopback checks need it.
    const auto hostField = head.field("host");
    if (!hostField)
        return refuse(400, "the request names no host");
    const auto host = parseAuthority(*hostField, defaultPort(served.scheme));
    if (!host)
        return refuse(400, "the Host field is malformed");
    // Example: a Host of "localhost" with no port over http means port 80, which does not match a
    // server on 8080, so the answer is 421.
    if (host->port != served.port)
        return refuse(421, "the request names another port");
    if (served.loopbackOnly && !isLoopbackHost(host->host))
        return refuse(421, "the request names a host that is not this machine's loopback");

    const auto origin = head.field("origin");
    // Requests without an Origin pass here; the WebSocket path demands one separately.
    if (!origin)
        return std::nullopt;
    const QByteArray prefix = served.scheme + "://";
    if (!origin->startsWith(prefix))
        return refuse(403, "the request comes from a page of another origin");
    const auto originAuthority =
        parseAuthority(origin->mid(prefix.size()), defaultPort(served.scheme));
    if (!originAuthority || originAuthority->host != host->host ||
        originAuthority->port != host->port)
        return refuse(403, "the request comes from a page of another origin");
    return std::nullopt;
}

RequestDecision decideRequest(const HttpRequestHead& head, const ServedOrigin& served,
                              const std::function<bool(const QByteArray&)>& knownPath)
{
    if (auto refusal = checkHostAndOrigin(head, served))
        return *refusal;
    const bool isGet = head.method == "GET";
    if (!isGet && head.method != "HEAD")
        return refuse(405, "only GET and HEAD are served");
    const auto length = head.field("content-length");
    // Any Transfer-Encoding field, or a Content-Length other than exactly "0", counts as a body.
    if (head.field("transfer-encoding") || (length && *length != "0"))
        return refuse(400, "a request with a body is not served");
    // Only path targets are accepted, so absolute-form or asterisk targets get 400.
    if (!head.target.startsWith('/'))
        return refuse(400, "the target is not a path");

    const auto path = head.path();
    if (path == webSocketPath)
    {
        if (!isGet)
            return refuse(405, "the WebSocket is opened with GET");
        // All four conditions of a version 13 handshake are required; if any one is missing, the
        // answer is 426.
        const bool upgrade = head.fieldHasToken("upgrade", "websocket") &&
                             head.fieldHasToken("connection", "upgrade") &&
                             head.field("sec-websocket-version") == QByteArray("13") &&
                             head.field("sec-websocket-key").has_value();
        if (!upgrade)
            return refuse(426, "this path is the page's WebSocket");
        if (!head.field("origin"))
            return refuse(403, "a WebSocket without an Origin is refused");
        RequestDecision decision;
        decision.kind = RequestDecision::Kind::webSocket;
        decision.status = 101;
        decision.path = path;
        return decision;
    }
    // knownPath lets the caller decide which paths exist; an unknown one gets 404.
    if (!knownPath(path))
        return refuse(404, "not found");
    RequestDecision decision;
    decision.kind = RequestDecision::Kind::resource;
    decision.status = 200;
    decision.path = path;
    // HEAD gets the same decision as GET, with headOnly set.
    decision.headOnly = !isGet;
    return decision;
}

} // namespace lumbrel
