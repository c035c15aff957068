/*
 * Maps a fixed set of request paths to files compiled into Qt's resource system and reads them all
 * once, at construction. From the served page it then derives a Content-Security-Policy and the
 * list of response fields sent with each answer. find looks only in the table filled at
 * construction, so no file is read after that. inlineHashes scans the page's text for inline
 * script and style bodies, whose SHA-256 hashes become the policy's allowed sources.
 */
#include "remote/PageResources.h"

#include <QCryptographicHash>
#include <QFile>

namespace lumbrel
{

namespace
{
// One allow-list row: the request path, matched exactly; the resource read for it; and the
// Content-Type sent with it.
struct Entry
{
    const char* path;
    const char* resource;
    const char* contentType;
};

// /favicon.ico is served from the same icon file as the PNG assets, so its type is image/png
// rather than an icon type.
constexpr Entry allowList[] = {
    {"/", ":/routing-web-ui.html", "text/html; charset=utf-8"},
    {"/qtwebchannel/qwebchannel.js", ":/qtwebchannel/qwebchannel.js",
     "text/javascript; charset=utf-8"},
    {"/assets/logo.png", ":/assets/logo.png", "image/png"},
    {"/fonts/Lato-Regular.ttf", ":/fonts/Lato-Regular.ttf", "font/ttf"},
    {"/fonts/Lato-Bold.ttf", ":/fonts/Lato-Bold.ttf", "font/ttf"},
    {"/favicon.ico", ":/assets/icon.png", "image/png"},
};

// Builds a CSP source list: 'self' followed by each hash in single quotes. {"sha256-A",
// "sha256-B"} gives 'self' 'sha256-A' 'sha256-B', and an empty list gives just 'self'.
QByteArray sources(const QList<QByteArray>& hashes)
{
    QByteArray joined = "'self'";
    for (const auto& hash : hashes)
        joined += " '" + hash + "'";
    return joined;
}
} // namespace

PageResources::PageResources()
{
    for (const auto& entry : allowList)
    {
        QFile file(QString::fromLatin1(entry.resource));
        // An unreadable resource is only recorded; its path never enters the table, so find
        // returns nullptr for it.
        if (!file.open(QIODevice::ReadOnly))
        {
            missingResources.append(QString::fromLatin1(entry.resource));
            continue;
        }
        resources.insert(entry.path, {entry.contentType, file.readAll()});
    }

    // The hashes come from the page exactly as it will be served. If the page itself is missing,
    // the document is empty, no hashes are found and only 'self' remains.
    const auto* page = find("/");
    const auto document = page != nullptr ? page->body : QByteArray();
    policy = "default-src 'none'; script-src " + sources(inlineHashes(document, "script")) +
             "; style-src " + sources(inlineHashes(document, "style")) +
             "; img-src 'self'; font-src 'self'; connect-src 'self'; base-uri 'none'; "
             "form-action 'none'; frame-ancestors 'none'";

    fields = {
        {"Cache-Control", "no-cache"},       {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy", policy}, {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},  {"Cross-Origin-Resource-Policy", "same-origin"},
    };
}

const PageResources::Resource* PageResources::find(const QByteArray& path) const
{
    const auto it = resources.constFind(path);
    // The returned pointer stays valid because the table is filled only in the constructor.
    return it == resources.constEnd() ? nullptr : &*it;
}

QList<QByteArray> PageResources::inlineHashes(const QByteArray& document, const QByteArray& tag)
{
    QList<QByteArray> hashes;
    const QByteArray open = "<" + tag;
    const QByteArray close = "</" + tag + ">";
    qsizetype at = 0;
    // Example: in "<script>abc</script>", open is "<script", nameEnd and tagEnd are both 7, next
    // is '>', attributes are empty and the hash is taken of "abc". Each pass resumes after the
    // closing tag, so elements are hashed in document order.
    while ((at = document.indexOf(open, at)) >= 0)
    {
        const auto nameEnd = at + open.size();
        const auto tagEnd = document.indexOf('>', nameEnd);
        // An unclosed start tag, or a missing end tag below, stops the scan; hashes found so far
        // are kept.
        if (tagEnd < 0)
            break;
        // "<scripts" or "<style-x" are other elements.
        const char next = nameEnd < document.size() ? document[nameEnd] : '>';
        const bool sameElement = next == '>' || next == ' ' || next == '\t' || next == '\n';
        const auto contentEnd = document.indexOf(close, tagEnd + 1);
        if (contentEnd < 0)
            break;
        const auto attributes = document.mid(nameEnd, tagEnd - nameEnd);
        // An element with src= takes its code from a file, which 'self' covers, so only inline
        // bodies are hashed.
        if (sameElement && !attributes.contains("src="))
        {
            const auto content = document.mid(tagEnd + 1, contentEnd - tagEnd - 1);
            hashes.append("sha256-" +
                          QCryptographicHash::hash(content, QCryptographicHash::Sha256).toBase64());
        }
        at = contentEnd + close.size();
    }
    return hashes;
}

} // namespace lumbrel
