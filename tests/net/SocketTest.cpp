// The socket layer over loopback: the same tests on POSIX and on Windows (under Wine),
// so that the code above the layer can count on one behaviour.

#include "ndi/net/Socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace lumbrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{

/// Far longer than anything below takes: a wait that runs into it has failed.
constexpr int patienceMs = 20000;

/// A non-blocking TCP listener on 127.0.0.1 at a port the system chose.
struct Listener
{
    // Binds to port 0 so the system picks a free port, listens with a backlog of 4 and turns
    // non-blocking. If any step fails, port stays 0, which tests check before going on.
    Listener()
    {
        if (socket.isOpen() && socket.bind({IpAddress::loopbackV4(), 0}) && socket.listen(4) &&
            socket.setNonBlocking())
            if (const auto local = socket.localEndpoint())
                port = local->port;
    }

    /// Waits for the next connection.
    Socket accept()
    {
        // The listening socket is non-blocking, so accept waits for readability first. Any wait
        // result other than exactly 1 gives back a default, closed Socket.
        SocketPoller poller;
        poller.add(socket.handle(), true, false);
        if (poller.wait(patienceMs) != 1)
            return {};
        return socket.accept();
    }

    Socket socket{4, Socket::Type::stream};
    uint16_t port = 0;
};

/// A connected pair: a client that connected without blocking, and the accepted side.
struct Connection
{
    // A non-blocking connect may return done at once or wouldBlock. On wouldBlock, writability
    // followed by connectOutcome tells the result. On every failure path the constructor returns
    // with connected still false.
    explicit Connection(Listener& listener)
    {
        if (!client.setNonBlocking())
            return;
        const auto result = client.connect({IpAddress::loopbackV4(), listener.port});
        if (result == SocketResult::wouldBlock)
        {
            SocketPoller poller;
            const auto index = poller.add(client.handle(), false, true);
            if (poller.wait(patienceMs) != 1 || !poller.writable(index) ||
                client.connectOutcome() != SocketResult::done)
                return;
        }
        else if (result != SocketResult::done)
            return;
        // Accepted only after the client side finished connecting, and then made non-blocking like
        // the client.
        server = listener.accept();
        connected = server.isOpen() && server.setNonBlocking();
    }

    Socket client{4, Socket::Type::stream};
    // Default-constructed, so it stays closed until the accept succeeds.
    Socket server;
    bool connected = false;
};

/// Waits until the socket is readable; false after the patience ran out.
bool waitReadable(const Socket& socket)
{
    SocketPoller poller;
    const auto index = poller.add(socket.handle(), true, false);
    // Requires exactly one ready entry and that entry's readable flag; a time-out gives false.
    return poller.wait(patienceMs) == 1 && poller.readable(index);
}

} // namespace

TEST(Socket, StartsOnceAndKnowsTheMachine)
{
    EXPECT_TRUE(startNetworking());
    // A second start also succeeds, so code may call it more than once.
    EXPECT_TRUE(startNetworking());
    EXPECT_FALSE(machineHostName().empty());
}

TEST(Socket, AddressesReadAndWriteTheirText)
{
    struct Case
    {
        const char* text;
        int family;
        std::vector<uint8_t> firstBytes;
    };
    // Only the leading bytes are compared, and "::1" starts with zeros. toString must give back
    // the very text, so every case is written in its shortest form.
    const Case cases[] = {
        {"127.0.0.1", 4, {127, 0, 0, 1}},
        {"192.168.1.20", 4, {192, 168, 1, 20}},
        {"::1", 6, {0, 0, 0, 0}},
        {"ff02::fb", 6, {0xff, 0x02, 0, 0}},
    };
    for (const auto& c : cases)
    {
        const auto address = IpAddress::parse(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->family, c.family) << c.text;
        EXPECT_TRUE(std::equal(c.firstBytes.begin(), c.firstBytes.end(), address->bytes.begin()))
            << c.text;
        EXPECT_EQ(address->toString(), c.text);
    }
    // The zone after "%" becomes scopeId 1, and writing the address out and parsing it again gives
    // an equal address.
    const auto linkLocal = IpAddress::parse("fe80::1%1");
    ASSERT_TRUE(linkLocal);
    EXPECT_TRUE(linkLocal->isLinkLocalV6());
    EXPECT_EQ(linkLocal->scopeId, 1u);
    EXPECT_EQ(IpAddress::parse(linkLocal->toString()), linkLocal);
    // Refused: empty text, a host name, an octet above 255, a non-hex digit, and five IPv4 parts.
    for (const char* text : {"", "localhost", "300.1.1.1", "::g", "1.2.3.4.5"})
        EXPECT_FALSE(IpAddress::parse(text)) << text;
}

TEST(Socket, StreamCarriesBytesExactlyAndReportsTheOrderlyEnd)
{
    Listener listener;
    ASSERT_NE(listener.port, 0) << lastSocketError();
    Connection connection(listener);
    ASSERT_TRUE(connection.connected) << lastSocketError();
    ASSERT_TRUE(connection.client.setNoDelay());

    // Far more than the sockets' buffers hold: with nobody reading, the sender meets
    // wouldBlock; then both sides take turns until everything has arrived.
    std::vector<uint8_t> data(16u << 20);
    // i * 7 repeats every 256 bytes, and i >> 13 changes every 8192 bytes. Data moved or repeated
    // between those blocks therefore no longer matches.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
    size_t offset = 0;
    // Sends until the system buffers fill. Reaching the end of the data without a wouldBlock fails
    // the test, since the turn-taking below would then test nothing.
    for (;;)
    {
        size_t sent = 0;
        const auto result =
            connection.client.send(data.data() + offset, data.size() - offset, sent);
        offset += sent;
        if (result == SocketResult::wouldBlock)
            break;
        ASSERT_EQ(result, SocketResult::done) << lastSocketError();
        ASSERT_LT(offset, data.size()) << "the sender never had to wait";
    }

    std::vector<uint8_t> arrived;
    arrived.reserve(data.size());
    // Bounds the exchange so a stalled transfer fails instead of hanging.
    const auto deadline = Clock::now() + 120s;
    while (arrived.size() < data.size() && Clock::now() < deadline)
    {
        SocketPoller poller;
        const auto readIndex = poller.add(connection.server.handle(), true, false);
        // Asks for writability only while data remains. Once everything is sent, the client entry
        // no longer ends the wait.
        const auto writeIndex = poller.add(connection.client.handle(), false, offset < data.size());
        // The count returned is not used; each entry's flags are checked instead, and an empty
        // round simply loops.
        poller.wait(100);
        if (poller.writable(writeIndex))
        {
            size_t sent = 0;
            const auto result =
                connection.client.send(data.data() + offset, data.size() - offset, sent);
            // wouldBlock is allowed here, with sent then adding nothing; only failed stops the
            // test.
            ASSERT_NE(result, SocketResult::failed) << lastSocketError();
            offset += sent;
        }
        if (!poller.readable(readIndex))
            continue;
        uint8_t buffer[65536];
        // Reads until wouldBlock, because one readiness may cover more than a single 64 KiB
        // buffer.
        for (;;)
        {
            size_t received = 0;
            const auto result = connection.server.receive(buffer, sizeof buffer, received);
            if (result != SocketResult::done)
            {
                ASSERT_EQ(result, SocketResult::wouldBlock) << lastSocketError();
                break;
            }
            arrived.insert(arrived.end(), buffer, buffer + received);
        }
    }
    ASSERT_EQ(arrived.size(), data.size());
    EXPECT_TRUE(arrived == data);

    // After an orderly close, the peer must see closed rather than failed once the stream is fully
    // read.
    connection.client.close();
    ASSERT_TRUE(waitReadable(connection.server));
    uint8_t byte = 0;
    size_t received = 0;
    EXPECT_EQ(connection.server.receive(&byte, 1, received), SocketResult::closed);
}

TEST(Socket, ShutdownSendEndsOneDirectionAndAbortResets)
{
    Listener listener;
    Connection connection(listener);
    ASSERT_TRUE(connection.connected) << lastSocketError();

    // The server says its last word and ends its direction: the client reads the word, then
    // the end, and may still send.
    const uint8_t word[] = {'b', 'y', 'e'};
    size_t sent = 0;
    ASSERT_EQ(connection.server.send(word, sizeof word, sent), SocketResult::done);
    // Ends only the server's sending direction, after its three bytes were queued.
    ASSERT_TRUE(connection.server.shutdownSend()) << lastSocketError();
    std::vector<uint8_t> arrived;
    SocketResult result = SocketResult::wouldBlock;
    // The word and the end of the stream may come in separate reads, so the loop gathers data
    // until closed.
    while (result != SocketResult::closed)
    {
        ASSERT_TRUE(waitReadable(connection.client));
        uint8_t buffer[16];
        size_t received = 0;
        result = connection.client.receive(buffer, sizeof buffer, received);
        ASSERT_NE(result, SocketResult::failed) << lastSocketError();
        arrived.insert(arrived.end(), buffer, buffer + received);
    }
    EXPECT_EQ(arrived, std::vector<uint8_t>(word, word + sizeof word));
    const uint8_t reply = 'k';
    // The client's own direction is still open after the peer's shutdown, and the server can still
    // receive.
    ASSERT_EQ(connection.client.send(&reply, 1, sent), SocketResult::done);
    ASSERT_TRUE(waitReadable(connection.server));
    uint8_t got = 0;
    size_t received = 0;
    ASSERT_EQ(connection.server.receive(&got, 1, received), SocketResult::done);
    EXPECT_EQ(got, reply);

    // Aborting throws away what was not read and sent: the peer sees a failure, not an end.
    Connection second(listener);
    ASSERT_TRUE(second.connected) << lastSocketError();
    std::vector<uint8_t> unsent(1u << 20, 0x55);
    // The result is not checked. The aim is to leave a megabyte queued and unread, so the abort
    // has data to throw away.
    second.server.send(unsent.data(), unsent.size(), sent);
    second.server.abort();
    EXPECT_FALSE(second.server.isOpen());
    result = SocketResult::done;
    const auto deadline = Clock::now() + 20s;
    // Bytes delivered before the reset may still be read, so done and wouldBlock keep the loop
    // going until the reset or end shows. The 20 s deadline bounds it.
    while (result == SocketResult::done || result == SocketResult::wouldBlock)
    {
        ASSERT_LT(Clock::now(), deadline);
        uint8_t buffer[65536];
        result = second.client.receive(buffer, sizeof buffer, received);
        if (result == SocketResult::wouldBlock)
            std::this_thread::sleep_for(1ms);
    }
#if defined(_WIN32)
    // Windows resets too (a zero linger time makes closesocket abortive); under Wine 8 the
    // peer sees an orderly end instead.
    EXPECT_TRUE(result == SocketResult::failed || result == SocketResult::closed);
#else
    EXPECT_EQ(result, SocketResult::failed) << "a reset, not an orderly end";
#endif
}

TEST(Socket, NothingToReadIsWouldBlock)
{
    Listener listener;
    Connection connection(listener);
    ASSERT_TRUE(connection.connected);
    uint8_t buffer[16];
    // Preset to 1 so the test shows that wouldBlock sets received back to 0.
    size_t received = 1;
    EXPECT_EQ(connection.server.receive(buffer, sizeof buffer, received), SocketResult::wouldBlock);
    EXPECT_EQ(received, 0u);
    // A non-blocking accept with nothing pending returns a closed Socket.
    EXPECT_FALSE(listener.socket.accept().isOpen()) << "no second connection waits";
}

TEST(Socket, ConnectingToAClosedPortFails)
{
    uint16_t port = 0;
    {
        // The listener is destroyed at the end of the block, so its port no longer accepts.
        Listener gone;
        port = gone.port;
    }
    ASSERT_NE(port, 0);
    Socket client(4, Socket::Type::stream);
    ASSERT_TRUE(client.setNonBlocking());
    auto result = client.connect({IpAddress::loopbackV4(), port});
    // A refused connect may fail at once or report wouldBlock. In the second case the wait must
    // end with the socket writable, and connectOutcome gives failed.
    if (result == SocketResult::wouldBlock)
    {
        SocketPoller poller;
        const auto index = poller.add(client.handle(), false, true);
        ASSERT_EQ(poller.wait(patienceMs), 1) << "a refused connect must end the wait";
        EXPECT_TRUE(poller.writable(index));
        result = client.connectOutcome();
    }
    EXPECT_EQ(result, SocketResult::failed);
}

TEST(Socket, DatagramsArriveWholeWithTheirSender)
{
    Socket receiver(4, Socket::Type::datagram);
    Socket sender(4, Socket::Type::datagram);
    ASSERT_TRUE(receiver.bind({IpAddress::loopbackV4(), 0}));
    ASSERT_TRUE(sender.bind({IpAddress::loopbackV4(), 0}));
    ASSERT_TRUE(receiver.setNonBlocking());
    const auto to = receiver.localEndpoint();
    const auto from = sender.localEndpoint();
    ASSERT_TRUE(to && from);

    uint8_t buffer[2048];
    size_t received = 0;
    Endpoint source;
    // Nothing has been sent yet, so the non-blocking receive reports wouldBlock.
    EXPECT_EQ(receiver.receiveFrom(buffer, sizeof buffer, received, source),
              SocketResult::wouldBlock);

    // Sizes 1, 1200 and 2048; the last fills the 2048-byte buffer exactly.
    const std::vector<std::vector<uint8_t>> datagrams = {
        {1}, std::vector<uint8_t>(1200, 0xa5), std::vector<uint8_t>(2048, 0x5a)};
    for (const auto& datagram : datagrams)
        ASSERT_EQ(sender.sendTo(datagram.data(), datagram.size(), *to), SocketResult::done);
    // The test expects the datagrams to arrive over loopback in the order sent, each with the
    // sender's port.
    for (const auto& datagram : datagrams)
    {
        ASSERT_TRUE(waitReadable(receiver));
        ASSERT_EQ(receiver.receiveFrom(buffer, sizeof buffer, received, source),
                  SocketResult::done);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + received), datagram);
        EXPECT_EQ(source.address, IpAddress::loopbackV4());
        EXPECT_EQ(source.port, from->port);
    }

    // A datagram longer than the buffer is dropped whole, not cut.
    const std::vector<uint8_t> tooLong(600, 1);
    ASSERT_EQ(sender.sendTo(tooLong.data(), tooLong.size(), *to), SocketResult::done);
    ASSERT_TRUE(waitReadable(receiver));
    // 600 bytes into a 100-byte buffer is reported as failed, not as a short done.
    EXPECT_EQ(receiver.receiveFrom(buffer, 100, received, source), SocketResult::failed);
}

TEST(Socket, SharedPortNeedsReuseOnEverySocket)
{
    Socket first(4, Socket::Type::datagram);
    // Reuse is set before bind. The plain socket without it is refused the port, and the sharing
    // socket with it is allowed.
    ASSERT_TRUE(first.setReuseAddress());
    ASSERT_TRUE(first.bind({IpAddress::anyV4(), 0}));
    const auto port = first.localEndpoint()->port;

    Socket plain(4, Socket::Type::datagram);
    EXPECT_FALSE(plain.bind({IpAddress::anyV4(), port})) << "a port in use is refused";
    Socket sharing(4, Socket::Type::datagram);
    ASSERT_TRUE(sharing.setReuseAddress());
    EXPECT_TRUE(sharing.bind({IpAddress::anyV4(), port})) << lastSocketError();
}

TEST(Socket, MulticastInterfaceIsChosenByItsIpv4Address)
{
    Socket socket(4, Socket::Type::datagram);
    EXPECT_TRUE(socket.setMulticastInterface(IpAddress::loopbackV4())) << lastSocketError();
    // An IPv6 address is refused as a multicast interface here.
    EXPECT_FALSE(socket.setMulticastInterface(*IpAddress::parse("::1")));
    // A multicast datagram leaves through it (the route to the group is loopback's only).
    EXPECT_EQ(socket.sendTo(reinterpret_cast<const uint8_t*>("x"), 1,
                            {*IpAddress::parse("224.0.0.251"), 9}),
              SocketResult::done);
}

TEST(Socket, PollerTellsWhichSocketIsReady)
{
    Socket quiet(4, Socket::Type::datagram);
    Socket busy(4, Socket::Type::datagram);
    ASSERT_TRUE(quiet.bind({IpAddress::loopbackV4(), 0}));
    ASSERT_TRUE(busy.bind({IpAddress::loopbackV4(), 0}));
    const uint8_t byte = 42;
    // The byte goes from quiet to busy, so busy becomes readable and quiet does not.
    ASSERT_EQ(quiet.sendTo(&byte, 1, *busy.localEndpoint()), SocketResult::done);

    SocketPoller poller;
    // Waits until the byte has arrived, so the zero time-out polls below see it.
    ASSERT_TRUE(waitReadable(busy));
    for (int round = 0; round < 2; ++round) // the same poller, filled again
    {
        poller.clear();
        const auto quietIndex = poller.add(quiet.handle(), true, false);
        const auto busyIndex = poller.add(busy.handle(), true, false);
        // The same handle is added twice, once for reading and once for writing. Each index
        // reports only what it was added for.
        const auto writeIndex = poller.add(quiet.handle(), false, true);
        // Counts ready entries, not sockets: busy's read entry and quiet's write entry make 2.
        EXPECT_EQ(poller.wait(0), 2);
        EXPECT_FALSE(poller.readable(quietIndex));
        EXPECT_TRUE(poller.readable(busyIndex));
        EXPECT_FALSE(poller.writable(busyIndex)) << "not asked for";
        EXPECT_TRUE(poller.writable(writeIndex));
    }
    poller.clear();
    poller.add(quiet.handle(), true, false);
    // After clear only quiet's read entry remains, and it is not ready, so the count is 0.
    EXPECT_EQ(poller.wait(0), 0);
}

TEST(Socket, WakerInterruptsAWaitFromAnotherThread)
{
    Waker waker;
    ASSERT_TRUE(waker.isOpen());
    Socket idle(4, Socket::Type::datagram);
    ASSERT_TRUE(idle.bind({IpAddress::loopbackV4(), 0}));

    // Woken before the wait: the wait returns at once and drains.
    waker.wake();
    // Two wakes before one wait. The single wait must drain both, as the zero time-out poll on the
    // waker's handle shows.
    waker.wake();
    auto started = Clock::now();
    waker.wait({idle.handle()}, patienceMs);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(patienceMs / 2));
    SocketPoller poller;
    poller.add(waker.handle(), true, false);
    EXPECT_EQ(poller.wait(0), 0) << "drained: nothing left to read";

    // Woken during the wait, from another thread.
    std::atomic<bool> waiting{false};
    std::thread other(
        [&]
        {
            // The thread starts its delay only after the main thread is about to wait. The 50 ms
            // sleep makes the wake land during the wait rather than before it.
            while (!waiting.load())
                std::this_thread::yield();
            std::this_thread::sleep_for(50ms);
            waker.wake();
        });
    started = Clock::now();
    waiting.store(true);
    waker.wait({idle.handle()}, patienceMs);
    const auto waited = Clock::now() - started;
    other.join();
    EXPECT_LT(waited, std::chrono::milliseconds(patienceMs / 2)) << "the wake was missed";

    // Without a wake the wait lasts its time-out.
    started = Clock::now();
    // Nothing is ready and no wake comes. The check allows the wait to end as early as half of its
    // 200 ms time-out.
    waker.wait({idle.handle()}, 200);
    EXPECT_GE(Clock::now() - started, 100ms);
}

TEST(Socket, WakerWaitsOnSocketOwners)
{
    struct Owner
    {
        // wait also accepts pointers to objects that offer isOpen and nativeHandle, as this owner
        // does.
        bool isOpen() const { return socket.isOpen(); }
        SocketHandle nativeHandle() const { return socket.handle(); }
        Socket socket{4, Socket::Type::datagram};
    };
    Owner reader;
    Owner closed;
    // A closed owner in the list must not keep the wait from ending on the reader's datagram.
    closed.socket.close();
    ASSERT_TRUE(reader.socket.bind({IpAddress::loopbackV4(), 0}));
    Socket sender(4, Socket::Type::datagram);
    const uint8_t byte = 1;
    ASSERT_EQ(sender.sendTo(&byte, 1, *reader.socket.localEndpoint()), SocketResult::done);

    Waker waker;
    const auto started = Clock::now();
    waker.wait({&reader, &closed}, patienceMs);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(patienceMs / 2))
        << "the waiting datagram did not end the wait";
}

TEST(Socket, MovedSocketKeepsItsHandleAndClosesOnce)
{
    Socket first(4, Socket::Type::datagram);
    ASSERT_TRUE(first.isOpen());
    const auto handle = first.handle();
    // The handle moves to the new socket and the source reports closed. Only the final owner holds
    // the handle, and it can still bind.
    Socket second(std::move(first));
    EXPECT_FALSE(first.isOpen());
    EXPECT_EQ(second.handle(), handle);
    Socket third;
    third = std::move(second);
    EXPECT_EQ(third.handle(), handle);
    EXPECT_TRUE(third.bind({IpAddress::loopbackV4(), 0})) << "still a working socket";
}
