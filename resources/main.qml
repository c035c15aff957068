import QtQuick
import QtWebEngine

Window {
    width: 1200
    height: 680
    visible: true
    title: qsTr("Lumbrel")

    WebEngineView {
        id: view

        // The one document this view shows, and the only one the web channel reaches.
        readonly property string pageUrl: "qrc:/routing-web-ui.html"

        function isPage(address) {
            return address.toString().split("#")[0] === pageUrl
        }

        anchors.fill: parent
        url: pageUrl
        Component.onCompleted: webChannel = qmlWrapper.webUIControllerWebChannel

        // Nothing but the page itself may take the view: no link, form, script, drop or
        // typed address leads anywhere else, no frame loads inside it, no window opens.
        settings.javascriptCanOpenWindows: false
        settings.navigateOnDropEnabled: false
        settings.localContentCanAccessFileUrls: false
        settings.localContentCanAccessRemoteUrls: false
        settings.unknownUrlSchemePolicy: WebEngineSettings.DisallowUnknownUrlSchemes
        onNavigationRequested: function (request) {
            if (request.isMainFrame && isPage(request.url))
                request.accept()
            else
                request.reject()
        }
        onNewWindowRequested: function (request) {
            // Left unanswered, the request opens nothing.
        }

        // An empty document is the one thing that arrives unannounced (a script that
        // replaces the page with about:blank asks no navigation request); the page takes
        // its place again at once.
        onUrlChanged: {
            if (!isPage(url))
                url = pageUrl
        }
    }
}
