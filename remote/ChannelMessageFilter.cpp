/*
 * Builds, from a published object's meta-object, sets of signal indices and of allowed method
 * indices and names, then checks each incoming web-channel JSON message against them. refusal
 * reads the type first and lets idle and init through with little more checking. For invocations
 * and signal connections it checks the object name, then the signal index, or the method (by
 * index, name or signature) and the argument count. The sets are filled only in the constructor
 * and only read afterwards.
 */
#include "remote/ChannelMessageFilter.h"

#include <QJsonArray>
#include <QMetaMethod>

#include <cmath>

namespace lumbrel
{

namespace
{
// Qt WebChannel's message types (qwebchannel.js, QWebChannelMessageTypes).
enum MessageType
{
    init = 3,
    idle = 4,
    invokeMethod = 6,
    connectToSignal = 7,
};

// The largest args array an invocation may carry; a longer one is refused as malformed.
constexpr int maxArguments = 10;

/// A JSON number that is a whole number in int's range.
std::optional<int> wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Only whole numbers from 0 to 1e9 pass, so the cast below stays within int: 6.0 gives 6,
    // while 2.5, -1 and 1e10 give nothing, and a string such as "6" already failed isDouble.
    if (std::floor(number) != number || number < 0 || number > 1e9)
        return std::nullopt;
    return static_cast<int>(number);
}
} // namespace

ChannelMessageFilter::ChannelMessageFilter(const QMetaObject& meta, QString name,
                                           const QStringList& allowedMethods)
    : objectName(std::move(name))
{
    for (int i = 0; i < meta.methodCount(); ++i)
    {
        const auto method = meta.method(i);
        // Every signal is recorded whatever its access, so connectToSignal may name any of them;
        // signals never enter the method sets, so an invocation of one is refused.
        if (method.methodType() == QMetaMethod::Signal)
        {
            signalIndices.insert(i);
            continue;
        }
        const bool invokable =
            method.access() == QMetaMethod::Public && (method.methodType() == QMetaMethod::Slot ||
                                                       method.methodType() == QMetaMethod::Method);
        const auto methodName = QString::fromLatin1(method.name());
        if (invokable && allowedMethods.contains(methodName) && methodName != "deleteLater")
        {
            methodIndices.insert(i);
            methodNames.insert(methodName);
            // Both forms are stored so a client may name a method either way, e.g. "f" or
            // "f(int)".
            methodNames.insert(QString::fromLatin1(method.methodSignature()));
        }
    }
}

std::optional<QString> ChannelMessageFilter::refusal(const QJsonObject& message) const
{
    const auto type = wholeNumber(message.value(QStringLiteral("type")));
    if (!type)
        return QStringLiteral("a message without a type");
    if (*type == idle)
        return std::nullopt;
    if (*type == init)
    {
        if (!message.contains(QStringLiteral("id")))
            return QStringLiteral("an init message without an id");
        return std::nullopt;
    }
    if (*type != invokeMethod && *type != connectToSignal)
        return QStringLiteral("message type %1 is not accepted").arg(*type);

    // Invocations and signal connections may address only the one published object.
    if (message.value(QStringLiteral("object")).toString() != objectName)
        return QStringLiteral("an unknown object");

    if (*type == connectToSignal)
    {
        const auto signal = wholeNumber(message.value(QStringLiteral("signal")));
        if (!signal || !signalIndices.contains(*signal))
            return QStringLiteral("an unknown signal");
        return std::nullopt;
    }

    if (!message.contains(QStringLiteral("id")))
        return QStringLiteral("an invocation without an id");
    const auto method = message.value(QStringLiteral("method"));
    // A string is looked up among names and signatures, a number among indices; any other JSON
    // type is unknown.
    const bool known = method.isString() ? methodNames.contains(method.toString())
                                         : wholeNumber(method).has_value() &&
                                               methodIndices.contains(*wholeNumber(method));
    if (!known)
        return QStringLiteral("an unknown method");
    const auto args = message.value(QStringLiteral("args"));
    // args may be absent; when present it must be an array of at most maxArguments items.
    if (!args.isUndefined() && (!args.isArray() || args.toArray().size() > maxArguments))
        return QStringLiteral("malformed arguments");
    return std::nullopt;
}

} // namespace lumbrel
