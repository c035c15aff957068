// The records this host publishes, the names of its instances, their labels and renames,
// and the splitting of large messages into datagrams. No sockets.

#include "ndi/discovery/ServiceRecordBuilder.h"
#include "model/Utf8Text.h"
#include "ndi/discovery/MdnsTraffic.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lumbrel
{

namespace
{

using namespace std::chrono_literals;

// The service type as labels, matching the dotted form given to the builder.
const DomainName serviceType = {"_lumbrel-audio", "_tcp", "local"};

// The first lifetime, 120 s, shows on SRV, TXT and address records. The second, 4500 s, shows on
// the PTR record.
ServiceRecordBuilder builder(const std::string& host = "studio-1")
{
    return ServiceRecordBuilder("_lumbrel-audio._tcp.local.", host, 120s, 4500s);
}

// One IPv4 and one IPv6 address, so the address and NSEC tests can pick each family or both.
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
    // A short name is used unchanged as the label.
    EXPECT_EQ(inst.label, "STUDIO-1 (Main Mix)");
    const DomainName name = {"STUDIO-1 (Main Mix)", "_lumbrel-audio", "_tcp", "local"};
    // instanceName puts the label in front of the service type.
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

    // The enumeration PTR points from the well-known enumeration name to this service type.
    const ResourceRecord enumeration = records.serviceEnumerationPtr();
    EXPECT_EQ(enumeration.name, ServiceRecordBuilder::serviceEnumeration());
    EXPECT_EQ(enumeration.target, serviceType);
}

TEST(ServiceRecordBuilder, ANameOverOneLabelGetsAShortUniqueLabelAndTravelsWholeInTheTxtRecord)
{
    const auto records = builder();
    const std::string machine63 = "STUDIO-A-RACK-ROOM-SERVER-01-BUILDING-7-FLOOR-3-WEST-WING-00001";
    // 63 bytes is exactly one label's maximum.
    ASSERT_EQ(machine63.size(), 63u);
    const struct
    {
        const char* what;
        std::string name;
        std::string label; // empty: checked by its properties only
    } cases[] = {
        {"short", "STUDIO-1 (Main Mix)", "STUDIO-1 (Main Mix)"},
        {"63 bytes: its own label", "HOST (" + std::string(56, 'x') + ")",
         "HOST (" + std::string(56, 'x') + ")"},
        {"64 bytes", "HOST (" + std::string(57, 'x') + ")", ""},
        {"the report's name",
         "STUDIO-A-RACK-ROOM-SERVER-01 (Front of House Main Left Right Stereo Bus)",
         // 52 bytes of the name, the ellipsis, FNV-1a's low 24 bits, the parenthesis closed.
         "STUDIO-A-RACK-ROOM-SERVER-01 (Front of House Main Le\xE2\x80\xA6 dcdba4)"},
        {"63-byte machine name", machine63 + " (Front of House Main Left Right Stereo Bu)", ""},
        // 51 ASCII bytes, then two-byte characters: the cut falls inside the first one.
        {"two-byte characters across the cut",
         "STUDIO-A-RACK-ROOM-SERVER-01 (B\xC3\xBChne Front of Hous " +
             std::string("\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC)"),
         ""},
        {"three-byte characters across the cut",
         "STUDIO-A-RACK-ROOM-SERVER-01 (\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99"
         "\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99\xAA\xE2\x99"
         "\xAA)",
         ""},
        {"four-byte characters across the cut",
         "STUDIO-A-RACK-ROOM-SERVER-01 (Mic \xF0\x9F\x8E\xA4\xF0\x9F\x8E\xA4\xF0\x9F\x8E\xA4"
         "\xF0\x9F\x8E\xA4\xF0\x9F\x8E\xA4\xF0\x9F\x8E\xA4\xF0\x9F\x8E\xA4)",
         ""},
        {"parentheses inside", "STUDIO-A-RACK-ROOM-SERVER-01 (Cam (2) Left (Wide) Stereo Bus Main)",
         ""},
        {"no parentheses", std::string(80, 'm'), ""},
    };
    // Each case checks the label's invariants. Cases with an expected label also check the exact
    // bytes.
    for (const auto& c : cases)
    {
        const PublishedInstance inst = records.instance(c.name, 1, {{"stream", "s"}});
        EXPECT_EQ(inst.name, c.name) << c.what;
        // instance() and the static labelFor agree, so a label can be recomputed from the name
        // alone.
        EXPECT_EQ(inst.label, ServiceRecordBuilder::labelFor(c.name)) << c.what;
        if (!c.label.empty())
        {
            EXPECT_EQ(inst.label, c.label) << c.what;
        }
        EXPECT_LE(inst.label.size(), DnsMessage::maxLabelLength) << c.what;
        EXPECT_TRUE(isWellFormedUtf8(inst.label)) << c.what;
        // A name of at most 63 bytes is its own label, and the TXT record gets no extra entry.
        if (c.name.size() <= DnsMessage::maxLabelLength)
        {
            EXPECT_EQ(inst.label, c.name) << c.what;
            EXPECT_EQ(inst.txt, (std::vector<std::string>{"stream=s"}))
                << c.what << ": a name that is its own label adds nothing to the TXT record";
            continue;
        }
        // Readable: as much of the name as fits, whole characters, then the ellipsis and
        // six hexadecimal digits of the hash; no parenthesis is left open.
        const auto ellipsis = inst.label.find("\xE2\x80\xA6 ");
        ASSERT_NE(ellipsis, std::string::npos) << c.what;
        const std::string kept = inst.label.substr(0, ellipsis);
        // At least 46 bytes of the name are kept, so the label stays readable.
        EXPECT_GE(kept.size(), 46u) << c.what;
        // The kept part matches the start of the name byte for byte; the cut never changes a byte.
        EXPECT_EQ(c.name.compare(0, kept.size(), kept), 0) << c.what;
        // The ellipsis and its space take four bytes, so the tail starts four bytes after the
        // ellipsis.
        const std::string tail = inst.label.substr(ellipsis + 4);
        ASSERT_GE(tail.size(), 6u) << c.what;
        EXPECT_EQ(tail.substr(0, 6).find_first_not_of("0123456789abcdef"), std::string::npos)
            << c.what;
        // After the six hex digits, only closing parentheses may follow.
        EXPECT_EQ(tail.find_first_not_of(')', 6), std::string::npos) << c.what;
        // Depth never drops below zero and ends at zero: each opening parenthesis in the label is
        // closed.
        int depth = 0;
        for (const char ch : inst.label)
        {
            depth += ch == '(' ? 1 : ch == ')' ? -1 : 0;
            EXPECT_GE(depth, 0) << c.what << ": " << inst.label;
        }
        EXPECT_EQ(depth, 0) << c.what << ": " << inst.label;
        // Whole in the TXT record, after the registrant's entries.
        EXPECT_EQ(inst.txt, (std::vector<std::string>{"stream=s", "name=" + c.name})) << c.what;
        // listedName gives back the whole name from the label and the TXT pairs, as a browser
        // would.
        EXPECT_EQ(ServiceRecordBuilder::listedName(inst.label, {{"stream", "s"}, {"name", c.name}}),
                  c.name)
            << c.what;
        // And every record of it can be written.
        DnsMessage m;
        m.answers = {records.ptr(inst), records.srv(inst), records.txt(inst)};
        EXPECT_FALSE(m.serialize().empty()) << c.what;
    }
}

TEST(ServiceRecordBuilder, NamesThatShareTheirFirst63BytesGetDistinctLabelsThatStayTheSame)
{
    const std::string common = "STUDIO-A-RACK-ROOM-SERVER-01 (Front of House Main Left Right ";
    const std::string a = common + "Stereo Bus)";
    const std::string b = common + "Stereo Bux)";
    ASSERT_EQ(a.substr(0, 63), b.substr(0, 63));
    // The hash covers the whole name, so names sharing 63 bytes still get different labels.
    EXPECT_NE(ServiceRecordBuilder::labelFor(a), ServiceRecordBuilder::labelFor(b));
    // A new string with the same bytes gives the same label: labels depend on content only.
    EXPECT_EQ(ServiceRecordBuilder::labelFor(a), ServiceRecordBuilder::labelFor(std::string(a)));
    // The hash is FNV-1a of the name's bytes on every platform: a fixed value here.
    EXPECT_EQ(ServiceRecordBuilder::labelFor(std::string(80, 'm')),
              std::string(53, 'm') + "\xE2\x80\xA6 b3bb95");

    // A thousand names of one machine and one long prefix: all labels distinct.
    std::set<std::string> labels;
    // 1000 names differing only near their end all get distinct labels, with no collisions in the
    // 24-bit hash here.
    for (int i = 0; i < 1000; ++i)
        labels.insert(ServiceRecordBuilder::labelFor(common + "Bus " + std::to_string(i) + ")"));
    EXPECT_EQ(labels.size(), 1000u);
}

TEST(ServiceRecordBuilder, ABrowserListsTheTxtNameOnlyWhenTheLabelIsItsOwn)
{
    const std::string longName =
        "STUDIO-A-RACK-ROOM-SERVER-01 (Front of House Main Left Right Stereo Bus)";
    const std::string label = ServiceRecordBuilder::labelFor(longName);
    const struct
    {
        const char* what;
        std::string label;
        TxtPairs txt;
        std::string listed;
    } cases[] = {
        {"an older peer: no name key", "OLD (Mic)", {{"stream", "Mic"}}, "OLD (Mic)"},
        {"a long name", label, {{"stream", "x"}, {"name", longName}}, longName},
        {"the key in another case", label, {{"NAME", longName}}, longName},
        {"the first of two keys counts", label, {{"name", longName}, {"name", "other"}}, longName},
        {"a name whose label is another", "OTHER (Mic)", {{"name", longName}}, "OTHER (Mic)"},
        {"a short name that is not the label",
         "OTHER (Mic)",
         {{"name", "OTHER (Mix)"}},
         "OTHER (Mic)"},
        {"an empty name", "OTHER (Mic)", {{"name", ""}}, "OTHER (Mic)"},
        {"the label in another case (DNS names ignore it)",
         "studio-a-rack-room-server-01" + label.substr(28),
         {{"name", longName}},
         longName},
    };
    // From the cases: the TXT "name" is used only when labelFor(name) equals the label, ignoring
    // case. Otherwise the label is listed. The key matches in any case, the first "name" entry
    // wins, and an empty name is ignored.
    for (const auto& c : cases)
        EXPECT_EQ(ServiceRecordBuilder::listedName(c.label, c.txt), c.listed) << c.what;
}

TEST(ServiceRecordBuilder, WhatTheFormatCannotHoldIsRefusedNeverCut)
{
    // From the refusal text, maxNameLength is 242 bytes, so one more 'x' makes 243.
    const std::string longest(ServiceRecordBuilder::maxNameLength, 'x');
    const struct
    {
        const char* what;
        std::string name;
        TxtPairs txt;
        const char* refusal; // nullptr: taken
    } cases[] = {
        {"an ordinary name", "HOST (Mic)", {{"stream", "Mic"}}, nullptr},
        {"the longest name", longest, {}, nullptr},
        {"the longest TXT entry", "HOST (Mic)", {{"k", std::string(253, 'v')}}, nullptr},
        {"an empty name", "", {}, "it is empty"},
        {"one byte too many",
         longest + "x",
         {},
         "it takes 243 bytes of UTF-8, more than the 242 a name can take on the network"},
        {"a cut UTF-8 sequence", "HOST (M\xC3)", {}, "it is not valid UTF-8"},
        {"an overlong form", "HOST (\xC0\xAF)", {}, "it is not valid UTF-8"},
        {"a TXT entry over 255 bytes",
         "HOST (Mic)",
         {{"k", std::string(254, 'v')}},
         "its TXT entry \"k\" takes 256 bytes, more than the 255 a TXT string holds"},
        {"the name's own key",
         "HOST (Mic)",
         {{"Name", "x"}},
         "the TXT key \"Name\" is the instance name's own"},
    };
    for (const auto& c : cases)
    {
        // An empty optional means accepted; otherwise it holds the reason as text.
        const auto refusal = ServiceRecordBuilder::refusal(c.name, c.txt);
        // value_or("taken") makes an accepted name show as "taken" when the test expected a
        // refusal.
        if (c.refusal == nullptr)
            EXPECT_FALSE(refusal) << c.what << ": " << refusal.value_or("");
        else
            EXPECT_EQ(refusal.value_or("taken"), c.refusal) << c.what;
    }
}

// Only letters, digits and hyphens survive. Text from the first dot on is dropped, and a name left
// empty falls back to "lumbrel".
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
    // A 70-byte host name is cut to 63 bytes, one label.
    EXPECT_EQ(builder(std::string(70, 'h')).hostName()[0], std::string(63, 'h'));
}

TEST(ServiceRecordBuilder, RenamesCountUpAndALongNameKeepsItsParenthesesAndMeaning)
{
    // With 242 bytes plus " (99999)", the widest renamed name is 250 bytes.
    const std::string longest(ServiceRecordBuilder::maxNameLength, 'n');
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
        {"Name (99999)", "Name (2)"},           // a name grows by 8 bytes at most
        {std::string(63, 'n'), std::string(63, 'n') + " (2)"},
        {"STUDIO-A-RACK-ROOM-SERVER-01 (Front of House Main Left Right Stereo Bus)",
         "STUDIO-A-RACK-ROOM-SERVER-01 (Front of House Main Left Right Stereo Bus) (2)"},
        {"B\xC3\x9CHNE (M\xC3\xBC\xC3\xBC) (41)", "B\xC3\x9CHNE (M\xC3\xBC\xC3\xBC) (42)"},
        {longest + " (99998)", longest + " (99999)"},
    };
    // A trailing " (n)" with n from 2 up to 5 digits is counted up. Other parenthesised suffixes
    // get " (2)" appended. Past 99999 the counter starts again at 2, so a rename adds at most 8
    // bytes.
    for (const auto& c : cases)
        EXPECT_EQ(ServiceRecordBuilder::nextName(c.from), c.to) << c.from;

    // A renamed instance: the whole new name, its own label, its TXT record following it.
    const auto records = builder();
    const std::string longName =
        "STUDIO-A-RACK-ROOM-SERVER-01 (Front of House Main Left Right Stereo Bus)";
    PublishedInstance inst = records.instance(longName, 7, {{"stream", "s"}});
    for (int n = 2; n <= 4; ++n)
    {
        // Each rename takes the next counter and recomputes the label. The TXT "name" entry
        // follows the new name, and the port is kept.
        const PublishedInstance next = records.renamed(inst);
        const std::string expected = longName + " (" + std::to_string(n) + ")";
        EXPECT_EQ(next.name, expected);
        EXPECT_EQ(next.label, ServiceRecordBuilder::labelFor(expected));
        EXPECT_NE(next.label, inst.label);
        EXPECT_LE(next.label.size(), DnsMessage::maxLabelLength);
        EXPECT_EQ(next.txt, (std::vector<std::string>{"stream=s", "name=" + expected}));
        EXPECT_EQ(next.port, 7);
        inst = next;
    }
    // A short name renamed past one label gains the TXT name; within one it needs none.
    const PublishedInstance near = records.renamed(records.instance(std::string(61, 'n'), 1, {}));
    EXPECT_EQ(near.txt, (std::vector<std::string>{"name=" + std::string(61, 'n') + " (2)"}));
    EXPECT_EQ(records.renamed(records.instance("Mic", 1, {})).txt, std::vector<std::string>{});

    // The longest name, renamed as far as a counter goes, still fits its TXT string.
    PublishedInstance widest = records.instance(longest + " (99998)", 1, {});
    // The TXT entry is "name=" plus the name: 5 + 242 + 8 = 255 bytes, exactly maxTxtString.
    widest = records.renamed(widest);
    ASSERT_EQ(widest.txt.size(), 1u);
    EXPECT_EQ(widest.txt[0].size(), ServiceRecordBuilder::maxTxtString);
    DnsMessage m;
    m.answers = {records.txt(widest)};
    EXPECT_FALSE(m.serialize().empty());
}

TEST(ServiceRecordBuilder, AddressRecordsAndNsecFollowTheInterface)
{
    const auto records = builder();
    const NetworkInterface itf = dualStack();
    // ANY yields the A record first, then AAAA.
    const auto both = records.addresses(&itf, RecordType::ANY);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].type, RecordType::A);
    EXPECT_EQ(both[0].name, records.hostName());
    // The last byte of the IPv4 address is 20, as in dualStack.
    EXPECT_EQ(both[0].address[3], 20);
    EXPECT_TRUE(both[0].cacheFlush);
    EXPECT_EQ(both[0].ttl, 120u);
    EXPECT_EQ(both[1].type, RecordType::AAAA);
    EXPECT_EQ(both[1].address, itf.ipv6[0].bytes);
    EXPECT_EQ(records.addresses(&itf, RecordType::A).size(), 1u);
    EXPECT_EQ(records.addresses(&itf, RecordType::AAAA).size(), 1u);
    // Without an interface there are no addresses to publish.
    EXPECT_TRUE(records.addresses(nullptr, RecordType::ANY).empty());

    NetworkInterface v4Only = itf;
    v4Only.ipv6.clear();
    // The NSEC record lists only the address types the interface has, so dropping IPv6 leaves only
    // A.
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
    // Sixty TXT records, each with a 40-byte value, push the message past preferredPacketSize.
    for (int i = 0; i < 60; ++i)
    {
        const auto inst = records.instance("HOST (Stream " + std::to_string(i) + ")", 1000,
                                           {{"stream", std::string(40, 's')}});
        m.answers.push_back(records.txt(inst));
    }
    ASSERT_GT(m.serialize().size(), preferredPacketSize);

    // Each datagram stays within the size, parses on its own and remains a response. The answer
    // counts add up to the original's.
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
    // With a question and no response flag, the message stays one datagram even though it is over
    // the size.
    DnsMessage query = m;
    query.flags = 0;
    Question q;
    q.name = serviceType;
    q.type = RecordType::PTR;
    query.questions.push_back(q);
    EXPECT_EQ(toDatagrams(query).size(), 1u);
}

} // namespace lumbrel
