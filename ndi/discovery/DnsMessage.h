#pragma once

// The DNS message format as multicast DNS and DNS-SD use it (RFC 1035 with the changes of
// RFC 6762): header, questions and resource records, name compression, the cache-flush bit
// of records and the unicast-response bit of questions.
//
// This is the only place that knows the byte layout. Parsing is strict and bounded: a
// message is rejected as a whole when its header, a question, or a record's name, fixed
// fields or data length does not fit (a length, count, label or compression pointer out of
// bounds), and nothing is allocated beyond what the bytes of the message can fill. A record
// whose data lies inside the message but cannot be decoded (responders in the field write
// some records wrongly, NSEC bitmaps among them) costs only itself: it is left out and
// counted in skippedRecords, and every other record is kept.
// Everything here is plain data without shared state; any thread may use it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumbrel
{

/// Record and question types used here (other types are carried as raw data).
struct RecordType
{
    static constexpr uint16_t A = 1;
    static constexpr uint16_t PTR = 12;
    static constexpr uint16_t TXT = 16;
    static constexpr uint16_t AAAA = 28;
    static constexpr uint16_t SRV = 33;
    static constexpr uint16_t NSEC = 47;
    static constexpr uint16_t ANY = 255;
};

constexpr uint16_t classIn = 1;

/// A domain name as its labels, without the empty root label: {"host", "local"}.
/// Labels are raw bytes (an instance name may hold spaces, dots, UTF-8).
using DomainName = std::vector<std::string>;

/// DNS names compare ASCII case-insensitively.
bool sameName(const DomainName& a, const DomainName& b);
/// A lower-case key for maps: the name in wire form with ASCII letters folded.
std::string nameKey(const DomainName& name);
/// "host.local." (labels joined with dots, no escaping: for display only).
std::string toDisplay(const DomainName& name);
/// Splits "a.b.local." at dots; for names whose labels hold no dots.
DomainName fromDotted(const std::string& dotted);
/// True when name is suffix preceded by exactly one more label.
bool isChildOf(const DomainName& name, const DomainName& suffix);

struct Question
{
    DomainName name;
    uint16_t type = 0;
    uint16_t qclass = classIn;
    bool unicastResponse = false; // top bit of the class field ("QU")
};

struct ResourceRecord
{
    DomainName name;
    uint16_t type = 0;
    uint16_t rrclass = classIn;
    bool cacheFlush = false; // top bit of the class field in responses
    uint32_t ttl = 0;

    // Decoded data, by type:
    DomainName target;                 // PTR target, SRV target, NSEC next name
    uint16_t priority = 0;             // SRV
    uint16_t weight = 0;               // SRV
    uint16_t port = 0;                 // SRV
    std::vector<std::string> txt;      // TXT character strings
    std::array<uint8_t, 16> address{}; // A (first four bytes) and AAAA
    std::vector<uint16_t> nsecTypes;   // NSEC: the types the bitmap says exist, ascending
    std::vector<uint8_t> raw;          // any other type: the data as received

    /// The record data in canonical uncompressed form (names as sent, not case-folded).
    /// Used to compare records and to order them when two probes meet.
    std::vector<uint8_t> canonicalData() const;
    /// Same type, class and data (names in the data compared case-insensitively).
    bool sameData(const ResourceRecord& other) const;
};

class DnsMessage
{
public:
    // Header layout (RFC 1035 section 4.1.1), all fields big-endian.
    static constexpr size_t idOffset = 0;
    static constexpr size_t flagsOffset = 2;
    static constexpr size_t questionCountOffset = 4;
    static constexpr size_t answerCountOffset = 6;
    static constexpr size_t authorityCountOffset = 8;
    static constexpr size_t additionalCountOffset = 10;
    static constexpr size_t headerSize = 12;

    static constexpr uint16_t responseFlag = 0x8000;
    static constexpr uint16_t opcodeMask = 0x7800;
    static constexpr uint16_t authoritativeFlag = 0x0400;
    static constexpr uint16_t truncatedFlag = 0x0200;
    static constexpr uint16_t responseCodeMask = 0x000F;
    /// Top bit of the class: cache-flush in records, unicast-response in questions.
    static constexpr uint16_t classTopBit = 0x8000;

    /// Largest message accepted or built (RFC 6762 section 17).
    static constexpr size_t maxMessageSize = 9000;
    static constexpr size_t maxNameLength = 255;
    static constexpr size_t maxLabelLength = 63;

    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> authorities;
    std::vector<ResourceRecord> additionals;
    /// Records that parse() left out because their data could not be decoded. serialize()
    /// does not look at it.
    size_t skippedRecords = 0;

    bool isResponse() const { return (flags & responseFlag) != 0; }
    /// Multicast DNS ignores messages with a non-zero opcode or response code.
    bool isStandard() const { return (flags & (opcodeMask | responseCodeMask)) == 0; }

    /// Nothing when the bytes are not one well-formed message.
    static std::optional<DnsMessage> parse(const uint8_t* data, size_t size);
    /// The message in wire form with names compressed. Empty when a name or a datum does not
    /// fit the format (a label over 63 bytes, a TXT string over 255, ...).
    std::vector<uint8_t> serialize() const;
};

} // namespace lumbrel
