// Sources, receivers and the routing cycle, driven one device callback at a time. Sources
// are real runtime senders of this process; what Lumbrel sends is read back by real
// receivers of its senders' names.

#include "ndi/LocalDirectory.h"
#include "ndi/RuntimeStats.h"
#include "persistence/MappingFile.h"
#include "routing/AudioController.h"
#include "routing/LiveSenderNames.h"
#include "routing/NDISourceFinder.h"
#include "tests/support/ControllerSteps.h"
#include "tests/support/ManualClockDevice.h"
#include "tests/support/RuntimePeers.h"

#include <QFile>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace lumbrel
{

namespace
{

using namespace std::chrono_literals;
using TestSource = CountingSource;
using SenderListener = SenderTap;

/// Records the controller's source notifications, from whatever thread they come.
class RecordingListener final : public AudioController::Listener
{
public:
    // One recorded notification. The overrides below fill it: a removal has no count of its own
    // and is stored with 0.
    struct Note
    {
        std::string what; // "added", "removed", "count"
        std::string source;
        int32_t channelCount = 0;
    };

    // Sender-side callbacks are dropped, so notes(), waitFor() and count() only ever see source
    // notifications.
    void sendersChanged(const SenderMappingsSnapshot&) override {}
    void senderTableApplied(const SenderMappingsSnapshot&) override {}
    void defaultFileWriteFailed(const std::string&) override {}
    // The count is stored as the controller reports it; the tests wait for 0 here when a source is
    // first found, before any channel count is known.
    void sourceAdded(const std::string& name, int32_t count) override
    {
        add({"added", name, count});
    }
    // Since a removal is stored with channel count 0, a waitFor("removed", name, 0) would match it
    // as well; the tests wait for removals with the default -1.
    void sourceRemoved(const std::string& name) override { add({"removed", name, 0}); }
    void sourceChannelCountChanged(const std::string& name, int32_t count) override
    {
        add({"count", name, count});
    }

    // Returns a copy filtered by source, in arrival order, taken under the mutex. The caller can
    // then read it while callbacks keep arriving on other threads.
    std::vector<Note> notes(const std::string& source)
    {
        const std::lock_guard lock(mutex);
        std::vector<Note> matching;
        for (const auto& note : all)
            if (note.source == source)
                matching.push_back(note);
        return matching;
    }

    /// Waits until a note of this kind (and count, unless -1) arrived for source.
    bool waitFor(const std::string& what, const std::string& source, int32_t count = -1,
                 std::chrono::milliseconds timeout = 10s)
    {
        // A unique_lock is needed because wait_for releases and re-takes it. The predicate scans
        // every note so far, so a matching note that arrived before the call satisfies the wait at
        // once. The result is false only if no match exists when the timeout ends.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout,
                                [&]
                                {
                                    for (const auto& note : all)
                                        if (note.what == what && note.source == source &&
                                            (count < 0 || note.channelCount == count))
                                            return true;
                                    return false;
                                });
    }

    // Locks once, through notes(). It counts notes of one kind, e.g. 2 "added" notes once a source
    // has left and come back.
    size_t count(const std::string& what, const std::string& source)
    {
        size_t n = 0;
        for (const auto& note : notes(source))
            n += note.what == what ? 1 : 0;
        return n;
    }

private:
    // Appends under the lock and notifies after releasing it, so a woken waiter is not blocked at
    // once by a mutex the notifier still holds. Every waiter is woken and rechecks its own
    // predicate.
    void add(Note note)
    {
        {
            const std::lock_guard lock(mutex);
            all.push_back(std::move(note));
        }
        changed.notify_all();
    }

    // Guards all: the controller calls the overrides from its own threads while the test thread
    // reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Note> all;
};

/// A controller on a manual clock. Discovery runs on its own thread in real time; each
/// tick() is one routing cycle on the test's thread.
class RoutingFixture : public ::testing::Test
{
protected:
    // The default config file is removed before the controller is built, so the controller starts
    // without a saved mapping. The defaults of 48 kHz and 512 samples are the figures the poll
    // timing in ChannelCountsFollowCapturesAndPolls is worked from.
    void start(double rate = 48000.0, int size = 512)
    {
        QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
        controller = std::make_unique<AudioController>(
            listener, std::make_unique<ManualClockDeviceType>(rate, size, device));
    }
    // The controller is reset before the file is removed, so the removal comes after anything the
    // controller does with that file, and the next test starts without it.
    void TearDown() override
    {
        controller.reset();
        QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
    }

    // One device callback, run on the test's own thread, which is one routing cycle.
    void tick() { device->tick(); }

    /// One drain: every event posted so far is applied.
    void drain() { ASSERT_TRUE(drainEvents(*controller, *device)); }

    /// The applied receiver of a source, ticking until discovery's event is applied.
    std::optional<AudioController::ReceiverState> appliedReceiver(const std::string& name,
                                                                  bool active = true)
    {
        // Discovery posts its event from its own thread, and events are applied only during
        // cycles. So this ticks until the snapshot shows the receiver in the wanted active state,
        // sleeping 5 ms between ticks to give discovery real time. After 10 s it gives nullopt.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            tick();
            for (const auto& state : controller->receiverSnapshot())
                if (state.sourceName == name && state.active == active)
                    return state;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // The receiver's position in the snapshot, or -1 if no receiver has this source name. Used to
    // check that a returning source keeps its slot.
    int32_t receiverIndex(const std::string& name)
    {
        const auto states = controller->receiverSnapshot();
        for (size_t i = 0; i < states.size(); ++i)
            if (states[i].sourceName == name)
                return static_cast<int32_t>(i);
        return -1;
    }

    // Sending does not start within the call. This polls every 10 ms for up to 10 s and fails the
    // test if sending never starts.
    void startSendingNow()
    {
        controller->startSending();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!controller->isSending() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(controller->isSending());
    }

    // A process-wide counter, so the tests compare its value before and after a tick rather than
    // its absolute value.
    static long long framesSent() { return lumbrel::runtimeStats().audioFramesSent; }

    // Declared before controller, so it is destroyed after it: members go in reverse order, and
    // the controller never outlives the listener it calls.
    RecordingListener listener;
    ManualClockDevice* device = nullptr;
    std::unique_ptr<AudioController> controller;
};

} // namespace

// The cases fix the rules. Only the first parenthesised group counts. Nested parentheses are
// dropped ("Cam (2)" gives "Cam 2"). An unclosed group runs to the end. A ")" before the "(" or an
// empty group gives "".
TEST(SourceFinder, StreamNameIsTheTextBetweenTheParentheses)
{
    const std::pair<const char*, const char*> cases[] = {
        {"STUDIO-PC (Mic Bus)", "Mic Bus"},
        {"STUDIO-PC (Cam (2))", "Cam 2"},
        {"STUDIO-PC", ""},
        {"STUDIO-PC (Open end", "Open end"},
        {"STUDIO-PC ) (late", ""},
        {") (x)", ""},
        {"A (B) (C)", "B"},
        {"", ""},
        {"PC ()", ""},
    };
    for (const auto& [full, stream] : cases)
        EXPECT_EQ(NDISourceFinder::streamName(full), stream) << full;
}

TEST(SourceFinder, LeavesOutOwnSendersUntilTheyAreRemoved)
{
    // Keeps a copy of every list the finder reports. The test can then check whether a pass called
    // it at all, and what the last list held.
    struct Recorder final : NDISourceFinder::Listener
    {
        void sourceListChanged(NDISourceFinder& finder) override
        {
            lists.push_back(finder.currentSources);
        }
        std::vector<std::unordered_set<std::string>> lists;
    } recorder;

    // The finder reads its own names through this lambda. The lambda returns a copy taken under
    // ownMutex, so the test can clear the set between passes.
    std::unordered_set<std::string> own = {"Hidden Bus"};
    std::mutex ownMutex;
    NDISourceFinder finder(
        [&]
        {
            const std::lock_guard lock(ownMutex);
            return own;
        });
    finder.setListener(&recorder);

    // Runs passes of up to 100 ms each until done() holds or 10 s pass. It returns the final
    // check, so the caller can assert on it.
    const auto passUntil = [&](const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            finder.discoveryPass(100ms);
        return done();
    };
    const auto has = [&](const std::string& stream)
    { return finder.currentSources.count(fullName(stream)) != 0; };

    // Both senders exist before the first pass. Hidden Bus is in the own set, so only Visible Bus
    // may appear.
    auto hidden = std::make_unique<TestSource>("Hidden Bus");
    auto visible = std::make_unique<TestSource>("Visible Bus");
    ASSERT_TRUE(passUntil([&] { return has("Visible Bus"); }));
    EXPECT_FALSE(has("Hidden Bus"));

    // Removing the sender changes nothing until the runtime reports a change.
    {
        const std::lock_guard lock(ownMutex);
        own.clear();
    }
    const auto listsBefore = recorder.lists.size();
    // With no change from the runtime, the pass returns false and the listener is not called. The
    // cleared own set is therefore not applied yet, and Hidden Bus stays out.
    EXPECT_FALSE(finder.discoveryPass(100ms)) << "no change reported, no call";
    EXPECT_EQ(recorder.lists.size(), listsBefore);
    EXPECT_FALSE(has("Hidden Bus"));
    // Trigger Bus only produces a change in the runtime's list. The pass that sees it also applies
    // the emptied own set, which lets Hidden Bus in.
    auto trigger = std::make_unique<TestSource>("Trigger Bus");
    ASSERT_TRUE(passUntil([&] { return has("Trigger Bus"); }));
    EXPECT_TRUE(has("Hidden Bus"));

    // Every source gone: the listener hears of it, with an empty list.
    hidden.reset();
    // With all three senders gone, the finder must still call the listener, with an empty list.
    // This is checked through the last recorded list.
    visible.reset();
    trigger.reset();
    ASSERT_TRUE(passUntil([&] { return finder.currentSources.empty(); }));
    EXPECT_TRUE(recorder.lists.back().empty());
}

TEST(SourceFinder, LeavesOutOnlyTheSendersThisMachinePublishes)
{
    struct Recorder final : NDISourceFinder::Listener
    {
        void sourceListChanged(NDISourceFinder&) override {}
    } recorder;
    const auto own = [] { return std::unordered_set<std::string>{"Shared Name"}; };
    // The same own sender names; one finder reads the names as this machine publishes
    // them, the other as another machine would.
    NDISourceFinder here(own);
    // Both finders take the same own names, but the second argument gives another machine name.
    // Own names are left out only when they are published under the finder's machine, so Shared
    // Name is dropped by one finder and listed by the other.
    NDISourceFinder elsewhere(own, "ANOTHER-MACHINE");
    here.setListener(&recorder);
    elsewhere.setListener(&recorder);

    TestSource shared("Shared Name");
    TestSource other("Other Name");
    const auto listed = [](NDISourceFinder& finder, const std::string& stream)
    { return finder.currentSources.count(fullName(stream)) != 0; };
    // Each finder is passed until it lists Other Name, which shows its discovery has caught up.
    // Only after that does Shared Name's absence mean anything.
    for (auto* finder : {&here, &elsewhere})
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!listed(*finder, "Other Name") && std::chrono::steady_clock::now() < deadline)
            finder->discoveryPass(100ms);
    }
    ASSERT_TRUE(listed(here, "Other Name"));
    ASSERT_TRUE(listed(elsewhere, "Other Name"));
    EXPECT_FALSE(listed(here, "Shared Name")) << "this machine's own sender";
    EXPECT_TRUE(listed(elsewhere, "Shared Name")) << "another machine's sender of that name";
}

TEST(LiveSenderNames, ANameLivesFromBeforeItsSenderIsCreatedUntilAMomentAfterItIsDestroyed)
{
    using Clock = LiveSenderNames::Clock;
    // Names are counted. Each add raises the count, and each remove lowers it at a given time. A
    // name stays listed until linger has passed since its last sender was removed.
    LiveSenderNames live;
    const auto names = [&](Clock::time_point now)
    {
        std::unordered_set<std::string> all;
        live.addTo(all, now);
        return all;
    };
    // Every later time is computed from t0, so the test never sleeps.
    const auto t0 = Clock::now();
    EXPECT_TRUE(names(t0).empty());
    live.add("Bus");
    live.add("Bus"); // a removed sender still being destroyed, and its successor
    // Two adds and one removal leave one sender, so the name is listed at any later time.
    live.remove("Bus", t0);
    EXPECT_EQ(names(t0 + 10s), (std::unordered_set<std::string>{"Bus"})) << "one is alive";
    live.remove("Bus", t0 + 10s);
    EXPECT_EQ(names(t0 + 10s + LiveSenderNames::linger / 2).count("Bus"), 1u) << "lingers";
    // At exactly linger after the last removal the name is already gone: linger is an exclusive
    // bound.
    EXPECT_TRUE(names(t0 + 10s + LiveSenderNames::linger).empty());
    // The count is already zero, so this removal neither revives the name nor makes a later add
    // need an extra one.
    live.remove("Bus", t0 + 20s); // more removals than senders change nothing
    EXPECT_TRUE(names(t0 + 30s).empty());
}

TEST_F(RoutingFixture, ASendersNameCountsAsOwnWheneverItsNetworkSenderExists)
{
    // A new network sender is in the runtime's list before its event is posted; a removed
    // one stays until housekeeping has destroyed it, after its removal was applied; a name
    // re-added within a second has both. Whenever the runtime lists one of them, its name
    // must be among the controller's own, or discovery would take it for a source.
    start();
    const std::vector<std::string> names = {"Churn A", "Churn B", "Churn C"};
    std::atomic<bool> churning{true};
    std::atomic<int> checks{0};
    std::atomic<int> misses{0};
    // The watcher races the churn below. It counts a check only for a name that is announced at
    // that moment, and a miss when that name is not among the controller's own names.
    std::thread watcher(
        [&]
        {
            while (churning.load())
                for (const auto& name : names)
                {
                    // In this order: a sender destroyed in between still counts (it lingers).
                    if (!LocalDirectory::instance().isAnnounced(fullName(name)))
                        continue;
                    ++checks;
                    if (controller->ownSenderNames().count(name) == 0)
                        ++misses;
                }
        });
    // Sixty rounds over three names, so each name churns 20 times. A tick follows each call, so
    // every add and removal is applied in its own cycle. The sleep of 0, 5 or 10 ms (round % 3 *
    // 5) moves the re-add to different points after the removal.
    for (int round = 0; round < 60; ++round)
    {
        const auto& name = names[static_cast<size_t>(round) % names.size()];
        controller->addSender(name, 2);
        tick();
        controller->removeSender(name);
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 * 5));
        controller->addSender(name, 2); // again within a second
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        controller->removeSender(name);
        tick();
    }
    // The watcher is stopped before the checks. At least one check is required, because zero
    // misses from zero checks would prove nothing.
    churning = false;
    watcher.join();
    EXPECT_GT(checks.load(), 0);
    EXPECT_EQ(misses.load(), 0) << "of " << checks.load() << " checks";

    // And so discovery never took one of them for a source.
    TestSource after("After Churn");
    ASSERT_TRUE(listener.waitFor("added", fullName("After Churn")));
    for (const auto& name : names)
        EXPECT_EQ(listener.count("added", fullName(name)), 0u) << name;
}

TEST_F(RoutingFixture, RoutesEverySampleOnceOneCycleLaterWhileTheRoutingChanges)
{
    start();
    // The source sends 4 channels. Each cycle's output carries audio captured one cycle earlier.
    const auto source = fullName("Counting Source");
    TestSource counting("Counting Source");
    ASSERT_TRUE(listener.waitFor("added", source, 0));
    ASSERT_TRUE(appliedReceiver(source));

    SenderListener sender1("LUMB Sender 1");
    std::optional<SenderListener> extra; // listens once its sender is on the network
    // LUMB Sender 1: channel 0 <- source channel 2, channel 3 <- source channel 0.
    controller->addConnection(source, 2, "LUMB Sender 1", 0);
    controller->addConnection(source, 0, "LUMB Sender 1", 3);
    drain();
    startSendingNow();

    constexpr int cycles = 3000;
    constexpr int changeAt = 1500;
    constexpr int n = 512;
    // Expected source channel of each sender channel (-1: silent), before and after the
    // changes posted ahead of cycle changeAt. They are applied at the end of the first
    // cycle that finds the queue free (discovery may hold it for a moment), and every
    // cycle after that one sends the new routing.
    const std::vector<int> before1 = {2, -1, -1, 0};
    const std::vector<int> after1 = {1, -1, -1, 0};
    const std::vector<int> afterExtra = {3, 1};
    // Starts past the last cycle, meaning not yet applied. It is set once to t + 1 for the first
    // cycle at or after changeAt that leaves no pending events: the changes are applied at the end
    // of that cycle, and the next one sends the new routing.
    int switchAt = cycles + 1;

    for (int t = 0; t < cycles; ++t)
    {
        if (t == changeAt)
        {
            controller->addConnection(source, 1, "LUMB Sender 1", 0);
            controller->addSender("Extra", 2);
            controller->addConnection(source, 3, "Extra", 0);
            controller->addConnection(source, 1, "Extra", 1);
            controller->removeSender("LUMB Sender 3");
            extra.emplace("Extra");
        }
        // The block for cycle t starts at sample t * n; e.g. cycle 3 sends samples 1536 to 2047 on
        // every channel.
        counting.sendBlock(4, n, static_cast<int64_t>(t) * n);
        // The test expects one frame per cycle before the switch, when only LUMB Sender 1 has
        // connections, and two after, when Extra has them as well.
        const auto sentBefore = framesSent();
        tick();
        const auto sent = framesSent() - sentBefore;
        if (t >= changeAt && switchAt > cycles && controller->pendingEventCount() == 0)
            switchAt = t + 1;

        const auto block1 = sender1.next(n);
        if (t == 0)
        {
            // The slot sent in the first cycle was captured before any audio arrived.
            ASSERT_EQ(sent, 0);
            ASSERT_TRUE(block1.empty());
            continue;
        }
        const bool switched = t >= switchAt;
        ASSERT_EQ(sent, switched ? 2 : 1) << "cycle " << t;
        ASSERT_EQ(block1.size(), 4u) << "cycle " << t;
        const auto& expected1 = switched ? after1 : before1;
        // The samples a sender carries in cycle t were sent in cycle t - 1; e.g. at t = 5 the
        // first is 4 * 512 = 2048.
        const int64_t first = static_cast<int64_t>(t - 1) * n; // captured one cycle earlier
        for (size_t c = 0; c < 4; ++c)
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(block1[c][static_cast<size_t>(i)],
                          expected1[c] < 0 ? 0.0f : countingSample(expected1[c], first + i))
                    << "cycle " << t << " channel " << c << " sample " << i;

        // Extra has no listener before changeAt, so an empty block is used until then.
        const auto blockExtra = extra ? extra->next(n) : std::vector<std::vector<float>>{};
        if (!switched)
        {
            ASSERT_TRUE(blockExtra.empty()) << "cycle " << t;
            continue;
        }
        ASSERT_EQ(blockExtra.size(), 2u) << "cycle " << t;
        for (size_t c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(blockExtra[c][static_cast<size_t>(i)],
                          countingSample(afterExtra[c], first + i))
                    << "cycle " << t << " channel " << c << " sample " << i;
    }
    // Bounds how long discovery may hold the queue: the switch must come within 50 cycles of the
    // posted changes.
    EXPECT_LT(switchAt, changeAt + 50) << "the changes were applied within a few cycles";
}

TEST_F(RoutingFixture, AMappedSourceThatAppearsLaterIsCarriedOnceFound)
{
    // The routing is loaded before its source is on the network, as at a start.
    const auto source = fullName("Late Source");
    std::string error;
    // The file is written before the controller exists, so it is loaded at construction. It maps
    // one sender of three channels: channel 0 from source channel 1, with the other two unmapped.
    ASSERT_TRUE(saveFileAtomically(
        AudioController::defaultConfigPath(),
        writeMappingFile({{"From File", {{1, source}, {-1, ""}, {-1, ""}}}}), error))
        << error;
    controller = std::make_unique<AudioController>(
        listener, std::make_unique<ManualClockDeviceType>(48000.0, 512, device));
    SenderListener fromFile("From File");
    startSendingNow();

    TestSource late("Late Source");
    ASSERT_TRUE(listener.waitFor("added", source, 0));
    ASSERT_TRUE(appliedReceiver(source));
    constexpr int n = 512;
    int carried = 0;
    // Cycles before the source's first capture reaches the sender give empty blocks and are
    // skipped. At least 45 of the 50 must carry audio.
    for (int t = 0; t < 50; ++t)
    {
        late.sendBlock(4, n, static_cast<int64_t>(t) * n);
        tick();
        const auto block = fromFile.next(n);
        if (block.empty())
            continue; // nothing captured yet
        ASSERT_EQ(block.size(), 3u);
        // As in the routing test, the block read in cycle t holds what was sent in cycle t - 1.
        const int64_t first = static_cast<int64_t>(t - 1) * n;
        for (int i = 0; i < n; ++i)
        {
            ASSERT_EQ(block[0][static_cast<size_t>(i)], countingSample(1, first + i))
                << "cycle " << t << " sample " << i;
            for (size_t c = 1; c < 3; ++c)
                ASSERT_EQ(block[c][static_cast<size_t>(i)], 0.0f) << "cycle " << t;
        }
        ++carried;
    }
    EXPECT_GE(carried, 45);
}

TEST_F(RoutingFixture, ChannelCountsFollowCapturesAndPolls)
{
    start();
    const auto source = fullName("Poll Source");
    TestSource poll("Poll Source");
    poll.sendBlock(3, 512, 0);
    ASSERT_TRUE(listener.waitFor("added", source, 0)) << "a new source is reported with 0";
    ASSERT_TRUE(appliedReceiver(source));

    // Not routed: the count is learned by the first poll, 2 s of device time (188 cycles
    // of 512 samples at 48 kHz) after the first ready cycle, and not before.
    int64_t sample = 512;
    const auto run = [&](int cycles, int channels)
    {
        for (int i = 0; i < cycles; ++i)
        {
            poll.sendBlock(channels, 512, sample);
            sample += 512;
            tick();
        }
    };
    // 180 cycles stay below the 188 of the comment above. The 300 ms sleep gives a report time to
    // arrive if one had been made. The next 15 cycles, 195 in all, pass 188, so a count of 3 must
    // follow.
    run(180, 3);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listener.count("count", source), 0u) << "polled within the first 2 s";
    run(15, 3);
    ASSERT_TRUE(listener.waitFor("count", source, 3));

    // A routed source is captured every cycle: a new count shows after the next cycle,
    // and is reported once.
    controller->addConnection(source, 0, "LUMB Sender 2", 0);
    drain();
    // Once routed, the source is captured every cycle, so a single cycle at 5 channels is enough
    // for the count to change.
    run(1, 5);
    ASSERT_TRUE(listener.waitFor("count", source, 5));
    // Twenty more cycles at an unchanged 5 channels, plus a wait, must not add a second note of 5.
    run(20, 5);
    std::this_thread::sleep_for(300ms);
    size_t fives = 0;
    for (const auto& note : listener.notes(source))
        fives += note.what == "count" && note.channelCount == 5 ? 1 : 0;
    EXPECT_EQ(fives, 1u);
}

TEST_F(RoutingFixture, ASourceThatLeavesAndReturnsKeepsItsReceiverAndItsConnections)
{
    start();
    const auto source = fullName("Churn Source");
    auto churn = std::make_unique<TestSource>("Churn Source");
    ASSERT_TRUE(listener.waitFor("added", source));
    const auto first = appliedReceiver(source);
    ASSERT_TRUE(first);
    const auto index = receiverIndex(source);
    controller->addConnection(source, 1, "LUMB Sender 2", 0);
    drain();
    startSendingNow();

    // The receiver is not dropped. appliedReceiver with false waits until the snapshot shows it
    // inactive.
    churn.reset();
    ASSERT_TRUE(listener.waitFor("removed", source));
    ASSERT_TRUE(appliedReceiver(source, false));

    // While it is away, every list change reports it removed again.
    {
        // Other Source appearing is a change in the runtime's list. On it the absent source must
        // be reported removed again, making at least two removals.
        TestSource other("Other Source");
        ASSERT_TRUE(listener.waitFor("added", fullName("Other Source")));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (listener.count("removed", source) < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_GE(listener.count("removed", source), 2u);
    }

    churn = std::make_unique<TestSource>("Churn Source");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (listener.count("added", source) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Exactly two additions: the first, and the one after the return.
    ASSERT_EQ(listener.count("added", source), 2u);
    EXPECT_EQ(listener.notes(source).back().channelCount, 0) << "the loss reset the count";
    const auto back = appliedReceiver(source);
    ASSERT_TRUE(back);
    // The returning source keeps its receiver slot and ring. Its frameSync differs, because new
    // runtime instances are made for it.
    EXPECT_EQ(receiverIndex(source), index);
    EXPECT_EQ(back->ring, first->ring);
    EXPECT_NE(back->frameSync, first->frameSync) << "new runtime instances";

    // The connection made before the loss carries the returned source again.
    SenderListener sender2("LUMB Sender 2");
    int64_t sample = 0;
    bool carried = false;
    // Ticks until channel 0 carries audio, for up to 10 cycles. After the increment, sample is one
    // block past the block just sent, so sample - 1024 is the start of the previous cycle's block.
    // E.g. at t = 2 the block sent starts at 1024, sample becomes 1536, and the expected samples
    // start at 512.
    for (int t = 0; t < 10 && !carried; ++t)
    {
        churn->sendBlock(2, 512, sample);
        sample += 512;
        tick();
        const auto block = sender2.next(512);
        if (block.size() == 2 && block[0][0] != 0.0f)
        {
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ(block[0][static_cast<size_t>(i)], countingSample(1, sample - 1024 + i));
            carried = true;
        }
    }
    EXPECT_TRUE(carried);
}

TEST_F(RoutingFixture, CaptureTasksTakeEightReceiversEach)
{
    start();
    // With no receivers, the snapshot holds no task.
    EXPECT_TRUE(controller->captureTaskSnapshot().empty()) << "no receivers, no task";

    std::vector<std::unique_ptr<TestSource>> sources;
    // Receivers appear in the snapshot only once discovery's events are applied in a cycle, so
    // this ticks while waiting. It returns whether exactly count receivers are present.
    const auto waitForReceivers = [&](size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (controller->receiverSnapshot().size() < count &&
               std::chrono::steady_clock::now() < deadline)
        {
            tick();
            std::this_thread::sleep_for(5ms);
        }
        return controller->receiverSnapshot().size() == count;
    };
    for (int i = 0; i < 8; ++i)
        sources.push_back(std::make_unique<TestSource>("Group Source " + std::to_string(i)));
    ASSERT_TRUE(waitForReceivers(8));
    auto tasks = controller->captureTaskSnapshot();
    // Each task is a half-open range of receiver indices. With 8 receivers there are two tasks,
    // [0, 8) and an empty [8, 8); a ninth receiver fills the second, [8, 9).
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].first, 0);
    EXPECT_EQ(tasks[0].end, 8);
    EXPECT_EQ(tasks[1].first, 8);
    EXPECT_EQ(tasks[1].end, 8) << "the second task is empty";

    sources.push_back(std::make_unique<TestSource>("Group Source 8"));
    ASSERT_TRUE(waitForReceivers(9));
    tasks = controller->captureTaskSnapshot();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1].first, 8);
    EXPECT_EQ(tasks[1].end, 9);
}

TEST_F(RoutingFixture, AStartWithAMappingFileTakesItsSendersBeforeTheFirstCycle)
{
    std::string error;
    // The mapped source need not exist. The check is only that the file's sender is built and on
    // the network at construction.
    ASSERT_TRUE(saveFileAtomically(
        AudioController::defaultConfigPath(),
        writeMappingFile({{"From File", {{0, "HOST (A)"}, {-1, ""}, {-1, ""}}}}), error))
        << error;
    controller = std::make_unique<AudioController>(
        listener, std::make_unique<ManualClockDeviceType>(48000.0, 512, device));
    const auto table = controller->senderTableSnapshot();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].first, "From File");
    // No cycle has run, so the sender was taken during construction itself.
    EXPECT_EQ(controller->completedCycles(), 0u);
    const auto outputs = controller->senderOutputsSnapshot();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(outputs[0].second) << "on the network before the first cycle";
}

TEST_F(RoutingFixture, ADeviceAt44100And480GivesSendersAndCapturesOfThatRateAndSize)
{
    start(44100.0, 480);
    const auto source = fullName("Rate Source");
    TestSource rateSource("Rate Source");
    ASSERT_TRUE(listener.waitFor("added", source));
    ASSERT_TRUE(appliedReceiver(source));
    controller->addConnection(source, 0, "LUMB Sender 2", 1);
    drain();
    startSendingNow();

    SenderListener sender2("LUMB Sender 2");
    for (int t = 0; t < 3; ++t)
    {
        // Three cycles of 480 samples at 44100, sent from the source's own sample 0.
        rateSource.sendBlock(1, 480, t * 480, 44100);
        tick();
    }
    // The first block read is expected at 44100 with two channels, and its channel 1 holds samples
    // 0 to 479 of source channel 0.
    const auto block = sender2.next(480, 44100);
    ASSERT_EQ(block.size(), 2u);
    EXPECT_EQ(sender2.lastRate, 44100);
    for (int i = 0; i < 480; ++i)
        ASSERT_EQ(block[1][static_cast<size_t>(i)], countingSample(0, i)) << i;
}

namespace
{

// Returns a pointer into reading.sources, valid only while that reading is unchanged. The tests
// therefore look it up again after each reassignment.
const AudioController::SourceLevels* sourceIn(const AudioController::LevelReading& reading,
                                              const std::string& name)
{
    for (const auto& source : reading.sources)
        if (source.name == name)
            return &source;
    return nullptr;
}

// Returns a copy of the peaks, or an empty vector when no sender has this name, so a comparison
// fails rather than reading past the end.
std::vector<float> senderPeaks(const AudioController::LevelReading& reading,
                               const std::string& name)
{
    for (const auto& sender : reading.senders)
        if (sender.name == name)
            return sender.peaks;
    return {};
}

} // namespace

TEST_F(RoutingFixture, MetersTakeThePeaksOfArrivingAndCopiedAudioAndCanBeSwitchedOff)
{
    start();
    const auto name = fullName("Meter Source");
    TestSource source("Meter Source");
    ASSERT_TRUE(listener.waitFor("added", name, 0));
    ASSERT_TRUE(appliedReceiver(name));
    // LUMB Sender 2: channel 0 <- source channel 0, channel 1 <- source channel 2.
    controller->addConnection(name, 0, "LUMB Sender 2", 0);
    controller->addConnection(name, 2, "LUMB Sender 2", 1);
    drain();
    startSendingNow();

    // Sender 2 takes source channels 0 and 2, so its expected peaks are 0.5 and 0.25. Senders 1
    // and 3 have no connections and must read all zeros over their 4 and 6 channels.
    const std::vector<float> peaks = {0.5f, 0.0f, 0.25f};
    SenderListener sender("LUMB Sender 2");
    for (int t = 0; t < 4; ++t)
    {
        source.sendPeaks(peaks, 512);
        tick();
    }
    auto reading = controller->takeLevels();
    const auto* measured = sourceIn(reading, name);
    ASSERT_NE(measured, nullptr);
    EXPECT_TRUE(measured->active);
    EXPECT_TRUE(measured->inUse);
    EXPECT_EQ(measured->peaks, peaks) << "the source's own channels, each its own peak";
    // One block was sent per tick, and every one is counted.
    EXPECT_EQ(measured->measuredBlocks, 4u) << "every block that arrived";
    EXPECT_EQ(senderPeaks(reading, "LUMB Sender 2"), (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(senderPeaks(reading, "LUMB Sender 1"), std::vector<float>(4, 0.0f));
    EXPECT_EQ(senderPeaks(reading, "LUMB Sender 3"), std::vector<float>(6, 0.0f));

    // A reading takes the peaks: the next one, without cycles in between, finds nothing new.
    const auto captures = measured->measuredBlocks;
    reading = controller->takeLevels();
    measured = sourceIn(reading, name);
    ASSERT_NE(measured, nullptr);
    EXPECT_EQ(measured->peaks, std::vector<float>(3, 0.0f));
    EXPECT_EQ(measured->measuredBlocks, captures);
    EXPECT_EQ(senderPeaks(reading, "LUMB Sender 2"), std::vector<float>(2, 0.0f));

    // Off, nothing is measured and the routing goes on as before.
    controller->setLevelMetering(false);
    for (int t = 0; t < 4; ++t)
    {
        source.sendPeaks(peaks, 512);
        tick();
    }
    reading = controller->takeLevels();
    measured = sourceIn(reading, name);
    ASSERT_NE(measured, nullptr);
    EXPECT_EQ(measured->peaks, std::vector<float>(3, 0.0f));
    EXPECT_EQ(measured->measuredBlocks, captures);
    EXPECT_EQ(senderPeaks(reading, "LUMB Sender 2"), std::vector<float>(2, 0.0f));
    std::vector<std::vector<float>> block;
    for (int i = 0; i < 8 && block.size() != 2; ++i)
        block = sender.next(512);
    ASSERT_EQ(block.size(), 2u);
    EXPECT_EQ(*std::max_element(block[0].begin(), block[0].end()), 0.25f);
    EXPECT_EQ(*std::min_element(block[1].begin(), block[1].end()), -0.25f);

    // On again, from the next cycle.
    controller->setLevelMetering(true);
    source.sendPeaks(peaks, 512);
    tick();
    tick();
    reading = controller->takeLevels();
    EXPECT_EQ(sourceIn(reading, name)->peaks, peaks);
    EXPECT_EQ(senderPeaks(reading, "LUMB Sender 2"), (std::vector<float>{0.5f, 0.25f}));
}

TEST_F(RoutingFixture, AnUnroutedSourceIsMeteredAsItsAudioArrives)
{
    start();
    const auto name = fullName("Idle Meter Source");
    TestSource source("Idle Meter Source");
    ASSERT_TRUE(listener.waitFor("added", name, 0));
    ASSERT_TRUE(appliedReceiver(name));
    // No connection, no poll yet: the captures do not see this audio, the meters do.
    for (int t = 0; t < 10; ++t)
    {
        source.sendPeaks({0.5f, 0.125f}, 480);
        tick();
    }
    auto reading = controller->takeLevels();
    const auto* measured = sourceIn(reading, name);
    ASSERT_NE(measured, nullptr);
    EXPECT_FALSE(measured->inUse);
    EXPECT_EQ(measured->peaks, (std::vector<float>{0.5f, 0.125f}));
    EXPECT_EQ(measured->measuredBlocks, 10u);
}

} // namespace lumbrel
