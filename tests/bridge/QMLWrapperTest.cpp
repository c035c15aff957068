/*
 * Tests the bridge between the audio controller and a web page: the properties it publishes, the
 * JSON snapshots it emits as signals, the page commands it forwards, and how it checks and reports
 * the network receive reserve. The fixture forces the software clock and removes the default
 * mapping file before building a wrapper, so every test starts with the same three default
 * senders. Recorders collect signal texts from whichever thread emits them. Much of the work
 * happens on the controller's own threads, so several tests poll the controller's table against a
 * deadline instead of expecting results at once. The reserve tests save and restore the
 * process-wide reserve around each test.
 */
#include "bridge/QMLWrapper.h"
#include "model/RoutingLimits.h"
#include "ndi/LocalDirectory.h"
#include "ndi/NdiLib.h"
#include "tests/support/JackServer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lumbrel
{

namespace
{

class QMLWrapperTest : public ::testing::Test
{
protected:
    /// Every wrapper starts without a default mapping file (the one before it wrote one).
    struct NoDefaultFile
    {
        // QFile::remove only returns false when there is no file, and that result is ignored, so a
        // first run with no file is fine.
        NoDefaultFile()
        {
            QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
        }
    };

    /// Every text a signal carried, in emission order, whatever thread emitted it.
    struct Recorder
    {
        // Guards texts: a recorder is connected directly, so it runs on whatever thread emitted
        // the signal, and the test thread reads texts while others may still be appending.
        std::mutex mutex;
        std::vector<QString> texts;
        void add(const QString& text)
        {
            std::lock_guard lock(mutex);
            texts.push_back(text);
        }
    };

    // Members are built in declaration order, so the clock is chosen and the file removed before
    // the wrapper exists. They are destroyed in reverse order, so the wrapper goes first.
    const NoJackServer noJack; // the software clock: the same device on every machine
    const NoDefaultFile noDefaultFile;
    /// The recorders outlive the wrapper: its threads may still emit while a test ends.
    std::list<Recorder> recorders;
    QMLWrapper wrapper;

    /// A new recorder of every emission of signal.
    Recorder& record(void (QMLWrapper::*signal)(QString))
    {
        // A list keeps each Recorder at a fixed address, which both the returned reference and the
        // lambda's capture rely on; a Recorder holds a mutex and could not be moved into a growing
        // vector anyway.
        auto& recorder = recorders.emplace_back();
        // A direct connection runs the slot on the emitting thread as the signal fires, so no
        // event loop is needed and the text is recorded before the emit returns. The wrapper as
        // context object drops the connection when it is destroyed.
        QObject::connect(
            &wrapper, signal, &wrapper, [&recorder](const QString& text) { recorder.add(text); },
            Qt::DirectConnection);
        return recorder;
    }
};

} // namespace

TEST_F(QMLWrapperTest, PublishesVersionsAndItsChannel)
{
    // The test expects both the product and the library version to read 1.0.0 in this build.
    EXPECT_EQ(wrapper.property("productVersion").toString(), QStringLiteral("1.0.0"));
    EXPECT_EQ(wrapper.property("ndiLibVersion").toString(), QStringLiteral("1.0.0"));
    EXPECT_EQ(wrapper.property("webUIControllerWebChannel").value<QObject*>(),
              wrapper.webUIControllerWebChannel());
    // Exactly one object is registered on the web channel the page talks to.
    EXPECT_EQ(wrapper.webUIControllerWebChannel()->QWebChannel::registeredObjects().size(), 1);
    // qt_metacast finds the listener's name, so the wrapper's meta-object lists
    // AudioController::Listener among the classes it can be cast to.
    EXPECT_NE(wrapper.qt_metacast("AudioController::Listener"), nullptr);
}

TEST_F(QMLWrapperTest, GivesThePageTheRoutingLimits)
{
    // toInt(-1) below turns a missing key into -1, so an absent limit fails the check instead of
    // matching a limit of zero.
    const auto limits = wrapper.property("routingLimits").toJsonObject();
    EXPECT_EQ(limits.value(QStringLiteral("maxSenders")).toInt(-1), static_cast<int>(maxSenders));
    EXPECT_EQ(limits.value(QStringLiteral("maxChannelsPerSender")).toInt(-1),
              static_cast<int>(maxChannelsPerSender));
    EXPECT_EQ(limits.value(QStringLiteral("maxSenderNameLength")).toInt(-1),
              static_cast<int>(maxSenderNameLength));
    // Three keys and no more, so the page gets nothing but these limits.
    EXPECT_EQ(limits.size(), 3);
    const auto property =
        wrapper.metaObject()->property(wrapper.metaObject()->indexOfProperty("routingLimits"));
    // A constant, read-only property: the page reads it once, can never write it, and needs no
    // change signal.
    EXPECT_TRUE(property.isConstant());
    EXPECT_FALSE(property.isWritable());
}

TEST_F(QMLWrapperTest, ASenderBeyondTheLimitsIsRefusedToThePageWhichThenGetsTheTrueRouting)
{
    auto& refusals = record(&QMLWrapper::routingChangeRefused);
    auto& senders = record(&QMLWrapper::sendersUpdated);
    auto& connections = record(&QMLWrapper::connectionsUpdated);
    // Posted to the controller and applied later on its thread: it maps source "HOST (A)" channel
    // 1 onto channel 0 of the default "LUMB Sender 2".
    wrapper.connectionAdded(QStringLiteral("HOST (A)"), 1, QStringLiteral("LUMB Sender 2"), 0);

    // As a script on the web channel could call it, past the page's own checks.
    wrapper.senderAdded(QStringLiteral("Too Wide"), static_cast<int>(maxChannelsPerSender) + 1);
    {
        // Checked without any wait, so the refusal is emitted inside senderAdded on the calling
        // thread.
        std::lock_guard lock(refusals.mutex);
        ASSERT_EQ(refusals.texts.size(), 1u);
        EXPECT_EQ(refusals.texts[0],
                  QStringLiteral("Sender \"Too Wide\" was not added: sender "
                                 "channels must be a whole number from 1 to 64"));
    }
    // Once the connection posted before it is applied, the page gets the routing as it is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms for up to 10 s; if no snapshot ever arrives the size assertions below
    // fail.
    while (std::chrono::steady_clock::now() < deadline)
    {
        {
            std::lock_guard lock(connections.mutex);
            if (!connections.texts.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard sendersLock(senders.mutex);
        std::lock_guard connectionsLock(connections.mutex);
        // Exactly one resend of each snapshot follows the refusal, and it already shows the queued
        // connection, so the resend comes after that connection is applied.
        ASSERT_EQ(senders.texts.size(), 1u);
        ASSERT_EQ(connections.texts.size(), 1u);
        EXPECT_EQ(senders.texts[0],
                  QStringLiteral(R"j({"LUMB Sender 1":4,"LUMB Sender 2":2,"LUMB Sender 3":6})j"));
        EXPECT_EQ(
            connections.texts[0],
            QStringLiteral(
                R"j([{"senderChannel":0,"senderName":"LUMB Sender 2","sourceChannel":1,"sourceName":"HOST (A)"}])j"));
    }

    // A sender within the limits is taken without a refusal.
    wrapper.senderAdded(QStringLiteral("Fits"), static_cast<int>(maxChannelsPerSender));
    {
        std::lock_guard lock(refusals.mutex);
        EXPECT_EQ(refusals.texts.size(), 1u);
    }
}

// No fixture and no wrapper: lastVersionWord is static and returns everything after the last
// space, so a trailing space gives an empty word, and empty or null text gives an empty word too.
TEST(QMLWrapperVersion, IsTheLastSpaceSeparatedWord)
{
    struct Case
    {
        const char* text;
        QString expected;
    };
    const Case cases[] = {
        {"Runtime for audio 5.6.1", "5.6.1"},
        {"5.6.1", "5.6.1"},
        {"trailing space ", ""},
        {"", ""},
        {nullptr, ""},
        {"double  space", "space"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QMLWrapper::lastVersionWord(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST_F(QMLWrapperTest, UiReadySendsTheThreeSnapshotsInOrderWithTheAppliedSenders)
{
    // Without a mapping file the device start adds three default senders; the snapshot
    // follows the applied table even though no load reported it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // With no mapping file the controller adds three default senders on its own; this waits until
    // all three are in its table, giving up after 5 s.
    while (wrapper.controller().senderTableSnapshot().size() < 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Lets the late senders report fire before the spies connect, so it cannot be mistaken for
    // uiReady's emission at index 0.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(300)); // the housekeeping thread reports it

    QSignalSpy sources(&wrapper, &QMLWrapper::sourcesUpdated);
    QSignalSpy senders(&wrapper, &QMLWrapper::sendersUpdated);
    QSignalSpy connections(&wrapper, &QMLWrapper::connectionsUpdated);
    std::vector<std::string> order;
    // A functor connected without a context object runs directly on the emitting thread, which
    // here is the test thread inside uiReady.
    QObject::connect(&wrapper, &QMLWrapper::sourcesUpdated, [&] { order.push_back("sources"); });
    QObject::connect(&wrapper, &QMLWrapper::sendersUpdated, [&] { order.push_back("senders"); });
    QObject::connect(&wrapper, &QMLWrapper::connectionsUpdated,
                     [&] { order.push_back("connections"); });

    // uiReady emits all three snapshots before it returns, so the spies are read without waiting.
    wrapper.uiReady();

    ASSERT_EQ(sources.count(), 1);
    // No network source is known in this test, so the sources object is empty.
    EXPECT_EQ(sources.at(0).at(0).toString(), QStringLiteral("{}"));
    EXPECT_EQ(senders.at(0).at(0).toString(),
              QStringLiteral(R"j({"LUMB Sender 1":4,"LUMB Sender 2":2,"LUMB Sender 3":6})j"));
    EXPECT_EQ(connections.at(0).at(0).toString(), QStringLiteral("[]"));
    EXPECT_EQ(order, (std::vector<std::string>{"sources", "senders", "connections"}));
}

TEST_F(QMLWrapperTest, SendersChangedWritesTheSendersAndConnectionsSnapshots)
{
    QSignalSpy senders(&wrapper, &QMLWrapper::sendersUpdated);
    QSignalSpy connections(&wrapper, &QMLWrapper::connectionsUpdated);

    // Each sender maps to one entry per channel; an entry with source channel -1 and an empty name
    // is an unmapped channel.
    const SenderMappingsSnapshot table = {
        {"LUMB Sender 2", {{2, "HOST (Mix)"}, {-1, ""}}},
        {"Idle", {{-1, ""}, {-1, ""}, {-1, ""}}},
        {"Say \"hi\" \\ Küche", {{-1, ""}, {0, "PC (Bühne \"A\")"}}},
        {"Empty", {}},
    };
    // sendersChanged converts the table and emits both snapshots at once, as the counts right
    // after it show.
    wrapper.sendersChanged(table);

    ASSERT_EQ(senders.count(), 1);
    ASSERT_EQ(connections.count(), 1);
    // The count is the number of entries, mapped or not: "Idle" has three unmapped channels and
    // reports 3, and "Empty" reports 0. Quotes and backslashes are JSON-escaped, and non-ASCII
    // letters pass through as UTF-8.
    EXPECT_EQ(
        senders.at(0).at(0).toString(),
        QString::fromUtf8(R"j({"Empty":0,"Idle":3,"LUMB Sender 2":2,"Say \"hi\" \\ Küche":2})j"));
    // Only mapped entries become connections, and the entry's index is the sender channel: {2,
    // "HOST (Mix)"} at index 0 gives senderChannel 0, sourceChannel 2, while the -1 entries are
    // left out.
    EXPECT_EQ(
        connections.at(0).at(0).toString(),
        QString::fromUtf8(
            R"j([{"senderChannel":0,"senderName":"LUMB Sender 2","sourceChannel":2,"sourceName":"HOST (Mix)"},)j"
            R"j({"senderChannel":1,"senderName":"Say \"hi\" \\ Küche","sourceChannel":0,"sourceName":"PC (Bühne \"A\")"}])j"));

    // A later table replaces the whole snapshot.
    wrapper.sendersChanged({});
    EXPECT_EQ(senders.at(1).at(0).toString(), QStringLiteral("{}"));
    EXPECT_EQ(connections.at(1).at(0).toString(), QStringLiteral("[]"));
}

// Each notification edits one sources map and emits the whole of it once. Adding an existing name
// overwrites its count, recounting an unknown name adds it, and removing an unknown name still
// emits the unchanged map.
TEST_F(QMLWrapperTest, SourceNotificationsEditTheSourcesSnapshot)
{
    QSignalSpy sources(&wrapper, &QMLWrapper::sourcesUpdated);
    struct Step
    {
        std::function<void()> action;
        const char* expected;
    };
    const std::vector<Step> steps = {
        {[&] { wrapper.sourceAdded("STUDIO (Mic \"1\")", 0); }, R"j({"STUDIO (Mic \"1\")":0})j"},
        {[&] { wrapper.sourceChannelCountChanged("STUDIO (Mic \"1\")", 2); },
         R"j({"STUDIO (Mic \"1\")":2})j"},
        {[&] { wrapper.sourceChannelCountChanged("Ünknown (C:\\path)", 6); },
         R"j({"STUDIO (Mic \"1\")":2,"Ünknown (C:\\path)":6})j"},
        {[&] { wrapper.sourceAdded("STUDIO (Mic \"1\")", 4); },
         R"j({"STUDIO (Mic \"1\")":4,"Ünknown (C:\\path)":6})j"},
        {[&] { wrapper.sourceRemoved("not there"); },
         R"j({"STUDIO (Mic \"1\")":4,"Ünknown (C:\\path)":6})j"},
        {[&] { wrapper.sourceRemoved("STUDIO (Mic \"1\")"); }, R"j({"Ünknown (C:\\path)":6})j"},
    };
    for (size_t i = 0; i < steps.size(); ++i)
    {
        steps[i].action();
        // ASSERT stops the loop at once, so a missing emission cannot shift every later
        // comparison.
        ASSERT_EQ(sources.count(), static_cast<int>(i + 1)) << "every notification emits once";
        EXPECT_EQ(sources.at(static_cast<int>(i)).at(0).toString(),
                  QString::fromUtf8(steps[i].expected))
            << "step " << i;
    }
}

TEST_F(QMLWrapperTest, ConcurrentNotificationsLoseNoUpdateAndEmitInOrder)
{
    // The recorder's lock is needed because six threads emit at the same time.
    auto& recorder = record(&QMLWrapper::sourcesUpdated);

    constexpr int threads = 6;
    constexpr int perThread = 150;
    std::vector<std::thread> workers;
    // Each worker captures this and its own t by value, so all threads drive the one wrapper.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [this, t]
            {
                for (int i = 0; i < perThread; ++i)
                {
                    // Names carry both t and i, so no two threads ever touch the same source.
                    const auto name = "T" + std::to_string(t) + " (S" + std::to_string(i) + ")";
                    wrapper.sourceAdded(name, 0);
                    // i % 8 + 1 gives 1 to 8 and never 0, so every recount really changes the
                    // value set by sourceAdded, and each emission differs from the last by exactly
                    // one entry.
                    wrapper.sourceChannelCountChanged(name, i % 8 + 1);
                    if (i % 3 == 0)
                        wrapper.sourceRemoved(name);
                }
            });
    // After the joins every worker's emission has finished, and the checks below read the recorder
    // without its lock.
    for (auto& worker : workers)
        worker.join();

    // 6 × 150 × 2 = 1800 add and recount emissions, plus 6 × 50 removals (i = 0, 3, …, 147) =
    // 2100.
    ASSERT_EQ(recorder.texts.size(), size_t{threads * perThread * 2 + threads * (perThread / 3)});
    // Emissions are in order, so the last text is the final state: 6 × (150 − 50) = 600 sources
    // remain.
    const auto finalSources = QJsonDocument::fromJson(recorder.texts.back().toUtf8()).object();
    EXPECT_EQ(finalSources.size(), threads * (perThread - perThread / 3));
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i)
        {
            const auto name =
                QString::fromStdString("T" + std::to_string(t) + " (S" + std::to_string(i) + ")");
            if (i % 3 == 0)
                EXPECT_FALSE(finalSources.contains(name));
            else
                EXPECT_EQ(finalSources.value(name).toInt(), i % 8 + 1) << name.toStdString();
        }

    // Emissions happen under the snapshot lock: each snapshot is its predecessor with
    // exactly one source added, removed or recounted, never an older one after a newer one.
    QJsonObject previous;
    // Starting from an empty object, the first snapshot, holding one source, counts exactly one
    // difference.
    for (const auto& text : recorder.texts)
    {
        const auto current = QJsonDocument::fromJson(text.toUtf8()).object();
        int differences = 0;
        for (auto it = current.begin(); it != current.end(); ++it)
            differences += previous.value(it.key()) != it.value() ? 1 : 0;
        for (auto it = previous.begin(); it != previous.end(); ++it)
            differences += current.contains(it.key()) ? 0 : 1;
        ASSERT_EQ(differences, 1);
        previous = current;
    }
}

// Saving to a path whose parent is a plain file fails, is reported once with the path in the
// message, and leaves the table untouched. A second save to a folder that does not yet exist
// succeeds, so saving creates the missing folders.
TEST_F(QMLWrapperTest, SaveConfigWritesTheCurrentPathAndReportsAFailure)
{
    auto& failures = record(&QMLWrapper::configFileFailed);
    // The temporary folder and everything written into it are removed when the test ends.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());

    // A folder that cannot exist: its parent is a plain file.
    QFile blocker(folder.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Taken before the failing save so the comparison below shows the failure changed nothing.
    const auto before = wrapper.controller().senderTableSnapshot();
    wrapper.controller().setCurrentConfigPath(
        folder.filePath(QStringLiteral("blocker/inside/routing.lumbc")).toStdString());
    wrapper.saveFileButtonPressed();
    // Read without waiting or locking: a manual save reports its failure on the calling thread
    // before returning.
    ASSERT_EQ(failures.texts.size(), 1u);
    EXPECT_TRUE(failures.texts[0].contains(QStringLiteral("blocker")))
        << failures.texts[0].toStdString();
    EXPECT_EQ(wrapper.controller().senderTableSnapshot(), before);

    const auto good = folder.filePath(QStringLiteral("new/routing.lumbc"));
    wrapper.controller().setCurrentConfigPath(good.toStdString());
    wrapper.saveFileButtonPressed();
    EXPECT_EQ(failures.texts.size(), 1u);
    EXPECT_TRUE(QFile::exists(good));
}

// The controller writes the default mapping file on its own after each routing change. Here a
// folder blocks that path for three writes, which must give exactly one report; uiReady repeats
// the pending report to a page that connects late; once the path is free, the latest routing is
// written and nothing more is reported.
TEST_F(QMLWrapperTest, AFailedAutomaticSaveIsReportedOnceAndToAPageThatBecomesReady)
{
    auto& failures = record(&QMLWrapper::configFileFailed);
    auto& controller = wrapper.controller();
    const auto path = QString::fromStdString(AudioController::defaultConfigPath());
    // The final condition() check means a condition that comes true right at the deadline still
    // counts.
    const auto waitFor = [](const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return condition();
    };
    const auto failureCount = [&]
    {
        std::lock_guard lock(failures.mutex);
        return failures.texts.size();
    };

    // The first routing is written; then a folder takes the file's place.
    ASSERT_TRUE(waitFor([&] { return QFile::exists(path); }));
    ASSERT_TRUE(QFile::remove(path));
    // A folder with the file's name makes every later write there fail.
    ASSERT_TRUE(QDir().mkdir(path));
    for (int n = 1; n <= 3; ++n)
    {
        // Read before the change, so the wait below sees the write attempt of this very change,
        // not an earlier one.
        const auto attempts = controller.defaultFileWriteAttempts();
        wrapper.senderAdded(QStringLiteral("Unsaved %1").arg(n), 1);
        ASSERT_TRUE(waitFor([&] { return controller.defaultFileWriteAttempts() > attempts; }));
    }
    ASSERT_EQ(failureCount(), 1u) << "three failed writes, one report";
    EXPECT_TRUE(failures.texts[0].startsWith(QStringLiteral("The routing could not be saved: ")))
        << failures.texts[0].toStdString();
    // The message names the path that could not be written.
    EXPECT_TRUE(failures.texts[0].contains(path)) << failures.texts[0].toStdString();

    // A page that connects now was not there to hear it.
    wrapper.uiReady();
    ASSERT_EQ(failureCount(), 2u);
    EXPECT_EQ(failures.texts[1], failures.texts[0]);

    // Room again: the routing as it is now is written, and nothing is reported any more.
    ASSERT_TRUE(QDir().rmdir(path));
    ASSERT_TRUE(waitFor(
        [&]
        {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) && file.readAll().contains("Unsaved 3");
        }));
    // The failure is cleared only after a write succeeds, and the next uiReady must not send it
    // again.
    ASSERT_TRUE(waitFor([&] { return !controller.defaultFileFailure().has_value(); }));
    wrapper.uiReady();
    EXPECT_EQ(failureCount(), 2u);
}

// Page commands are forwarded to the controller and applied on its thread, so the test polls the
// controller's table for their effect. None of them may emit a senders snapshot on their own.
TEST_F(QMLWrapperTest, PageCommandsReachTheControllerWithoutTouchingTheSnapshots)
{
    auto& senders = record(&QMLWrapper::sendersUpdated);
    wrapper.senderAdded(QStringLiteral("Page Bus"), 2);
    wrapper.connectionAdded(QStringLiteral("HOST (A)"), 3, QStringLiteral("Page Bus"), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto table = wrapper.controller().senderTableSnapshot();
    // Reads table by reference, so each call sees the copy fetched most recently in the loop
    // below.
    const auto hasConnection = [&table]
    {
        for (const auto& [name, mappings] : table)
            if (name == "Page Bus" && mappings.size() == 2 && mappings[1].sourceChannel == 3)
                return true;
        return false;
    };
    while (!hasConnection() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        table = wrapper.controller().senderTableSnapshot();
    }
    ASSERT_TRUE(hasConnection());

    // The channel is cleared whatever source channel the page names.
    wrapper.connectionRemoved(QStringLiteral("HOST (A)"), 99, QStringLiteral("Page Bus"), 1);
    wrapper.senderRemoved(QStringLiteral("LUMB Sender 1"));
    // Cleared needs "Page Bus" present with its channel 1 unmapped; removed stays true unless
    // "LUMB Sender 1" is still in the table.
    const auto settled = [this]
    {
        const auto now = wrapper.controller().senderTableSnapshot();
        bool cleared = false;
        bool removed = true;
        for (const auto& [name, mappings] : now)
        {
            if (name == "Page Bus")
                cleared = mappings[1].sourceChannel == -1;
            if (name == "LUMB Sender 1")
                removed = false;
        }
        return cleared && removed;
    };
    // The same deadline as the first wait, so both waits together get at most 5 s.
    while (!settled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(settled());
    // Read without the lock, once the controller has applied every command.
    EXPECT_TRUE(senders.texts.empty());
}

// Publishes a real network sender and keeps sending audio until the sources snapshot shows it with
// two channels. The name the page sees is the one the local directory builds from the short name,
// and the test's own default senders must never appear as sources.
TEST_F(QMLWrapperTest, ASourceOnTheNetworkReachesTheSourcesSnapshotWithItsChannelCount)
{
    auto& sources = record(&QMLWrapper::sourcesUpdated);

    NDIlib_send_create_t settings;
    settings.p_ndi_name = "Wrapper Source";
    auto* sender = NDIlib_send_create(&settings);
    // Two channels of 256 float samples, one after the other, every sample 0.25.
    std::vector<float> block(2 * 256, 0.25f);
    NDIlib_audio_frame_v2_t frame;
    frame.no_channels = 2;
    frame.no_samples = 256;
    frame.p_data = block.data();
    // 256 samples × 4 bytes per float = 1024 bytes, so channel 1 starts at block[256].
    frame.channel_stride_in_bytes = 256 * 4;

    const auto name =
        QString::fromStdString(lumbrel::LocalDirectory::fullNameFor("Wrapper Source"));
    // Searches every text ever recorded, so a count seen once counts even if later snapshots
    // changed it.
    const auto seen = [&](int count)
    {
        std::lock_guard lock(sources.mutex);
        for (const auto& text : sources.texts)
        {
            const auto object = QJsonDocument::fromJson(text.toUtf8()).object();
            if (object.contains(name) && object.value(name).toInt() == count)
                return true;
        }
        return false;
    };
    // First with 0, then with the count that a poll (every 2 s) learns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Audio keeps flowing every 20 ms so a poll can learn the channel count; gives up after 10 s.
    while (!seen(2) && std::chrono::steady_clock::now() < deadline)
    {
        NDIlib_send_send_audio_v2(sender, &frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The source must first appear with 0 channels, before any poll learned its count.
    EXPECT_TRUE(seen(0));
    EXPECT_TRUE(seen(2));
    {
        std::lock_guard lock(sources.mutex);
        for (const auto& text : sources.texts)
            EXPECT_FALSE(text.contains(QStringLiteral("LUMB Sender")))
                << "own senders are not sources";
    }
    NDIlib_send_destroy(sender);
}

// Levels start only after uiReady and are sent only when they change. Each text is compact JSON
// with a senders object, and a later uiReady resends the latest levels at once.
TEST_F(QMLWrapperTest, LevelsGoOnlyToAReadyPageAndOnlyWhenTheyChange)
{
    QSignalSpy levels(&wrapper, &QMLWrapper::levelsUpdated);
    // qWait runs the event loop, so a timer-driven levels emission on this thread would have fired
    // during five intervals.
    QTest::qWait(5 * QMLWrapper::levelsIntervalMs);
    EXPECT_EQ(levels.count(), 0) << "no page yet";

    wrapper.uiReady();
    ASSERT_TRUE(levels.wait(5000));
    const auto text = levels.takeFirst().at(0).toString();
    const auto senders = QJsonDocument::fromJson(text.toUtf8()).object()["senders"].toObject();
    EXPECT_EQ(senders.keys(), (QStringList{"LUMB Sender 1", "LUMB Sender 2", "LUMB Sender 3"}));
    // One entry per channel of the six-channel default sender, each of them null here.
    EXPECT_EQ(senders["LUMB Sender 3"].toObject()["peak"].toArray(),
              QJsonArray({QJsonValue::Null, QJsonValue::Null, QJsonValue::Null, QJsonValue::Null,
                          QJsonValue::Null, QJsonValue::Null}));
    // Reading and re-serialising the text compactly must give it back unchanged, so it was already
    // compact.
    EXPECT_EQ(
        QString::fromUtf8(QJsonDocument::fromJson(text.toUtf8()).toJson(QJsonDocument::Compact)),
        text)
        << "compact";

    // Nothing sounds: the same levels are never sent twice. (A source that an earlier test
    // published may still be leaving the network as this one starts: that change is sent.
    // The levels must then fall quiet.)
    auto latest = text;
    bool quiet = false;
    // Ends at the first round of ten intervals with no emission, after at most five rounds.
    for (int round = 0; round < 5 && !quiet; ++round)
    {
        QTest::qWait(10 * QMLWrapper::levelsIntervalMs);
        quiet = levels.isEmpty();
        while (!levels.isEmpty())
        {
            const auto next = levels.takeFirst().at(0).toString();
            // Each emission in a round must differ from the one before it.
            EXPECT_NE(next, latest) << "the same levels sent again";
            latest = next;
        }
    }
    EXPECT_TRUE(quiet) << "levels kept coming while nothing sounded: " << latest.toStdString();

    // A new page (a reload) gets them afresh.
    wrapper.uiReady();
    ASSERT_TRUE(levels.wait(5000));
    // After a reload the page gets the latest levels even though they have not changed.
    EXPECT_EQ(levels.takeFirst().at(0).toString(), latest);
}

namespace
{

/// The runtime's receive reserve is the process's: each test leaves it as it found it.
class QMLWrapperReserveTest : public QMLWrapperTest
{
protected:
    // before is a member, so it is initialised before this body runs and holds the setting that
    // was in force before the test changed it.
    QMLWrapperReserveTest() { setNetworkReserve({ReserveMode::automatic, 200.0}); }
    // Restores the process-wide reserve, so the next test starts from what this one found.
    ~QMLWrapperReserveTest() override { setNetworkReserve(before); }

    /// What the page is told for a setting, written out.
    static QString told(const char* mode, const char* fixedMilliseconds)
    {
        // Keys appear in name order as QJsonObject writes them; the range always reads 1 to 1000,
        // and %1 and %2 take the fixed value and the mode in that order.
        return QStringLiteral(
                   R"j({"fixedMilliseconds":%1,"maxMilliseconds":1000,"minMilliseconds":1,"mode":"%2"})j")
            .arg(QString::fromLatin1(fixedMilliseconds), QString::fromLatin1(mode));
    }

    const ReserveSetting before = networkReserve();
};

} // namespace

// Each valid call sets the process-wide reserve, emits one update, and passes the new setting to
// the change handler. An automatic setting still keeps its milliseconds, and numbers are written
// shortest, so 1.0 reads "1" and 12.5 reads "12.5".
TEST_F(QMLWrapperReserveTest, ThePageSetsTheReserveOfEveryNetworkSourceAndHearsItBack)
{
    std::vector<ReserveSetting> kept;
    // The handler is called only for settings that actually changed the reserve.
    wrapper.setReceiveReserveChangeHandler([&kept](const ReserveSetting& s) { kept.push_back(s); });
    QSignalSpy updates(&wrapper, &QMLWrapper::receiveReserveUpdated);

    struct Case
    {
        const char* mode;
        double milliseconds;
        ReserveMode expectedMode;
        const char* expectedText;
    };
    const Case cases[] = {
        {"fixed", 50.0, ReserveMode::fixed, "50"},
        {"automatic", 50.0, ReserveMode::automatic, "50"},
        {"fixed", 12.5, ReserveMode::fixed, "12.5"},
        {"fixed", 1.0, ReserveMode::fixed, "1"},
        {"fixed", 1000.0, ReserveMode::fixed, "1000"},
        {"automatic", 20.0, ReserveMode::automatic, "20"},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const auto& c = cases[i];
        wrapper.setReceiveReserve(QString::fromLatin1(c.mode), c.milliseconds);
        const auto inForce = networkReserve();
        EXPECT_EQ(inForce.mode, c.expectedMode) << c.mode << " " << c.milliseconds;
        EXPECT_EQ(inForce.fixedMilliseconds, c.milliseconds) << c.mode << " " << c.milliseconds;
        ASSERT_EQ(updates.count(), static_cast<int>(i + 1)) << "one update per call";
        EXPECT_EQ(updates.at(static_cast<int>(i)).at(0).toString(),
                  told(reserveModeName(c.expectedMode), c.expectedText));
        ASSERT_EQ(kept.size(), i + 1) << "the handler hears every change";
        EXPECT_EQ(kept[i].mode, inForce.mode);
        EXPECT_EQ(kept[i].fixedMilliseconds, inForce.fixedMilliseconds);
    }
}

// Calls a page script could make past the page's own checks: values outside 1 to 1000, NaN and
// infinity, even in automatic mode, and any mode name that is not exactly "fixed" or "automatic".
// Each refusal leaves the setting as it was, still sends the page the setting in force, and never
// calls the handler.
TEST_F(QMLWrapperReserveTest, ACallBeyondThePagesChecksIsRefusedAndThePageToldWhatHolds)
{
    // Set before the handler and the spy exist, so this accepted call is neither kept nor counted.
    wrapper.setReceiveReserve(QStringLiteral("fixed"), 40.0);
    std::vector<ReserveSetting> kept;
    wrapper.setReceiveReserveChangeHandler([&kept](const ReserveSetting& s) { kept.push_back(s); });
    QSignalSpy updates(&wrapper, &QMLWrapper::receiveReserveUpdated);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct
    {
        const char* mode;
        double milliseconds;
    } refused[] = {
        {"fixed", 0.999},    {"fixed", 1000.001}, {"fixed", 0.0},     {"fixed", -20.0},
        {"fixed", nan},      {"fixed", infinity}, {"automatic", nan}, {"automatic", 5000.0},
        {"Fixed", 50.0},     {"auto", 50.0},      {"", 50.0},         {"fixed ", 50.0},
        {"automatic.", 5.0},
    };
    for (const auto& c : refused)
    {
        // Read before the call so each refusal can be shown to emit exactly one update.
        const auto count = updates.count();
        wrapper.setReceiveReserve(QString::fromLatin1(c.mode), c.milliseconds);
        const auto inForce = networkReserve();
        EXPECT_EQ(inForce.mode, ReserveMode::fixed) << c.mode << " " << c.milliseconds;
        EXPECT_EQ(inForce.fixedMilliseconds, 40.0) << c.mode << " " << c.milliseconds;
        ASSERT_EQ(updates.count(), count + 1) << c.mode << " " << c.milliseconds;
        EXPECT_EQ(updates.at(count).at(0).toString(), told("fixed", "40"));
    }
    EXPECT_TRUE(kept.empty()) << "nothing changed, nothing to keep";
}

// applyReceiveReserve takes a setting kept earlier, clamps it into 1 to 1000 instead of refusing
// it, and shows it to the page, but never hands it back to the change handler. For example 5000
// becomes 1000, 0.25 becomes 1, and −3 in automatic mode becomes 1.
TEST_F(QMLWrapperReserveTest, AKeptSettingIsAppliedClampedAndShownWithoutBeingKeptAgain)
{
    bool handlerCalled = false;
    wrapper.setReceiveReserveChangeHandler([&](const ReserveSetting&) { handlerCalled = true; });
    QSignalSpy updates(&wrapper, &QMLWrapper::receiveReserveUpdated);

    const struct
    {
        ReserveSetting setting;
        ReserveSetting expected;
        const char* text;
    } cases[] = {
        {{ReserveMode::fixed, 30.0}, {ReserveMode::fixed, 30.0}, "30"},
        {{ReserveMode::fixed, 5000.0}, {ReserveMode::fixed, 1000.0}, "1000"},
        {{ReserveMode::fixed, 0.25}, {ReserveMode::fixed, 1.0}, "1"},
        {{ReserveMode::automatic, -3.0}, {ReserveMode::automatic, 1.0}, "1"},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        wrapper.applyReceiveReserve(cases[i].setting);
        EXPECT_EQ(networkReserve().mode, cases[i].expected.mode);
        EXPECT_EQ(networkReserve().fixedMilliseconds, cases[i].expected.fixedMilliseconds);
        ASSERT_EQ(updates.count(), static_cast<int>(i + 1));
        EXPECT_EQ(updates.at(static_cast<int>(i)).at(0).toString(),
                  told(reserveModeName(cases[i].expected.mode), cases[i].text));
    }
    EXPECT_FALSE(handlerCalled);
}

TEST_F(QMLWrapperReserveTest, UiReadySendsTheReserveInForceAfterTheSnapshots)
{
    // Set directly, outside the wrapper, so uiReady must read the reserve in force rather than
    // anything it was told.
    setNetworkReserve({ReserveMode::fixed, 75.5});
    std::vector<std::string> order;
    QString reserveText;
    QObject::connect(&wrapper, &QMLWrapper::connectionsUpdated,
                     [&] { order.push_back("connections"); });
    QObject::connect(&wrapper, &QMLWrapper::receiveReserveUpdated,
                     [&](const QString& text)
                     {
                         order.push_back("reserve");
                         reserveText = text;
                     });
    wrapper.uiReady();
    // The reserve update comes right after the connections snapshot.
    EXPECT_EQ(order, (std::vector<std::string>{"connections", "reserve"}));
    EXPECT_EQ(reserveText, told("fixed", "75.5"));
}

// No fixture: mode names match only exactly, so case, extra spaces, shortened names and an empty
// name all give no mode.
TEST(ReserveModeNames, AreTheTwoModesExactly)
{
    EXPECT_STREQ(reserveModeName(ReserveMode::automatic), "automatic");
    EXPECT_STREQ(reserveModeName(ReserveMode::fixed), "fixed");
    const struct
    {
        const char* name;
        std::optional<ReserveMode> mode;
    } cases[] = {{"automatic", ReserveMode::automatic},
                 {"fixed", ReserveMode::fixed},
                 {"auto", std::nullopt},
                 {"Automatic", std::nullopt},
                 {"fixed ", std::nullopt},
                 {"", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(reserveModeFromName(c.name), c.mode) << c.name;
}

} // namespace lumbrel
