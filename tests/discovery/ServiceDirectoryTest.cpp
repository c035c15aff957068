// Discovery on the wire: this process, peer processes (discovery_peer) and python-zeroconf
// publishing and browsing on loopback. Every test here opens sockets, so each first checks
// that it runs in a network namespace of its own (no interface up but loopback) and skips
// itself otherwise; scripts/run-tests.sh provides that namespace.

#include "ndi/discovery/ServiceDirectory.h"
#include "ndi/discovery/DnsMessage.h"
#include "ndi/net/Socket.h"
#include "tests/discovery/TestSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace lumbrel
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{

// The do/while(false) wrapper lets the macro stand as one statement after an if. GTEST_SKIP
// returns from the function it appears in, so the macro must be used directly in a test body for
// the skip to end the test.
#define REQUIRE_PRIVATE_NAMESPACE()                                                                \
    do                                                                                             \
    {                                                                                              \
        if (!inPrivateLoopbackNamespace())                                                         \
            GTEST_SKIP() << "needs a private network namespace with only loopback, multicast on "  \
                            "(see scripts/run-tests.sh)";                                          \
    } while (false)

// Binds the directory to the loopback interface only, so each test sees only traffic inside its
// namespace and every address it lists is 127.0.0.1.
ServiceDirectoryOptions loopbackOptions()
{
    ServiceDirectoryOptions options;
    options.interfaces = {"lo"};
    return options;
}

// Linear search by listed name. The returned pointer points into the vector passed in, so it is
// valid only as long as that vector is. Tests therefore keep services() in a local, or dereference
// in the same full expression when the list is a temporary.
const ServiceInstance* find(const std::vector<ServiceInstance>& list, const std::string& name)
{
    for (const auto& s : list)
        if (s.name == name)
            return &s;
    return nullptr;
}

/// Waits until pred(services) holds; returns how long that took, or nothing on time-out.
std::optional<Clock::duration>
waitFor(const ServiceDirectory& directory,
        const std::function<bool(const std::vector<ServiceInstance>&)>& pred,
        Clock::duration timeout, Clock::time_point from = Clock::now())
{
    // The deadline counts from `from`, not from the call. Time already spent since an earlier
    // event, such as a peer reporting "registered", counts against the timeout and is included in
    // the returned duration.
    const auto deadline = from + timeout;
    // The generation is read before the predicate first runs. A change that lands between a check
    // and the following wait is then already newer than `seen`.
    uint64_t seen = directory.generation();
    for (;;)
    {
        // The predicate is checked before the deadline. A state that already holds succeeds even
        // with a zero timeout or a start time already past the deadline.
        if (pred(directory.services()))
            return Clock::now() - from;
        const auto now = Clock::now();
        if (now >= deadline)
            return std::nullopt;
        // duration_cast truncates, so 0.4 ms left would become a 0 ms wait. The extra millisecond
        // makes the next pass land at or after the deadline, which then returns nullopt. The
        // returned generation is the one the next wait starts from.
        seen = directory.waitForChange(
            seen, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
    }
}

// Each predicate captures the name by value, so the lambda stays valid after the argument string
// is gone.
auto has(const std::string& name)
{
    return [name](const std::vector<ServiceInstance>& l) { return find(l, name) != nullptr; };
}
auto lacks(const std::string& name)
{
    return [name](const std::vector<ServiceInstance>& l) { return find(l, name) == nullptr; };
}

// Truncates to whole milliseconds, for the latency bounds the tests assert.
long long ms(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Runs the discovery_peer program with instance name, port and record lifetime in seconds. Its
// progress comes back as output lines such as "registered", "announced <name>" and "bye", which
// waitForLine reads.
std::unique_ptr<ChildProcess> startPeer(const std::string& name, int port, int ttlSeconds)
{
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        LUMBREL_DISCOVERY_PEER, name, std::to_string(port), std::to_string(ttlSeconds)});
}

} // namespace

TEST(ServiceDirectory, OwnRegistrationIsResolvedAndWithdrawn)
{
    REQUIRE_PRIVATE_NAMESPACE();
    ServiceDirectory directory(loopbackOptions());
    ASSERT_TRUE(directory.isRunning()) << directory.error();
    // A nonzero id marks an accepted registration. That id is the handle for every later query and
    // for unregistering.
    const auto id = directory.registerService(
        "TESTHOST (Own Stream)", 45001,
        {{"txtvers", "1"}, {"stream", "Own Stream"}, {"channels", "2"}, {"rate", "48000"}});
    EXPECT_NE(id, 0u);
    // Before anything goes on the wire, registeredName already gives the name as asked, since
    // nothing has conflicted with it.
    EXPECT_EQ(directory.registeredName(id), "TESTHOST (Own Stream)");

    const auto took = waitFor(directory, has("TESTHOST (Own Stream)"), 3s);
    ASSERT_TRUE(took);
    // A freshly registered own instance must be listed within one second.
    EXPECT_LE(ms(*took), 1000);
    EXPECT_TRUE(directory.isAnnounced(id));

    const auto list = directory.services();
    const ServiceInstance* s = find(list, "TESTHOST (Own Stream)");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->port, 45001);
    EXPECT_EQ(s->hostName, directory.hostName());
    EXPECT_EQ(s->txtValue("stream"), "Own Stream");
    // The key was registered as "channels" but is looked up as "CHANNELS", so TXT keys must match
    // regardless of case.
    EXPECT_EQ(s->txtValue("CHANNELS"), "2");
    EXPECT_EQ(s->txtValue("rate"), "48000");
    EXPECT_EQ(s->txtValue("txtvers"), "1");
    ASSERT_FALSE(s->addresses.empty());
    EXPECT_EQ(s->addresses[0].text, "127.0.0.1");
    EXPECT_EQ(s->addresses[0].family, 4);
    // interfaceName and sourceAddress describe where the records arrived from: here the loopback
    // interface and its IPv4 address.
    EXPECT_EQ(s->interfaceName, "lo");
    EXPECT_EQ(s->sourceAddress, "127.0.0.1");

    // The generation is taken before unregistering. EXPECT_GT then shows that the removal itself
    // produced a change.
    const auto before = directory.generation();
    directory.unregisterService(id);
    // The name is gone at once on unregistering, before the withdrawal has been seen coming back.
    EXPECT_EQ(directory.registeredName(id), "");
    const auto gone = waitFor(directory, lacks("TESTHOST (Own Stream)"), 3s);
    ASSERT_TRUE(gone);
    EXPECT_LE(ms(*gone), 1000);
    EXPECT_GT(directory.generation(), before);
}

TEST(ServiceDirectory, PeerProcessAppearsAndLeavesWithGoodbye)
{
    REQUIRE_PRIVATE_NAMESPACE();
    ServiceDirectory directory(loopbackOptions());
    ASSERT_TRUE(directory.isRunning()) << directory.error();
    auto peer = startPeer("PEER (Goodbye)", 45002, 120);
    ASSERT_TRUE(peer->started());
    ASSERT_TRUE(peer->waitForLine("registered", 5s));
    // Taken right after the peer reports "registered". Passing it as `from` makes the one-second
    // bound count from the peer's registration, not from this line.
    const auto registeredAt = Clock::now();

    const auto took = waitFor(directory, has("PEER (Goodbye)"), 3s, registeredAt);
    ASSERT_TRUE(took) << "the peer's instance never appeared";
    EXPECT_LE(ms(*took), 1000);
    const auto list = directory.services();
    const ServiceInstance* s = find(list, "PEER (Goodbye)");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->port, 45002);
    EXPECT_EQ(s->txtValue("stream"), "peer");

    // The peer leaves on "quit": it prints "bye" and must exit with status 0. Only then is the
    // goodbye known to have been sent.
    peer->send("quit");
    ASSERT_TRUE(peer->waitForLine("bye", 5s));
    ASSERT_EQ(peer->wait(5s), 0);
    // The one-second bound for removal is measured from the peer's exit.
    const auto exitedAt = Clock::now();
    const auto gone = waitFor(directory, lacks("PEER (Goodbye)"), 5s, exitedAt);
    ASSERT_TRUE(gone) << "the instance stayed after the goodbye";
    EXPECT_LE(ms(*gone), 1000);
}

TEST(ServiceDirectory, KilledPeerDisappearsWhenItsRecordsExpire)
{
    REQUIRE_PRIVATE_NAMESPACE();
    ServiceDirectory directory(loopbackOptions());
    ASSERT_TRUE(directory.isRunning()) << directory.error();
    // A short record lifetime keeps the expiry path fast. With 2 s, the bound below is 2 × 1000 +
    // 500 = 2500 ms.
    constexpr int ttlSeconds = 2;
    auto peer = startPeer("PEER (Killed)", 45003, ttlSeconds);
    ASSERT_TRUE(peer->started());
    ASSERT_TRUE(peer->waitForLine("announced", 5s));
    ASSERT_TRUE(waitFor(directory, has("PEER (Killed)"), 3s));
    // Let it live through a few lifetimes of its records: it keeps them fresh.
    std::this_thread::sleep_for(std::chrono::seconds(2 * ttlSeconds));
    ASSERT_TRUE(find(directory.services(), "PEER (Killed)") != nullptr)
        << "records expired although the peer is alive";

    // With no goodbye, only the expiry of the peer's records can remove it from the list.
    peer->killHard(); // no goodbye
    const auto killedAt = Clock::now();
    const auto gone = waitFor(directory, lacks("PEER (Killed)"), 10s, killedAt);
    ASSERT_TRUE(gone) << "a peer killed without a goodbye never disappeared";
    EXPECT_LE(ms(*gone), ttlSeconds * 1000 + 500);
}

TEST(ServiceDirectory, NameConflictBetweenProcessesRenamesOne)
{
    REQUIRE_PRIVATE_NAMESPACE();
    ServiceDirectory directory(loopbackOptions());
    ASSERT_TRUE(directory.isRunning()) << directory.error();

    // Both start at once: the probes meet.
    auto peer = startPeer("SAME (Name)", 45004, 120);
    ASSERT_TRUE(peer->started());
    ASSERT_TRUE(peer->waitForLine("registered", 5s));
    // Registered right after the peer says "registered", not "announced". The two claims on "SAME
    // (Name)" then overlap in time.
    const auto id = directory.registerService("SAME (Name)", 45005, {{"stream", "parent"}});

    const auto both = waitFor(
        directory,
        [](const std::vector<ServiceInstance>& l)
        {
            // rfind(prefix, 0) == 0 is a prefix test. Exactly two entries must start with "SAME
            // (Name)": the original and its renamed copy.
            return std::count_if(l.begin(), l.end(),
                                 [](const ServiceInstance& s)
                                 { return s.name.rfind("SAME (Name)", 0) == 0; }) == 2;
        },
        10s);
    ASSERT_TRUE(both) << "two instances under distinct names expected";
    // The peer prints its final name after "announced ", which may differ from the one it was
    // started with.
    const auto peerLine = peer->waitForLine("announced ", 5s);
    ASSERT_TRUE(peerLine);
    const std::string peerName = peerLine->substr(std::string("announced ").size());
    const std::string ownName = directory.registeredName(id);
    EXPECT_NE(peerName, ownName);
    const std::vector<std::string> names = {peerName, ownName};
    // Either side may win. One of the two keeps the plain name and the other becomes "SAME (Name)
    // (2)".
    EXPECT_NE(std::find(names.begin(), names.end(), "SAME (Name)"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "SAME (Name) (2)"), names.end());

    // Stable: a while later both are still there with the same names, each with its port.
    std::this_thread::sleep_for(2s);
    const auto list = directory.services();
    const ServiceInstance* own = find(list, ownName);
    const ServiceInstance* theirs = find(list, peerName);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(own->port, 45005);
    EXPECT_EQ(theirs->port, 45004);
    // The own name has not changed again during the two seconds, so the conflict was settled once.
    EXPECT_EQ(directory.registeredName(id), ownName);
}

TEST(ServiceDirectory, LaterRegistrationOfATakenNameIsRenamed)
{
    REQUIRE_PRIVATE_NAMESPACE();
    ServiceDirectory directory(loopbackOptions());
    ASSERT_TRUE(directory.isRunning()) << directory.error();
    // This process announces first, so it keeps the name. The peer started later must be the one
    // renamed.
    const auto id = directory.registerService("TAKEN (Name)", 45006, {{"stream", "first"}});
    ASSERT_TRUE(waitFor(directory, has("TAKEN (Name)"), 3s));

    auto peer = startPeer("TAKEN (Name)", 45007, 120);
    ASSERT_TRUE(peer->started());
    const auto line = peer->waitForLine("announced ", 10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "announced TAKEN (Name) (2)");
    ASSERT_TRUE(waitFor(directory, has("TAKEN (Name) (2)"), 3s));
    EXPECT_EQ(directory.registeredName(id), "TAKEN (Name)");
    // find is dereferenced within the same full expression, while the temporary list is still
    // alive.
    EXPECT_EQ(find(directory.services(), "TAKEN (Name)")->port, 45006);
}

TEST(ServiceDirectory, ZeroconfBrowserSeesOurInstance)
{
    REQUIRE_PRIVATE_NAMESPACE();
    // The build leaves LUMBREL_ZEROCONF_PYTHON empty when no suitable Python exists, and the
    // interop tests skip.
    if (std::string(LUMBREL_ZEROCONF_PYTHON).empty())
        GTEST_SKIP() << "no Python with the zeroconf module";
    ServiceDirectory directory(loopbackOptions());
    ASSERT_TRUE(directory.isRunning()) << directory.error();
    const auto id = directory.registerService(
        "TESTHOST (Interop)", 45008,
        {{"txtvers", "1"}, {"stream", "Interop"}, {"channels", "8"}, {"rate", "96000"}});
    ASSERT_TRUE(waitFor(directory, has("TESTHOST (Interop)"), 3s));
    ASSERT_TRUE(directory.isAnnounced(id));

    // The browse script gets the instance name, the port and the expected TXT pairs. It prints
    // "found" once it has resolved a matching instance, and its exit status must be 0.
    ChildProcess browser(
        {LUMBREL_ZEROCONF_PYTHON, std::string(LUMBREL_DISCOVERY_SCRIPTS) + "/zeroconf_browse.py",
         "TESTHOST (Interop)", "45008", "txtvers=1", "stream=Interop", "channels=8", "rate=96000"});
    ASSERT_TRUE(browser.started());
    const auto found = browser.waitForLine("found", 30s);
    EXPECT_TRUE(found) << "python-zeroconf did not resolve our instance";
    EXPECT_EQ(browser.wait(30s), 0);
}

TEST(ServiceDirectory, SeesInstanceRegisteredByZeroconf)
{
    REQUIRE_PRIVATE_NAMESPACE();
    if (std::string(LUMBREL_ZEROCONF_PYTHON).empty())
        GTEST_SKIP() << "no Python with the zeroconf module";
    ServiceDirectory directory(loopbackOptions());
    ASSERT_TRUE(directory.isRunning()) << directory.error();

    ChildProcess publisher({LUMBREL_ZEROCONF_PYTHON,
                            std::string(LUMBREL_DISCOVERY_SCRIPTS) + "/zeroconf_register.py",
                            "OTHER (Python Peer)", "45009", "txtvers=1", "stream=Python Peer",
                            "channels=1", "rate=44100"});
    ASSERT_TRUE(publisher.started());
    // The generous 30 s covers starting Python and zeroconf's own registration.
    ASSERT_TRUE(publisher.waitForLine("registered", 30s));
    ASSERT_TRUE(waitFor(directory, has("OTHER (Python Peer)"), 5s))
        << "our browser did not see the zeroconf instance";
    const auto list = directory.services();
    const ServiceInstance* s = find(list, "OTHER (Python Peer)");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->port, 45009);
    // The host name comes from the Python publisher, not from this process, so the SRV target was
    // taken from its records.
    EXPECT_EQ(s->hostName, "zeroconf-peer.local.");
    EXPECT_EQ(s->txtValue("stream"), "Python Peer");
    EXPECT_EQ(s->txtValue("channels"), "1");
    ASSERT_FALSE(s->addresses.empty());
    EXPECT_EQ(s->addresses[0].text, "127.0.0.1");

    publisher.send("quit");
    ASSERT_TRUE(publisher.waitForLine("bye", 30s));
    // Removal here relies on the publisher's goodbye only; its records' lifetime is not waited
    // out.
    const auto gone = waitFor(directory, lacks("OTHER (Python Peer)"), 5s);
    EXPECT_TRUE(gone) << "zeroconf's goodbye was not honoured";
    EXPECT_EQ(publisher.wait(30s), 0);
}

TEST(ServiceDirectory, SeesInstanceZeroconfRegisteredBeforeItStarted)
{
    // Nothing is announced while we listen: the instance can only come from zeroconf's
    // answers to our questions, whose additional records include an NSEC record that
    // zeroconf writes in a form we cannot decode. That record alone is left out.
    REQUIRE_PRIVATE_NAMESPACE();
    if (std::string(LUMBREL_ZEROCONF_PYTHON).empty())
        GTEST_SKIP() << "no Python with the zeroconf module";
    ChildProcess publisher({LUMBREL_ZEROCONF_PYTHON,
                            std::string(LUMBREL_DISCOVERY_SCRIPTS) + "/zeroconf_register.py",
                            "EARLIER (Python Peer)", "45013", "txtvers=1", "stream=Python Peer",
                            "channels=2", "rate=48000"});
    ASSERT_TRUE(publisher.started());
    ASSERT_TRUE(publisher.waitForLine("registered", 30s));
    // Its announcements are over by now (register_service returns after them).
    std::this_thread::sleep_for(1s);

    // The directory starts only after the publisher's announcements are over. The instance can
    // then appear only through answers to the directory's own queries.
    ServiceDirectory directory(loopbackOptions());
    ASSERT_TRUE(directory.isRunning()) << directory.error();
    const auto took = waitFor(directory, has("EARLIER (Python Peer)"), 5s);
    ASSERT_TRUE(took) << "an instance registered before we started was never listed";
    // Discovery by querying is allowed two seconds, twice the bound for announced instances.
    EXPECT_LE(ms(*took), 2000);
    const auto list = directory.services();
    const ServiceInstance* s = find(list, "EARLIER (Python Peer)");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->port, 45013);
    EXPECT_EQ(s->hostName, "zeroconf-peer.local.");
    EXPECT_EQ(s->txtValue("stream"), "Python Peer");
    EXPECT_EQ(s->txtValue("channels"), "2");
    ASSERT_FALSE(s->addresses.empty());
    EXPECT_EQ(s->addresses[0].text, "127.0.0.1");
    // skippedRecords counts records left undecoded. A positive count, with the instance still
    // fully listed, shows one bad record does not spoil the rest of the message.
    EXPECT_GT(directory.skippedRecords(), 0u) << "zeroconf's NSEC record was expected";

    publisher.send("quit");
    ASSERT_TRUE(publisher.waitForLine("bye", 30s));
    EXPECT_TRUE(waitFor(directory, lacks("EARLIER (Python Peer)"), 5s))
        << "zeroconf's goodbye was not honoured";
    EXPECT_EQ(publisher.wait(30s), 0);
}

TEST(ServiceDirectory, SurvivesGarbageAndAnswersOneShotQueriesDirectly)
{
    REQUIRE_PRIVATE_NAMESPACE();
    ServiceDirectory directory(loopbackOptions());
    ASSERT_TRUE(directory.isRunning()) << directory.error();
    const auto id = directory.registerService("TESTHOST (One Shot)", 45010, {{"stream", "x"}});
    ASSERT_TRUE(waitFor(directory, has("TESTHOST (One Shot)"), 3s));

    // A plain DNS client on an ephemeral port.
    Socket s(4, Socket::Type::datagram);
    ASSERT_TRUE(s.isOpen());
    // The IPv4 multicast DNS group and port, where the directory listens.
    const Endpoint group{*IpAddress::parse("224.0.0.251"), 5353};
    // Sends out through loopback, the only interface the directory is bound to.
    s.setMulticastInterface(IpAddress::loopbackV4());

    // Garbage first: random bytes and broken messages must not disturb the directory.
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i)
    {
        // Lengths run from 12 to 311 bytes (12 + 0..299), so every packet is at least as long as a
        // DNS header.
        std::vector<uint8_t> junk(12 + random() % 300);
        for (auto& b : junk)
            b = static_cast<uint8_t>(random());
        if (i % 2)
            junk[2] = static_cast<uint8_t>(i % 4 ? 0x84 : 0x00); // look like a response/query
        s.sendTo(junk.data(), junk.size(), group);
    }

    // The id is checked in the reply: a direct answer to a one-shot query echoes it.
    DnsMessage query;
    query.id = 0x4242;
    Question q;
    // Asks for the service type's PTR records, which lists every instance of the service.
    q.name = fromDotted("_lumbrel-audio._tcp.local.");
    q.type = RecordType::PTR;
    query.questions.push_back(q);
    const auto bytes = query.serialize();

    // The garbage may have filled the receive queues: let the directory drain them, and ask
    // again should the query itself have been dropped.
    std::this_thread::sleep_for(300ms);
    std::optional<DnsMessage> reply;
    // Up to three sends, each followed by up to one second of polling. The loop ends as soon as
    // any received datagram parses.
    for (int attempt = 0; attempt < 3 && !reply; ++attempt)
    {
        ASSERT_EQ(s.sendTo(bytes.data(), bytes.size(), group), SocketResult::done);
        const auto deadline = Clock::now() + 1s;
        SocketPoller poller;
        while (!reply && Clock::now() < deadline)
        {
            // The poller is cleared and refilled on each pass. The short wait lets the one-second
            // deadline be rechecked regularly.
            poller.clear();
            poller.add(s.handle(), true, false);
            if (poller.wait(100) <= 0)
                continue;
            uint8_t buffer[9000];
            size_t got = 0;
            Endpoint from;
            if (s.receiveFrom(buffer, sizeof buffer, got, from) == SocketResult::done && got > 0)
                reply = DnsMessage::parse(buffer, got);
        }
    }
    s.close();
    ASSERT_TRUE(reply) << "no direct answer to a one-shot query";
    EXPECT_TRUE(reply->isResponse());
    EXPECT_EQ(reply->id, 0x4242);
    ASSERT_EQ(reply->questions.size(), 1u);
    ASSERT_FALSE(reply->answers.empty());
    EXPECT_EQ(reply->answers[0].type, RecordType::PTR);
    // The first label of the PTR target is the instance's label, which here is its whole name.
    EXPECT_EQ(reply->answers[0].target.at(0), "TESTHOST (One Shot)");
    // A direct answer carries a short lifetime, at most 10 s, not the usual lifetime of the
    // record.
    EXPECT_LE(reply->answers[0].ttl, 10u);
    // The PTR record is shared, so its answer must not ask caches to flush.
    EXPECT_FALSE(reply->answers[0].cacheFlush);

    // Still working afterwards.
    EXPECT_TRUE(directory.isAnnounced(id));
    directory.unregisterService(id);
    EXPECT_TRUE(waitFor(directory, lacks("TESTHOST (One Shot)"), 3s));
}

TEST(ServiceDirectory, ALongNameIsListedWholeAndItsRenameKeepsItsParentheses)
{
    REQUIRE_PRIVATE_NAMESPACE();
    ServiceDirectory directory(loopbackOptions());
    ASSERT_TRUE(directory.isRunning()) << directory.error();
    // 10 + 60 + 1 = 71 bytes: too long for one DNS label.
    const std::string longName = "LONGHOST (" + std::string(60, 'x') + ")"; // over 63 bytes
    const auto first = directory.registerService(longName, 45011, {{"stream", "a"}});
    EXPECT_EQ(directory.registeredName(first), longName);
    // The label stays within the DNS limit even though the name does not.
    EXPECT_LE(directory.registeredLabel(first).size(), DnsMessage::maxLabelLength);
    ASSERT_TRUE(waitFor(directory, has(longName), 3s));

    // The same name again: the second is renamed, whole, and both are listed.
    const auto second = directory.registerService(longName, 45012, {{"stream", "b"}});
    const std::string renamed = longName + " (2)";
    ASSERT_TRUE(waitFor(directory, has(renamed), 6s)) << "the renamed instance was not listed";
    EXPECT_EQ(directory.registeredName(first), longName);
    EXPECT_EQ(directory.registeredName(second), renamed);
    const auto list = directory.services();
    const ServiceInstance* one = find(list, longName);
    const ServiceInstance* two = find(list, renamed);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(one->port, 45011);
    EXPECT_EQ(two->port, 45012);
    // Each listed instance carries the label its registration reports, and the two labels differ.
    EXPECT_EQ(one->label, directory.registeredLabel(first));
    EXPECT_EQ(two->label, directory.registeredLabel(second));
    EXPECT_NE(one->label, two->label);
    EXPECT_LE(two->label.size(), DnsMessage::maxLabelLength);
    // The whole renamed name travels in the TXT "name" entry, since it does not fit in the label.
    EXPECT_EQ(two->txtValue("name"), renamed);
}

TEST(ServiceDirectory, TwoLongNamesThatShareTheirFirst63BytesAreBothListedAcrossProcesses)
{
    REQUIRE_PRIVATE_NAMESPACE();
    ServiceDirectory directory(loopbackOptions());
    ASSERT_TRUE(directory.isRunning()) << directory.error();
    // The prefix is 61 bytes, and the two names first differ in their 71st byte. Cutting both at
    // 63 bytes would give the same label.
    const std::string common = "STUDIO-A-RACK-ROOM-SERVER-01 (Front of House Main Left Right ";
    const std::string theirs = common + "Stereo Bus)";
    const std::string ours = common + "Stereo Bux)";
    ASSERT_EQ(theirs.substr(0, 63), ours.substr(0, 63));

    // No line is awaited here, so the peer registers at the same time as this process.
    auto peer = startPeer(theirs, 45015, 120);
    ASSERT_TRUE(peer->started());
    const auto id = directory.registerService(ours, 45016, {{"stream", "ours"}});
    ASSERT_TRUE(waitFor(
        directory,
        [&](const std::vector<ServiceInstance>& l)
        { return find(l, theirs) != nullptr && find(l, ours) != nullptr; },
        5s))
        << "both were expected under their whole names";
    const auto line = peer->waitForLine("announced ", 5s);
    ASSERT_TRUE(line);
    // The labels differ, so there is no conflict, and the peer keeps its name unchanged.
    EXPECT_EQ(*line, "announced " + theirs) << "no conflict, so no rename";
    EXPECT_EQ(directory.registeredName(id), ours);
    const auto list = directory.services();
    EXPECT_EQ(find(list, theirs)->port, 45015);
    EXPECT_EQ(find(list, ours)->port, 45016);
    EXPECT_EQ(find(list, theirs)->txtValue("stream"), "peer");
    EXPECT_EQ(find(list, ours)->txtValue("stream"), "ours");

    peer->send("quit");
    ASSERT_TRUE(peer->waitForLine("bye", 5s));
    EXPECT_TRUE(waitFor(directory, lacks(theirs), 3s));
    // The peer's goodbye removes only its own instance.
    EXPECT_NE(find(directory.services(), ours), nullptr);
}

TEST(ServiceDirectory, ZeroconfBrowserSeesAValidInstanceOfALongNameAndItsWholeNameInTxt)
{
    REQUIRE_PRIVATE_NAMESPACE();
    if (std::string(LUMBREL_ZEROCONF_PYTHON).empty())
        GTEST_SKIP() << "no Python with the zeroconf module";
    ServiceDirectory directory(loopbackOptions());
    ASSERT_TRUE(directory.isRunning()) << directory.error();
    // As the runtime publishes a sender: machine and stream, and the full name, which is
    // longer than a label and holds a character that the label's cut falls inside.
    const std::string machine = "STUDIO-A-RACK-ROOM-SERVER-01";
    // The stream holds multi-byte UTF-8 sequences, one of which straddles the point where the
    // label is cut.
    const std::string stream = "Front of House B\xC3\xBChne \xE2\x99\xAA Main Left Right Bus";
    const std::string fullName = machine + " (" + stream + ")";
    const auto id = directory.registerService(
        fullName, 45014, {{"txtvers", "1"}, {"machine", machine}, {"stream", stream}});
    ASSERT_TRUE(waitFor(directory, has(fullName), 3s));

    // Found by its TXT record alone: the browser is not told the label.
    ChildProcess browser(
        {LUMBREL_ZEROCONF_PYTHON, std::string(LUMBREL_DISCOVERY_SCRIPTS) + "/zeroconf_browse.py",
         "-", "45014", "txtvers=1", "machine=" + machine, "stream=" + stream, "name=" + fullName});
    ASSERT_TRUE(browser.started());
    EXPECT_TRUE(browser.waitForLine("found", 30s)) << "python-zeroconf did not resolve it";
    // The browser prints the label after "label ", six bytes, hence substr(6).
    const auto label = browser.waitForLine("label ", 10s);
    ASSERT_TRUE(label) << "python-zeroconf saw no valid instance";
    EXPECT_EQ(label->substr(6), directory.registeredLabel(id));
    // The label begins with the name itself, so its first 40 bytes match those of the full name.
    EXPECT_EQ(label->substr(6, 40), fullName.substr(0, 40)) << "a readable label";
    EXPECT_EQ(browser.wait(30s), 0);
}

} // namespace lumbrel
