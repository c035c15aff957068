#pragma once

// The small part of HTTP/1.1 that the remote page needs, in one place: the head of a
// request as it arrives (request line and header fields, RFC 9112), and the bytes of a
// response.
//
// The parser reads what has arrived so far and says whether the head is complete. It is
// strict and bounded: the head takes at most maxRequestHeadBytes and maxRequestHeaders
// fields; lines end in CR LF; a field name is a token; a value holds no control character
// but tab; folded lines, a request line that is not METHOD SP TARGET SP HTTP/1.x, or a
// second Host field make the request malformed. Field names are kept in lower case, values
// without the white space around them.
//
// Pure functions, without sockets; any thread. (A fuzz target can link this file alone.)

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace lumbrel
{

inline constexpr qsizetype maxRequestHeadBytes = 8 * 1024;
inline constexpr int maxRequestHeaders = 64;

struct HttpRequestHead
{
    QByteArray method;                               ///< as sent ("GET")
    QByteArray target;                               ///< as sent ("/assets/logo.png?x")
    QByteArray version;                              ///< "HTTP/1.1" or "HTTP/1.0"
    QList<std::pair<QByteArray, QByteArray>> fields; ///< lower-case name, trimmed value

    /// The value of the first field of this (lower-case) name.
    std::optional<QByteArray> field(const QByteArray& name) const;
    int fieldCount(const QByteArray& name) const;
    /// Whether the comma-separated field holds the token, compared without case
    /// ("Connection: keep-alive, Upgrade" holds "upgrade").
    bool fieldHasToken(const QByteArray& name, const QByteArray& token) const;
    /// The target without its query ("/assets/logo.png").
    QByteArray path() const;
};

struct HttpHeadParse
{
    enum class Status
    {
        incomplete, ///< no empty line yet, and still within the bounds
        complete,
        malformed,
        tooLarge, ///< beyond maxRequestHeadBytes or maxRequestHeaders
    };
    Status status = Status::incomplete;
    HttpRequestHead head;
    qsizetype length = 0; ///< bytes of the head, its empty line included (when complete)
    QString reason;       ///< why it is malformed or too large
};

/// Parses the head at the start of received (the bytes that arrived so far).
HttpHeadParse parseHttpRequestHead(const QByteArray& received);

/// One response header field.
using HttpField = std::pair<QByteArray, QByteArray>;

/// The bytes of a complete response: status line, the fields given, Content-Length and
/// "Connection: close", the empty line, then the body (left out when headOnly, as for a
/// HEAD request, though Content-Length still gives its size).
QByteArray httpResponse(int status, const QList<HttpField>& fields, const QByteArray& body,
                        bool headOnly = false);

/// The reason phrase of a status ("Not Found").
QByteArray httpReasonPhrase(int status);

} // namespace lumbrel
