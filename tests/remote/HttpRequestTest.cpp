/*
 * Tests the request-head parser and the response builder. parseHttpRequestHead takes raw bytes and
 * returns a status (complete, incomplete, malformed or tooLarge), the number of bytes the head
 * used, and the parsed head. The table fixes which inputs get each status. The other tests check
 * the parsed request line, the field lookups and the exact bytes of a built response.
 */
#include "remote/HttpRequest.h"

#include "tests/remote/CaseName.h"

#include <gtest/gtest.h>

namespace lumbrel
{

namespace
{
using Status = HttpHeadParse::Status;

// One table row: a label, the raw bytes and the status the parser must report for them.
struct HeadCase
{
    const char* name;
    QByteArray bytes;
    Status status;
};

class HeadParsing : public ::testing::TestWithParam<HeadCase>
{
};

// A complete head ending in its empty line; it is reused whole, cut short, and followed by extra
// bytes.
const QByteArray browserGet = "GET /assets/logo.png?v=1 HTTP/1.1\r\n"
                              "Host: 127.0.0.1:8480\r\n"
                              "User-Agent: Mozilla/5.0\r\n"
                              "Accept: image/png,*/*\r\n"
                              "\r\n";
} // namespace

TEST_P(HeadParsing, GivesTheStatusOfTheHead)
{
    const auto& c = GetParam();
    EXPECT_EQ(parseHttpRequestHead(c.bytes).status, c.status) << c.name;
}

// Cutting browserGet to 40 bytes ends it mid-head, which must read as incomplete rather than
// malformed. The "too large" row never sends the final empty line, yet it must still be tooLarge,
// so the size limit applies before the end of the head is seen. Field counts are checked at the
// edge: exactly maxRequestHeaders fields are complete, and one more is tooLarge.
INSTANTIATE_TEST_SUITE_P(
    Heads, HeadParsing,
    ::testing::Values(
        HeadCase{"complete", browserGet, Status::complete},
        HeadCase{"nothing yet", "", Status::incomplete},
        HeadCase{"half a head", browserGet.left(40), Status::incomplete},
        HeadCase{"a bare line feed", "GET / HTTP/1.1\nHost: a\n\n", Status::malformed},
        HeadCase{"a folded field", "GET / HTTP/1.1\r\nHost: a\r\n  b\r\n\r\n", Status::malformed},
        HeadCase{"a field without a name", "GET / HTTP/1.1\r\n: a\r\n\r\n", Status::malformed},
        HeadCase{"a name with a space", "GET / HTTP/1.1\r\nHo st: a\r\n\r\n", Status::malformed},
        HeadCase{"a control byte in a value", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n",
                 Status::malformed},
        HeadCase{"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                 Status::malformed},
        HeadCase{"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Status::malformed},
        HeadCase{"two spaces in the request line", "GET  / HTTP/1.1\r\n\r\n", Status::malformed},
        HeadCase{"a space in the target", "GET /a b HTTP/1.1\r\n\r\n", Status::malformed},
        HeadCase{"too large", "GET / HTTP/1.1\r\nX: " + QByteArray(maxRequestHeadBytes, 'a'),
                 Status::tooLarge},
        HeadCase{"too many fields",
                 "GET / HTTP/1.1\r\n" + QByteArray("A: b\r\n").repeated(maxRequestHeaders + 1) +
                     "\r\n",
                 Status::tooLarge},
        HeadCase{"as many fields as allowed",
                 "GET / HTTP/1.1\r\n" + QByteArray("A: b\r\n").repeated(maxRequestHeaders) + "\r\n",
                 Status::complete}),
    caseName<HeadCase>);

TEST(HttpRequestHead, KeepsTheRequestAndItsFields)
{
    // Bytes of a following request sit after the head; length must stop at the head's own end so a
    // caller can keep the rest.
    const auto parse = parseHttpRequestHead(browserGet + "the next request's bytes");
    ASSERT_EQ(parse.status, Status::complete);
    EXPECT_EQ(parse.length, browserGet.size());
    EXPECT_EQ(parse.head.method, "GET");
    EXPECT_EQ(parse.head.target, "/assets/logo.png?v=1");
    // path() is the target without its query string.
    EXPECT_EQ(parse.head.path(), "/assets/logo.png");
    EXPECT_EQ(parse.head.version, "HTTP/1.1");
    // Field names are looked up in lower case yet match "Host", and the result is an optional that
    // is empty for an absent field.
    EXPECT_EQ(parse.head.field("host"), QByteArray("127.0.0.1:8480"));
    EXPECT_EQ(parse.head.field("accept"), QByteArray("image/png,*/*"));
    EXPECT_FALSE(parse.head.field("origin").has_value());
}

TEST(HttpRequestHead, FindsATokenInAListField)
{
    const auto parse = parseHttpRequestHead("GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n"
                                            "Upgrade: WebSocket\r\n\r\n");
    ASSERT_EQ(parse.status, Status::complete);
    // Tokens are found inside a comma-separated list and compared without regard to case:
    // "Upgrade" matches "upgrade" and "WebSocket" matches "websocket".
    EXPECT_TRUE(parse.head.fieldHasToken("connection", "upgrade"));
    EXPECT_TRUE(parse.head.fieldHasToken("upgrade", "websocket"));
    EXPECT_FALSE(parse.head.fieldHasToken("connection", "close"));
}

TEST(HttpResponse, CarriesItsLengthAndClosesTheConnection)
{
    // Content-Length is 10 for the nine characters of "not found" plus the line feed. The reason
    // phrase follows from the status, and Connection: close comes after the given fields.
    const auto response = httpResponse(404, {{"Content-Type", "text/plain"}}, "not found\n");
    EXPECT_EQ(response, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                        "Content-Length: 10\r\nConnection: close\r\n\r\nnot found\n");
    // With the fourth argument true, the response ends at the empty line after the head: the body
    // is left out but its length of 5 is still stated.
    const auto head = httpResponse(200, {}, "12345", true);
    EXPECT_TRUE(head.endsWith("Content-Length: 5\r\nConnection: close\r\n\r\n")) << head.data();
}

} // namespace lumbrel
