// The responder as a state machine: messages in, messages out, on a clock the test moves.
// No sockets: each test feeds it messages and looks at what it would send, and when.

#include "ndi/discovery/ServiceResponder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lumbrel
{

namespace
{

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const DiscoveryTime start = DiscoveryTime{} + std::chrono::hours(1);
constexpr uint16_t mdnsPort = 5353;
const DomainName serviceType = {"_lumbrel-audio", "_tcp", "local"};
const DomainName hostName = {"studio", "local"};

// Builds the full instance name published for a label. For example, "STUDIO (Main)" becomes four
// labels: STUDIO (Main), _lumbrel-audio, _tcp and local. The first label is kept whole, spaces and
// parentheses included.
DomainName instanceName(const std::string& label)
{
    return {label, "_lumbrel-audio", "_tcp", "local"};
}

// A single IPv4 loopback interface with index 1; the tests compare each outgoing interfaceIndex
// against this 1.
NetworkInterface loopback()
{
    NetworkInterface itf;
    itf.name = "lo";
    itf.index = 1;
    itf.loopback = true;
    itf.ipv4 = {IpAddress{4, {127, 0, 0, 1}, 0}};
    return itf;
}

// One outgoing message and the fake-clock time it was produced, so the tests can check the spacing
// between sends.
struct Sent
{
    DiscoveryTime at;
    OutgoingMessage out;
};

// A probe is a query, with no response flag, that both asks a question and carries the records it
// proposes in its authority section.
bool isProbe(const DnsMessage& m)
{
    return !m.isResponse() && !m.questions.empty() && !m.authorities.empty();
}

// An announcement is an unsolicited response: no questions, a PTR record first and a positive TTL.
// The TTL test rules out goodbyes, whose records carry TTL 0.
bool isAnnouncement(const DnsMessage& m)
{
    return m.isResponse() && !m.answers.empty() && m.answers[0].type == RecordType::PTR &&
           m.answers[0].ttl > 0 && m.questions.empty();
}

// Returns the first record of the type, or nullptr. The pointer points into the list and stays
// valid only while that list is not resized.
const ResourceRecord* findRecord(const std::vector<ResourceRecord>& list, uint16_t type)
{
    for (const auto& rr : list)
        if (rr.type == type)
            return &rr;
    return nullptr;
}

Question question(const DomainName& name, uint16_t type)
{
    Question q;
    q.name = name;
    q.type = type;
    return q;
}

class ServiceResponderTest : public ::testing::Test
{
protected:
    // Every test starts from this responder on the loopback interface. setInterfaces runs before
    // any add, so the first probes already have an interface to go out on.
    ServiceResponderTest()
        : responder(ServiceRecordBuilder("_lumbrel-audio._tcp.local.", "studio", 120s, 4500s),
                    mdnsPort, 11)
    {
        responder.setInterfaces({loopback()});
    }

    // Registers at the current fake time with the single TXT entry stream=Main, which is why every
    // TXT record checked below starts with "stream=Main".
    RegistrationId add(const std::string& name, uint16_t port = 5000)
    {
        return responder.add(name, port, {{"stream", "Main"}}, now);
    }

    /// Steps the responder at each of its deadlines up to `until`, as its owner does, and
    /// keeps what it sends.
    void runUntil(DiscoveryTime until)
    {
        // The cap on steps keeps a responder whose deadline never moves forward from hanging the
        // test.
        for (int guard = 0; guard < 10000; ++guard)
        {
            // A deadline already past is stepped at `now` rather than turning the clock back. With
            // nothing pending, nextDeadline is DiscoveryTime::max(), which exceeds any `until` and
            // ends the loop.
            const DiscoveryTime next = std::max(now, responder.nextDeadline());
            if (next > until)
                break;
            now = next;
            step();
        }
        // The clock ends exactly at `until` even when the last deadline came earlier, so
        // consecutive runFor windows add up.
        now = until;
    }
    void runFor(milliseconds d) { runUntil(now + d); }
    void step()
    {
        Outbox out;
        responder.step(now, out);
        keep(out);
    }
    // Stamps each message with the current fake time; the messages are moved out of the Outbox.
    void keep(Outbox& out)
    {
        for (auto& o : out)
            sent.push_back({now, std::move(o)});
    }

    /// Registers and runs until the instance is established (probed and announced twice).
    RegistrationId established(const std::string& name)
    {
        const auto id = add(name);
        // Three seconds cover the random first delay, all three probes and both announcements, as
        // the first test checks with its five sends.
        runFor(3s);
        EXPECT_TRUE(responder.isAnnounced(id));
        sent.clear();
        return id;
    }

    /// What the responder answers to a query from the multicast DNS port (or `fromPort`),
    /// within `wait` of it.
    std::vector<Sent> ask(const DnsMessage& query, milliseconds wait = 200ms,
                          uint16_t fromPort = mdnsPort)
    {
        // Clearing first makes the result only this query's reply and whatever else falls due
        // within `wait`.
        sent.clear();
        MessageOrigin origin{IpAddress{4, {127, 0, 0, 1}, 0}, fromPort, 1, 4};
        Outbox out;
        // Replies sent at once land in `out` here; delayed replies come from the steps inside
        // runFor.
        responder.handleQuery(query, origin, now, out);
        keep(out);
        // With a wait of 0 ms, runFor still steps any deadline that falls due exactly at `now`.
        runFor(wait);
        return sent;
    }

    DnsMessage response(std::vector<ResourceRecord> answers)
    {
        DnsMessage m;
        m.flags = DnsMessage::responseFlag | DnsMessage::authoritativeFlag;
        m.answers = std::move(answers);
        return m;
    }

    /// Someone else's SRV record for the name: same instance, another host and port.
    ResourceRecord theirSrv(const std::string& label, uint16_t port = 6000)
    {
        // Clashes with our SRV for the same name because its target is another host and, by
        // default, its port is 6000 against our 5000.
        ResourceRecord rr;
        rr.name = instanceName(label);
        rr.type = RecordType::SRV;
        rr.cacheFlush = true;
        rr.ttl = 120;
        rr.port = port;
        rr.target = {"other", "local"};
        return rr;
    }

    /// A TXT record like ours, for the same name.
    ResourceRecord theirTxt(const std::string& label)
    {
        ResourceRecord rr;
        rr.name = instanceName(label);
        rr.type = RecordType::TXT;
        rr.cacheFlush = true;
        rr.ttl = 120;
        // The same TXT content as ours, so in a tie-break only the SRV records differ.
        rr.txt = {"stream=Main"};
        return rr;
    }

    // The fake clock shared by all helpers; `sent` keeps every message until a test or helper
    // clears it.
    DiscoveryTime now = start;
    ServiceResponder responder;
    std::vector<Sent> sent;
};

} // namespace

TEST_F(ServiceResponderTest, ProbesThreeTimes250msApartThenAnnouncesTwiceASecondApart)
{
    const auto id = add("STUDIO (Main)");
    EXPECT_EQ(responder.registeredName(id), "STUDIO (Main)");
    // Adding only schedules the probes; nothing counts as announced yet.
    EXPECT_FALSE(responder.isAnnounced(id));
    runFor(3s);

    // Three probes plus two announcements, and nothing else, within the 3 s window.
    ASSERT_EQ(sent.size(), 5u);
    for (int i = 0; i < 3; ++i)
    {
        const DnsMessage& probe = sent[i].out.message;
        EXPECT_TRUE(isProbe(probe)) << i;
        ASSERT_EQ(probe.questions.size(), 1u);
        EXPECT_EQ(probe.questions[0].name, instanceName("STUDIO (Main)"));
        EXPECT_EQ(probe.questions[0].type, RecordType::ANY);
        // Probes ask for multicast answers, not unicast ones.
        EXPECT_FALSE(probe.questions[0].unicastResponse);
        ASSERT_EQ(probe.authorities.size(), 2u);
        EXPECT_EQ(probe.authorities[0].type, RecordType::SRV);
        EXPECT_EQ(probe.authorities[0].port, 5000);
        EXPECT_EQ(probe.authorities[1].type, RecordType::TXT);
        EXPECT_EQ(sent[i].out.interfaceIndex, 1u);
        EXPECT_FALSE(sent[i].out.unicast);
    }
    // The first probe waits a random delay of at most firstProbeDelayMax after registration.
    EXPECT_LE(sent[0].at - start, ServiceResponder::firstProbeDelayMax);
    EXPECT_EQ(sent[1].at - sent[0].at, ServiceResponder::probeInterval);
    EXPECT_EQ(sent[2].at - sent[1].at, ServiceResponder::probeInterval);

    for (int i = 3; i < 5; ++i)
    {
        const DnsMessage& a = sent[i].out.message;
        ASSERT_TRUE(isAnnouncement(a)) << i;
        EXPECT_TRUE(a.flags & DnsMessage::authoritativeFlag);
        ASSERT_EQ(a.answers.size(), 4u); // PTR, SRV, TXT, A
        EXPECT_EQ(a.answers[0].target, instanceName("STUDIO (Main)"));
        EXPECT_EQ(a.answers[1].type, RecordType::SRV);
        EXPECT_EQ(a.answers[2].txt, (std::vector<std::string>{"stream=Main"}));
        EXPECT_EQ(a.answers[3].type, RecordType::A);
        // The A record carries the loopback interface's own address.
        EXPECT_EQ(a.answers[3].address[0], 127);
    }
    // The first announcement follows the last probe by one probeInterval, not by announceInterval.
    EXPECT_EQ(sent[3].at - sent[2].at, ServiceResponder::probeInterval);
    EXPECT_EQ(sent[4].at - sent[3].at, ServiceResponder::announceInterval);
    EXPECT_TRUE(responder.isAnnounced(id));
}

TEST_F(ServiceResponderTest, IsAnnouncedFromItsFirstAnnouncement)
{
    const auto id = add("STUDIO (Main)");
    // Counted from start, this window covers the random first delay plus the two intervals up to
    // the third probe, whatever that delay turned out to be.
    runFor(ServiceResponder::firstProbeDelayMax + 2 * ServiceResponder::probeInterval);
    ASSERT_EQ(sent.size(), 3u); // the probes
    EXPECT_FALSE(responder.isAnnounced(id));
    // One more interval brings the first announcement, and isAnnounced turns true with it, before
    // the second announcement.
    runFor(ServiceResponder::probeInterval);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(isAnnouncement(sent.back().out.message));
    EXPECT_TRUE(responder.isAnnounced(id));
}

TEST_F(ServiceResponderTest, AnnouncesAgainBeforeItsRecordsExpire)
{
    // TTLs of 10 s and 20 s make the refreshes fall inside a 30 s run.
    ServiceResponder shortLived(
        ServiceRecordBuilder("_lumbrel-audio._tcp.local.", "studio", 10s, 20s), mdnsPort, 3);
    shortLived.setInterfaces({loopback()});
    shortLived.add("SHORT (Lived)", 1, {}, now);
    std::vector<DiscoveryTime> announcements;
    for (int guard = 0; guard < 100; ++guard)
    {
        // The same stepping as runUntil, but only the times of announcements are kept.
        now = std::max(now, shortLived.nextDeadline());
        if (now > start + 30s)
            break;
        Outbox out;
        shortLived.step(now, out);
        for (const auto& o : out)
            if (isAnnouncement(o.message))
                announcements.push_back(now);
    }
    // Two announcements a second apart, then one at 80 % of the shorter lifetime (10 s).
    ASSERT_GE(announcements.size(), 5u);
    EXPECT_EQ(announcements[1] - announcements[0], 1s);
    EXPECT_EQ(announcements[2] - announcements[1], 8s);
    // Each later refresh again comes 8 s after the previous one, not re-timed from registration.
    EXPECT_EQ(announcements[3] - announcements[2], 8s);
    EXPECT_EQ(announcements[4] - announcements[3], 8s);
}

TEST_F(ServiceResponderTest, ConflictingAnswerWhileProbingRenamesAndProbesTheNewName)
{
    const auto id = add("STUDIO (Main)");
    // By this time the first probe has surely gone out, since its delay is at most
    // firstProbeDelayMax.
    runUntil(start + ServiceResponder::firstProbeDelayMax); // the first probe is out
    ASSERT_EQ(sent.size(), 1u);

    // A conflicting SRV answer during probing renames the instance at once, before its next probe.
    responder.handleResponse(response({theirSrv("STUDIO (Main)")}), now);
    EXPECT_EQ(responder.registeredName(id), "STUDIO (Main) (2)");
    EXPECT_FALSE(responder.isAnnounced(id));

    sent.clear();
    runFor(3s);
    ASSERT_EQ(sent.size(), 5u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sent[i].out.message.questions.at(0).name, instanceName("STUDIO (Main) (2)"));
    // Probing the new name starts over with a fresh random delay, counted from when the conflict
    // came in.
    EXPECT_LE(sent[0].at - (start + ServiceResponder::firstProbeDelayMax),
              ServiceResponder::firstProbeDelayMax);
    EXPECT_EQ(sent[3].out.message.answers[0].target, instanceName("STUDIO (Main) (2)"));
    EXPECT_TRUE(responder.isAnnounced(id));

    // A second conflict takes the name after that.
    const auto other = add("TAKEN");
    runUntil(now + ServiceResponder::firstProbeDelayMax);
    responder.handleResponse(response({theirSrv("TAKEN")}), now);
    // A conflict on the renamed TAKEN (2) gives TAKEN (3): the suffix counts up on the base name
    // rather than nesting as TAKEN (2) (2).
    responder.handleResponse(response({theirSrv("TAKEN (2)")}), now);
    EXPECT_EQ(responder.registeredName(other), "TAKEN (3)");
}

TEST_F(ServiceResponderTest, ALongNameIsProbedUnderItsLabelAndRenamedWhole)
{
    const std::string longName =
        "STUDIO-A-RACK-ROOM-SERVER-01 (Front of House Main Left Right Stereo Bus)";
    // labelFor derives the DNS label from a name too long to publish as one label; the test takes
    // the label from it rather than spelling it out.
    const std::string label = ServiceRecordBuilder::labelFor(longName);
    const auto id = add(longName);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(responder.registeredName(id), longName);
    EXPECT_EQ(responder.registeredLabel(id), label);
    runUntil(start + ServiceResponder::firstProbeDelayMax);
    ASSERT_EQ(sent.size(), 1u);
    const DnsMessage& probe = sent[0].out.message;
    EXPECT_EQ(probe.questions.at(0).name, instanceName(label));
    ASSERT_NE(findRecord(probe.authorities, RecordType::TXT), nullptr);
    // The caller's TXT entries come first, then name= with the full, unshortened name.
    EXPECT_EQ(findRecord(probe.authorities, RecordType::TXT)->txt,
              (std::vector<std::string>{"stream=Main", "name=" + longName}));

    // Someone holds the label: the whole name is renamed, and its label follows.
    responder.handleResponse(response({theirSrv(label)}), now);
    const std::string renamed = longName + " (2)";
    EXPECT_EQ(responder.registeredName(id), renamed);
    // The label is derived again from the renamed whole name, not made by adding a suffix to the
    // old label.
    EXPECT_EQ(responder.registeredLabel(id), ServiceRecordBuilder::labelFor(renamed));
    sent.clear();
    runFor(3s);
    ASSERT_EQ(sent.size(), 5u);
    const DnsMessage& announcement = sent[3].out.message;
    ASSERT_TRUE(isAnnouncement(announcement));
    EXPECT_EQ(announcement.answers[0].target,
              instanceName(ServiceRecordBuilder::labelFor(renamed)));
    EXPECT_EQ(announcement.answers[2].txt,
              (std::vector<std::string>{"stream=Main", "name=" + renamed}));
    // serialize() yields bytes, so the records for the long name still encode.
    EXPECT_FALSE(announcement.serialize().empty());
    EXPECT_TRUE(responder.isAnnounced(id));
}

TEST_F(ServiceResponderTest, ANameItCannotPublishWholeIsRefusedAndNothingIsSent)
{
    // The names are one character over maxNameLength, empty, and one holding a raw byte that does
    // not form a complete character; each add returns id 0.
    for (const std::string& name : {std::string(ServiceRecordBuilder::maxNameLength + 1, 'x'),
                                    std::string(), std::string("HOST (M\xC3)")})
        EXPECT_EQ(add(name), 0u) << name;
    // A caller TXT key "name" is refused, since that key carries the full name for long names.
    EXPECT_EQ(responder.add("HOST (Mic)", 1, {{"name", "x"}}, now), 0u);
    runFor(3s);
    EXPECT_TRUE(sent.empty());
    // Refused names leave nothing scheduled at all.
    EXPECT_EQ(responder.nextDeadline(), DiscoveryTime::max());
}

TEST_F(ServiceResponderTest, OwnRecordsAndGoodbyesAreNoConflict)
{
    const auto id = add("STUDIO (Main)");
    runUntil(start + ServiceResponder::firstProbeDelayMax);
    // This reference into `sent` is used only before runFor appends to `sent`, which could
    // reallocate it.
    const DnsMessage& probe = sent.at(0).out.message;

    // Our own probe's records, looped back as an answer; someone's goodbye for the name;
    // a record of another name.
    ResourceRecord goodbye = theirSrv("STUDIO (Main)");
    goodbye.ttl = 0;
    // The array copies the records, so it does not depend on `probe` afterwards.
    const DnsMessage harmless[] = {
        response(probe.authorities),
        response({goodbye}),
        response({theirSrv("STUDIO (Other)")}),
    };
    for (const auto& m : harmless)
        responder.handleResponse(m, now);
    EXPECT_EQ(responder.registeredName(id), "STUDIO (Main)");
    runFor(3s);
    EXPECT_TRUE(responder.isAnnounced(id));
}

TEST_F(ServiceResponderTest, ProbeThatLosesTheTieBreakWaitsASecondAndProbesAgain)
{
    const auto id = add("SAME (Name)", 5000);
    runUntil(start + ServiceResponder::firstProbeDelayMax);
    ASSERT_EQ(sent.size(), 1u);
    // The time their probe arrives, against which the delayed restart is measured.
    const DiscoveryTime met = now;

    // Another host probes for the same name with the same TXT record and a greater SRV
    // record (a higher port): ours is the lesser set.
    DnsMessage theirProbe;
    theirProbe.questions = {question(instanceName("SAME (Name)"), RecordType::ANY)};
    theirProbe.authorities = {theirSrv("SAME (Name)", 6000), theirTxt("SAME (Name)")};
    const auto answered = ask(theirProbe, 0ms);
    EXPECT_TRUE(answered.empty()) << "nothing of ours is published yet";

    sent.clear();
    runFor(5s);
    ASSERT_GE(sent.size(), 5u);
    // Losing delays the restart by lostTieBreakDelay, counted from when their probe arrived. Then
    // all three probes run again under the same name.
    EXPECT_EQ(sent[0].at - met, ServiceResponder::lostTieBreakDelay);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(isProbe(sent[i].out.message)) << i;
    EXPECT_TRUE(isAnnouncement(sent[3].out.message));
    EXPECT_EQ(responder.registeredName(id), "SAME (Name)");

    // The winner of a tie-break goes on as if nothing happened.
    sent.clear();
    const auto winner = add("WINNER", 9000);
    runUntil(now + ServiceResponder::firstProbeDelayMax);
    const DiscoveryTime firstProbe = sent.back().at;
    theirProbe.questions = {question(instanceName("WINNER"), RecordType::ANY)};
    theirProbe.authorities = {theirSrv("WINNER", 1000), theirTxt("WINNER")};
    // Their SRV port 1000 is below our 9000, so ours is the greater set and wins.
    ask(theirProbe, 0ms);
    sent.clear();
    runFor(ServiceResponder::probeInterval * 3);
    ASSERT_FALSE(sent.empty());
    // The winner's next probe keeps its schedule, one interval after its first.
    EXPECT_EQ(sent[0].at - firstProbe, ServiceResponder::probeInterval);
    EXPECT_TRUE(responder.isAnnounced(winner));
}

TEST_F(ServiceResponderTest, SomeoneElseAnsweringForAnAnnouncedNameMakesItProbeAgain)
{
    const auto id = established("STUDIO (Main)");
    // An answer against an announced name sends it back to probing: the name is kept and the next
    // probe is due immediately.
    responder.handleResponse(response({theirSrv("STUDIO (Main)")}), now);
    EXPECT_FALSE(responder.isAnnounced(id));
    EXPECT_EQ(responder.registeredName(id), "STUDIO (Main)");
    EXPECT_EQ(responder.nextDeadline(), now);

    // The probes meet the other host's answer: then the name goes to the next one.
    runFor(10ms);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(isProbe(sent[0].out.message));
    // The same answer arriving while it probes again now counts as a conflict during probing, so
    // the name is changed.
    responder.handleResponse(response({theirSrv("STUDIO (Main)")}), now);
    EXPECT_EQ(responder.registeredName(id), "STUDIO (Main) (2)");
}

TEST_F(ServiceResponderTest, AnswersEachKindOfQuestion)
{
    established("STUDIO (Main)");
    const DomainName inst = instanceName("STUDIO (Main)");
    const milliseconds sharedMin = ServiceResponder::sharedAnswerDelayMin;
    const milliseconds sharedMax = ServiceResponder::sharedAnswerDelayMax;
    // Each case lists the expected answer and additional record types in order. A question for an
    // AAAA record the host does not have gets an NSEC record as its answer.
    const struct
    {
        const char* what;
        Question q;
        std::vector<uint16_t> answers;
        std::vector<uint16_t> additionals;
        bool shared; // answered after a random delay
    } cases[] = {
        {"service type",
         question(serviceType, RecordType::PTR),
         {RecordType::PTR},
         {RecordType::SRV, RecordType::TXT, RecordType::A},
         true},
        {"service enumeration",
         question(ServiceRecordBuilder::serviceEnumeration(), RecordType::PTR),
         {RecordType::PTR},
         {},
         true},
        {"instance SRV",
         question(inst, RecordType::SRV),
         {RecordType::SRV},
         {RecordType::A},
         false},
        {"instance TXT", question(inst, RecordType::TXT), {RecordType::TXT}, {}, false},
        {"instance ANY",
         question(inst, RecordType::ANY),
         {RecordType::SRV, RecordType::TXT},
         {RecordType::A},
         false},
        {"host A", question(hostName, RecordType::A), {RecordType::A}, {}, false},
        {"host AAAA, which it lacks",
         question(hostName, RecordType::AAAA),
         {RecordType::NSEC},
         {},
         false},
    };
    for (const auto& c : cases)
    {
        DnsMessage query;
        query.questions = {c.q};
        const DiscoveryTime askedAt = now;
        const auto replies = ask(query);
        // Exactly one reply per question, on interface 1 and multicast, since the query came from
        // the mDNS port.
        ASSERT_EQ(replies.size(), 1u) << c.what;
        const DnsMessage& reply = replies[0].out.message;
        EXPECT_TRUE(reply.isResponse()) << c.what;
        EXPECT_FALSE(replies[0].out.unicast) << c.what;
        EXPECT_EQ(replies[0].out.interfaceIndex, 1u) << c.what;
        std::vector<uint16_t> answerTypes;
        for (const auto& rr : reply.answers)
            answerTypes.push_back(rr.type);
        std::vector<uint16_t> additionalTypes;
        for (const auto& rr : reply.additionals)
            additionalTypes.push_back(rr.type);
        EXPECT_EQ(answerTypes, c.answers) << c.what;
        EXPECT_EQ(additionalTypes, c.additionals) << c.what;
        const auto delay = replies[0].at - askedAt;
        if (c.shared)
        {
            EXPECT_GE(delay, sharedMin) << c.what;
            EXPECT_LE(delay, sharedMax) << c.what;
        }
        else
            EXPECT_EQ(delay, DiscoveryClock::duration::zero()) << c.what;
    }

    // Names that are not ours, and classes other than IN, get nothing.
    for (const auto& q : {question(instanceName("ELSEWHERE"), RecordType::ANY),
                          question({"other", "local"}, RecordType::A)})
    {
        DnsMessage query;
        query.questions = {q};
        EXPECT_TRUE(ask(query).empty());
    }
    DnsMessage chaos;
    chaos.questions = {question(serviceType, RecordType::PTR)};
    // Class 3 is a non-IN class (CHAOS); the query gets no reply.
    chaos.questions[0].qclass = 3;
    EXPECT_TRUE(ask(chaos).empty());
}

TEST_F(ServiceResponderTest, KnownAnswersWithHalfTheirLifetimeLeftAreNotRepeated)
{
    established("STUDIO (Main)");
    DnsMessage query;
    query.questions = {question(serviceType, RecordType::PTR)};
    ResourceRecord known;
    known.name = serviceType;
    known.type = RecordType::PTR;
    known.target = instanceName("STUDIO (Main)");

    // A known answer with 2250 s left, half of the 4500 s TTL, suppresses the reply.
    known.ttl = 4500 / 2;
    query.answers = {known};
    EXPECT_TRUE(ask(query).empty()) << "the querier knows it well enough";

    // With 2249 s left, one below half, the record is sent again with its full 4500 s TTL.
    known.ttl = 4500 / 2 - 1;
    query.answers = {known};
    const auto replies = ask(query);
    ASSERT_EQ(replies.size(), 1u) << "the querier's copy is about to expire";
    EXPECT_EQ(replies[0].out.message.answers.at(0).ttl, 4500u);
}

TEST_F(ServiceResponderTest, NothingIsAnsweredForAnInstanceStillProbing)
{
    add("STUDIO (Main)");
    runUntil(start + ServiceResponder::firstProbeDelayMax);
    DnsMessage query;
    query.questions = {question(serviceType, RecordType::PTR)};
    // Within 100 ms, only the instance's own scheduled probes appear.
    const auto replies = ask(query, 100ms);
    for (const auto& r : replies)
        EXPECT_TRUE(isProbe(r.out.message)) << "only its own probes go out";
}

TEST_F(ServiceResponderTest, OneShotQuerierIsAnsweredDirectlyAsPlainDns)
{
    established("STUDIO (Main)");
    DnsMessage query;
    query.id = 0x4242;
    query.questions = {question(serviceType, RecordType::PTR)};
    // Source port 40000 is not the mDNS port, so the reply goes straight back to the sender; a
    // wait of 0 ms suffices because it is sent at once.
    const auto replies = ask(query, 0ms, 40000);
    ASSERT_EQ(replies.size(), 1u);
    const OutgoingMessage& o = replies[0].out;
    EXPECT_TRUE(o.unicast);
    EXPECT_EQ(o.toPort, 40000);
    EXPECT_EQ(o.to.toString(), "127.0.0.1");
    EXPECT_EQ(o.family, 4);
    // The query's id and question are echoed, as a plain DNS reply needs.
    EXPECT_EQ(o.message.id, 0x4242);
    ASSERT_EQ(o.message.questions.size(), 1u);
    EXPECT_EQ(o.message.questions[0].name, serviceType);
    ASSERT_FALSE(o.message.answers.empty());
    EXPECT_EQ(o.message.answers[0].type, RecordType::PTR);
    for (const auto* section : {&o.message.answers, &o.message.additionals})
        for (const auto& rr : *section)
        {
            EXPECT_LE(rr.ttl, ServiceResponder::legacyUnicastTtl);
            // The cache-flush bit is cleared in these replies.
            EXPECT_FALSE(rr.cacheFlush);
        }
    EXPECT_NE(findRecord(o.message.additionals, RecordType::SRV), nullptr);
}

TEST_F(ServiceResponderTest, SaysGoodbyeWhenRemovedOrStopped)
{
    const auto id = established("STUDIO (Main)");
    // remove forgets the name at once, but the goodbye goes out only on the next step.
    responder.remove(id);
    EXPECT_EQ(responder.registeredName(id), "");
    EXPECT_FALSE(responder.isAnnounced(id));
    step();
    ASSERT_EQ(sent.size(), 1u);
    const DnsMessage& goodbye = sent[0].out.message;
    EXPECT_TRUE(goodbye.isResponse());
    ASSERT_EQ(goodbye.answers.size(), 3u) << "PTR, SRV and TXT; the host's addresses stay";
    for (const auto& rr : goodbye.answers)
        EXPECT_EQ(rr.ttl, 0u);
    EXPECT_EQ(goodbye.answers[0].target, instanceName("STUDIO (Main)"));
    sent.clear();
    runFor(10s);
    EXPECT_TRUE(sent.empty()) << "nothing more of a removed instance";

    // An instance removed before it was announced leaves without a word.
    const auto early = add("EARLY");
    runUntil(now + ServiceResponder::firstProbeDelayMax);
    // Removed after its first probe but before any announcement.
    responder.remove(early);
    sent.clear();
    step();
    EXPECT_TRUE(sent.empty());

    // Stopping says goodbye for every announced instance.
    established("ONE");
    established("TWO");
    Outbox out;
    // stop returns the goodbyes directly in `out`, one for each announced instance in registration
    // order; STUDIO and EARLY were removed earlier and send none.
    responder.stop(out);
    ASSERT_EQ(out.size(), 2u);
    for (const auto& o : out)
        EXPECT_EQ(o.message.answers.at(0).ttl, 0u);
    EXPECT_EQ(out[0].message.answers[0].target, instanceName("ONE"));
    EXPECT_EQ(out[1].message.answers[0].target, instanceName("TWO"));
}

TEST_F(ServiceResponderTest, SpeaksOnEveryInterfaceAndFamily)
{
    NetworkInterface eth;
    eth.name = "eth0";
    eth.index = 2;
    eth.ipv4 = {IpAddress{4, {192, 168, 1, 20}, 0}};
    eth.ipv6 = {IpAddress{6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2}};
    responder.setInterfaces({loopback(), eth});
    add("STUDIO (Main)");
    runUntil(start + ServiceResponder::firstProbeDelayMax);
    ASSERT_EQ(sent.size(), 3u); // lo over IPv4, eth0 over IPv4 and IPv6
    EXPECT_EQ(sent[0].out.interfaceIndex, 1u);
    EXPECT_EQ(sent[1].out.interfaceIndex, 2u);
    EXPECT_EQ(sent[1].out.family, 4);
    EXPECT_EQ(sent[2].out.interfaceIndex, 2u);
    EXPECT_EQ(sent[2].out.family, 6);

    // Announcements carry the addresses of the interface they go out on.
    sent.clear();
    // A second after the first probe covers the remaining probes and the first announcement on
    // each interface.
    runFor(1s);
    const auto announcement = std::find_if(
        sent.begin(), sent.end(),
        [](const Sent& s) { return s.out.interfaceIndex == 2 && isAnnouncement(s.out.message); });
    ASSERT_NE(announcement, sent.end());
    const auto& answers = announcement->out.message.answers;
    ASSERT_NE(findRecord(answers, RecordType::A), nullptr);
    // The A record on eth0 is that interface's own address, not the loopback address.
    EXPECT_EQ(findRecord(answers, RecordType::A)->address[0], 192);
    EXPECT_NE(findRecord(answers, RecordType::AAAA), nullptr);
}

} // namespace lumbrel
