#pragma once

// What the remote page's server does with a request head: serve a resource, hand the
// connection over as the page's WebSocket, or refuse it, and why.
//
// In this order:
// - the Host field names this server: its port is the one served, and while the server
//   listens on a loopback address only, its host is a loopback name or address (so that a
//   page elsewhere cannot reach it under a name of its own: DNS rebinding);
// - an Origin field, where one is sent, is this server's own origin: the scheme served and
//   the host and port of the Host field ("null" is no origin of ours);
// - only GET and HEAD, without a request body, for a path (not a proxy's absolute URL);
// - webSocketPath is the page's WebSocket: a GET with an Upgrade to websocket, the
//   protocol's version 13 and key, and an Origin (browsers always send one);
// - any other path is looked up in the page's resources (PageResources).
//
// Pure functions; any thread.

#include "remote/HttpRequest.h"

#include <QByteArray>

#include <functional>
#include <optional>

namespace lumbrel
{

/// What the server serves: its scheme ("http" or "https") and port, and whether it listens
/// on a loopback address only.
struct ServedOrigin
{
    QByteArray scheme = "http";
    quint16 port = 0;
    bool loopbackOnly = true;
};

struct RequestDecision
{
    enum class Kind
    {
        resource,  ///< serve the resource at path (headOnly for HEAD)
        webSocket, ///< hand the connection to the WebSocket server
        refusal,   ///< answer status with reason
    };
    Kind kind = Kind::refusal;
    int status = 400;
    QByteArray reason; ///< short, for the response's body and the log
    QByteArray path;
    bool headOnly = false;
};

inline constexpr const char* webSocketPath = "/webchannel";

/// The decision for a complete request head; knownPath tells whether the resources hold a
/// path.
RequestDecision decideRequest(const HttpRequestHead& head, const ServedOrigin& served,
                              const std::function<bool(const QByteArray&)>& knownPath);

/// The Host and Origin checks alone: nothing when both are this server's, else the refusal
/// (status 400 or 421 for Host, 403 for Origin).
std::optional<RequestDecision> checkHostAndOrigin(const HttpRequestHead& head,
                                                  const ServedOrigin& served);

} // namespace lumbrel
