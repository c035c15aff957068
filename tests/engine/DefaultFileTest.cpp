// The default mapping file follows the routing: when it is written (SaveSchedule, stepped
// on time points the test chooses), how its writer behaves with real files and a real
// thread (DefaultFileSaver), and what the controller hands it: every applied change, never
// half a load, nothing before the first routing is applied. Rejected default files are kept
// under names of their own.

#include "persistence/MappingFile.h"
#include "routing/AudioController.h"
#include "routing/DefaultFileSaver.h"
#include "routing/SaveSchedule.h"
#include "tests/support/ControllerSteps.h"
#include "tests/support/ManualClockDevice.h"
#include "tests/support/QuietListener.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumbrel
{

namespace
{

using namespace std::chrono_literals;

// ---- SaveSchedule on a simulated clock

/// Changes at the given milliseconds; each write takes writeMs and fails when it starts
/// at one of failingWrites.
struct Simulation
{
    std::vector<int> changes;
    int untilMs = 10000;
    int writeMs = 5;
    std::set<int> failingWrites = {};
};

/// Steps a schedule through a simulation, one millisecond at a time, starting a write as
/// soon as one is due; the start times of the writes.
std::vector<int> simulate(const Simulation& run, SaveTiming timing = {})
{
    SaveSchedule schedule(timing);
    const auto at = [](int ms)
    { return SaveSchedule::TimePoint{} + std::chrono::milliseconds(ms); };
    std::vector<int> writes;
    size_t nextChange = 0;
    int writingUntil = -1;
    bool writeFails = false;
    for (int now = 0; now <= run.untilMs; ++now)
    {
        for (; nextChange < run.changes.size() && run.changes[nextChange] == now; ++nextChange)
            schedule.changed(at(now));
        if (writingUntil == now)
        {
            schedule.writeEnded(at(now), !writeFails);
            writingUntil = -1;
        }
        const auto due = schedule.nextWrite();
        if (writingUntil < 0 && due && *due <= at(now))
        {
            schedule.writeStarted();
            writes.push_back(now);
            writingUntil = now + run.writeMs;
            writeFails = run.failingWrites.count(now) != 0;
        }
    }
    return writes;
}

std::vector<int> every(int stepMs, int fromMs, int toMs)
{
    std::vector<int> times;
    for (int t = fromMs; t <= toMs; t += stepMs)
        times.push_back(t);
    return times;
}

} // namespace

TEST(SaveSchedule, WritesABurstOnceItEndsAndChangesThatKeepComingAboutOnceASecond)
{
    struct Case
    {
        const char* what;
        Simulation run;
        std::vector<int> expectedWrites;
    };
    const std::vector<Case> cases = {
        {"nothing changes: nothing is written", {{}}, {}},
        {"one change: written once the quiet time has passed", {{0}}, {250}},
        {"a burst of 100 changes in 0.2 s: one write after it", {every(2, 0, 198)}, {448}},
        {"a burst of 1000 changes in 2 s: a write a second, the last after the burst",
         {every(2, 0, 1998)},
         {1000, 2005}},
        {"a change right after a write waits for the gap", {{0, 300}}, {250, 1255}},
        {"a change while a write runs is owed to the next write",
         {{0, 400}, 10000, 300},
         {250, 1550}},
        {"a failed write is tried again a while later without a change",
         {{0}, 10000, 5, {250}},
         {250, 5255}},
        {"a change after a failed write is written as any change",
         {{0, 2000}, 10000, 5, {250}},
         {250, 2250}},
        {"writes go on failing: tried again every few seconds",
         {{0}, 11000, 5, {250, 5255}},
         {250, 5255, 10260}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(simulate(c.run), c.expectedWrites) << c.what;
}

TEST(SaveSchedule, ChangesThatNeverStopAreWrittenAboutOnceASecondAndNeverWaitLongerThanThat)
{
    for (const int writeMs : {1, 5, 200})
    {
        Simulation run{every(10, 0, 20000), 22000, writeMs};
        const auto writes = simulate(run);
        ASSERT_FALSE(writes.empty());
        for (size_t i = 1; i < writes.size(); ++i)
            EXPECT_GE(writes[i] - writes[i - 1], 1000 + writeMs) << "write " << i;
        EXPECT_LE(writes.size(), static_cast<size_t>(run.untilMs / (1000 + writeMs) + 1));
        // Every change is taken by a write that starts within a second of it (or, when a
        // write was just under way, a second after that write ended).
        for (const int change : run.changes)
        {
            const auto taker = std::lower_bound(writes.begin(), writes.end(), change);
            ASSERT_NE(taker, writes.end()) << "the change at " << change << " ms is never written";
            EXPECT_LE(*taker - change, 1000 + writeMs) << "the change at " << change << " ms";
        }
    }
}

namespace
{

// ---- DefaultFileSaver with real files and its real thread

/// Intervals short enough for a test to see several writes.
const SaveTiming quickTiming{20ms, 100ms, 50ms, 200ms};

SenderMappingsSnapshot routingNumber(int n)
{
    return {{"Sender " + std::to_string(n), {{n % 64, "HOST (A)"}, {-1, ""}}}};
}

std::optional<std::string> fileText(const std::string& path)
{
    std::string error;
    return loadMappingFileText(path, error);
}

bool waitFor(const std::function<bool()>& condition,
             std::chrono::steady_clock::duration timeout = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

/// Every failure the saver reports.
struct FailureLog
{
    std::mutex mutex;
    std::vector<std::string> reasons;

    DefaultFileSaver::FailureReport reporter()
    {
        return [this](const std::string& reason)
        {
            const std::lock_guard lock(mutex);
            reasons.push_back(reason);
        };
    }
    size_t count()
    {
        const std::lock_guard lock(mutex);
        return reasons.size();
    }
};

} // namespace

TEST(DefaultFileSaver, WritesNothingBeforeItStartsThenTheLatestRoutingOnce)
{
    QTemporaryDir folder;
    const auto path = folder.filePath(QStringLiteral("default.lumbc")).toStdString();
    FailureLog failures;
    {
        DefaultFileSaver idle(
            path, [] { return routingNumber(9); }, failures.reporter(), quickTiming);
        idle.routingChanged(routingNumber(1));
        EXPECT_FALSE(idle.saveAtExit().has_value());
        EXPECT_FALSE(QFile::exists(QString::fromStdString(path)))
            << "a saver that never started writes nothing, not even at exit";
    }

    DefaultFileSaver saver(
        path, [] { return routingNumber(9); }, failures.reporter(), quickTiming);
    saver.routingChanged(routingNumber(1));
    saver.routingChanged(routingNumber(2));
    std::this_thread::sleep_for(10 * quickTiming.quiet);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path))) << "written before start()";
    EXPECT_EQ(saver.writeAttempts(), 0u);

    saver.start();
    ASSERT_TRUE(waitFor([&] { return fileText(path) == writeMappingFile(routingNumber(2)); }))
        << fileText(path).value_or("(no file)");
    std::this_thread::sleep_for(10 * quickTiming.shortestGap);
    EXPECT_EQ(saver.writeAttempts(), 1u) << "one routing owed, one write";
    EXPECT_EQ(failures.count(), 0u);
}

TEST(DefaultFileSaver, AThousandChangesGiveAWriteASecondAtMostAndTheFileEndsAsTheRouting)
{
    QTemporaryDir folder;
    const auto path = folder.filePath(QStringLiteral("default.lumbc")).toStdString();
    FailureLog failures;
    DefaultFileSaver saver(
        path, [] { return SenderMappingsSnapshot{}; }, failures.reporter());
    saver.start();

    const auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= 1000; ++n)
    {
        saver.routingChanged(routingNumber(n));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(waitFor([&] { return fileText(path) == writeMappingFile(routingNumber(1000)); }))
        << fileText(path).value_or("(no file)");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Writes are at least a second apart (from the end of one to the start of the next),
    // so a stall of this machine can only make fewer of them.
    const auto writes = saver.writeAttempts();
    std::printf("1000 changes in %.2f s: %llu writes\n", took.count(),
                static_cast<unsigned long long>(writes));
    EXPECT_GE(writes, 1u);
    EXPECT_LE(writes, static_cast<uint64_t>(took.count()) + 1);
    EXPECT_EQ(failures.count(), 0u);
}

TEST(DefaultFileSaver, FailedWritesAreReportedOnceUntilOneSucceedsAndTriedAgain)
{
    QTemporaryDir folder;
    const auto dataFolder = folder.filePath(QStringLiteral("data"));
    const auto path = (dataFolder + QStringLiteral("/default.lumbc")).toStdString();
    FailureLog failures;
    DefaultFileSaver saver(
        path, [] { return SenderMappingsSnapshot{}; }, failures.reporter(), quickTiming);
    saver.start();
    saver.routingChanged(routingNumber(1));
    ASSERT_TRUE(waitFor([&] { return fileText(path) == writeMappingFile(routingNumber(1)); }));

    // The folder goes; a plain file takes its place, so it cannot be made again.
    const auto block = [&]
    {
        ASSERT_TRUE(QDir(dataFolder).removeRecursively());
        QFile blocker(dataFolder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    };
    block();
    for (int n = 2; n <= 6; ++n)
    {
        const auto before = saver.writeAttempts();
        saver.routingChanged(routingNumber(n));
        ASSERT_TRUE(waitFor([&] { return saver.writeAttempts() > before; }));
    }
    ASSERT_EQ(failures.count(), 1u) << "five failed writes, one report";
    EXPECT_NE(failures.reasons[0].find(dataFolder.toStdString()), std::string::npos)
        << failures.reasons[0];
    EXPECT_EQ(saver.failure(), failures.reasons[0]);

    // Room again: the owed routing is written without a further change.
    ASSERT_TRUE(QFile::remove(dataFolder));
    ASSERT_TRUE(waitFor([&] { return fileText(path) == writeMappingFile(routingNumber(6)); }));
    EXPECT_FALSE(saver.failure().has_value());

    // A new run of failures is reported again, once.
    block();
    saver.routingChanged(routingNumber(7));
    ASSERT_TRUE(waitFor([&] { return failures.count() == 2; }));
    const auto attempts = saver.writeAttempts();
    ASSERT_TRUE(waitFor([&] { return saver.writeAttempts() > attempts + 1; }))
        << "retried without a change";
    EXPECT_EQ(failures.count(), 2u);

    ASSERT_TRUE(QFile::remove(dataFolder));
    saver.routingChanged(routingNumber(8));
    ASSERT_TRUE(waitFor([&] { return fileText(path) == writeMappingFile(routingNumber(8)); }));
    EXPECT_FALSE(saver.failure().has_value());
}

TEST(DefaultFileSaver, TheSaveAtExitEndsTheAutomaticWritesAndIsTheLastWrite)
{
    QTemporaryDir folder;
    const auto path = folder.filePath(QStringLiteral("default.lumbc")).toStdString();
    FailureLog failures;
    // Changes wait an hour: one stays owed until the exit.
    const SaveTiming slow{1h, 1h, 1h, 1h};
    DefaultFileSaver saver(
        path, [] { return routingNumber(2); }, failures.reporter(), slow);
    saver.start();
    saver.routingChanged(routingNumber(1));

    EXPECT_FALSE(saver.saveAtExit().has_value());
    EXPECT_EQ(fileText(path), writeMappingFile(routingNumber(2)));
    saver.routingChanged(routingNumber(3));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fileText(path), writeMappingFile(routingNumber(2)));
    EXPECT_EQ(saver.writeAttempts(), 0u) << "the owed routing was never written on its own";
}

namespace
{

// ---- The controller and its default file

/// Reads a file every millisecond on a thread of its own, keeping each distinct content. A
/// content the file holds for a few milliseconds or more is seen.
class FileWatcher
{
public:
    static constexpr const char* absent = "(absent)";

    explicit FileWatcher(std::string path) : watched(std::move(path)), thread([this] { watch(); })
    {
    }
    ~FileWatcher() { stop(); }

    void stop()
    {
        running.store(false);
        if (thread.joinable())
            thread.join();
    }
    std::set<std::string> contents()
    {
        const std::lock_guard lock(mutex);
        return seen;
    }

private:
    void watch()
    {
        while (running.load())
        {
            const auto text = fileText(watched).value_or(absent);
            {
                const std::lock_guard lock(mutex);
                seen.insert(text);
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    const std::string watched;
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::set<std::string> seen;
    std::thread thread;
};

class DefaultFileFixture : public ::testing::Test
{
protected:
    DefaultFileFixture() { removeDefaultFile(); }
    ~DefaultFileFixture() override
    {
        controller.reset();
        removeDefaultFile();
    }

    void removeDefaultFile() { QFile::remove(QString::fromStdString(defaultPath)); }

    void startController()
    {
        controller = std::make_unique<AudioController>(
            listener, std::make_unique<ManualClockDeviceType>(48000.0, 512, device));
    }

    /// The routing cycles run on this thread until the condition holds.
    bool tickUntil(const std::function<bool()>& condition)
    {
        return waitFor(
            [&]
            {
                device->tick();
                return condition();
            });
    }

    /// True once the default file holds exactly what the save at exit would write now.
    bool defaultFileMatchesTheRouting()
    {
        return fileText(defaultPath) == writeMappingFile(controller->senderTableSnapshot());
    }

    const std::string defaultPath = AudioController::defaultConfigPath();
    QuietListener listener;
    ManualClockDevice* device = nullptr;
    std::unique_ptr<AudioController> controller;
};

const SenderMappingsSnapshot defaultSenders = {{"LUMB Sender 1", SenderChannelMappings(4)},
                                               {"LUMB Sender 2", SenderChannelMappings(2)},
                                               {"LUMB Sender 3", SenderChannelMappings(6)}};

std::map<std::string, SenderChannelMappings> byName(const SenderMappingsSnapshot& senders)
{
    return {senders.begin(), senders.end()};
}

} // namespace

TEST_F(DefaultFileFixture, TheDefaultFileFollowsEveryAppliedChangeWithTheBytesOfTheExitSave)
{
    startController();
    ASSERT_TRUE(waitFor([&] { return defaultFileMatchesTheRouting(); }))
        << "the first routing is written: " << fileText(defaultPath).value_or("(no file)");
    std::string error;
    const auto first = readMappingFile(fileText(defaultPath).value_or(""), error);
    ASSERT_TRUE(first.has_value()) << error;
    EXPECT_EQ(byName(*first), byName(defaultSenders));

    ASSERT_FALSE(controller->addSender("Follow", 2).has_value());
    controller->addConnection("HOST (A)", 3, "Follow", 1);
    ASSERT_TRUE(drainEvents(*controller, *device));
    ASSERT_TRUE(waitFor([&] { return defaultFileMatchesTheRouting(); }))
        << fileText(defaultPath).value_or("(no file)");
    EXPECT_NE(fileText(defaultPath)->find("\"sourceChannel\": 4"), std::string::npos);

    controller->removeSender("LUMB Sender 1");
    controller->removeConnection("HOST (A)", "Follow", 1);
    ASSERT_TRUE(drainEvents(*controller, *device));
    ASSERT_TRUE(waitFor([&] { return defaultFileMatchesTheRouting(); }))
        << fileText(defaultPath).value_or("(no file)");
    const auto followed = fileText(defaultPath);
    EXPECT_EQ(followed->find("LUMB Sender 1"), std::string::npos);
    EXPECT_FALSE(controller->defaultFileFailure().has_value());

    controller.reset();
    EXPECT_EQ(fileText(defaultPath), followed) << "the exit save writes the same bytes";
}

TEST_F(DefaultFileFixture, ALoadIsWrittenWholeNeverWithHalfOfItApplied)
{
    startController();
    ASSERT_TRUE(waitFor([&] { return defaultFileMatchesTheRouting(); }));
    const auto before = *fileText(defaultPath);

    QTemporaryDir folder;
    const auto loaded = folder.filePath(QStringLiteral("loaded.lumbc")).toStdString();
    const SenderMappingsSnapshot file = {{"Stage", {{0, "HOST (A)"}, {-1, ""}}}, {"Booth", {}}};
    std::string error;
    ASSERT_TRUE(saveFileAtomically(loaded, writeMappingFile(file), error)) << error;

    // Between the load's removal of every sender and its own senders lies a second in
    // which the routing holds no sender: the file must never show that.
    FileWatcher watcher(defaultPath);
    ASSERT_FALSE(controller->loadChannelMappings(loaded).has_value());
    ASSERT_TRUE(
        tickUntil([&] { return byName(controller->senderTableSnapshot()) == byName(file); }));
    // Written in the table's order, which need not be the file's.
    ASSERT_TRUE(tickUntil([&] { return defaultFileMatchesTheRouting(); }))
        << fileText(defaultPath).value_or("(no file)");
    watcher.stop();
    const std::set<std::string> allowed = {before,
                                           writeMappingFile(controller->senderTableSnapshot())};
    for (const auto& seen : watcher.contents())
        EXPECT_EQ(allowed.count(seen), 1u) << "the default file held:\n" << seen;

    // A load without senders changes the sender table only with its removal, while it is
    // half applied: it is written all the same once it is whole.
    const auto empty = folder.filePath(QStringLiteral("empty.lumbc")).toStdString();
    ASSERT_TRUE(saveFileAtomically(empty, "[]\n", error)) << error;
    ASSERT_FALSE(controller->loadChannelMappings(empty).has_value());
    ASSERT_TRUE(tickUntil([&] { return fileText(defaultPath) == std::string("[]\n"); }))
        << fileText(defaultPath).value_or("(no file)");
    EXPECT_TRUE(controller->senderTableSnapshot().empty());
}

TEST_F(DefaultFileFixture, AStartRewritesTheDefaultFileOnlyOnceItsLoadIsApplied)
{
    // As a user may have written it: compact, so that the rewrite in the writer's layout
    // can be told from the original.
    const SenderMappingsSnapshot file = {{"Kept", {{1, "HOST (A)"}}}};
    const std::string handWritten =
        R"j([{"senderName": "Kept", "senderChannelMappings": [{"sourceName": "HOST (A)", "sourceChannel": 2}]}])j";
    std::string error;
    ASSERT_TRUE(saveFileAtomically(defaultPath, handWritten, error)) << error;

    FileWatcher watcher(defaultPath);
    startController();
    EXPECT_EQ(byName(controller->senderTableSnapshot()), byName(file));
    ASSERT_TRUE(tickUntil([&] { return fileText(defaultPath) == writeMappingFile(file); }))
        << fileText(defaultPath).value_or("(no file)");
    watcher.stop();
    // Nothing but the loaded routing ever replaces the file.
    const std::set<std::string> allowed = {handWritten, writeMappingFile(file)};
    for (const auto& seen : watcher.contents())
        EXPECT_EQ(allowed.count(seen), 1u) << "the default file held:\n" << seen;
}

TEST_F(DefaultFileFixture, EachRejectedDefaultFileIsKeptUnderANameOfItsOwn)
{
    const auto kept = [&](const char* suffix)
    { return QString::fromStdString(defaultPath + ".rejected" + suffix); };
    for (const auto* suffix : {"", "-2", "-3"})
        QFile::remove(kept(suffix));

    const std::string broken[] = {
        R"j([{"senderName": "First", "senderChannelMappings": 3}])j",
        R"j([{"senderName": "Second"}])j",
    };
    for (const auto& text : broken)
    {
        std::string error;
        ASSERT_TRUE(saveFileAtomically(defaultPath, text, error)) << error;
        startController();
        EXPECT_EQ(byName(controller->senderTableSnapshot()), byName(defaultSenders));
        // The default file follows the default senders; the user's file is kept aside.
        ASSERT_TRUE(waitFor([&] { return defaultFileMatchesTheRouting(); }))
            << fileText(defaultPath).value_or("(no file)");
        controller.reset();
    }
    EXPECT_EQ(fileText(kept("").toStdString()), broken[0]);
    EXPECT_EQ(fileText(kept("-2").toStdString()), broken[1]);
    EXPECT_FALSE(QFile::exists(kept("-3")));
    for (const auto* suffix : {"", "-2"})
        QFile::remove(kept(suffix));
}

} // namespace lumbrel
