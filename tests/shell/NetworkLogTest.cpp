// The application's log of network connections: what the runtime's senders refused and
// dropped, and what other senders did to its receivers, reaches lumbrel.network with the
// names and the reasons, over real sockets.

#include "app/NetworkLog.h"
#include "ndi/NdiLib.h"
#include "ndi/RuntimeStats.h"
#include "ndi/net/Socket.h"
#include "ndi/transport/AudioTransport.h"

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace lumbrel
{
namespace
{

// Messages of the lumbrel.network category only; it is global because a message handler is a plain
// function. Both tests share it, so each test clears it or starts it empty.
QStringList captured;

// Messages of every other category are dropped here and are not passed on to the previous handler.
void capture(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (QString::fromLatin1(context.category) == QStringLiteral("lumbrel.network"))
        captured.append(message);
}

// Polls the condition every 10 ms and gives up once the deadline has passed; a condition already
// true returns at once.
template <typename Condition> bool waitUntil(Condition condition, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

TEST(NetworkLog, RefusedAndClosedConnectionsOfASenderAreLoggedWithTheirLimit)
{
    NDIlib_initialize();
    NDIlib_send_create_t settings;
    settings.p_ndi_name = "Log Test";
    auto* sender = NDIlib_send_create(&settings);
    ASSERT_NE(sender, nullptr);
    // The sender's counters and limits; a nonzero port means it is listening.
    const auto stats = senderConnectionStats(sender);
    ASSERT_NE(stats.port, 0);
    const int waiting = stats.limits.maxPendingConnections;

    NetworkLog log;
    // The previous handler is kept so it can be restored at the end; the first poll only sets the
    // baseline and must log nothing.
    const auto previous = qInstallMessageHandler(capture);
    log.poll();
    EXPECT_TRUE(captured.isEmpty()) << "nothing happened yet";

    // One connection more than may wait for a Hello, none of them saying one.
    std::vector<Socket> peers;
    // Runs waiting + 1 times: with a limit of 4, five peers connect and exactly one of them is
    // over the limit.
    for (int i = 0; i <= waiting; ++i)
    {
        Socket peer(4, Socket::Type::stream);
        ASSERT_EQ(peer.connect({IpAddress::loopbackV4(), stats.port}), SocketResult::done);
        // Each peer is moved into the vector so it lives on after its loop iteration, for the rest
        // of the test.
        peers.push_back(std::move(peer));
    }
    // The test waits on the refusal counter instead of sleeping, so the poll afterwards is sure to
    // see the refusal.
    ASSERT_TRUE(waitUntil([&] { return senderConnectionStats(sender).refusedTooManyPending == 1; },
                          std::chrono::seconds(5)));
    log.poll();
    ASSERT_EQ(captured.size(), 1) << captured.join(QLatin1Char('\n')).toStdString();
    const auto fullName = QString::fromUtf8(senderConnectionStats(sender).fullName.c_str());
    EXPECT_EQ(captured.front(),
              QStringLiteral("sender \"%1\": 1 connection refused: %2 at most may wait for their "
                             "Hello")
                  .arg(fullName)
                  .arg(waiting));

    // The others are closed when their time for a Hello is up.
    captured.clear();
    // The remaining waiting peers must each be dropped for sending no Hello; the 15 s allow for
    // the 3 s time limit plus scheduling delays.
    ASSERT_TRUE(
        waitUntil([&] { return senderConnectionStats(sender).droppedNoHello == uint64_t(waiting); },
                  std::chrono::seconds(15)));
    log.poll();
    // A poll reports only what changed since the previous one, so the second poll adds nothing and
    // the drops appear in a single counted message.
    log.poll(); // nothing new: nothing more
    EXPECT_EQ(captured,
              QStringList{QStringLiteral("sender \"%1\": %2 connections closed for saying no "
                                         "Hello within 3 s")
                              .arg(fullName)
                              .arg(waiting)});

    qInstallMessageHandler(previous);
    NDIlib_send_destroy(sender);
    NDIlib_destroy();
}

TEST(NetworkLog, ASourceWhoseSenderRefusesUsIsLoggedWithTheSendersReason)
{
    TransportLimits full;
    // With no receivers allowed, the feed's first connection is refused.
    full.maxReceivers = 0; // every receiver is one too many
    auto& transport = AudioTransport::instance();
    auto sender = transport.openSender("REMOTE (Full)", full);
    const uint16_t port = sender->port();
    ASSERT_NE(port, 0);

    NetworkLog log;
    captured.clear();
    const auto previous = qInstallMessageHandler(capture);
    log.poll();
    EXPECT_TRUE(captured.isEmpty());

    // The resolver ignores the name and points the feed straight at the sender's loopback port.
    auto feed = transport.openFeed("REMOTE (Full)", std::make_shared<SourceHub>(),
                                   [port](const std::string&) {
                                       return SourceAddress{"127.0.0.1", port};
                                   });
    ASSERT_TRUE(
        waitUntil([&] { return feed->connectionStats().refused > 0; }, std::chrono::seconds(5)));
    log.poll();
    // The handler is restored before the assertions, so a failing ASSERT does not leave capture
    // installed.
    qInstallMessageHandler(previous);
    // Filtered, because the sender's own refusal is logged too and may come in any order.
    const auto source = captured.filter(QStringLiteral("source \"REMOTE (Full)\""));
    ASSERT_EQ(source.size(), 1) << captured.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(source.front().startsWith(
        QStringLiteral("source \"REMOTE (Full)\": refused by its sender (")));
    EXPECT_TRUE(source.front().endsWith(
        QStringLiteral("): too many receivers: the sender serves 0 receivers at most")));
    EXPECT_EQ(captured.filter(QStringLiteral("sender \"REMOTE (Full)\": ")).size(), 1)
        << "the sender's side, logged too";

    transport.close(feed);
    transport.close(sender);
}

} // namespace lumbrel
