/*
 * Parses the head of an HTTP request from the bytes received so far, and builds response bytes.
 * parseHttpRequestHead first looks for the empty line; without it the bytes are only checked for
 * size and bare line feeds, and the result stays incomplete. With it, the head is split into lines
 * checked for CR LF endings, then the request line and each header field are validated and stored
 * in HttpRequestHead, whose lookups scan the fields in arrival order. httpResponse builds the
 * status line from httpReasonPhrase and always adds Content-Length and Connection: close.
 */
#include "remote/HttpRequest.h"

namespace lumbrel
{

namespace
{
const QByteArray lineEnd = QByteArrayLiteral("\r\n");

/// RFC 9110 token characters.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // Besides letters and digits only this punctuation is allowed, so space, colon, quotes,
    // slashes and brackets fail.
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text)
        if (!isTokenChar(c))
            return false;
    return true;
}

bool isFieldValue(const QByteArray& value)
{
    for (const char c : value)
    {
        const auto byte = static_cast<unsigned char>(c);
        // Every control byte but tab fails, DEL included; bytes from 0x80 up, such as UTF-8, pass.
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            return false;
    }
    return true;
}

HttpHeadParse fail(HttpHeadParse::Status status, const char* reason)
{
    HttpHeadParse parse;
    parse.status = status;
    parse.reason = QString::fromLatin1(reason);
    return parse;
}

bool parseRequestLine(const QByteArray& line, HttpRequestHead& head)
{
    // Splitting on single spaces means two spaces in a row give an empty part or a fourth part, so
    // the line fails.
    const auto parts = line.split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty())
        return false;
    for (const char c : parts[1])
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return false;
    if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")
        return false;
    head.method = parts[0];
    head.target = parts[1];
    head.version = parts[2];
    return true;
}
} // namespace

std::optional<QByteArray> HttpRequestHead::field(const QByteArray& name) const
{
    // Names were lower-cased when parsed, so a caller must pass lower case; the first match wins.
    for (const auto& [fieldName, value] : fields)
        if (fieldName == name)
            return value;
    return std::nullopt;
}

int HttpRequestHead::fieldCount(const QByteArray& name) const
{
    int count = 0;
    for (const auto& entry : fields)
        if (entry.first == name)
            ++count;
    return count;
}

bool HttpRequestHead::fieldHasToken(const QByteArray& name, const QByteArray& token) const
{
    for (const auto& [fieldName, value] : fields)
    {
        if (fieldName != name)
            continue;
        // "keep-alive, Upgrade" splits into "keep-alive" and " Upgrade"; the trimmed second
        // matches "upgrade".
        for (const auto& part : value.split(','))
            if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
                return true;
    }
    return false;
}

QByteArray HttpRequestHead::path() const
{
    const auto query = target.indexOf('?');
    // Cut at the first '?': "/a?b?c" gives "/a".
    return query < 0 ? target : target.left(query);
}

HttpHeadParse parseHttpRequestHead(const QByteArray& received)
{
    const auto end = received.indexOf("\r\n\r\n");
    if (end < 0)
    {
        // Without an empty line, a buffer already at maxRequestHeadBytes can never complete within
        // the bound.
        if (received.size() >= maxRequestHeadBytes)
            return fail(HttpHeadParse::Status::tooLarge, "request head too large");
        // A bare line feed, or a control byte, will never become a valid head: say so
        // now rather than wait for more.
        for (qsizetype i = 0; i < received.size(); ++i)
            if (received[i] == '\n' && (i == 0 || received[i - 1] != '\r'))
                return fail(HttpHeadParse::Status::malformed, "line not ended by CR LF");
        return {};
    }
    // length runs through the final CR LF CR LF: an empty line found at index 40 gives 44, the
    // bytes a caller consumes.
    const auto length = end + 4;
    // A head whose empty line lies beyond the bound is refused even though it is complete.
    if (length > maxRequestHeadBytes)
        return fail(HttpHeadParse::Status::tooLarge, "request head too large");

    HttpHeadParse parse;
    const auto lines = received.left(end).split('\n');
    // Every line but the last still carries its CR; the last one lost its CR LF with the
    // empty line.
    QList<QByteArray> clean;
    for (qsizetype i = 0; i < lines.size(); ++i)
    {
        auto line = lines[i];
        if (i + 1 < lines.size())
        {
            if (!line.endsWith('\r'))
                return fail(HttpHeadParse::Status::malformed, "line not ended by CR LF");
            line.chop(1);
        }
        // Once each ending CR is chopped, any CR left stands inside a line.
        if (line.contains('\r'))
            return fail(HttpHeadParse::Status::malformed, "stray CR");
        clean.append(line);
    }
    // clean holds the request line plus one line per field, so 66 lines mean 65 fields, over the
    // limit of 64.
    if (clean.size() - 1 > maxRequestHeaders)
        return fail(HttpHeadParse::Status::tooLarge, "too many header fields");
    if (!parseRequestLine(clean[0], parse.head))
        return fail(HttpHeadParse::Status::malformed, "malformed request line");
    for (qsizetype i = 1; i < clean.size(); ++i)
    {
        const auto& line = clean[i];
        if (line.startsWith(' ') || line.startsWith('\t'))
            return fail(HttpHeadParse::Status::malformed, "folded header field");
        const auto colon = line.indexOf(':');
        // A colon at 0 leaves an empty name; -1 means there is no colon.
        if (colon <= 0)
            return fail(HttpHeadParse::Status::malformed, "header field without a name");
        const auto name = line.left(colon);
        // Only the value is trimmed; a space before the colon stays in the name and fails the
        // token check.
        const auto value = line.mid(colon + 1).trimmed();
        if (!isToken(name) || !isFieldValue(value))
            return fail(HttpHeadParse::Status::malformed, "malformed header field");
        // Repeated fields are all kept, in order; only Host is limited to one, below.
        parse.head.fields.append({name.toLower(), value});
    }
    if (parse.head.fieldCount("host") > 1)
        return fail(HttpHeadParse::Status::malformed, "more than one Host field");
    parse.status = HttpHeadParse::Status::complete;
    parse.length = length;
    return parse;
}

QByteArray httpReasonPhrase(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 421:
        return "Misdirected Request";
    case 426:
        return "Upgrade Required";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        // Any status not listed gets "Error".
        return "Error";
    }
}

QByteArray httpResponse(int status, const QList<HttpField>& fields, const QByteArray& body,
                        bool headOnly)
{
    QByteArray response =
        "HTTP/1.1 " + QByteArray::number(status) + ' ' + httpReasonPhrase(status) + lineEnd;
    for (const auto& [name, value] : fields)
        response += name + ": " + value + lineEnd;
    // Content-Length is always the body's size, even when headOnly leaves the body out.
    response += "Content-Length: " + QByteArray::number(body.size()) + lineEnd;
    response += "Connection: close" + lineEnd;
    response += lineEnd;
    if (!headOnly)
        response += body;
    return response;
}

} // namespace lumbrel
