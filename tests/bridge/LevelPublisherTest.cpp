// What the page's meters are told: dBFS per channel, a falling hold, presence and health.

#include "bridge/LevelPublisher.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumbrel
{

namespace
{

// The fixed health values (0.2134, 199.96, 7 dropouts) are what the health tests expect rounded or
// used as a baseline.
AudioController::SourceLevels source(const std::string& name, std::vector<float> peaks,
                                     uint64_t blocks, bool routed = false)
{
    AudioController::SourceLevels levels;
    levels.name = name;
    levels.active = true;
    levels.inUse = routed;
    levels.peaks = std::move(peaks);
    levels.measuredBlocks = blocks;
    levels.health.fillSeconds = 0.2134;
    levels.health.clockOffsetPpm = 199.96;
    levels.health.dropouts = 7;
    return levels;
}

QJsonObject parse(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QJsonObject sourceEntry(const QString& text, const QString& name)
{
    // Missing keys yield empty objects, so an absent field reads as null or undefined.
    return parse(text)["sources"].toObject()[name].toObject();
}

} // namespace

TEST(LevelPublisher, PeaksInDbfsWithNullForNoSignal)
{
    struct Case
    {
        float peak;
        double db; // NaN: null
    };
    // Peaks appear as rounded 20·log10 values. 0.5 gives −6.02 and is expected as −6.0, and 2.0
    // gives +6.0 above full scale. 1e-4 (−80 dB) is still shown, while 1e-5 (−100 dB) and 0 are
    // null.
    const Case cases[] = {{0.5f, -6.0}, {1.0f, 0.0},    {0.25f, -12.0}, {0.0f, NAN},
                          {1e-5f, NAN}, {1e-4f, -80.0}, {2.0f, 6.0}};
    for (const auto& c : cases)
    {
        // A fresh publisher per case keeps one case's hold out of the next.
        LevelPublisher publisher;
        AudioController::LevelReading reading;
        reading.sources.push_back(source("S", {c.peak}, 1));
        const auto peak = sourceEntry(publisher.update(reading, 0.06), "S")["peak"].toArray()[0];
        if (std::isnan(c.db))
            EXPECT_TRUE(peak.isNull()) << c.peak;
        else
            EXPECT_DOUBLE_EQ(peak.toDouble(), c.db) << c.peak;
    }
}

TEST(LevelPublisher, TheHoldStaysASecondThenFallsSlowly)
{
    LevelPublisher publisher;
    AudioController::LevelReading reading;
    reading.senders.push_back({"D", {0.5f}});
    auto text = publisher.update(reading, 0.06);
    reading.senders[0].peaks = {0.0f};
    double hold = 0.0;
    // 16 updates of 0.06 s make 0.96 s, still inside the one-second hold, so the hold stays at
    // −6.0.
    for (int i = 0; i < 16; ++i) // 0.96 s of silence
        text = publisher.update(reading, 0.06);
    auto entry = parse(text)["senders"].toObject()["D"].toObject();
    EXPECT_TRUE(entry["peak"].toArray()[0].isNull());
    EXPECT_DOUBLE_EQ(entry["hold"].toArray()[0].toDouble(), -6.0);
    // 0.96 + 1.02 = 1.98 s in total, so the hold has fallen for 0.98 s = 1.02 − 0.04 s. At 12 dB
    // per second that gives −6 − 11.76 = −17.76 dB.
    for (int i = 0; i < 17; ++i) // one more second: 12 dB lower, less the first 0.02 s
        text = publisher.update(reading, 0.06);
    hold = parse(text)["senders"].toObject()["D"].toObject()["hold"].toArray()[0].toDouble();
    EXPECT_NEAR(hold, -6.0 - 12.0 * (17 * 0.06 - 0.04), 0.2);
    // 200 more updates (12 s) push the hold below the display floor, where it reads null.
    for (int i = 0; i < 200; ++i)
        text = publisher.update(reading, 0.06);
    EXPECT_TRUE(parse(text)["senders"].toObject()["D"].toObject()["hold"].toArray()[0].isNull());
}

TEST(LevelPublisher, NothingArrivedSinceTheLastUpdateIsNoSignal)
{
    LevelPublisher publisher;
    AudioController::LevelReading reading;
    reading.sources.push_back(source("S", {0.5f, 0.5f}, 3));
    publisher.update(reading, 0.06);
    // Zero peaks mean no block since the last update: the peak is null while the hold keeps −6.0.
    reading.sources[0].peaks = {0.0f, 0.0f}; // the peaks were taken; no block since
    const auto entry = sourceEntry(publisher.update(reading, 0.06), "S");
    EXPECT_TRUE(entry["peak"].toArray()[0].isNull());
    EXPECT_DOUBLE_EQ(entry["hold"].toArray()[0].toDouble(), -6.0);
}

TEST(LevelPublisher, HealthOnlyWhileRoutedWithDropoutsCountedFromThen)
{
    LevelPublisher publisher;
    AudioController::LevelReading reading;
    reading.sources.push_back(source("S", {0.5f}, 1));
    // Not yet routed: the source is online, but every health field is null.
    auto entry = sourceEntry(publisher.update(reading, 0.06), "S");
    EXPECT_TRUE(entry["online"].toBool());
    EXPECT_FALSE(entry["routed"].toBool());
    EXPECT_TRUE(entry["fill"].isNull());
    EXPECT_TRUE(entry["offsetPpm"].isNull());
    EXPECT_TRUE(entry["dropouts"].isNull());

    reading.sources[0].inUse = true;
    entry = sourceEntry(publisher.update(reading, 0.06), "S");
    // Rounding shows 0.2134 as 0.213 and 199.96 as 200.0.
    EXPECT_DOUBLE_EQ(entry["fill"].toDouble(), 0.213);
    EXPECT_DOUBLE_EQ(entry["offsetPpm"].toDouble(), 200.0);
    // The 7 dropouts present when routing starts become the baseline, so 9 later shows as 2.
    EXPECT_EQ(entry["dropouts"].toInt(), 0) << "the overflows of the unrouted time do not count";
    reading.sources[0].health.dropouts = 9;
    // A NaN offset, not yet measured, shows as null.
    reading.sources[0].health.clockOffsetPpm = std::numeric_limits<double>::quiet_NaN();
    entry = sourceEntry(publisher.update(reading, 0.06), "S");
    EXPECT_EQ(entry["dropouts"].toInt(), 2);
    EXPECT_TRUE(entry["offsetPpm"].isNull()) << "not measured yet";

    // A lost source is offline, with an empty peak array and no health.
    reading.sources[0].active = false;
    reading.sources[0].inUse = false;
    reading.sources[0].peaks.clear();
    entry = sourceEntry(publisher.update(reading, 0.06), "S");
    EXPECT_FALSE(entry["online"].toBool());
    EXPECT_EQ(entry["peak"].toArray().size(), 0);
    EXPECT_TRUE(entry["fill"].isNull());
}

TEST(LevelPublisher, TheReserveAndTheUnderrunsSinceRoutedWhileRouted)
{
    LevelPublisher publisher;
    AudioController::LevelReading reading;
    reading.sources.push_back(source("S", {0.5f}, 1));
    auto& health = reading.sources[0].health;
    // The 4 underruns from before routing become the baseline once routed.
    health.underruns = 4; // while not routed, captured every 2 s: it ran out often
    health.reserveMode = ReserveMode::automatic;
    health.reserveMilliseconds = 24.372;
    auto entry = sourceEntry(publisher.update(reading, 0.06), "S");
    EXPECT_TRUE(entry["underruns"].isNull());
    EXPECT_TRUE(entry["reserveMs"].isNull());
    EXPECT_TRUE(entry["reserveMode"].isNull());

    reading.sources[0].inUse = true;
    entry = sourceEntry(publisher.update(reading, 0.06), "S");
    EXPECT_EQ(entry["underruns"].toInt(-1), 0) << "the underruns of the unrouted time do not count";
    // 24.372 ms shows rounded as 24.4.
    EXPECT_DOUBLE_EQ(entry["reserveMs"].toDouble(), 24.4);
    EXPECT_EQ(entry["reserveMode"].toString(), QStringLiteral("automatic"));

    health.underruns = 5;
    health.reserveMilliseconds = 61.0; // grown at once by the underrun
    entry = sourceEntry(publisher.update(reading, 0.06), "S");
    // 5 − 4 = 1 underrun since routing began.
    EXPECT_EQ(entry["underruns"].toInt(-1), 1);
    EXPECT_DOUBLE_EQ(entry["reserveMs"].toDouble(), 61.0);

    health.reserveMode = ReserveMode::fixed;
    health.reserveMilliseconds = 12.5;
    entry = sourceEntry(publisher.update(reading, 0.06), "S");
    EXPECT_EQ(entry["reserveMode"].toString(), QStringLiteral("fixed"));
    EXPECT_DOUBLE_EQ(entry["reserveMs"].toDouble(), 12.5);

    // Unrouted and routed again: counted afresh from then.
    reading.sources[0].inUse = false;
    // While unrouted, underruns are hidden; routing again takes 10 as the new baseline, so 12
    // shows as 2.
    health.underruns = 9;
    entry = sourceEntry(publisher.update(reading, 0.06), "S");
    EXPECT_TRUE(entry["underruns"].isNull());
    reading.sources[0].inUse = true;
    health.underruns = 10;
    entry = sourceEntry(publisher.update(reading, 0.06), "S");
    EXPECT_EQ(entry["underruns"].toInt(-1), 0);
    health.underruns = 12;
    entry = sourceEntry(publisher.update(reading, 0.06), "S");
    EXPECT_EQ(entry["underruns"].toInt(-1), 2);
}

TEST(LevelPublisher, ANewSynchroniserWhileRoutedCountsFromItsStart)
{
    LevelPublisher publisher;
    AudioController::LevelReading reading;
    // Routed from the first reading, so 7 dropouts and 3 underruns are the baselines; 8 and 4 then
    // show as 1 and 1.
    reading.sources.push_back(source("S", {0.5f}, 1, true));
    auto& health = reading.sources[0].health;
    health.dropouts = 7;
    health.underruns = 3;
    publisher.update(reading, 0.06);
    health.dropouts = 8;
    health.underruns = 4;
    auto entry = sourceEntry(publisher.update(reading, 0.06), "S");
    EXPECT_EQ(entry["dropouts"].toInt(-1), 1);
    EXPECT_EQ(entry["underruns"].toInt(-1), 1);

    // The source returned between two readings: its new synchroniser counts from 0.
    health.dropouts = 2;
    health.underruns = 1;
    entry = sourceEntry(publisher.update(reading, 0.06), "S");
    EXPECT_EQ(entry["dropouts"].toInt(-1), 2);
    EXPECT_EQ(entry["underruns"].toInt(-1), 1);
}

} // namespace lumbrel
