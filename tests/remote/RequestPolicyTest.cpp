/*
 * Tests decideRequest, which takes a parsed head, the origin the server answers for and a
 * predicate naming known resource paths. It returns a kind (resource, webSocket or refusal), an
 * HTTP status and a reason. Each row's head is parsed first, so a failure there points at the row
 * and not at the policy. The table covers the Host, Origin, method, body, path and upgrade rules.
 */
#include "remote/RequestPolicy.h"

#include "tests/remote/CaseName.h"

#include <gtest/gtest.h>

namespace lumbrel
{

namespace
{
using Kind = RequestDecision::Kind;

// One table row: the head bytes, whether only loopback names are served, and the expected kind and
// status.
struct PolicyCase
{
    const char* name;
    QByteArray head; ///< without its final empty line
    // When false, a host name other than a loopback one is accepted, as the "studio-rack" row
    // shows.
    bool loopbackOnly;
    Kind kind;
    int status;
};

// Upgrade fields appended to the WebSocket rows, with version 13 and a key field.
const QByteArray upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\n";

class Decisions : public ::testing::TestWithParam<PolicyCase>
{
};
} // namespace

TEST_P(Decisions, FollowHostOriginMethodAndPath)
{
    const auto& c = GetParam();
    // The row's head lacks its final empty line, so "\r\n" is appended to complete it.
    const auto parse = parseHttpRequestHead(c.head + "\r\n");
    ASSERT_EQ(parse.status, HttpHeadParse::Status::complete) << c.name;
    // Every row is served as http on port 8480; only loopbackOnly differs from row to row.
    ServedOrigin served;
    served.scheme = "http";
    served.port = 8480;
    served.loopbackOnly = c.loopbackOnly;
    // The predicate knows just "/" and "/assets/logo.png". The query row still gets 200, so the
    // query is removed before the predicate sees the path.
    const auto decision = decideRequest(parse.head, served,
                                        [](const QByteArray& path)
                                        { return path == "/" || path == "/assets/logo.png"; });
    // The reason is printed so a wrong decision shows which rule fired.
    EXPECT_EQ(decision.kind, c.kind) << c.name << ": " << decision.reason.data();
    EXPECT_EQ(decision.status, c.status) << c.name << ": " << decision.reason.data();
}

// A Host without the port, or with another port, gets 421, so the port must be stated and must
// match. An Origin may be absent on a plain GET, but if present it must match scheme, host and
// port; "null" gets 403. The WebSocket path needs a matching Origin (403 without one) and the
// upgrade fields (426 without them). "%2f" is not decoded, so that path is unknown and gets 404.
// An absolute-form target gets 400, POST gets 405, and any declared body or chunked encoding on
// GET gets 400.
INSTANTIATE_TEST_SUITE_P(
    Requests, Decisions,
    ::testing::Values(
        PolicyCase{"the page", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8480\r\n", true, Kind::resource,
                   200},
        PolicyCase{"the page by name", "GET / HTTP/1.1\r\nHost: localhost:8480\r\n", true,
                   Kind::resource, 200},
        PolicyCase{"the page over IPv6", "GET / HTTP/1.1\r\nHost: [::1]:8480\r\n", true,
                   Kind::resource, 200},
        PolicyCase{"a file with a query",
                   "GET /assets/logo.png?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8480\r\n", true,
                   Kind::resource, 200},
        PolicyCase{"HEAD", "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:8480\r\n", true, Kind::resource,
                   200},
        PolicyCase{"its own origin",
                   "GET / HTTP/1.1\r\nHost: 127.0.0.1:8480\r\nOrigin: http://127.0.0.1:8480\r\n",
                   true, Kind::resource, 200},
        PolicyCase{"an unknown path", "GET /main.qml HTTP/1.1\r\nHost: 127.0.0.1:8480\r\n", true,
                   Kind::refusal, 404},
        PolicyCase{"a path out of the folder",
                   "GET /../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1:8480\r\n", true, Kind::refusal,
                   404},
        PolicyCase{"an encoded path", "GET /assets%2flogo.png HTTP/1.1\r\nHost: 127.0.0.1:8480\r\n",
                   true, Kind::refusal, 404},
        PolicyCase{"a proxy's absolute URL",
                   "GET http://127.0.0.1:8480/ HTTP/1.1\r\nHost: 127.0.0.1:8480\r\n", true,
                   Kind::refusal, 400},
        PolicyCase{"POST", "POST / HTTP/1.1\r\nHost: 127.0.0.1:8480\r\nContent-Length: 0\r\n", true,
                   Kind::refusal, 405},
        PolicyCase{"a body", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8480\r\nContent-Length: 5\r\n",
                   true, Kind::refusal, 400},
        PolicyCase{"chunked",
                   "GET / HTTP/1.1\r\nHost: 127.0.0.1:8480\r\nTransfer-Encoding: chunked\r\n", true,
                   Kind::refusal, 400},
        PolicyCase{"no Host", "GET / HTTP/1.1\r\n", true, Kind::refusal, 400},
        PolicyCase{"another port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n", true,
                   Kind::refusal, 421},
        PolicyCase{"the default port", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", true, Kind::refusal,
                   421},
        PolicyCase{"a foreign name on loopback (rebinding)",
                   "GET / HTTP/1.1\r\nHost: attacker.example:8480\r\n", true, Kind::refusal, 421},
        PolicyCase{"a name on every interface", "GET / HTTP/1.1\r\nHost: studio-rack:8480\r\n",
                   false, Kind::resource, 200},
        PolicyCase{"a foreign origin",
                   "GET / HTTP/1.1\r\nHost: 127.0.0.1:8480\r\nOrigin: http://evil.example\r\n",
                   true, Kind::refusal, 403},
        PolicyCase{"an origin of another port",
                   "GET / HTTP/1.1\r\nHost: 127.0.0.1:8480\r\nOrigin: http://127.0.0.1:9000\r\n",
                   true, Kind::refusal, 403},
        PolicyCase{"an origin of another scheme",
                   "GET / HTTP/1.1\r\nHost: 127.0.0.1:8480\r\nOrigin: https://127.0.0.1:8480\r\n",
                   true, Kind::refusal, 403},
        PolicyCase{"the null origin", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8480\r\nOrigin: null\r\n",
                   true, Kind::refusal, 403},
        PolicyCase{"the WebSocket",
                   "GET /webchannel HTTP/1.1\r\nHost: 127.0.0.1:8480\r\nOrigin: "
                   "http://127.0.0.1:8480\r\n" +
                       upgrade,
                   true, Kind::webSocket, 101},
        PolicyCase{"the WebSocket from a foreign origin",
                   "GET /webchannel HTTP/1.1\r\nHost: 127.0.0.1:8480\r\nOrigin: "
                   "http://evil.example:8480\r\n" +
                       upgrade,
                   true, Kind::refusal, 403},
        PolicyCase{"the WebSocket without an origin",
                   "GET /webchannel HTTP/1.1\r\nHost: 127.0.0.1:8480\r\n" + upgrade, true,
                   Kind::refusal, 403},
        PolicyCase{
            "the WebSocket's path without an upgrade",
            "GET /webchannel HTTP/1.1\r\nHost: 127.0.0.1:8480\r\nOrigin: http://127.0.0.1:8480\r\n",
            true, Kind::refusal, 426}),
    caseName<PolicyCase>);

} // namespace lumbrel
