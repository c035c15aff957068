/*
 * Turns each level reading into persistent meter state and one JSON text. update walks the
 * sources, then the senders. Each gets a Meter found by a "s" or "d" prefix plus its name, so a
 * source and a sender with the same name keep separate state. advance moves every channel's peak
 * and falling hold, and dbValue rounds each value or writes null. Dropout and underrun counts are
 * shown relative to bases taken when a source becomes routed. Meters persist across calls,
 * including those of names no longer in the reading, until reset clears them.
 */
#include "bridge/LevelPublisher.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace lumbrel
{

namespace
{

// The negated comparison also turns NaN into null, because NaN >= x is false. The -1000 sentinel
// becomes null, and -12.34 becomes -12.3.
QJsonValue dbValue(double db)
{
    if (!(db >= LevelPublisher::noiseFloorDb))
        return QJsonValue(QJsonValue::Null);
    return std::round(db * 10.0) / 10.0;
}

/// What a counter of the synchroniser gained since base. A count below its base comes from
/// a new synchroniser, which counts from 0: base becomes 0.
uint64_t countSince(uint64_t count, uint64_t& base)
{
    if (count < base)
        base = 0;
    return count - base;
}

} // namespace

// Zero, negative and NaN peaks return NaN before log10 is reached. A peak of 0.5 gives
// 20·log10(0.5) = -6.02, rounded to -6.0. A peak of 1e-5 gives -100, which is below the floor, so
// NaN.
double LevelPublisher::peakDb(float peak)
{
    if (!(peak > 0.0f))
        return std::nan("");
    const double db = 20.0 * std::log10(static_cast<double>(peak));
    return db >= noiseFloorDb ? std::round(db * 10.0) / 10.0 : std::nan("");
}

void LevelPublisher::advance(Channel& channel, double db, double elapsedSeconds)
{
    // NaN is stored as the -1000 sentinel, which dbValue prints as null and which any real reading
    // at or above -90 dB beats.
    channel.peak = std::isnan(db) ? -1000.0 : db;
    channel.holdAge += elapsedSeconds;
    if (channel.peak >= channel.hold)
    {
        channel.hold = channel.peak;
        channel.holdAge = 0.0;
    }
    else if (channel.holdAge > holdSeconds)
    {
        // Taking the minimum makes the first update past holdSeconds fall only for the time beyond
        // the hold; later updates fall for their whole interval. For example, a hold of -6 with
        // updates 0.4 s apart: at age 1.2 it falls 0.2 s to -8.4, and at age 1.6 it falls 0.4 s to
        // -13.2. It never falls below the current peak.
        const double falling = std::min(channel.holdAge - holdSeconds, elapsedSeconds);
        channel.hold = std::max(channel.peak, channel.hold - holdFallDbPerSecond * falling);
    }
}

QString LevelPublisher::update(const AudioController::LevelReading& reading, double elapsedSeconds)
{
    QJsonObject sources;
    for (const auto& source : reading.sources)
    {
        // A meter is created on first sight of a name. resize keeps the state of existing
        // channels; added channels start at the sentinel.
        auto& meter = channels["s" + source.name];
        meter.channels.resize(source.peaks.size());
        // An unchanged block counter means no new block since the last update, so the stored peak
        // is not shown again. Any change, even a smaller count, counts as measured.
        const bool measured = source.measuredBlocks != meter.measuredBlocks;
        meter.measuredBlocks = source.measuredBlocks;
        QJsonArray peaks;
        QJsonArray holds;
        for (size_t c = 0; c < source.peaks.size(); ++c)
        {
            auto& channel = meter.channels[c];
            if (!source.active)
                advance(channel, std::nan(""), elapsedSeconds);
            else if (measured)
                advance(channel, peakDb(source.peaks[c]), elapsedSeconds);
            else // nothing arrived since: no signal
                advance(channel, std::nan(""), elapsedSeconds);
            peaks.append(dbValue(channel.peak));
            holds.append(dbValue(channel.hold));
        }
        // Taken on the step from unrouted to routed, so the counts shown start at 0 from that
        // moment.
        if (source.inUse && !meter.wasRouted)
        {
            meter.dropoutBase = source.health.dropouts;
            meter.underrunBase = source.health.underruns;
        }
        meter.wasRouted = source.inUse;

        QJsonObject entry;
        entry.insert(QStringLiteral("peak"), peaks);
        entry.insert(QStringLiteral("hold"), holds);
        entry.insert(QStringLiteral("online"), source.active);
        entry.insert(QStringLiteral("routed"), source.inUse);
        // Every health field is null unless the source is both online and routed.
        const bool healthKnown = source.active && source.inUse;
        const double offset = source.health.clockOffsetPpm;
        entry.insert(QStringLiteral("fill"),
                     healthKnown
                         ? QJsonValue(std::round(source.health.fillSeconds * 1000.0) / 1000.0)
                         : QJsonValue(QJsonValue::Null));
        entry.insert(QStringLiteral("offsetPpm"), healthKnown && std::isfinite(offset)
                                                      ? QJsonValue(std::round(offset * 10.0) / 10.0)
                                                      : QJsonValue(QJsonValue::Null));
        // countSince, which may reset a base, runs only while health is known.
        const auto count = [healthKnown](uint64_t value, uint64_t& base)
        {
            return healthKnown ? QJsonValue(static_cast<qint64>(countSince(value, base)))
                               : QJsonValue(QJsonValue::Null);
        };
        entry.insert(QStringLiteral("dropouts"), count(source.health.dropouts, meter.dropoutBase));
        entry.insert(QStringLiteral("underruns"),
                     count(source.health.underruns, meter.underrunBase));
        entry.insert(QStringLiteral("reserveMs"),
                     healthKnown
                         ? QJsonValue(std::round(source.health.reserveMilliseconds * 10.0) / 10.0)
                         : QJsonValue(QJsonValue::Null));
        entry.insert(QStringLiteral("reserveMode"),
                     healthKnown ? QJsonValue(QString::fromLatin1(
                                       reserveModeName(source.health.reserveMode)))
                                 : QJsonValue(QJsonValue::Null));
        sources.insert(QString::fromStdString(source.name), entry);
    }

    QJsonObject senders;
    for (const auto& sender : reading.senders)
    {
        // Senders have no online or routed state; every channel is advanced with its new peak on
        // every update.
        auto& meter = channels["d" + sender.name];
        meter.channels.resize(sender.peaks.size());
        QJsonArray peaks;
        QJsonArray holds;
        for (size_t c = 0; c < sender.peaks.size(); ++c)
        {
            auto& channel = meter.channels[c];
            advance(channel, peakDb(sender.peaks[c]), elapsedSeconds);
            peaks.append(dbValue(channel.peak));
            holds.append(dbValue(channel.hold));
        }
        QJsonObject entry;
        entry.insert(QStringLiteral("peak"), peaks);
        entry.insert(QStringLiteral("hold"), holds);
        senders.insert(QString::fromStdString(sender.name), entry);
    }

    QJsonObject levels;
    levels.insert(QStringLiteral("sources"), sources);
    levels.insert(QStringLiteral("senders"), senders);
    return QString::fromUtf8(QJsonDocument(levels).toJson(QJsonDocument::Compact));
}

} // namespace lumbrel
