/*
 * Logs network connection trouble by polling the runtime's sender and receiver counters every 2 s.
 * Each poll compares the current counters with copies kept from the previous poll, keyed by name,
 * and writes one line per counter that grew, with the number of new events and the sender's limits
 * or reason. The kept copies are replaced whole on each poll, so a name that disappears is
 * forgotten, and if it returns it is compared against a default record.
 */
#include "app/NetworkLog.h"

#include <QString>

#include <chrono>

namespace lumbrel
{

// Warnings and above are on by default; the information lines need the category enabled.
Q_LOGGING_CATEGORY(lcNetwork, "lumbrel.network", QtWarningMsg)

namespace
{

/// What a counter added since the last reading (all of it when the sender is new, or was
/// created again under the same name and started from 0).
uint64_t added(uint64_t now, uint64_t before)
{
    // A counter that went down means it restarted: before 5 and now 2 reports 2, not a
    // wrap-around.
    return now >= before ? now - before : now;
}

/// "1 connection", "2 connections".
QString count(uint64_t n, const char* thing)
{
    // Plural by a bare "s": count(1, "time") gives "1 time", count(3, "time") gives "3 times".
    return QString::number(n) + QLatin1Char(' ') + QString::fromLatin1(thing) +
           (n == 1 ? QString() : QStringLiteral("s"));
}

QString seconds(std::chrono::milliseconds time)
{
    // 1500 ms prints as "1.5 s".
    return QString::number(static_cast<double>(time.count()) / 1000.0) + QStringLiteral(" s");
}

} // namespace

NetworkLog::NetworkLog()
{
    // The timer is a member and is destroyed with this object, which ends the polling.
    timer.setInterval(std::chrono::seconds(2));
    QObject::connect(&timer, &QTimer::timeout, [this] { poll(); });
    timer.start();
}

void NetworkLog::poll()
{
    logSenders();
    logSources();
}

void NetworkLog::logSenders()
{
    std::map<std::string, SenderConnectionStats> current;
    for (auto& stats : senderConnectionStats())
    {
        // Copied rather than referenced, with a default record for a sender not seen before, so
        // all of a new sender's counts are reported.
        const SenderConnectionStats before = lastSenders.count(stats.fullName) != 0
                                                 ? lastSenders.at(stats.fullName)
                                                 : SenderConnectionStats{};
        const auto sender = QString::fromUtf8(stats.fullName.c_str());
        const auto& limits = stats.limits;
        if (const auto n = added(stats.refusedTooManyReceivers, before.refusedTooManyReceivers))
            qCWarning(lcNetwork).noquote()
                << QStringLiteral("sender \"%1\": %2 refused: it serves %3 receivers at most")
                       .arg(sender, count(n, "connection"))
                       .arg(limits.maxReceivers);
        if (const auto n = added(stats.refusedTooManyPending, before.refusedTooManyPending))
            qCWarning(lcNetwork).noquote()
                << QStringLiteral("sender \"%1\": %2 refused: %3 at most may wait for their "
                                  "Hello")
                       .arg(sender, count(n, "connection"))
                       .arg(limits.maxPendingConnections);
        if (const auto n = added(stats.droppedNotReading, before.droppedNotReading))
            qCWarning(lcNetwork).noquote()
                << QStringLiteral("sender \"%1\": %2 dropped for not reading (no audio taken "
                                  "for %3, or for %4 when a new receiver needed the place)")
                       .arg(sender, count(n, "receiver"))
                       .arg(seconds(limits.stalledReceiverTimeout), seconds(limits.displaceAfter));
        if (const auto n = added(stats.droppedNoHello, before.droppedNoHello))
            qCWarning(lcNetwork).noquote()
                << QStringLiteral("sender \"%1\": %2 closed for saying no Hello within %3")
                       .arg(sender, count(n, "connection"), seconds(limits.helloTimeout));
        // Any change of the served-receiver count is logged, up or down, including a drop to zero.
        if (stats.receivers != before.receivers)
            qCInfo(lcNetwork).noquote()
                << QStringLiteral("sender \"%1\": %2")
                       .arg(sender, count(static_cast<uint64_t>(stats.receivers), "receiver"));
        // emplace keeps the first of two entries with the same full name.
        current.emplace(stats.fullName, std::move(stats));
    }
    lastSenders = std::move(current);
}

void NetworkLog::logSources()
{
    std::map<std::string, ReceiverConnectionStats> current;
    for (auto& stats : receiverConnectionStats())
    {
        const ReceiverConnectionStats before = lastSources.count(stats.sourceName) != 0
                                                   ? lastSources.at(stats.sourceName)
                                                   : ReceiverConnectionStats{};
        const auto source = QString::fromUtf8(stats.sourceName.c_str());
        if (const auto n = added(stats.refused, before.refused))
            qCWarning(lcNetwork).noquote()
                << QStringLiteral("source \"%1\": refused by its sender (%2): %3")
                       .arg(source, count(n, "time"),
                            QString::fromUtf8(stats.refusedReason.c_str()));
        if (const auto n = added(stats.dropped, before.dropped))
            qCWarning(lcNetwork).noquote()
                << QStringLiteral("source \"%1\": dropped by its sender (%2): %3")
                       .arg(source, count(n, "time"),
                            QString::fromUtf8(stats.droppedReason.c_str()));
        // A plain loss is logged as information, not a warning, because it is not the sender
        // turning this receiver away.
        if (const auto n = added(stats.lost, before.lost))
            qCInfo(lcNetwork).noquote()
                << QStringLiteral("source \"%1\": connection lost (%2): %3")
                       .arg(source, count(n, "time"), QString::fromUtf8(stats.lostReason.c_str()));
        current.emplace(stats.sourceName, std::move(stats));
    }
    lastSources = std::move(current);
}

} // namespace lumbrel
