// The records this host publishes, the names of its instances and their renames, and the
// splitting of large messages into datagrams. No sockets.

#include "ndi/discovery/ServiceRecordBuilder.h"
#include "ndi/discovery/MdnsTraffic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbrel
{

namespace
{

using namespace std::chrono_literals;

const DomainName serviceType = {"_lumbrel-audio", "_tcp", "local"};

ServiceRecordBuilder builder(const std::string& host = "studio-1")
{
    return ServiceRecordBuilder("_lumbrel-audio._tcp.local.", host, 120s, 4500s);
}

NetworkInterface dualStack()
{
    NetworkInterface itf;
    itf.name = "eth0";
    itf.index = 2;
    itf.ipv4 = {IpAddress{4, {192, 168, 1, 20}, 0}};
    itf.ipv6 = {IpAddress{6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2}};
    return itf;
}

} // namespace

TEST(ServiceRecordBuilder, InstanceRecordsCarryNamePortTxtAndLifetimes)
{
    const auto records = builder();
    const PublishedInstance inst =
        records.instance("STUDIO-1 (Main Mix)", 50123, {{"stream", "Main Mix"}, {"rate", "48000"}});
    EXPECT_EQ(inst.label, "STUDIO-1 (Main Mix)");
    const DomainName name = {"STUDIO-1 (Main Mix)", "_lumbrel-audio", "_tcp", "local"};
    EXPECT_EQ(records.instanceName(inst.label), name);

    const ResourceRecord ptr = records.ptr(inst);
    EXPECT_EQ(ptr.type, RecordType::PTR);
    EXPECT_EQ(ptr.name, serviceType);
    EXPECT_EQ(ptr.target, name);
    EXPECT_EQ(ptr.ttl, 4500u);
    EXPECT_FALSE(ptr.cacheFlush) << "a PTR record is shared";

    const ResourceRecord srv = records.srv(inst);
    EXPECT_EQ(srv.type, RecordType::SRV);
    EXPECT_EQ(srv.name, name);
    EXPECT_EQ(srv.port, 50123);
    EXPECT_EQ(srv.target, (DomainName{"studio-1", "local"}));
    EXPECT_EQ(srv.ttl, 120u);
    EXPECT_TRUE(srv.cacheFlush) << "an SRV record is unique";

    const ResourceRecord txt = records.txt(inst);
    EXPECT_EQ(txt.type, RecordType::TXT);
    EXPECT_EQ(txt.name, name);
    EXPECT_EQ(txt.txt, (std::vector<std::string>{"stream=Main Mix", "rate=48000"}));
    EXPECT_EQ(txt.ttl, 120u);
    EXPECT_TRUE(txt.cacheFlush);

    const ResourceRecord enumeration = records.serviceEnumerationPtr();
    EXPECT_EQ(enumeration.name, ServiceRecordBuilder::serviceEnumeration());
    EXPECT_EQ(enumeration.target, serviceType);
}

TEST(ServiceRecordBuilder, NamesAndTextsAreCutToWhatTheFormatHolds)
{
    const auto records = builder();
    // 62 ASCII bytes and a two-byte "é": the label keeps the 62 and drops the "é" whole.
    const std::string requested = std::string(62, 'x') + "\xC3\xA9";
    const auto inst = records.instance(requested, 1, {{"k", std::string(300, 'v')}});
    EXPECT_EQ(inst.label, std::string(62, 'x'));
    ASSERT_EQ(inst.txt.size(), 1u);
    EXPECT_EQ(inst.txt[0].size(), 255u);
    EXPECT_EQ(inst.txt[0].substr(0, 2), "k=");

    // Whatever the builder makes can be written.
    DnsMessage m;
    m.answers = {records.ptr(inst), records.srv(inst), records.txt(inst)};
    EXPECT_FALSE(m.serialize().empty());
}

TEST(ServiceRecordBuilder, HostNameIsOneLabelOfLettersDigitsAndHyphens)
{
    const struct
    {
        const char* given;
        std::string label;
    } cases[] = {
        {"studio-1", "studio-1"},
        {"Studio_1.example.org", "Studio1"},
        {"", "lumbrel"},
        {"\xC3\x84\xC3\x96", "lumbrel"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(builder(c.given).hostName(), (DomainName{c.label, "local"})) << c.given;
    EXPECT_EQ(builder(std::string(70, 'h')).hostName()[0], std::string(63, 'h'));
}

TEST(ServiceRecordBuilder, RenamesCountUpWithinOneLabel)
{
    const struct
    {
        std::string from;
        std::string to;
    } cases[] = {
        {"Name", "Name (2)"},
        {"Name (2)", "Name (3)"},
        {"Name (9)", "Name (10)"},
        {"Name (x)", "Name (x) (2)"},
        {"Name ()", "Name () (2)"},
        {"Name (123456)", "Name (123456) (2)"}, // not a counter of ours
        {std::string(63, 'n'), std::string(59, 'n') + " (2)"},
        {std::string(58, 'n') + " (99)", std::string(57, 'n') + " (100)"},
    };
    for (const auto& c : cases)
    {
        const std::string next = ServiceRecordBuilder::nextLabel(c.from);
        EXPECT_EQ(next, c.to) << c.from;
        EXPECT_LE(next.size(), DnsMessage::maxLabelLength) << c.from;
    }
}

TEST(ServiceRecordBuilder, AddressRecordsAndNsecFollowTheInterface)
{
    const auto records = builder();
    const NetworkInterface itf = dualStack();
    const auto both = records.addresses(&itf, RecordType::ANY);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].type, RecordType::A);
    EXPECT_EQ(both[0].name, records.hostName());
    EXPECT_EQ(both[0].address[3], 20);
    EXPECT_TRUE(both[0].cacheFlush);
    EXPECT_EQ(both[0].ttl, 120u);
    EXPECT_EQ(both[1].type, RecordType::AAAA);
    EXPECT_EQ(both[1].address, itf.ipv6[0].bytes);
    EXPECT_EQ(records.addresses(&itf, RecordType::A).size(), 1u);
    EXPECT_EQ(records.addresses(&itf, RecordType::AAAA).size(), 1u);
    EXPECT_TRUE(records.addresses(nullptr, RecordType::ANY).empty());

    NetworkInterface v4Only = itf;
    v4Only.ipv6.clear();
    const ResourceRecord nsec = records.hostNsec(&v4Only);
    EXPECT_EQ(nsec.name, records.hostName());
    EXPECT_EQ(nsec.target, records.hostName());
    EXPECT_EQ(nsec.nsecTypes, (std::vector<uint16_t>{RecordType::A}));
    EXPECT_EQ(records.hostNsec(&itf).nsecTypes,
              (std::vector<uint16_t>{RecordType::A, RecordType::AAAA}));

    // Written in the standard form, our own NSEC record reads back whole.
    DnsMessage m;
    m.flags = DnsMessage::responseFlag;
    m.answers = {nsec};
    const auto bytes = m.serialize();
    const auto parsed = DnsMessage::parse(bytes.data(), bytes.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->skippedRecords, 0u);
    ASSERT_EQ(parsed->answers.size(), 1u);
    EXPECT_EQ(parsed->answers[0].nsecTypes, nsec.nsecTypes);
}

TEST(MdnsTraffic, ALargeResponseIsSplitIntoDatagramsThatHoldEveryRecord)
{
    const auto records = builder();
    DnsMessage m;
    m.flags = DnsMessage::responseFlag | DnsMessage::authoritativeFlag;
    for (int i = 0; i < 60; ++i)
    {
        const auto inst = records.instance("HOST (Stream " + std::to_string(i) + ")", 1000,
                                           {{"stream", std::string(40, 's')}});
        m.answers.push_back(records.txt(inst));
    }
    ASSERT_GT(m.serialize().size(), preferredPacketSize);

    const auto datagrams = toDatagrams(m);
    ASSERT_GT(datagrams.size(), 1u);
    size_t total = 0;
    for (const auto& d : datagrams)
    {
        EXPECT_LE(d.size(), preferredPacketSize);
        const auto parsed = DnsMessage::parse(d.data(), d.size());
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(parsed->isResponse());
        total += parsed->answers.size();
    }
    EXPECT_EQ(total, m.answers.size());

    // A small message stays whole; a question is never split.
    DnsMessage small;
    small.answers = {m.answers[0]};
    EXPECT_EQ(toDatagrams(small).size(), 1u);
    DnsMessage query = m;
    query.flags = 0;
    Question q;
    q.name = serviceType;
    q.type = RecordType::PTR;
    query.questions.push_back(q);
    EXPECT_EQ(toDatagrams(query).size(), 1u);
}

} // namespace lumbrel
