#pragma once

// What the remote page's server gives a browser: the routing page and the few files it
// loads, and nothing else. An allow-list from request paths to the application's own
// resources (Qt's resource system, compiled into the program); no path from a request is
// ever opened on disk.
//
//   /                                the routing page (resources/routing-web-ui.html)
//   /qtwebchannel/qwebchannel.js     Qt WebChannel's client script (from Qt's resources)
//   /assets/logo.png, /fonts/Lato-Regular.ttf, /fonts/Lato-Bold.ttf
//   /favicon.ico                     the application's icon (PNG)
//
// It also makes the response fields every answer carries: nosniff, no framing, no referrer
// and a Content-Security-Policy that lets the page load only from its own origin, run only
// its own inline script and style (by their SHA-256 hashes, computed from the page as
// served) and connect only to its own origin.
//
// Built once, on the GUI thread, when the server starts; read-only afterwards.

#include "remote/HttpRequest.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

namespace lumbrel
{

class PageResources
{
public:
    struct Resource
    {
        QByteArray contentType;
        QByteArray body;
    };

    /// Reads every file of the allow-list from the resource system; missing lists the
    /// resource paths that could not be read (those requests then get 404).
    PageResources();

    /// The resource for a request path, or nullptr when the path is not on the list.
    const Resource* find(const QByteArray& path) const;

    /// The resource paths that could not be read at construction.
    const QStringList& missing() const { return missingResources; }

    /// The fields every response carries (a resource adds its Content-Type).
    const QList<HttpField>& commonFields() const { return fields; }

    /// The policy for the page: script-src and style-src 'self' plus the hashes of the
    /// page's own inline elements.
    const QByteArray& contentSecurityPolicy() const { return policy; }

    /// The 'sha256-...' source of each inline element named tag ("script" or "style")
    /// that has no src attribute, in the order of the document.
    static QList<QByteArray> inlineHashes(const QByteArray& document, const QByteArray& tag);

private:
    QHash<QByteArray, Resource> resources;
    QStringList missingResources;
    QByteArray policy;
    QList<HttpField> fields;
};

} // namespace lumbrel
