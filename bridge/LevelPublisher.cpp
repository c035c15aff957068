#include "bridge/LevelPublisher.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace lumbrel
{

namespace
{

QJsonValue dbValue(double db)
{
    if (!(db >= LevelPublisher::noiseFloorDb))
        return QJsonValue(QJsonValue::Null);
    return std::round(db * 10.0) / 10.0;
}

} // namespace

double LevelPublisher::peakDb(float peak)
{
    if (!(peak > 0.0f))
        return std::nan("");
    const double db = 20.0 * std::log10(static_cast<double>(peak));
    return db >= noiseFloorDb ? std::round(db * 10.0) / 10.0 : std::nan("");
}

void LevelPublisher::advance(Channel& channel, double db, double elapsedSeconds)
{
    channel.peak = std::isnan(db) ? -1000.0 : db;
    channel.holdAge += elapsedSeconds;
    if (channel.peak >= channel.hold)
    {
        channel.hold = channel.peak;
        channel.holdAge = 0.0;
    }
    else if (channel.holdAge > holdSeconds)
    {
        const double falling = std::min(channel.holdAge - holdSeconds, elapsedSeconds);
        channel.hold = std::max(channel.peak, channel.hold - holdFallDbPerSecond * falling);
    }
}

QString LevelPublisher::update(const AudioController::LevelReading& reading, double elapsedSeconds)
{
    QJsonObject sources;
    for (const auto& source : reading.sources)
    {
        auto& meter = channels["s" + source.name];
        meter.channels.resize(source.peaks.size());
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
        if (source.inUse && !meter.wasRouted)
            meter.dropoutBase = source.health.dropouts;
        meter.wasRouted = source.inUse;

        QJsonObject entry;
        entry.insert(QStringLiteral("peak"), peaks);
        entry.insert(QStringLiteral("hold"), holds);
        entry.insert(QStringLiteral("online"), source.active);
        entry.insert(QStringLiteral("routed"), source.inUse);
        const bool healthKnown = source.active && source.inUse;
        const double offset = source.health.clockOffsetPpm;
        entry.insert(QStringLiteral("fill"),
                     healthKnown
                         ? QJsonValue(std::round(source.health.fillSeconds * 1000.0) / 1000.0)
                         : QJsonValue(QJsonValue::Null));
        entry.insert(QStringLiteral("offsetPpm"), healthKnown && std::isfinite(offset)
                                                      ? QJsonValue(std::round(offset * 10.0) / 10.0)
                                                      : QJsonValue(QJsonValue::Null));
        entry.insert(QStringLiteral("dropouts"),
                     healthKnown ? QJsonValue(static_cast<qint64>(source.health.dropouts -
                                                                  meter.dropoutBase))
                                 : QJsonValue(QJsonValue::Null));
        sources.insert(QString::fromStdString(source.name), entry);
    }

    QJsonObject senders;
    for (const auto& sender : reading.senders)
    {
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
