/*
 * Tests ChannelMessageFilter, built from QMLWrapper's meta-object, the object name "qmlWrapper"
 * and the list from remotePageMethods. refusal returns no value for a web-channel message it lets
 * through, and a reason text for one it stops. The table covers each message type of the
 * web-channel protocol by its number, and method references given as a name, a signature or a
 * meta-object index. A second test checks that every name in the list is still a slot on
 * QMLWrapper.
 */
#include "remote/ChannelMessageFilter.h"
#include "bridge/QMLWrapper.h"

#include "tests/remote/CaseName.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>

#include <gtest/gtest.h>

namespace lumbrel
{

namespace
{
// Resolves a normalised signature to its meta-object index. The expectation flags a renamed method
// at once instead of silently testing with -1.
int methodIndex(const char* signature)
{
    const int index = QMLWrapper::staticMetaObject.indexOfMethod(signature);
    EXPECT_GE(index, 0) << signature;
    return index;
}

// Invalid JSON yields an empty object from QJsonDocument, which would then be refused for lacking
// a type.
QJsonObject message(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// Type 6 is a method invocation in the web-channel protocol. The method may be a name, a full
// signature or an index, and all three forms appear in the table.
QJsonObject invoke(QJsonValue method, QJsonArray args = {})
{
    return {{"type", 6}, {"object", "qmlWrapper"}, {"id", 7}, {"method", method}, {"args", args}};
}

struct FilterCase
{
    const char* name;
    QJsonObject message;
    bool accepted;
};

class Messages : public ::testing::TestWithParam<FilterCase>
{
};
} // namespace

TEST_P(Messages, PassOnlyWhatTheRemotePageNeeds)
{
    const ChannelMessageFilter filter(QMLWrapper::staticMetaObject, QStringLiteral("qmlWrapper"),
                                      QMLWrapper::remotePageMethods());
    const auto& c = GetParam();
    const auto refusal = filter.refusal(c.message);
    // Accepted means no refusal. On a mismatch the reason is printed, or "accepted" when there was
    // none.
    EXPECT_EQ(!refusal.has_value(), c.accepted)
        << c.name << ": " << (refusal ? refusal->toStdString() : "accepted");
}

// Passed: init (3), idle (4), invocations of listed slots by index, name or signature, and
// connectToSignal (7) on a signal. Refused: the dialog and token slots, a signal invoked as a
// method, deleteLater in either form, and indices that are out of range, negative or fractional.
// Also refused: eleven arguments to a four-argument slot, arguments that are not an array, an
// invocation without an id, other objects, disconnecting (8), connecting to a slot, setProperty
// (9), debug (5), a response (10), and a type that is missing or given as text.
INSTANTIATE_TEST_SUITE_P(
    Table, Messages,
    ::testing::Values(
        FilterCase{"init", message(R"({"type":3,"id":0})"), true},
        FilterCase{"idle", message(R"({"type":4})"), true},
        FilterCase{"connectionAdded by index",
                   invoke(methodIndex("connectionAdded(QString,int,QString,int)"),
                          {"HOST (Mix)", 0, "Out", 1}),
                   true},
        FilterCase{"remotePageReady by name", invoke("remotePageReady"), true},
        FilterCase{"saveConfigFileAs by signature", invoke("saveConfigFileAs(QString)", {"a"}),
                   true},
        FilterCase{"connectToSignal sourcesUpdated",
                   QJsonObject{{"type", 7},
                               {"object", "qmlWrapper"},
                               {"signal", methodIndex("sourcesUpdated(QString)")}},
                   true},
        FilterCase{"the file dialog", invoke(methodIndex("loadFileButtonPressed()")), false},
        FilterCase{"the save dialog by name", invoke("saveAsFileButtonPressed"), false},
        FilterCase{"the token's replacement", invoke("replaceRemoteToken"), false},
        FilterCase{"a signal invoked", invoke(methodIndex("sendersUpdated(QString)"), {"{}"}),
                   false},
        FilterCase{"deleteLater", invoke("deleteLater"), false},
        FilterCase{"deleteLater by index", invoke(methodIndex("deleteLater()")), false},
        FilterCase{"an unknown index", invoke(100000), false},
        FilterCase{"a negative index", invoke(-1), false},
        FilterCase{"a fractional index", invoke(methodIndex("uiReady()") + 0.5), false},
        FilterCase{"too many arguments",
                   invoke("connectionAdded", QJsonArray{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), false},
        FilterCase{"arguments that are no array",
                   QJsonObject{{"type", 6},
                               {"object", "qmlWrapper"},
                               {"id", 1},
                               {"method", "uiReady"},
                               {"args", "x"}},
                   false},
        FilterCase{"an invocation without an id",
                   QJsonObject{{"type", 6}, {"object", "qmlWrapper"}, {"method", "uiReady"}},
                   false},
        FilterCase{"another object",
                   QJsonObject{{"type", 6},
                               {"object", "{5c0d-wrapped-channel}"},
                               {"id", 1},
                               {"method", "deleteLater"}},
                   false},
        FilterCase{"disconnectFromSignal",
                   QJsonObject{{"type", 8},
                               {"object", "qmlWrapper"},
                               {"signal", methodIndex("sourcesUpdated(QString)")}},
                   false},
        FilterCase{"connectToSignal to a slot",
                   QJsonObject{
                       {"type", 7}, {"object", "qmlWrapper"}, {"signal", methodIndex("uiReady()")}},
                   false},
        FilterCase{"setProperty",
                   message(R"({"type":9,"object":"qmlWrapper","property":1,"value":2})"), false},
        FilterCase{"debug output", message(R"({"type":5,"data":"x"})"), false},
        FilterCase{"a response", message(R"({"type":10,"id":1,"data":1})"), false},
        FilterCase{"no type", message(R"({"id":1})"), false},
        FilterCase{"a type that is text", message(R"({"type":"3","id":1})"), false}),
    caseName<FilterCase>);

TEST(ChannelMessageFilter, AllowsEveryRemoteMethodTheBridgeNames)
{
    // A name in the list that the bridge lost would leave the remote page without it.
    for (const auto& name : QMLWrapper::remotePageMethods())
    {
        bool found = false;
        for (int i = 0; i < QMLWrapper::staticMetaObject.methodCount(); ++i)
        {
            const auto method = QMLWrapper::staticMetaObject.method(i);
            // Slots only: a signal or plain method with a listed name would not count, since
            // invocations of those are refused.
            found |= QString::fromLatin1(method.name()) == name &&
                     method.methodType() == QMetaMethod::Slot;
        }
        EXPECT_TRUE(found) << name.toStdString();
    }
}

} // namespace lumbrel
