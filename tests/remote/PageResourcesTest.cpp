/*
 * Tests the fixed set of resources the remote page is served from and the header fields sent with
 * every answer. PageResources is built once; missing() lists what it could not load, and find()
 * returns a resource with its content type and body only for an exact known path. inlineHashes
 * produces the content security policy hashes of inline blocks. commonFields must carry the same
 * policy that contentSecurityPolicy() returns.
 */
#include "remote/PageResources.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMap>
#include <gtest/gtest.h>

namespace lumbrel
{

TEST(PageResources, ServesThePageAndItsFilesOnly)
{
    const PageResources resources;
    // An empty list means every bundled file was loaded; otherwise the missing ones are printed.
    EXPECT_TRUE(resources.missing().isEmpty()) << resources.missing().join(", ").toStdString();

    // Each served path with its exact content type; the favicon path is served as a PNG.
    const std::pair<const char*, const char*> served[] = {
        {"/", "text/html; charset=utf-8"},
        {"/qtwebchannel/qwebchannel.js", "text/javascript; charset=utf-8"},
        {"/assets/logo.png", "image/png"},
        {"/fonts/Lato-Regular.ttf", "font/ttf"},
        {"/fonts/Lato-Bold.ttf", "font/ttf"},
        {"/favicon.ico", "image/png"},
    };
    for (const auto& [path, type] : served)
    {
        const auto* resource = resources.find(path);
        ASSERT_NE(resource, nullptr) << path;
        EXPECT_EQ(resource->contentType, type) << path;
        EXPECT_FALSE(resource->body.isEmpty()) << path;
    }
    EXPECT_TRUE(resources.find("/")->body.startsWith("<!DOCTYPE html>"));
    EXPECT_TRUE(resources.find("/qtwebchannel/qwebchannel.js")->body.contains("QWebChannel"));

    // Lookups are exact: no directory listing, no resolving of "..", no trailing slash, no
    // index.html alias, and no empty path.
    for (const char* path :
         {"/main.qml", "/routing-web-ui.html", "/assets/icon.png", "/assets/", "/fonts/../main.qml",
          "//", "", "/index.html", "/qtwebchannel/qwebchannel.js/"})
        EXPECT_EQ(resources.find(path), nullptr) << path;
}

TEST(PageResources, HashesEachInlineScriptAndStyle)
{
    // The script with a src attribute is external and must not be hashed. The svg symbol is not a
    // script or style, and the whitespace inside the last script is part of its content.
    const QByteArray document = "<html><head><style>a { b: c; }</style>"
                                "<script src=\"x.js\"></script></head><body>"
                                "<svg><symbol id=\"s\"></symbol></svg>"
                                "<script>var a = 1;</script>\n<script>\nb();\n</script>"
                                "</body></html>";
    // A hash is "sha256-" followed by the base64 of the SHA-256 of the exact bytes between the
    // tags.
    const auto hash = [](const QByteArray& content) {
        return "sha256-" + QCryptographicHash::hash(content, QCryptographicHash::Sha256).toBase64();
    };
    // Hashes come in document order, and only for inline blocks.
    EXPECT_EQ(PageResources::inlineHashes(document, "script"),
              (QList<QByteArray>{hash("var a = 1;"), hash("\nb();\n")}));
    EXPECT_EQ(PageResources::inlineHashes(document, "style"),
              (QList<QByteArray>{hash("a { b: c; }")}));
}

TEST(PageResources, EveryAnswerForbidsSniffingFramingAndForeignSources)
{
    const PageResources resources;
    QMap<QByteArray, QByteArray> fields;
    // The fields go into a map so they can be looked up by name.
    for (const auto& [name, value] : resources.commonFields())
        fields.insert(name, value);
    EXPECT_EQ(fields.value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(fields.value("X-Frame-Options"), "DENY");
    const auto policy = fields.value("Content-Security-Policy");
    EXPECT_EQ(policy, resources.contentSecurityPolicy());
    for (const char* directive : {"default-src 'none'", "connect-src 'self'", "img-src 'self'",
                                  "font-src 'self'", "frame-ancestors 'none'"})
        EXPECT_TRUE(policy.contains(directive)) << directive;
    // The page's one inline script and one style sheet, by their hashes; nothing inline else.
    EXPECT_FALSE(policy.contains("unsafe-inline"));
    // Exactly two hashes: one for the page's inline script and one for its style sheet.
    EXPECT_EQ(policy.count("'sha256-"), 2) << policy.data();
}

} // namespace lumbrel
