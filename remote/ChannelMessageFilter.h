#pragma once

// Which web-channel messages a remote page may send: Qt WebChannel's own protocol (the
// client script qwebchannel.js speaks it), limited to what the routing page needs.
//
// Accepted, and passed on to the channel:
// - init (type 3) and idle (type 4);
// - invokeMethod (type 6) of one of the allowed methods of the published object, named by
//   its index or by its name, with at most 10 arguments;
// - connectToSignal (type 7) to a signal of the published object.
// Everything else is refused: other message types (debug output, property writes,
// disconnecting a signal, which would disconnect it for every page), any other object
// (the channel also describes objects that properties return), any other method (among
// them the signals themselves, which an invocation would emit to every page, the local
// window's file dialogs and deleteLater).
//
// Built once from the published object's meta-object; read-only, any thread.

#include <QJsonObject>
#include <QMetaObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumbrel
{

class ChannelMessageFilter
{
public:
    /// allowedMethods: names of public slots or invokable methods of meta (overloads
    /// included); a name that meta does not have is ignored.
    ChannelMessageFilter(const QMetaObject& meta, QString objectName,
                         const QStringList& allowedMethods);

    /// Nothing when the message may reach the channel, else a short reason.
    std::optional<QString> refusal(const QJsonObject& message) const;

private:
    QString objectName;
    QSet<int> methodIndices;
    QSet<QString> methodNames; ///< names and full signatures of the allowed methods
    QSet<int> signalIndices;
};

} // namespace lumbrel
