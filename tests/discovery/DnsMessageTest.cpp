// The multicast DNS message format: round trips, the bits multicast DNS adds, and packets
// that must be rejected without a crash, a hang or a large allocation.

#include "ndi/discovery/DnsMessage.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <random>
#include <string>

namespace lumbrel
{

namespace
{

// The instance name is the service type with one label in front, so compression and isChildOf have
// a shared suffix to work on.
const DomainName serviceTypeName = {"_lumbrel-audio", "_tcp", "local"};
const DomainName instanceName = {"STUDIO (Main Mix)", "_lumbrel-audio", "_tcp", "local"};
const DomainName hostName = {"studio", "local"};

// Builds a response with one record of each type the tests check: a PTR answer, and SRV, TXT, A,
// AAAA and NSEC additionals. Only the PTR leaves cacheFlush unset, so the round trip sees the bit
// read back both as false and as true.
DnsMessage sampleResponse()
{
    DnsMessage m;
    m.id = 0;
    m.flags = DnsMessage::responseFlag | DnsMessage::authoritativeFlag;

    ResourceRecord ptr;
    ptr.name = serviceTypeName;
    ptr.type = RecordType::PTR;
    ptr.ttl = 4500;
    ptr.target = instanceName;

    ResourceRecord srv;
    srv.name = instanceName;
    srv.type = RecordType::SRV;
    srv.cacheFlush = true;
    srv.ttl = 120;
    srv.priority = 1;
    srv.weight = 2;
    srv.port = 50123;
    srv.target = hostName;

    ResourceRecord txt;
    txt.name = instanceName;
    txt.type = RecordType::TXT;
    txt.cacheFlush = true;
    txt.ttl = 120;
    txt.txt = {"txtvers=1", "stream=Main Mix", "channels=2", "rate=48000"};

    ResourceRecord a;
    a.name = hostName;
    a.type = RecordType::A;
    a.cacheFlush = true;
    a.ttl = 120;
    // An A record sets only the first four bytes of address; the AAAA record below fills all
    // sixteen, and the tests compare the whole array.
    a.address = {192, 168, 1, 20};

    ResourceRecord aaaa;
    aaaa.name = hostName;
    aaaa.type = RecordType::AAAA;
    aaaa.cacheFlush = true;
    aaaa.ttl = 120;
    aaaa.address = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

    ResourceRecord nsec;
    nsec.name = hostName;
    nsec.type = RecordType::NSEC;
    nsec.cacheFlush = true;
    nsec.ttl = 120;
    nsec.target = hostName;
    // These parse back as 1, 28 and 300. The first two are the standard type codes of A and AAAA.
    // 300 is above 255, so under the NSEC bitmap encoding it falls in a second window block.
    nsec.nsecTypes = {RecordType::A, RecordType::AAAA, 300};

    m.answers = {ptr};
    m.additionals = {srv, txt, a, aaaa, nsec};
    return m;
}

// Builds the 12-byte DNS header with id 0 and each 16-bit field written high byte first; flags
// 0x8400 become the bytes 0x84, 0x00. Counts are written as given, so a header can promise
// questions or records that the bytes after it never hold.
std::vector<uint8_t> header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar)
{
    return {0,
            0,
            static_cast<uint8_t>(flags >> 8),
            static_cast<uint8_t>(flags),
            static_cast<uint8_t>(qd >> 8),
            static_cast<uint8_t>(qd),
            static_cast<uint8_t>(an >> 8),
            static_cast<uint8_t>(an),
            static_cast<uint8_t>(ns >> 8),
            static_cast<uint8_t>(ns),
            static_cast<uint8_t>(ar >> 8),
            static_cast<uint8_t>(ar)};
}

// The first argument is taken by value and extended, so nested calls build a packet front to back
// without changing the vectors passed in.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Checks only that parse accepted the bytes, not what it read from them.
bool parses(const std::vector<uint8_t>& bytes)
{
    return DnsMessage::parse(bytes.data(), bytes.size()).has_value();
}

} // namespace

// The cache-flush bit travels in the top bit of the class. The SRV's rrclass still compares equal
// to classIn, so parse moves that bit into cacheFlush and leaves it out of rrclass.
TEST(DnsMessage, ResponseRoundTripKeepsEveryField)
{
    const DnsMessage original = sampleResponse();
    const auto bytes = original.serialize();
    ASSERT_FALSE(bytes.empty());
    const auto parsed = DnsMessage::parse(bytes.data(), bytes.size());
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->isResponse());
    EXPECT_TRUE(parsed->isStandard());
    ASSERT_EQ(parsed->answers.size(), 1u);
    ASSERT_EQ(parsed->additionals.size(), 5u);

    const auto& ptr = parsed->answers[0];
    EXPECT_TRUE(sameName(ptr.name, serviceTypeName));
    EXPECT_EQ(ptr.type, RecordType::PTR);
    EXPECT_FALSE(ptr.cacheFlush);
    EXPECT_EQ(ptr.ttl, 4500u);
    EXPECT_EQ(ptr.target, instanceName);

    const auto& srv = parsed->additionals[0];
    EXPECT_EQ(srv.name, instanceName);
    EXPECT_TRUE(srv.cacheFlush);
    EXPECT_EQ(srv.rrclass, classIn);
    EXPECT_EQ(srv.priority, 1);
    EXPECT_EQ(srv.weight, 2);
    EXPECT_EQ(srv.port, 50123);
    EXPECT_EQ(srv.target, hostName);

    EXPECT_EQ(parsed->additionals[1].txt, original.additionals[1].txt);
    EXPECT_EQ(parsed->additionals[2].address, original.additionals[2].address);
    EXPECT_EQ(parsed->additionals[3].address, original.additionals[3].address);
    EXPECT_EQ(parsed->additionals[4].target, hostName);
    EXPECT_EQ(parsed->additionals[4].nsecTypes, (std::vector<uint16_t>{1, 28, 300}));

    // sameData compares record data one entry at a time; streaming the index makes a failure name
    // the record.
    for (size_t i = 0; i < original.additionals.size(); ++i)
        EXPECT_TRUE(parsed->additionals[i].sameData(original.additionals[i])) << i;
    // Serialising what was parsed gives the same bytes.
    EXPECT_EQ(parsed->serialize(), bytes);
}

// Each name that repeats a suffix already written becomes a pointer to it, so each label text is
// found once.
TEST(DnsMessage, NamesAreCompressed)
{
    const auto bytes = sampleResponse().serialize();
    // "_lumbrel-audio" appears once; later names point back to it.
    const std::string text(bytes.begin(), bytes.end());
    // The instance label is upper case, so a search for "studio" only meets the host label.
    EXPECT_EQ(text.find("_lumbrel-audio"), text.rfind("_lumbrel-audio"));
    EXPECT_EQ(text.find("studio"), text.rfind("studio"));
    EXPECT_LT(bytes.size(), 250u);
}

// A query with id 0x1234 must come out big-endian at idOffset, with zero flags and the question
// count in the low count byte. The question ends with its type and class, so the last four bytes
// are read from the end.
TEST(DnsMessage, HeaderLayoutAndClassBits)
{
    DnsMessage query;
    query.id = 0x1234;
    Question q;
    q.name = serviceTypeName;
    q.type = RecordType::PTR;
    q.unicastResponse = true;
    query.questions.push_back(q);
    const auto bytes = query.serialize();
    ASSERT_GE(bytes.size(), DnsMessage::headerSize);
    EXPECT_EQ(bytes[DnsMessage::idOffset], 0x12);
    EXPECT_EQ(bytes[DnsMessage::idOffset + 1], 0x34);
    EXPECT_EQ(bytes[DnsMessage::flagsOffset], 0);
    EXPECT_EQ(bytes[DnsMessage::questionCountOffset + 1], 1);
    EXPECT_EQ(bytes[DnsMessage::answerCountOffset + 1], 0);
    // Type PTR, then class IN with the unicast-response bit.
    const size_t tail = bytes.size() - 4;
    EXPECT_EQ(bytes[tail], 0);
    EXPECT_EQ(bytes[tail + 1], RecordType::PTR);
    // 0x80 in the high byte of the class is the unicast-response bit, and 0x01 is class IN. Parse
    // moves the bit into unicastResponse and leaves qclass equal to classIn.
    EXPECT_EQ(bytes[tail + 2], 0x80);
    EXPECT_EQ(bytes[tail + 3], 0x01);

    const auto parsed = DnsMessage::parse(bytes.data(), bytes.size());
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->isResponse());
    EXPECT_EQ(parsed->id, 0x1234);
    ASSERT_EQ(parsed->questions.size(), 1u);
    EXPECT_TRUE(parsed->questions[0].unicastResponse);
    EXPECT_EQ(parsed->questions[0].qclass, classIn);
}

// sameName ignores case but needs the same number of labels. isChildOf is strict, so a name is not
// its own child. fromDotted drops the trailing dot, and toDisplay writes it back.
TEST(DnsMessage, NamesCompareCaseInsensitively)
{
    EXPECT_TRUE(sameName({"Studio", "LOCAL"}, {"studio", "local"}));
    EXPECT_FALSE(sameName({"studio"}, {"studio", "local"}));
    EXPECT_TRUE(isChildOf(instanceName, serviceTypeName));
    EXPECT_FALSE(isChildOf(serviceTypeName, serviceTypeName));
    EXPECT_EQ(fromDotted("_lumbrel-audio._tcp.local."), serviceTypeName);
    EXPECT_EQ(toDisplay(hostName), "studio.local.");
}

// serialize signals failure with an empty vector. A 64-byte label is one over the 63-byte label
// limit. Sixty "abcd" labels take 60 × 5 = 300 bytes with their length bytes, over 255. A 256-byte
// TXT string cannot fit its one-byte length.
TEST(DnsMessage, RefusesToBuildWhatTheFormatCannotHold)
{
    DnsMessage m;
    Question q;
    q.name = {std::string(64, 'x'), "local"};
    m.questions.push_back(q);
    EXPECT_TRUE(m.serialize().empty());
    m.questions[0].name = {};
    for (int i = 0; i < 60; ++i)
        m.questions[0].name.push_back("abcd");
    EXPECT_TRUE(m.serialize().empty()); // over 255 bytes
    m.questions.clear();
    ResourceRecord txt;
    txt.name = instanceName;
    txt.type = RecordType::TXT;
    txt.txt = {std::string(256, 'a')};
    m.answers.push_back(txt);
    EXPECT_TRUE(m.serialize().empty());
}

TEST(DnsMessage, HostilePacketsAreRejected)
{
    // q1 promises one question and r1, with the response and authoritative flags, one answer.
    // rrTail supplies a record's type, class and TTL, and each case appends its own data length
    // and data after it.
    const std::vector<uint8_t> q1 = header(0, 1, 0, 0, 0);
    const std::vector<uint8_t> r1 = header(0x8400, 0, 1, 0, 0);
    const std::vector<uint8_t> rrTail = {0, 1, 0, 1, 0, 0, 0, 120}; // A IN ttl 120

    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Each case must be refused as a whole. Offset 12 is the first byte after the header, so a
    // pointer to 12 from the first name refers to itself, and one to 14 points ahead of itself.
    // Huge counts with almost no bytes must fail without sizing anything by the counts. A packet
    // longer than maxMessageSize fails before it is read.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"short header", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"question count without question", q1},
        {"label runs past the end", concat(q1, {5, 'a', 'b'})},
        {"name without terminator", concat(q1, {1, 'a'})},
        {"question without type and class", concat(q1, {1, 'a', 0, 0})},
        {"pointer to itself", concat(q1, {0xC0, 12, 0, 1, 0, 1})},
        {"pointer forwards", concat(q1, {0xC0, 14, 1, 'a', 0, 0, 1, 0, 1})},
        {"pointer loop through a label", concat(q1, {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
        {"pointer out of range", concat(q1, {0xFF, 0xFF, 0, 1, 0, 1})},
        {"pointer cut in half", concat(q1, {0xC0})},
        {"reserved label type 0x40", concat(q1, {0x41, 'a', 0, 0, 1, 0, 1})},
        {"reserved label type 0x80", concat(q1, {0x81, 'a', 0, 0, 1, 0, 1})},
        {"huge counts", concat(header(0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF), {0, 0, 1, 0, 1})},
        {"record data longer than the packet",
         concat(r1, concat({0}, concat(rrTail, {0x10, 0, 1})))},
        {"record header cut short", concat(r1, {0, 0, 1, 0, 1, 0, 0})},
        {"record name with a forward pointer",
         concat(r1, concat({0xC0, 14, 1, 'a', 0}, concat(rrTail, {0, 4, 1, 2, 3, 4})))},
        {"record name with a reserved label type",
         concat(r1, concat({0x41, 'a', 0}, concat(rrTail, {0, 4, 1, 2, 3, 4})))},
        {"undecodable record, then one cut short",
         concat(header(0x8400, 0, 2, 0, 0),
                concat({0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 5, 1, 2, 3, 4, 5}, {0, 0, 1, 0}))},
        {"undecodable record whose data runs past the packet",
         concat(r1, {0, 0, 47, 0, 1, 0, 0, 0, 120, 0, 9, 0, 0, 0, 0, 4})},
        {"oversized packet", concat(q1, std::vector<uint8_t>(DnsMessage::maxMessageSize, 0))},
    };
    // Streaming c.what makes a failure name its case.
    for (const auto& c : cases)
        EXPECT_FALSE(parses(c.bytes)) << c.what;

    // A name of 255 bytes and more.
    std::vector<uint8_t> longName = q1;
    // Five labels of 63 bytes take 5 × 64 = 320 bytes with their length bytes, past the 255-byte
    // name limit, although each label alone is allowed.
    for (int i = 0; i < 5; ++i)
    {
        longName.push_back(63);
        longName.insert(longName.end(), 63, 'x');
    }
    longName.insert(longName.end(), {0, 0, 1, 0, 1});
    EXPECT_FALSE(parses(longName)) << "name over 255 bytes";

    // A pointer back to an earlier name is fine.
    const std::vector<uint8_t> chain =
        concat(header(0, 2, 0, 0, 0), {1, 'a', 0, 0, 1, 0, 1, 1, 'b', 0xC0, 12, 0, 1, 0, 1});
    // The second question is "b" followed by a pointer to offset 12, the first question's name
    // "a", so it reads as b.a. The pointer goes backwards to a name that ends, so it is accepted.
    const auto parsed = DnsMessage::parse(chain.data(), chain.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->questions[1].name, (DomainName{"b", "a"}));
}

TEST(DnsMessage, RecordWithUndecodableDataCostsOnlyItself)
{
    // Each datum below fits its record's declared length, which fits the message; only the
    // datum itself is wrong. The record is left out and counted; the PTR before it and the
    // A record after it are kept.
    struct Case
    {
        const char* what;
        std::vector<uint8_t> record; // name, type, class, TTL, length, data
    };
    const std::vector<Case> cases = {
        {"A with five bytes", {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 5, 1, 2, 3, 4, 5}},
        {"AAAA with four bytes", {0, 0, 28, 0, 1, 0, 0, 0, 120, 0, 4, 1, 2, 3, 4}},
        {"SRV shorter than its fixed part", {0, 0, 33, 0, 1, 0, 0, 0, 120, 0, 4, 0, 0, 0, 0}},
        {"SRV target beyond its data",
         {0, 0, 33, 0, 1, 0, 0, 0, 120, 0, 8, 0, 0, 0, 0, 0, 80, 1, 'h'}},
        {"PTR data with bytes after the name", {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 3, 0, 0, 0}},
        {"PTR target with a forward pointer",
         {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 4, 0xC0, 0xFF, 0, 0}},
        {"PTR target with a reserved label type",
         {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 3, 0x81, 'a', 0}},
        {"TXT string overruns its record", {0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 2, 5, 'a'}},
        {"NSEC bitmap of length 0", {0, 0, 47, 0, 1, 0, 0, 0, 120, 0, 3, 0, 0, 0}},
        {"NSEC bitmap over 32 bytes",
         concat({0, 0, 47, 0, 1, 0, 0, 0, 120, 0, 36, 0, 0, 33}, std::vector<uint8_t>(33, 0xFF))},
        {"NSEC windows out of order",
         {0, 0, 47, 0, 1, 0, 0, 0, 120, 0, 7, 0, 1, 1, 0x40, 0, 1, 0x40}},
        // python3-zeroconf 0.47.3 writes the window and the bitmap length in two bytes each.
        {"NSEC with two-byte window and length",
         {0, 0, 47, 0, 1, 0, 0, 0, 120, 0, 9, 0, 0, 0, 0, 4, 0, 0, 0, 8}},
    };

    // The PTR answer is taken from the serialised sample, so the test stays in step with how
    // serialize writes it.
    DnsMessage ptrOnly = sampleResponse();
    ptrOnly.additionals.clear();
    const std::vector<uint8_t> ptrBytes = ptrOnly.serialize();
    ASSERT_FALSE(ptrBytes.empty());
    // studio.local. A 192.168.1.20, cache-flush, its name written out in full.
    const std::vector<uint8_t> aRecord = {6,   's', 't', 'u', 'd', 'i', 'o',  5, 'l', 'o',
                                          'c', 'a', 'l', 0,   0,   1,   0x80, 1, 0,   0,
                                          0,   120, 0,   4,   192, 168, 1,    20};
    for (const auto& c : cases)
    {
        // The counts promise one answer and two additionals: the case's record first, then
        // aRecord.
        std::vector<uint8_t> bytes = header(0x8400, 0, 1, 0, 2);
        // The sample's own header is skipped, headerSize bytes, because the header written above
        // carries the counts this packet needs.
        bytes.insert(bytes.end(), ptrBytes.begin() + DnsMessage::headerSize, ptrBytes.end());
        bytes.insert(bytes.end(), c.record.begin(), c.record.end());
        bytes.insert(bytes.end(), aRecord.begin(), aRecord.end());

        const auto parsed = DnsMessage::parse(bytes.data(), bytes.size());
        ASSERT_TRUE(parsed) << c.what;
        // Exactly one record is dropped, and the records on both sides of it read correctly. That
        // shows parse resumed at the end of the bad record's declared length.
        EXPECT_EQ(parsed->skippedRecords, 1u) << c.what;
        ASSERT_EQ(parsed->answers.size(), 1u) << c.what;
        EXPECT_EQ(parsed->answers[0].type, RecordType::PTR) << c.what;
        EXPECT_EQ(parsed->answers[0].target, instanceName) << c.what;
        ASSERT_EQ(parsed->additionals.size(), 1u) << c.what;
        EXPECT_EQ(parsed->additionals[0].type, RecordType::A) << c.what;
        EXPECT_EQ(parsed->additionals[0].name, hostName) << c.what;
        EXPECT_TRUE(parsed->additionals[0].cacheFlush) << c.what;
        EXPECT_EQ(parsed->additionals[0].address[3], 20) << c.what;
    }

    // A message that decodes fully counts nothing.
    const auto full = sampleResponse().serialize();
    const auto whole = DnsMessage::parse(full.data(), full.size());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->skippedRecords, 0u);
}

TEST(DnsMessage, ZeroconfAnswerKeepsEverythingButItsNsecRecord)
{
    // What python3-zeroconf 0.47.3 sent, on loopback, in answer to our question for
    // _lumbrel-audio._tcp.local. (PTR) about an instance it had registered before: the PTR
    // in the answers; an NSEC record of its host (window and bitmap length written in two
    // bytes each), the SRV, the TXT and the A record in the additionals.
    const std::string hex =
        "0000840000000001000000040e5f6c756d6272656c2d617564696f045f746370056c6f63616c00000c"
        "0001000011940018154541524c4945522028507974686f6e205065657229c00c0d7a65726f636f6e66"
        "2d70656572c020002f800100001194000ac0490000000400000008c0310021800100000078000800"
        "000000afd5c049c0310010800100001194003309747874766572733d311273747265616d3d507974"
        "686f6e20506565720a6368616e6e656c733d320a726174653d3438303030c04900018001000000"
        "7800047f000001";
    std::vector<uint8_t> bytes;
    // Turns each pair of hex digits into one byte; the size check below catches a mistyped string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(bytes.size(), 208u);

    const auto parsed = DnsMessage::parse(bytes.data(), bytes.size());
    ASSERT_TRUE(parsed) << "the whole answer was dropped";
    EXPECT_TRUE(parsed->isResponse());
    // The one skipped record is the NSEC, whose layout this parser does not decode; the other
    // three additionals come through in order.
    EXPECT_EQ(parsed->skippedRecords, 1u);
    const DomainName instance = {"EARLIER (Python Peer)", "_lumbrel-audio", "_tcp", "local"};
    const DomainName host = {"zeroconf-peer", "local"};

    ASSERT_EQ(parsed->answers.size(), 1u);
    EXPECT_EQ(parsed->answers[0].type, RecordType::PTR);
    EXPECT_EQ(parsed->answers[0].name, serviceTypeName);
    EXPECT_EQ(parsed->answers[0].target, instance);

    // Four additionals were sent; with the NSEC left out, SRV, TXT and A remain at indexes 0 to 2.
    ASSERT_EQ(parsed->additionals.size(), 3u);
    const auto& srv = parsed->additionals[0];
    EXPECT_EQ(srv.type, RecordType::SRV);
    EXPECT_EQ(srv.name, instance);
    EXPECT_EQ(srv.port, 45013);
    EXPECT_EQ(srv.target, host);
    EXPECT_TRUE(srv.cacheFlush);
    const auto& txt = parsed->additionals[1];
    EXPECT_EQ(txt.type, RecordType::TXT);
    EXPECT_EQ(txt.txt, (std::vector<std::string>{"txtvers=1", "stream=Python Peer", "channels=2",
                                                 "rate=48000"}));
    const auto& a = parsed->additionals[2];
    EXPECT_EQ(a.type, RecordType::A);
    EXPECT_EQ(a.name, host);
    EXPECT_EQ(a.ttl, 120u);
    EXPECT_EQ((std::array<uint8_t, 4>{a.address[0], a.address[1], a.address[2], a.address[3]}),
              (std::array<uint8_t, 4>{127, 0, 0, 1}));
}

TEST(DnsMessage, RandomAndMutatedPacketsNeverCrashOrHang)
{
    // A fixed seed makes every run see the same inputs, so a failure repeats.
    std::mt19937 random(20240611);
    const std::vector<uint8_t> valid = sampleResponse().serialize();
    DnsMessage query;
    Question q;
    q.name = serviceTypeName;
    q.type = RecordType::PTR;
    query.questions.push_back(q);
    query.answers = sampleResponse().answers;
    const std::vector<uint8_t> validQuery = query.serialize();

    const auto start = std::chrono::steady_clock::now();
    size_t accepted = 0;
    for (int i = 0; i < 100000; ++i)
    {
        std::vector<uint8_t> bytes;
        // Iterations rotate through four kinds of input by i % 4. Cases 1 and 2 share the
        // byte-flipping branch, so mutated valid messages make up half of the inputs.
        switch (i % 4)
        {
        case 0: // random bytes, sometimes with a plausible header
        {
            bytes.resize(random() % 600);
            for (auto& b : bytes)
                b = static_cast<uint8_t>(random());
            // On every eighth iteration, bytes 4 to 11 (the four counts) get a zero high byte and
            // a low byte from 0 to 3. The parser then gets past the counts and into names and
            // records.
            if (bytes.size() >= 12 && (i % 8) == 0)
                for (size_t k = 4; k < 12; ++k)
                    bytes[k] = (k % 2) ? static_cast<uint8_t>(random() % 4) : 0;
            break;
        }
        case 1: // flipped bytes
        case 2:
        {
            // Within the flipping cases, iterations divisible by 3 mutate the query and the rest
            // mutate the response.
            bytes = (i % 3) ? valid : validQuery;
            const int flips = 1 + static_cast<int>(random() % 8);
            for (int f = 0; f < flips; ++f)
                bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
            break;
        }
        default: // truncated or extended
        {
            bytes = valid;
            // Either truncates to a random shorter length or inserts up to 39 random bytes at
            // random positions; random() % 40 gives 0 to 39.
            if (random() % 2)
                bytes.resize(random() % bytes.size());
            else
                for (int k = static_cast<int>(random() % 40); k > 0; --k)
                    bytes.insert(bytes.begin() +
                                     static_cast<std::ptrdiff_t>(random() % bytes.size()),
                                 static_cast<uint8_t>(random()));
            break;
        }
        }
        const auto parsed = DnsMessage::parse(bytes.data(), bytes.size());
        if (!parsed)
            continue;
        ++accepted;
        // Whatever was accepted can be written again and read back.
        const auto again = parsed->serialize();
        // An empty result is serialize refusing to write, which is allowed; only bytes it did
        // write must parse again.
        if (!again.empty())
        {
            ASSERT_TRUE(DnsMessage::parse(again.data(), again.size())) << "iteration " << i;
        }
    }
    // At least one input must be accepted, so the round-trip check ran rather than every packet
    // being rejected.
    EXPECT_GT(accepted, 0u);
    // The bound on 100000 parses is generous and is there to catch a hang or a runaway slowdown,
    // not to measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

} // namespace lumbrel
