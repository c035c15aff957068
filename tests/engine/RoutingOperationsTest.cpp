/*
 * Tests the routing controller's operations, its limits and the mapping file format.
 * ControllerFixture builds an AudioController on a manual clock after removing the default mapping
 * file, so it starts from the three default senders. Operations are posted as events, and
 * snapshots show them only after drain() has applied them or tick() has run routing cycles. A load
 * takes effect over several cycles, so load tests tick until the new senders show. Destroying the
 * controller writes the default file, which is why teardown resets the controller before removing
 * that file.
 */
#include "model/RoutingLimits.h"
#include "ndi/LocalDirectory.h"
#include "ndi/RuntimeStats.h"
#include "persistence/MappingFile.h"
#include "routing/AudioController.h"
#include "tests/support/ControllerSteps.h"
#include "tests/support/ManualClockDevice.h"
#include "tests/support/QuietListener.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace lumbrel
{

namespace
{

/// A controller on a manual clock, with no mapping file: it starts with the three
/// default senders. Each tick() is one routing cycle.
class ControllerFixture : public ::testing::Test
{
protected:
    // Removing the default file first makes the controller start from its built-in senders. tick()
    // dereferences device, so it must be filled in by constructing the ManualClockDeviceType
    // (48000 Hz, blocks of 512).
    ControllerFixture()
    {
        QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
        controller = std::make_unique<AudioController>(
            listener, std::make_unique<ManualClockDeviceType>(48000.0, 512, device));
    }
    // The order matters: destruction writes the default file (see the save test below), so the
    // controller goes first and the file it wrote is then removed.
    ~ControllerFixture() override
    {
        controller.reset();
        QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
    }

    void tick() { device->tick(); }

    /// One drain: every event posted so far is applied.
    void drain() { ASSERT_TRUE(drainEvents(*controller, *device)); }

    // Copies the snapshot into an ordered map keyed by sender name, so comparisons do not depend
    // on the order the snapshot lists senders in.
    std::map<std::string, SenderChannelMappings> senders()
    {
        std::map<std::string, SenderChannelMappings> table;
        for (auto& [name, mappings] : controller->senderTableSnapshot())
            table[name] = mappings;
        return table;
    }

    // Per-source use counts; the tests read them with operator[], so a source with no entry reads
    // as 0.
    std::map<std::string, int32_t> counts()
    {
        const auto table = controller->sourceUseCountsSnapshot();
        return {table.begin(), table.end()};
    }

    QuietListener listener;
    ManualClockDevice* device = nullptr;
    std::unique_ptr<AudioController> controller;
};

// Two channels with nothing routed: source channel -1 and an empty source name.
const SenderChannelMappings unconnected2 = {{-1, ""}, {-1, ""}};

} // namespace

// Default senders have 4, 2 and 6 channels, and each already has its network output created.
TEST_F(ControllerFixture, StartsWithTheThreeDefaultSendersOnTheNetwork)
{
    const auto table = senders();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table.at("LUMB Sender 1").size(), 4u);
    EXPECT_EQ(table.at("LUMB Sender 2"), unconnected2);
    EXPECT_EQ(table.at("LUMB Sender 3").size(), 6u);
    for (const auto& [name, created] : controller->senderOutputsSnapshot())
        EXPECT_TRUE(created) << name;
}

// Each case rebuilds the controller from the defaults, applies its operations, drains once, and
// compares only the senders it names plus the total count.
TEST_F(ControllerFixture, EachOperationTakesEffectAfterOneDrain)
{
    using Table = std::map<std::string, SenderChannelMappings>;
    struct Case
    {
        const char* what;
        std::function<void(AudioController&)> operations;
        Table expectedSenders; // only the senders named here are compared
        size_t expectedSenderCount;
    };
    const std::vector<Case> cases = {
        {"add a sender", [](auto& c) { c.addSender("New", 2); }, {{"New", unconnected2}}, 4},
        {"add with fewer than one channel", [](auto& c) { c.addSender("None", 0); }, {}, 3},
        {"add a name in use keeps the old sender",
         [](auto& c) { c.addSender("LUMB Sender 2", 5); },
         {{"LUMB Sender 2", unconnected2}},
         3},
        {"remove a sender", [](auto& c) { c.removeSender("LUMB Sender 2"); }, {}, 2},
        {"remove an unknown sender", [](auto& c) { c.removeSender("Nope"); }, {}, 3},
        {"connect",
         [](auto& c) { c.addConnection("HOST (A)", 1, "LUMB Sender 2", 0); },
         {{"LUMB Sender 2", {{1, "HOST (A)"}, {-1, ""}}}},
         3},
        {"a second connection replaces the first",
         [](auto& c)
         {
             // Both connections target channel 0 of the same sender within one drain; the later
             // one must win.
             c.addConnection("HOST (A)", 1, "LUMB Sender 2", 0);
             c.addConnection("HOST (B)", 3, "LUMB Sender 2", 0);
         },
         {{"LUMB Sender 2", {{3, "HOST (B)"}, {-1, ""}}}},
         3},
        {"remove a connection clears the channel whatever it carried",
         [](auto& c)
         {
             // The removal names HOST (B) while the channel carries HOST (A); the case expects the
             // channel cleared anyway.
             c.addConnection("HOST (A)", 1, "LUMB Sender 2", 0);
             c.removeConnection("HOST (B)", "LUMB Sender 2", 0);
         },
         {{"LUMB Sender 2", unconnected2}},
         3},
        {"connections outside the sender or to an unknown sender touch nothing",
         [](auto& c)
         {
             // The sender has channels 0 and 1, so channel 2 and channel -1 fall outside it;
             // "Nope" names no sender.
             c.addConnection("HOST (A)", 0, "LUMB Sender 2", 2);
             c.addConnection("HOST (A)", 0, "LUMB Sender 2", -1);
             c.addConnection("HOST (A)", 0, "Nope", 0);
         },
         {{"LUMB Sender 2", unconnected2}},
         3},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Rebuilt per case so no case sees another's changes; the default file is removed again in
        // case the previous controller's destruction wrote it.
        controller.reset();
        QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
        controller = std::make_unique<AudioController>(
            listener, std::make_unique<ManualClockDeviceType>(48000.0, 512, device));

        c.operations(*controller);
        drain();

        const auto table = senders();
        EXPECT_EQ(table.size(), c.expectedSenderCount);
        for (const auto& [name, mappings] : c.expectedSenders)
        {
            ASSERT_EQ(table.count(name), 1u) << name;
            EXPECT_EQ(table.at(name), mappings) << name;
        }
        // Every sender in the table has its network sender; none is left over.
        const auto outputs = controller->senderOutputsSnapshot();
        // Equal sizes mean every sender kept a network output and removed senders left none
        // behind.
        EXPECT_EQ(outputs.size(), table.size());
    }
}

TEST_F(ControllerFixture, TwoOperationsWithinOneCycleBothCount)
{
    controller->addConnection("HOST (A)", 0, "LUMB Sender 1", 0); // unknown: not counted
    drain();
    // Make "HOST (A)" a counted source through a load, as discovery would.
    QTemporaryDir dir;
    // A load is used because, per the comment above, a connection from an unknown source does not
    // count it; a sender in a loaded file does.
    const auto path = dir.path().toStdString() + "/a.lumbc";
    std::string error;
    ASSERT_TRUE(saveFileAtomically(
        path, writeMappingFile({{"Loaded", {{1, "HOST (A)"}, {-1, ""}}}}), error));
    // An empty optional means the load was accepted; it is applied over later cycles, so the loop
    // ticks until "Loaded" appears or 10 s pass.
    ASSERT_FALSE(controller->loadChannelMappings(path).has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (senders().count("Loaded") == 0 && std::chrono::steady_clock::now() < deadline)
    {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(counts()["HOST (A)"], 1);

    // Both changes are posted before one drain: the first fills Loaded's empty channel 1, the
    // second replaces channel 0.
    controller->addConnection("HOST (A)", 0, "Loaded", 1);
    controller->addConnection("HOST (A)", 2, "Loaded", 0);
    drain();
    EXPECT_EQ(counts()["HOST (A)"], 3) << "the second replacement holds the first change too";
}

TEST_F(ControllerFixture, ASenderBeyondTheLimitsIsRefusedWithItsReasonAndChangesNothing)
{
    struct Case
    {
        std::string name;
        int32_t channels;
        std::string reason;
    };
    // maxChannelsPerSender as a signed value so widest + 1 can be built; the messages give the
    // limits as 64 channels and 40 characters.
    const auto widest = static_cast<int32_t>(maxChannelsPerSender);
    const std::vector<Case> cases = {
        {"Wide", widest + 1, "sender channels must be a whole number from 1 to 64"},
        {"None", 0, "sender channels must be a whole number from 1 to 64"},
        {"Negative", -1, "sender channels must be a whole number from 1 to 64"},
        {std::string(maxSenderNameLength + 1, 'n'), 2, "sender name is longer than 40 characters"},
        // A name the network cannot carry as it is: refused, never published as another.
        {"Bus \xC3", 2,
         "the full name \"" + LocalDirectory::fullNameFor("Bus \xC3") +
             "\" cannot be published: it is not valid UTF-8"},
    };
    const auto before = senders();
    for (const auto& c : cases)
    {
        // A refusal comes back at once as its reason; value_or("(taken)") turns acceptance into a
        // marker no reason equals. Refused senders post no event and are never announced.
        EXPECT_EQ(controller->addSender(c.name, c.channels).value_or("(taken)"), c.reason)
            << c.name;
        EXPECT_EQ(controller->pendingEventCount(), 0u) << c.name;
        EXPECT_FALSE(LocalDirectory::instance().isAnnounced(LocalDirectory::fullNameFor(c.name)))
            << c.name << " reached the network";
    }
    drain();
    // Draining after the refusals changes nothing.
    EXPECT_EQ(senders(), before);

    // The bounds themselves are taken.
    EXPECT_FALSE(controller->addSender(std::string(maxSenderNameLength, 'n'), widest));
    drain();
    EXPECT_EQ(senders().at(std::string(maxSenderNameLength, 'n')).size(), maxChannelsPerSender);
}

TEST_F(ControllerFixture, TheSenderBeyondTheMostIsRefusedCountingThoseNotYetApplied)
{
    // A load of as many senders as a routing holds, posted and not yet applied (so that
    // none of them reaches the network: a thousand senders would linger in the listings
    // of the tests after this one).
    QTemporaryDir dir;
    std::string error;
    SenderMappingsSnapshot many;
    // Fills the pending load to maxSenders, which the message below gives as 1024.
    for (size_t i = 0; i < maxSenders; ++i)
        many.emplace_back("Many " + std::to_string(i), SenderChannelMappings{{-1, ""}});
    const auto full = dir.path().toStdString() + "/full.lumbc";
    ASSERT_TRUE(saveFileAtomically(full, writeMappingFile(many), error)) << error;
    ASSERT_FALSE(controller->loadChannelMappings(full).has_value());

    EXPECT_EQ(controller->addSender("One Too Many", 1).value_or("(taken)"),
              "a routing holds at most 1024 senders");
    // A name already in the pending load is not refused; it adds no sender.
    EXPECT_FALSE(controller->addSender("Many 7", 1)) << "a name in use adds no sender";
    // LUMB Sender 1 would be replaced by the pending load anyway, so removing it frees no room.
    controller->removeSender("LUMB Sender 1");
    EXPECT_EQ(controller->addSender("One Too Many", 1).value_or("(taken)"),
              "a routing holds at most 1024 senders")
        << "removing a sender that the load removes anyway makes no room";

    // A second load of two senders replaces the thousand: room again.
    const auto small = dir.path().toStdString() + "/small.lumbc";
    ASSERT_TRUE(
        saveFileAtomically(small, writeMappingFile({{"A", {{-1, ""}}}, {"B", {{-1, ""}}}}), error))
        << error;
    // The newer load of two replaces the pending thousand in the count, so a third sender fits.
    // With no tick yet, the table still holds only the three defaults.
    ASSERT_FALSE(controller->loadChannelMappings(small).has_value());
    EXPECT_FALSE(controller->addSender("After Load", 1));
    EXPECT_EQ(senders().size(), 3u) << "nothing applied yet";
}

TEST(StartupRouting, ARejectedDefaultFileIsKeptAndTheDefaultSendersServeInstead)
{
    const auto path = AudioController::defaultConfigPath();
    const auto kept = QString::fromStdString(path + ".rejected");
    // Valid JSON with senderChannelMappings as a number, which readMappingFile rejects.
    const std::string broken = R"j([{"senderName": "Lost", "senderChannelMappings": 3}])j";
    std::string error;
    ASSERT_TRUE(saveFileAtomically(path, broken, error)) << error;
    // Clearing any earlier .rejected copy means the check below sees only this run's copy.
    QFile::remove(kept);
    {
        QuietListener listener;
        ManualClockDevice* device = nullptr;
        AudioController controller(listener,
                                   std::make_unique<ManualClockDeviceType>(48000.0, 512, device));
        std::map<std::string, size_t> senders;
        for (const auto& [name, mappings] : controller.senderTableSnapshot())
            senders[name] = mappings.size();
        EXPECT_EQ(senders, (std::map<std::string, size_t>{
                               {"LUMB Sender 1", 4}, {"LUMB Sender 2", 2}, {"LUMB Sender 3", 6}}));
        // The current path stays the default path even though its file was rejected.
        EXPECT_EQ(controller.getCurrentConfigPath(), path);
    }
    // The user's file is kept; the default file now holds the routing saved at exit.
    const auto keptText = loadMappingFileText(kept.toStdString(), error);
    ASSERT_TRUE(keptText.has_value()) << error;
    EXPECT_EQ(*keptText, broken);
    const auto saved = loadMappingFileText(path, error);
    ASSERT_TRUE(saved.has_value()) << error;
    EXPECT_TRUE(readMappingFile(*saved, error).has_value()) << error;
    QFile::remove(kept);
    QFile::remove(QString::fromStdString(path));
}

TEST(MappingFile, WritesTheExactLayout)
{
    struct Case
    {
        const char* what;
        SenderMappingsSnapshot senders;
        const char* expected;
    };
    // The layout uses four-space indents and sorts keys alphabetically. Source channels are
    // written one-based: in memory 2 becomes 3 and -1 (unconnected) becomes 0. Non-ASCII bytes
    // stay raw and quotes are backslash-escaped.
    const std::vector<Case> cases = {
        {"empty routing", {}, "[]\n"},
        {"one sender",
         {{"LUMB Sender 2", {{2, "HOST (Mix)"}, {-1, ""}}}},
         "[\n    {\n        \"senderChannelMappings\": [\n            {\n"
         "                \"sourceChannel\": 3,\n                \"sourceName\": \"HOST (Mix)\"\n"
         "            },\n            {\n                \"sourceChannel\": 0,\n"
         "                \"sourceName\": \"\"\n            }\n        ],\n"
         "        \"senderName\": \"LUMB Sender 2\"\n    }\n]\n"},
        {"a sender without channels",
         {{"Empty", {}}},
         "[\n    {\n        \"senderChannelMappings\": [],\n        \"senderName\": \"Empty\"\n    "
         "}\n]\n"},
        {"non-ASCII stays UTF-8",
         {{"B\xc3\xbchne \"1\"", {}}},
         "[\n    {\n        \"senderChannelMappings\": [],\n"
         "        \"senderName\": \"B\xc3\xbchne \\\"1\\\"\"\n    }\n]\n"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(writeMappingFile(c.senders), c.expected) << c.what;
        std::string error;
        // Reading what was written must give back the same senders, so the format is checked both
        // ways.
        const auto back = readMappingFile(writeMappingFile(c.senders), error);
        ASSERT_TRUE(back.has_value()) << c.what << ": " << error;
        EXPECT_EQ(*back, c.senders) << c.what;
    }
}

TEST(MappingFile, RejectsAMalformedOrMistypedFileAsAWhole)
{
    // Each text is rejected as a whole: trailing text or a comment after the array, an object at
    // the top, a missing key, wrong value types, a fractional or oversized channel, mappings given
    // as an object, a 41-character sender name, and a non-object element.
    const char* rejected[] = {
        "not json",
        "[] trailing",
        "[] // comment",
        "{}",
        R"j([{"senderName": "A"}])j",
        R"j([{"senderChannelMappings": []}])j",
        R"j([{"senderName": 5, "senderChannelMappings": []}])j",
        R"j([{"senderName": "A", "senderChannelMappings": [{"sourceName": "X"}]}])j",
        R"j([{"senderName": "A", "senderChannelMappings": [{"sourceName": "X", "sourceChannel": 1.5}]}])j",
        R"j([{"senderName": "A", "senderChannelMappings": [{"sourceName": 1, "sourceChannel": 1}]}])j",
        R"j([{"senderName": "A", "senderChannelMappings": [{"sourceName": "X", "sourceChannel": "1"}]}])j",
        R"j([{"senderName": "A", "senderChannelMappings": [{"sourceName": "X", "sourceChannel": 99999999999}]}])j",
        R"j([{"senderName": "A", "senderChannelMappings": {}}])j",
        R"j([{"senderName": "12345678901234567890123456789012345678901", "senderChannelMappings": []}])j",
        "[1]",
    };
    for (const auto* text : rejected)
    {
        std::string error;
        EXPECT_FALSE(readMappingFile(text, error).has_value()) << text;
        // Every rejection must also fill the error text.
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST_F(ControllerFixture, ARejectedLoadLeavesTheRoutingAndIsReported)
{
    QTemporaryDir dir;
    const auto path = dir.path().toStdString() + "/bad.lumbc";
    std::string error;
    ASSERT_TRUE(saveFileAtomically(path, R"j([{"senderName": "A"}])j", error));
    const auto before = senders();
    const auto result = controller->loadChannelMappings(path);
    // A value in the result means the load was refused with a reason. Several drains confirm no
    // change slips in later, and a missing file is refused the same way.
    ASSERT_TRUE(result.has_value());
    for (int i = 0; i < 5; ++i)
        drain();
    EXPECT_EQ(senders(), before);
    EXPECT_TRUE(controller->loadChannelMappings(dir.path().toStdString() + "/missing.lumbc"));
}

TEST_F(ControllerFixture, ALoadReplacesTheSendersInFileOrderWithoutBlockingACycle)
{
    QTemporaryDir dir;
    const auto path = dir.path().toStdString() + "/routing.lumbc";
    const SenderMappingsSnapshot file = {{"Stage", {{0, "HOST (A)"}, {-1, ""}}}, {"Booth", {}}};
    std::string error;
    ASSERT_TRUE(saveFileAtomically(path, writeMappingFile(file), error));
    // Stage is listed before Booth, with source channel 0 of HOST (A) on its channel 0.
    ASSERT_FALSE(controller->loadChannelMappings(path).has_value());

    const auto start = std::chrono::steady_clock::now();
    double longestTick = 0.0;
    // Ticks until Stage appears while timing each tick: the swap has to take at least a second,
    // yet no single cycle may take half a second.
    while (senders().count("Stage") == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    {
        const auto before = std::chrono::steady_clock::now();
        tick();
        longestTick = std::max(
            longestTick,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const auto table = senders();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("Stage"), file[0].second);
    EXPECT_EQ(table.at("Booth"), SenderChannelMappings{});
    EXPECT_GE(took.count(), 1.0) << "the old senders are gone a second before the new appear";
    EXPECT_LT(longestTick, 0.5) << "no routing cycle waits for the pause";
    // Only Stage's one mapping uses HOST (A), so its count is 1.
    EXPECT_EQ(counts()["HOST (A)"], 1);
}

TEST_F(ControllerFixture, SaveCreatesMissingFoldersAndDestructionWritesTheDefaultFile)
{
    QTemporaryDir dir;
    // The folders under the temporary directory do not exist yet; saving has to create them.
    const auto chosen = dir.path().toStdString() + "/new/folder/mine.lumbc";
    controller->addConnection("HOST (A)", 1, "LUMB Sender 2", 0);
    drain();
    ASSERT_FALSE(controller->saveChannelMappings(chosen).has_value());
    controller->setCurrentConfigPath(chosen);
    std::string error;
    const auto saved = loadMappingFileText(chosen, error);
    ASSERT_TRUE(saved.has_value()) << error;
    // In-memory source channel 1 is written one-based as 2.
    EXPECT_NE(saved->find("\"sourceChannel\": 2"), std::string::npos);

    // Destruction writes the routing to the default path even though the current path was set to
    // the chosen file; both files end up with the same text.
    controller.reset();
    const auto defaults = loadMappingFileText(AudioController::defaultConfigPath(), error);
    ASSERT_TRUE(defaults.has_value()) << "destruction writes the default path";
    EXPECT_EQ(*defaults, *saved);
}

TEST_F(ControllerFixture, AFileNamingOneSenderTwiceKeepsTheFirstEntry)
{
    QTemporaryDir dir;
    const auto path = dir.path().toStdString() + "/twice.lumbc";
    // Two entries named Stage; only the first, with HOST (A), must survive the load.
    const SenderMappingsSnapshot file = {{"Stage", {{0, "HOST (A)"}}},
                                         {"Stage", {{1, "HOST (B)"}, {2, "HOST (B)"}}}};
    std::string error;
    ASSERT_TRUE(saveFileAtomically(path, writeMappingFile(file), error));
    ASSERT_FALSE(controller->loadChannelMappings(path).has_value());

    const auto start = std::chrono::steady_clock::now();
    while (senders().count("Stage") == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A drain after Stage appears applies any events still pending, so the checks below see the
    // settled state.
    drain();
    const auto table = senders();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at("Stage"), file[0].second);
    const auto outputs = controller->senderOutputsSnapshot();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(outputs[0].second);
    // One live sender in the runtime means the sender for the dropped second entry did not linger.
    EXPECT_EQ(lumbrel::runtimeStats().liveSenders, 1) << "the second sender was destroyed";
}

} // namespace lumbrel
