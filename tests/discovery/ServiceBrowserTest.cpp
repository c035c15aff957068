// The browser and its record cache as state machines: responses in, questions out, on a
// clock the test moves. No sockets. The peer's records come from a ServiceRecordBuilder of
// its own, as another Lumbrel would publish them.

#include "ndi/discovery/ServiceBrowser.h"
#include "ndi/discovery/RecordCache.h"
#include "ndi/discovery/ServiceRecordBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace lumbrel
{

namespace
{

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The fixed starting point of every test's clock, an hour past the zero of DiscoveryTime; expected
// times are written as start plus an offset.
const DiscoveryTime start = DiscoveryTime{} + std::chrono::hours(1);
const DomainName serviceType = {"_lumbrel-audio", "_tcp", "local"};
/// The owner wakes the browser at least this often (ServiceDirectory's longest sleep).
constexpr milliseconds tick{100};

// Only the first four of the 16 address bytes carry the IPv4 address; the rest stay zero.
NetworkInterface interfaceNamed(const std::string& name, uint32_t index, std::array<uint8_t, 16> v4)
{
    NetworkInterface itf;
    itf.name = name;
    itf.index = index;
    itf.ipv4 = {IpAddress{4, v4, 0}};
    return itf;
}

// An outgoing message tagged with the test clock time of the step that produced it.
struct Sent
{
    DiscoveryTime at;
    OutgoingMessage out;
};

class ServiceBrowserTest : public ::testing::Test
{
protected:
    explicit ServiceBrowserTest(std::chrono::seconds maxCacheTtl = 0s,
                                std::chrono::seconds peerTtl = 120s)
        : browser(serviceType, maxCacheTtl, start, 5),
          peer("_lumbrel-audio._tcp.local.", "peer", peerTtl, peerTtl),
          peerInterface(interfaceNamed("eth0", 9, {10, 0, 0, 7})),
          mix(peer.instance("PEER (Mix)", 7000,
                            {{"stream", "Mix"}, {"channels", "2"}, {"flag", ""}}))
    {
        browser.setInterfaces(
            {interfaceNamed("lo", 1, {127, 0, 0, 1}), interfaceNamed("eth1", 2, {192, 168, 1, 2})});
    }

    // Steps the browser at each of its deadlines, but never more than a tick apart, as its owner
    // would. With the next deadline 250 ms away, steps land at +100, +200 and +250 ms. max keeps
    // the clock from going backwards once a deadline has passed. The guard ends the loop if a
    // deadline stays at now. Afterwards the clock is set to until even when no step fell there.
    void runUntil(DiscoveryTime until)
    {
        for (int guard = 0; guard < 100000; ++guard)
        {
            const DiscoveryTime next = std::max(now, std::min(browser.nextDeadline(), now + tick));
            if (next > until)
                break;
            now = next;
            step();
        }
        now = until;
    }
    void runFor(milliseconds d) { runUntil(now + d); }
    void step()
    {
        Outbox out;
        // Everything the browser sends at this moment is recorded with the current time.
        browser.step(now, out);
        for (auto& o : out)
            sent.push_back({now, std::move(o)});
    }

    /// A response from the peer, heard on an interface.
    void hear(std::vector<ResourceRecord> answers, std::vector<ResourceRecord> additionals = {},
              uint32_t interfaceIndex = 1)
    {
        DnsMessage m;
        m.flags = DnsMessage::responseFlag | DnsMessage::authoritativeFlag;
        m.answers = std::move(answers);
        m.additionals = std::move(additionals);
        const MessageOrigin origin{IpAddress{4, {127, 0, 0, 2}, 0}, 5353, interfaceIndex, 4};
        // handleResponse only files the records; the instance list is rebuilt at the next step, as
        // the resolve test shows.
        browser.handleResponse(m, origin, now);
    }
    void hearWholeInstance(uint32_t interfaceIndex = 1)
    {
        // The PTR as the answer and SRV, TXT and A as additionals: all a browser needs to resolve
        // the instance from one message.
        hear({peer.ptr(mix)}, {peer.srv(mix), peer.txt(mix), address()}, interfaceIndex);
    }
    // The first A record of the peer's host, built from peerInterface, so it carries 10.0.0.7.
    ResourceRecord address() const { return peer.addresses(&peerInterface, RecordType::A).at(0); }

    /// When the browser asked for the name and type (on interface 1).
    std::vector<DiscoveryTime> askedAt(const DomainName& name, uint16_t type) const
    {
        // Only interface 1 is counted, so a question that goes out on both interfaces is counted
        // once; sameName makes the match ignore case.
        std::vector<DiscoveryTime> times;
        for (const auto& s : sent)
            if (s.out.interfaceIndex == 1)
                for (const auto& q : s.out.message.questions)
                    if (q.type == type && sameName(q.name, name))
                        times.push_back(s.at);
        return times;
    }

    DiscoveryTime now = start;
    ServiceBrowser browser;
    ServiceRecordBuilder peer;
    NetworkInterface peerInterface;
    PublishedInstance mix;
    std::vector<Sent> sent;
};

} // namespace

// The first query falls within the random first-query delay. The following intervals double from 1
// s: 1, 2, 4, 8 and 16 s put the sixth query 31 s after the first, inside the 40 s run. Six
// questions on two interfaces give the twelve messages checked below.
TEST_F(ServiceBrowserTest, AsksForTheServiceTypeAtGrowingIntervals)
{
    runUntil(start + 40s);
    const auto times = askedAt(serviceType, RecordType::PTR);
    ASSERT_EQ(times.size(), 6u);
    EXPECT_GE(times[0] - start, ServiceBrowser::firstQueryDelayMin);
    EXPECT_LE(times[0] - start, ServiceBrowser::firstQueryDelayMax);
    const milliseconds intervals[] = {1s, 2s, 4s, 8s, 16s};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(times[i + 1] - times[i], intervals[i]) << i;

    // Each question goes out on every interface, as a plain query with nothing known yet.
    ASSERT_EQ(sent.size(), 12u);
    for (const auto& s : sent)
    {
        EXPECT_FALSE(s.out.message.isResponse());
        EXPECT_FALSE(s.out.unicast);
        EXPECT_EQ(s.out.family, 4);
        EXPECT_EQ(s.out.message.questions.size(), 1u);
        EXPECT_TRUE(s.out.message.answers.empty());
    }
    EXPECT_EQ(sent[0].out.interfaceIndex, 1u);
    EXPECT_EQ(sent[1].out.interfaceIndex, 2u);
}

// generation counts changes to the list: 0 before the step, 1 once the instance appears, still 1
// after the same records again. txtValue finds "stream" when asked for "STREAM".
TEST_F(ServiceBrowserTest, ResolvesAnInstanceFromItsPtrSrvTxtAndAddress)
{
    hearWholeInstance();
    EXPECT_TRUE(browser.instances().empty()) << "the list changes at the next step";
    EXPECT_EQ(browser.generation(), 0u);
    step();
    ASSERT_EQ(browser.instances().size(), 1u);
    EXPECT_EQ(browser.generation(), 1u);
    const ServiceInstance& s = browser.instances()[0];
    EXPECT_EQ(s.name, "PEER (Mix)");
    EXPECT_EQ(s.hostName, "peer.local.");
    EXPECT_EQ(s.port, 7000);
    EXPECT_EQ(s.txt, (std::vector<std::pair<std::string, std::string>>{
                         {"stream", "Mix"}, {"channels", "2"}, {"flag", ""}}));
    EXPECT_EQ(s.txtValue("STREAM"), "Mix");
    ASSERT_EQ(s.addresses.size(), 1u);
    EXPECT_EQ(s.addresses[0].text, "10.0.0.7");
    EXPECT_EQ(s.addresses[0].family, 4);
    EXPECT_EQ(s.interfaceName, "lo");
    EXPECT_EQ(s.interfaceIndex, 1u);
    EXPECT_EQ(s.sourceAddress, "127.0.0.2");

    // The same records again change nothing.
    hearWholeInstance();
    step();
    EXPECT_EQ(browser.generation(), 1u);
}

// The addresses arrive with IPv6 first. The list must still show IPv4 first, then the global IPv6
// address, then the link-local one. The link-local address gets the index of the interface it was
// heard on, 2, as its scope.
TEST_F(ServiceBrowserTest, ListsIpv4AddressesFirstAndScopesLinkLocalOnes)
{
    NetworkInterface dual = peerInterface;
    dual.ipv6 = {IpAddress{6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 0},
                 IpAddress{6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 0}};
    std::vector<ResourceRecord> additionals = {peer.srv(mix), peer.txt(mix)};
    const auto addresses = peer.addresses(&dual, RecordType::ANY);
    additionals.insert(additionals.end(), addresses.rbegin(), addresses.rend()); // IPv6 first
    hear({peer.ptr(mix)}, additionals, 2);
    step();
    ASSERT_EQ(browser.instances().size(), 1u);
    const auto& list = browser.instances()[0].addresses;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].family, 4);
    EXPECT_EQ(list[0].text, "10.0.0.7");
    EXPECT_EQ(list[1].family, 6);
    EXPECT_EQ(list[1].bytes[0], 0x20);
    EXPECT_EQ(list[1].scopeId, 0u) << "a global address has no scope";
    EXPECT_EQ(list[2].family, 6);
    EXPECT_EQ(list[2].bytes[0], 0xfe);
    EXPECT_EQ(list[2].scopeId, 2u) << "a link-local address is scoped to where it was heard";
}

// A PTR alone makes the browser ask at once for the instance's SRV and TXT, then again 1, 2 and 4
// s later, each within a tick: four times by 8 s. It does not ask for the host's address while no
// SRV has named the host.
TEST_F(ServiceBrowserTest, AsksForWhatAnInstanceLacksAtGrowingIntervals)
{
    const DomainName inst = peer.instanceName(mix.label);
    hear({peer.ptr(mix)});
    step(); // as the owner does after handing over a message
    runFor(8s);
    EXPECT_TRUE(browser.instances().empty());
    // 1 s, 2 s, 4 s apart; each as soon as the browser is stepped after it is due.
    const auto srvTimes = askedAt(inst, RecordType::SRV);
    ASSERT_EQ(srvTimes.size(), 4u);
    EXPECT_EQ(srvTimes[0], start);
    const milliseconds intervals[] = {1s, 2s, 4s};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_GE(srvTimes[i + 1] - srvTimes[i], intervals[i]) << i;
        EXPECT_LE(srvTimes[i + 1] - srvTimes[i], intervals[i] + tick) << i;
    }
    EXPECT_EQ(askedAt(inst, RecordType::TXT), srvTimes);
    EXPECT_TRUE(askedAt(peer.hostName(), RecordType::A).empty());

    // With SRV and TXT, the host's addresses are asked for instead.
    sent.clear();
    hear({peer.srv(mix), peer.txt(mix)});
    step();
    runFor(1500ms);
    EXPECT_TRUE(browser.instances().empty());
    EXPECT_TRUE(askedAt(inst, RecordType::SRV).empty());
    // In the 1.5 s run, A and AAAA are each asked for twice: at once, and again a second later.
    EXPECT_EQ(askedAt(peer.hostName(), RecordType::A).size(), 2u);
    EXPECT_EQ(askedAt(peer.hostName(), RecordType::AAAA).size(), 2u);

    sent.clear();
    hear({address()});
    runFor(5s);
    ASSERT_EQ(browser.instances().size(), 1u);
    EXPECT_TRUE(askedAt(peer.hostName(), RecordType::A).empty()) << "resolved: no more asking";
}

// The cache refuses all of these: records of another service type, a PTR of this type in class 3,
// and an A record whose host no cached SRV record names.
TEST_F(ServiceBrowserTest, KeepsOnlyRecordsAboutItsServiceType)
{
    const ServiceRecordBuilder http("_http._tcp.local.", "web", 120s, 4500s);
    const auto page = http.instance("Web Page", 80, {});
    ResourceRecord chaos = peer.ptr(mix);
    chaos.rrclass = 3;
    // An address of a host that no cached SRV record names, and records of another type.
    hear({http.ptr(page), http.srv(page), http.txt(page), chaos, address()});
    EXPECT_TRUE(browser.cache().entries().empty());

    // An address in the same message as the SRV naming its host is kept.
    hear({address(), peer.srv(mix)});
    // The SRV and the A record are both kept because the SRV names the host, even though it comes
    // after the address in the message.
    EXPECT_EQ(browser.cache().entries().size(), 2u);
}

// Each PTR question carries, as known answers, only the instances heard on the interface it is
// sent on: Mix for index 1 and Other for index 2.
TEST_F(ServiceBrowserTest, QuestionsCarryTheInstancesKnownOnThatInterface)
{
    hearWholeInstance(1);
    const auto other = peer.instance("PEER (Other)", 7001, {});
    hear({peer.ptr(other)}, {}, 2);
    runUntil(start + ServiceBrowser::firstQueryDelayMax);
    ASSERT_EQ(askedAt(serviceType, RecordType::PTR).size(), 1u);
    for (const auto& s : sent)
    {
        if (s.out.message.questions.at(0).type != RecordType::PTR)
            continue;
        ASSERT_EQ(s.out.message.answers.size(), 1u) << "interface " << s.out.interfaceIndex;
        const ResourceRecord& known = s.out.message.answers[0];
        EXPECT_EQ(known.target[0], s.out.interfaceIndex == 1 ? "PEER (Mix)" : "PEER (Other)");
        // With the TTL it has left, in whole seconds.
        EXPECT_EQ(known.ttl, peer.otherTtl() - 1);
    }
}

// The goodbye is a record with TTL 0. The instance stays for goodbyeDelay, then goes, and
// generation reaches 2: one change for arriving, one for leaving.
TEST_F(ServiceBrowserTest, GoodbyeRemovesTheInstanceAfterAMoment)
{
    hearWholeInstance();
    step();
    ASSERT_EQ(browser.instances().size(), 1u);
    ResourceRecord goodbye = peer.ptr(mix);
    goodbye.ttl = 0;
    hear({goodbye});
    const DiscoveryTime saidAt = now;
    runUntil(saidAt + RecordCache::goodbyeDelay - 1ms);
    EXPECT_EQ(browser.instances().size(), 1u) << "kept a moment, in case another holds it";
    runUntil(saidAt + RecordCache::goodbyeDelay);
    EXPECT_TRUE(browser.instances().empty());
    EXPECT_EQ(browser.generation(), 2u);
}

TEST_F(ServiceBrowserTest, UniqueRecordEndsOtherDataOfItsNameASecondLater)
{
    hearWholeInstance();
    step();
    // A second SRV of other data within a second of the first: both kept (several packets
    // of one answer).
    runFor(500ms);
    PublishedInstance moved = mix;
    moved.port = 7001;
    hear({peer.srv(moved)});
    runFor(2s);
    const auto srvCount = [&]
    {
        return std::count_if(browser.cache().entries().begin(), browser.cache().entries().end(),
                             [](const CacheEntry& e) { return e.rr.type == RecordType::SRV; });
    };
    EXPECT_EQ(srvCount(), 2);
    EXPECT_EQ(browser.instances().at(0).port, 7001) << "the latest heard wins";

    // Later: the older data goes a second after the new record arrives.
    moved.port = 7002;
    hear({peer.srv(moved)});
    // The flush runs from the moment the third SRV is heard. All three SRVs stay until
    // cacheFlushGrace has passed, then only the newest remains.
    const DiscoveryTime flushedAt = now;
    runUntil(flushedAt + RecordCache::cacheFlushGrace - 1ms);
    EXPECT_EQ(srvCount(), 3);
    runUntil(flushedAt + RecordCache::cacheFlushGrace);
    EXPECT_EQ(srvCount(), 1);
    EXPECT_EQ(browser.instances().at(0).port, 7002);
}

// An instance heard on two interfaces is listed once, under the lower index. Hearing it again on
// index 2 does not move it back to eth1.
TEST_F(ServiceBrowserTest, HeardOnTwoInterfacesTheLowerIndexIsListed)
{
    hearWholeInstance(2);
    step();
    ASSERT_EQ(browser.instances().size(), 1u);
    EXPECT_EQ(browser.instances()[0].interfaceName, "eth1");
    hearWholeInstance(1);
    step();
    ASSERT_EQ(browser.instances().size(), 1u);
    EXPECT_EQ(browser.instances()[0].interfaceName, "lo");
    hearWholeInstance(2);
    step();
    EXPECT_EQ(browser.instances()[0].interfaceName, "lo");
}

TEST_F(ServiceBrowserTest, ListsEachInstanceUnderItsWholeNameAndAnOlderPeersUnderItsLabel)
{
    // Two full names that share their first 63 bytes, and one of a peer that writes no name
    // into its TXT record (its label is its name, as before names could be longer).
    const std::string common = "STUDIO-A-RACK-ROOM-SERVER-01 (Front of House Main Left Right ";
    const auto left = peer.instance(common + "Stereo Bus)", 7001, {{"stream", "L"}});
    const auto right = peer.instance(common + "Stereo Bux)", 7002, {{"stream", "R"}});
    ASSERT_NE(left.label, right.label);
    PublishedInstance older;
    older.name = older.label = "OLDER (Mic)";
    older.port = 7003;
    older.txt = {"stream=Mic"};
    // A label whose TXT name belongs to another label: listed under its label.
    PublishedInstance odd = older;
    odd.name = odd.label = "ODD (Mic)";
    odd.port = 7004;
    odd.txt = {"stream=Mic", "name=" + left.name};
    for (const auto& inst : {left, right, older, odd})
        hear({peer.ptr(inst)}, {peer.srv(inst), peer.txt(inst), address()});
    step();

    // The list is sorted bytewise by name: "ODD" sorts before "OLDER" because 'D' < 'L', and both
    // sort before the names starting with "STUDIO".
    const auto& list = browser.instances();
    ASSERT_EQ(list.size(), 4u);
    const struct
    {
        std::string name;
        std::string label;
        uint16_t port;
    } expected[] = {// sorted by name, bytewise
                    {"ODD (Mic)", "ODD (Mic)", 7004},
                    {"OLDER (Mic)", "OLDER (Mic)", 7003},
                    {left.name, left.label, 7001},
                    {right.name, right.label, 7002}};
    for (size_t i = 0; i < list.size(); ++i)
    {
        EXPECT_EQ(list[i].name, expected[i].name) << i;
        EXPECT_EQ(list[i].label, expected[i].label) << i;
        EXPECT_EQ(list[i].port, expected[i].port) << i;
    }
    // The whole name of a long instance is also readable from its TXT record under the key "name".
    EXPECT_EQ(list[2].txtValue("name"), left.name);
    EXPECT_EQ(list[2].txtValue("stream"), "L");
}

class ShortLivedRecords : public ServiceBrowserTest
{
protected:
    // Records that live 10 s, short enough to watch the refresh questions and the expiry within
    // one run.
    ShortLivedRecords() : ServiceBrowserTest(0s, 10s) {}
};

// With a 10 s lifetime, the refresh questions are due at 8, 8.5, 9 and 9.5 s. For i = 2, 10 s ×
// 900 / 1000 = 9 s. The upper bound allows 200 ms of jitter (2 % of 10 s) plus one tick. The
// host's A record is asked for just as often.
TEST_F(ShortLivedRecords, AreAskedForAgainNearTheirEndAndExpire)
{
    hearWholeInstance();
    step();
    ASSERT_EQ(browser.instances().size(), 1u);
    runUntil(start + 10s - 1ms);
    ASSERT_EQ(browser.instances().size(), 1u);
    // At 80, 85, 90 and 95 % of the lifetime, with up to 2 % of jitter, each within a tick.
    const auto times = askedAt(peer.instanceName(mix.label), RecordType::SRV);
    ASSERT_EQ(times.size(), 4u);
    for (size_t i = 0; i < times.size(); ++i)
    {
        const auto due = start + milliseconds(10s) * (800 + 50 * static_cast<int>(i)) / 1000;
        EXPECT_GE(times[i], due) << i;
        EXPECT_LE(times[i], due + 200ms + tick) << i;
    }
    EXPECT_EQ(askedAt(peer.hostName(), RecordType::A).size(), 4u);

    runUntil(start + 10s);
    EXPECT_TRUE(browser.instances().empty()) << "a responder that went silent is forgotten";
    EXPECT_TRUE(browser.cache().entries().empty());
}

class CappedCache : public ServiceBrowserTest
{
protected:
    // Records that live 120 s in a cache capped at 2 s, so the cap rather than the TTL decides
    // when they go.
    CappedCache() : ServiceBrowserTest(2s, 120s) {}
};

TEST_F(CappedCache, KeepsRecordsNoLongerThanTheCap)
{
    hearWholeInstance();
    step();
    ASSERT_EQ(browser.instances().size(), 1u);
    runUntil(start + 2s - 1ms);
    EXPECT_EQ(browser.instances().size(), 1u);
    runUntil(start + 2s);
    EXPECT_TRUE(browser.instances().empty());
}

// Each insertion writes the two low bytes of i into the address, so every record is new. The ten
// beyond maxEntries must not grow the cache. All records expire together at start + 120 s. expire
// returns true when it removed something, and false when nothing was left to remove.
TEST(RecordCache, HoldsAtMostItsLimit)
{
    RecordCache cache(0s, 1);
    ResourceRecord rr;
    rr.name = {"host", "local"};
    rr.type = RecordType::A;
    rr.ttl = 120;
    for (size_t i = 0; i < RecordCache::maxEntries + 10; ++i)
    {
        rr.address[0] = static_cast<uint8_t>(i >> 8);
        rr.address[1] = static_cast<uint8_t>(i);
        cache.insert(rr, IpAddress{}, 1, start);
    }
    EXPECT_EQ(cache.entries().size(), RecordCache::maxEntries);
    EXPECT_EQ(cache.nextExpiry(), start + 120s);
    EXPECT_TRUE(cache.expire(start + 120s));
    EXPECT_TRUE(cache.entries().empty());
    EXPECT_FALSE(cache.expire(start + 121s));
}

} // namespace lumbrel
