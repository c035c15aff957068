/*
 * Reads and writes DNS messages, including the top class bit that carries cache-flush on records
 * and unicast-response on questions. DnsMessage::parse reads the header, the questions and three
 * record sections through a bounds-checked Reader. A record that is correctly framed but whose
 * data cannot be decoded is counted in skippedRecords and passed over rather than failing the
 * message. serialize builds the message through a Writer that compresses names by remembering
 * where each suffix was written; any failure sets writer.ok, and the result is then an empty
 * vector. nameKey gives the same case-folded form that the compression map uses as its key.
 */
#include "ndi/discovery/DnsMessage.h"

#include <algorithm>
#include <unordered_map>

namespace lumbrel
{

namespace
{

// Folds only ASCII A to Z, so labels compare without regard to case while bytes above 127 must
// match exactly.
char foldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameLabel(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(b[i]))
            return false;
    return true;
}

// Fixed sizes of the parts around names.
constexpr size_t questionTail = 4; // type, class
// 2 bytes type + 2 class + 4 TTL + 2 data length.
constexpr size_t recordTail = 10;  // type, class, TTL, data length
constexpr size_t srvFixed = 6;     // priority, weight, port
constexpr size_t ipv4Size = 4;
constexpr size_t ipv6Size = 16;
// A length byte with both top bits set starts a two-byte pointer whose low 14 bits are an offset
// into the message, hence offsets of at most 0x3FFF.
constexpr uint8_t pointerMark = 0xC0; // top two bits of a compression pointer
constexpr uint16_t pointerMaxOffset = 0x3FFF;
// A second bound on a pointer chain on top of the strictly-decreasing rule in name().
constexpr int maxPointerJumps = 64;

// ---------------------------------------------------------------------------------------
// Reading

class Reader
{
public:
    // Reads big-endian fields; each read checks the bytes left first and leaves pos unchanged when
    // it fails.
    Reader(const uint8_t* data, size_t size) : bytes(data), length(size) {}

    size_t position() const { return pos; }
    size_t remaining() const { return length - pos; }

    bool u8(uint8_t& out)
    {
        if (remaining() < 1)
            return false;
        out = bytes[pos++];
        return true;
    }
    bool u16(uint16_t& out)
    {
        if (remaining() < 2)
            return false;
        // Network byte order: bytes 0x12 0x34 give 0x1234.
        out = static_cast<uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
        pos += 2;
        return true;
    }
    bool u32(uint32_t& out)
    {
        if (remaining() < 4)
            return false;
        out = (uint32_t{bytes[pos]} << 24) | (uint32_t{bytes[pos + 1]} << 16) |
              (uint32_t{bytes[pos + 2]} << 8) | uint32_t{bytes[pos + 3]};
        pos += 4;
        return true;
    }
    bool take(size_t n, const uint8_t*& out)
    {
        if (remaining() < n)
            return false;
        out = bytes + pos;
        pos += n;
        return true;
    }
    /// Moves to a position already known to lie inside the message.
    void seek(size_t to) { pos = to; }

    /// A possibly compressed name. Every pointer must lead strictly before the place where
    /// the previous part of the name started, so a chain of pointers always ends.
    bool name(DomainName& out)
    {
        out.clear();
        size_t p = pos;
        size_t limit = pos; // a pointer must point below this
        size_t resume = 0;  // where reading continues after the name, once a pointer is seen
        bool jumped = false;
        // Counts the uncompressed length (each label's length byte and text, plus the root byte),
        // so "a.bc" counts 1 + 2 + 3 = 6 and is held to maxNameLength even when pointers make the
        // wire form shorter.
        size_t wireLength = 1; // the root label
        int jumps = 0;
        for (;;)
        {
            if (p >= length)
                return false;
            const uint8_t len = bytes[p];
            if ((len & pointerMark) == pointerMark)
            {
                if (p + 1 >= length)
                    return false;
                const size_t target = (size_t{len & 0x3Fu} << 8) | bytes[p + 1];
                // Each pointer must land below the previous target, or below the name's own start
                // for the first one: a name at 40 may point to 12 and that part on to 5, but a
                // pointer to 40 itself or beyond fails.
                if (target >= limit || ++jumps > maxPointerJumps)
                    return false;
                // Only the first pointer fixes where reading resumes: the name ends in the message
                // right after those two bytes, and later jumps read earlier parts of the message.
                if (!jumped)
                {
                    resume = p + 2;
                    jumped = true;
                }
                limit = target;
                p = target;
                continue;
            }
            // Length bytes 0x40 to 0xBF carry the reserved label types and are rejected.
            if ((len & pointerMark) != 0)
                return false; // reserved label types
            if (len == 0)
            {
                pos = jumped ? resume : p + 1;
                return true;
            }
            // The label's text must lie wholly inside the message.
            if (p + 1 + len > length)
                return false;
            wireLength += 1 + size_t{len};
            if (wireLength > DnsMessage::maxNameLength)
                return false;
            out.emplace_back(reinterpret_cast<const char*>(bytes + p + 1), len);
            p += 1 + size_t{len};
        }
    }

private:
    const uint8_t* bytes;
    size_t length;
    size_t pos = 0;
};

/// Decodes the data of a record whose dataLength bytes are known to lie inside the message.
/// False when they do not hold one well-formed datum of the record's type, exactly.
bool readRecordData(Reader& reader, ResourceRecord& rr, size_t dataLength)
{
    // Taken before decoding, so the TXT and NSEC loops stop at this record's boundary.
    const size_t end = reader.position() + dataLength;
    switch (rr.type)
    {
    case RecordType::PTR:
        if (!reader.name(rr.target))
            return false;
        break;
    case RecordType::SRV:
        // dataLength is checked against the fixed part first, so the three u16 reads cannot run
        // past this record's data into the next one.
        if (dataLength < srvFixed || !reader.u16(rr.priority) || !reader.u16(rr.weight) ||
            !reader.u16(rr.port) || !reader.name(rr.target))
            return false;
        break;
    case RecordType::TXT:
        while (reader.position() < end)
        {
            uint8_t len = 0;
            const uint8_t* text = nullptr;
            // Each string is a length byte and that many bytes, and none may cross end; a zero
            // length is allowed, so a single zero byte decodes to one empty string.
            if (!reader.u8(len) || reader.position() + len > end || !reader.take(len, text))
                return false;
            rr.txt.emplace_back(reinterpret_cast<const char*>(text), len);
        }
        break;
    case RecordType::A:
    case RecordType::AAAA:
    {
        const size_t want = rr.type == RecordType::A ? ipv4Size : ipv6Size;
        const uint8_t* addr = nullptr;
        if (dataLength != want || !reader.take(want, addr))
            return false;
        std::copy(addr, addr + want, rr.address.begin());
        break;
    }
    case RecordType::NSEC:
    {
        if (!reader.name(rr.target))
            return false;
        int lastWindow = -1;
        while (reader.position() < end)
        {
            uint8_t window = 0;
            uint8_t mapLength = 0;
            const uint8_t* map = nullptr;
            // Each window needs a bitmap of 1 to 32 bytes, and window numbers must strictly
            // ascend.
            if (!reader.u8(window) || !reader.u8(mapLength) || mapLength == 0 || mapLength > 32 ||
                int{window} <= lastWindow || reader.position() + mapLength > end ||
                !reader.take(mapLength, map))
                return false;
            lastWindow = window;
            // Bits run high to low, so type = window * 256 + byte * 8 + bit: map[0] = 0x40 in
            // window 0 gives type 1, and 0x80 in byte 3 gives type 24.
            for (unsigned i = 0; i < mapLength; ++i)
                for (unsigned bit = 0; bit < 8; ++bit)
                    if (map[i] & (0x80u >> bit))
                        rr.nsecTypes.push_back(static_cast<uint16_t>(window * 256 + i * 8 + bit));
        }
        break;
    }
    // Types not decoded here keep their data bytes unchanged in raw.
    default:
    {
        const uint8_t* data = nullptr;
        if (!reader.take(dataLength, data))
            return false;
        rr.raw.assign(data, data + dataLength);
        break;
    }
    }
    // A datum that decodes but ends before or after its length is rejected, such as a PTR whose
    // name ends short of the data length.
    return reader.position() == end;
}

enum class RecordRead
{
    decoded,
    skipped, // framed correctly, but its data could not be decoded: the reader is past it
    broken   // the message cannot be read on
};

RecordRead readRecord(Reader& reader, ResourceRecord& rr)
{
    uint16_t rrclass = 0;
    uint16_t dataLength = 0;
    // A data length larger than what is left breaks the framing itself, so the message cannot be
    // read on.
    if (!reader.name(rr.name) || !reader.u16(rr.type) || !reader.u16(rrclass) ||
        !reader.u32(rr.ttl) || !reader.u16(dataLength) || reader.remaining() < dataLength)
        return RecordRead::broken;
    // The top class bit is the cache-flush flag; it is removed from rrclass.
    rr.cacheFlush = (rrclass & DnsMessage::classTopBit) != 0;
    rr.rrclass = rrclass & static_cast<uint16_t>(~DnsMessage::classTopBit);
    // The data length frames the record: whatever its data holds, the next record starts
    // right after it, so a datum we cannot decode costs this record only. Decoding stays
    // bounded by the message, and a datum read to anywhere but its end is not decoded.
    const size_t end = reader.position() + dataLength;
    if (readRecordData(reader, rr, dataLength))
        return RecordRead::decoded;
    // end lies inside the message because of the remaining() check above, so seeking there is in
    // bounds whatever the decoder consumed.
    reader.seek(end);
    return RecordRead::skipped;
}

// skipped is shared by all three sections, so the message totals the skipped records of every
// section.
bool readSection(Reader& reader, uint16_t count, std::vector<ResourceRecord>& out, size_t& skipped)
{
    for (uint16_t i = 0; i < count; ++i)
    {
        // Each record needs at least a root name and its fixed tail: a count larger than the
        // bytes left fails here rather than after growing the vector.
        if (reader.remaining() < 1 + recordTail)
            return false;
        // A fresh record each time, so fields from an earlier record never carry over.
        ResourceRecord rr;
        switch (readRecord(reader, rr))
        {
        case RecordRead::decoded:
            out.push_back(std::move(rr));
            break;
        case RecordRead::skipped:
            ++skipped;
            break;
        case RecordRead::broken:
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Writing

class Writer
{
public:
    // compress is false for canonicalData, where names must be written in full.
    explicit Writer(bool compress) : compressNames(compress) {}

    std::vector<uint8_t> bytes;
    // Stays false once set; later writes still append, and serialize discards the bytes.
    bool ok = true;

    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v)
    {
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v & 0xFFFF));
    }
    void put16At(size_t offset, uint16_t v)
    {
        bytes[offset] = static_cast<uint8_t>(v >> 8);
        bytes[offset + 1] = static_cast<uint8_t>(v & 0xFF);
    }

    // Rejects the whole name when its uncompressed length exceeds maxNameLength, before writing
    // any of it.
    void name(const DomainName& labels)
    {
        size_t wireLength = 1;
        for (const auto& label : labels)
            wireLength += 1 + label.size();
        if (wireLength > DnsMessage::maxNameLength)
        {
            ok = false;
            return;
        }
        for (size_t i = 0; i < labels.size(); ++i)
        {
            const std::string& label = labels[i];
            if (label.empty() || label.size() > DnsMessage::maxLabelLength)
            {
                ok = false;
                return;
            }
            if (compressNames)
            {
                // Key of the suffix that starts at label i; if it was already written anywhere in
                // the message, a pointer to it ends the name without a zero byte. After
                // "a.b.local", writing "c.b.local" emits c and then a pointer to "b.local".
                const std::string key = nameKey(
                    DomainName(labels.begin() + static_cast<std::ptrdiff_t>(i), labels.end()));
                auto found = suffixes.find(key);
                if (found != suffixes.end())
                {
                    u16(static_cast<uint16_t>((pointerMark << 8) | found->second));
                    return;
                }
                // Only offsets that fit in the 14 bits of a pointer are remembered.
                if (bytes.size() <= pointerMaxOffset)
                    suffixes.emplace(key, static_cast<uint16_t>(bytes.size()));
            }
            u8(static_cast<uint8_t>(label.size()));
            bytes.insert(bytes.end(), label.begin(), label.end());
        }
        // The root label closes a name written in full.
        u8(0);
    }

    void recordData(const ResourceRecord& rr)
    {
        switch (rr.type)
        {
        case RecordType::PTR:
            name(rr.target);
            break;
        case RecordType::SRV:
            u16(rr.priority);
            u16(rr.weight);
            u16(rr.port);
            name(rr.target);
            break;
        case RecordType::TXT:
            if (rr.txt.empty())
                u8(0); // an empty TXT record still holds one empty string (RFC 6763 6.1)
            for (const auto& s : rr.txt)
            {
                if (s.size() > 255)
                {
                    ok = false;
                    return;
                }
                u8(static_cast<uint8_t>(s.size()));
                bytes.insert(bytes.end(), s.begin(), s.end());
            }
            break;
        case RecordType::A:
            // An A record writes only the first four bytes of address.
            bytes.insert(bytes.end(), rr.address.begin(), rr.address.begin() + ipv4Size);
            break;
        case RecordType::AAAA:
            bytes.insert(bytes.end(), rr.address.begin(), rr.address.end());
            break;
        case RecordType::NSEC:
        {
            name(rr.target);
            // Windows in ascending order, each with the bytes up to its highest type.
            std::vector<uint16_t> types = rr.nsecTypes;
            std::sort(types.begin(), types.end());
            size_t i = 0;
            while (i < types.size())
            {
                const unsigned window = types[i] >> 8;
                uint8_t map[32] = {};
                unsigned used = 0;
                for (; i < types.size() && (types[i] >> 8) == window; ++i)
                {
                    const unsigned low = types[i] & 0xFFu;
                    map[low / 8] |= static_cast<uint8_t>(0x80u >> (low % 8));
                    // Types arrive ascending, so the last one gives the highest byte in use: types
                    // 1 and 28 set map[0] = 0x40 and map[3] = 0x08, so used is 4.
                    used = low / 8 + 1;
                }
                u8(static_cast<uint8_t>(window));
                u8(static_cast<uint8_t>(used));
                bytes.insert(bytes.end(), map, map + used);
            }
            break;
        }
        default:
            bytes.insert(bytes.end(), rr.raw.begin(), rr.raw.end());
            break;
        }
    }

    void record(const ResourceRecord& rr)
    {
        name(rr.name);
        u16(rr.type);
        u16(static_cast<uint16_t>(rr.rrclass | (rr.cacheFlush ? DnsMessage::classTopBit : 0)));
        u32(rr.ttl);
        // A zero placeholder for the data length, filled in once the data's size is known.
        const size_t lengthAt = bytes.size();
        u16(0);
        recordData(rr);
        const size_t dataLength = bytes.size() - lengthAt - 2;
        if (dataLength > 0xFFFF)
            ok = false;
        else
            put16At(lengthAt, static_cast<uint16_t>(dataLength));
    }

private:
    bool compressNames;
    std::unordered_map<std::string, uint16_t> suffixes; // name key of a suffix -> offset
};

} // namespace

// -----------------------------------------------------------------------------------------

bool sameName(const DomainName& a, const DomainName& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!sameLabel(a[i], b[i]))
            return false;
    return true;
}

// A length byte before each label keeps different splits apart: "ab.c" and "a.bc" give different
// keys.
std::string nameKey(const DomainName& name)
{
    std::string key;
    for (const auto& label : name)
    {
        key.push_back(static_cast<char>(label.size()));
        for (char c : label)
            key.push_back(foldAscii(c));
    }
    return key;
}

// Each label ends with a dot; the root name, with no labels, shows as ".".
std::string toDisplay(const DomainName& name)
{
    std::string out;
    for (const auto& label : name)
        out += label + ".";
    return out.empty() ? "." : out;
}

// Empty labels are dropped, so "a..b." gives [a, b]; backslash escapes are not interpreted.
DomainName fromDotted(const std::string& dotted)
{
    DomainName out;
    std::string label;
    for (char c : dotted)
    {
        if (c == '.')
        {
            if (!label.empty())
                out.push_back(label);
            label.clear();
        }
        else
            label.push_back(c);
    }
    if (!label.empty())
        out.push_back(label);
    return out;
}

// Exactly one label more than suffix: "x._tcp.local" is a child of "_tcp.local", but
// "y.x._tcp.local" is not.
bool isChildOf(const DomainName& name, const DomainName& suffix)
{
    if (name.size() != suffix.size() + 1)
        return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (!sameLabel(name[i + 1], suffix[i]))
            return false;
    return true;
}

// Uncompressed, so the bytes do not depend on where names sit in a message.
std::vector<uint8_t> ResourceRecord::canonicalData() const
{
    Writer writer(false);
    writer.recordData(*this);
    return writer.bytes;
}

// PTR and SRV compare their target names without regard to case; other types compare their
// uncompressed bytes, in which names keep their case.
bool ResourceRecord::sameData(const ResourceRecord& other) const
{
    if (type != other.type || rrclass != other.rrclass)
        return false;
    switch (type)
    {
    case RecordType::PTR:
        return sameName(target, other.target);
    case RecordType::SRV:
        return priority == other.priority && weight == other.weight && port == other.port &&
               sameName(target, other.target);
    default:
        return canonicalData() == other.canonicalData();
    }
}

std::optional<DnsMessage> DnsMessage::parse(const uint8_t* data, size_t size)
{
    // Rejects null data, sizes below the header and sizes above maxMessageSize before reading
    // anything.
    if (data == nullptr || size < headerSize || size > maxMessageSize)
        return std::nullopt;
    Reader reader(data, size);
    DnsMessage message;
    uint16_t counts[4] = {};
    if (!reader.u16(message.id) || !reader.u16(message.flags) || !reader.u16(counts[0]) ||
        !reader.u16(counts[1]) || !reader.u16(counts[2]) || !reader.u16(counts[3]))
        return std::nullopt;
    for (uint16_t i = 0; i < counts[0]; ++i)
    {
        // Each question needs at least a root name and its type and class, so an oversized count
        // fails before the vector grows.
        if (reader.remaining() < 1 + questionTail)
            return std::nullopt;
        Question q;
        uint16_t qclass = 0;
        if (!reader.name(q.name) || !reader.u16(q.type) || !reader.u16(qclass))
            return std::nullopt;
        q.unicastResponse = (qclass & classTopBit) != 0;
        q.qclass = qclass & static_cast<uint16_t>(~classTopBit);
        message.questions.push_back(std::move(q));
    }
    // A broken record in any section fails the whole parse; skipped records do not.
    if (!readSection(reader, counts[1], message.answers, message.skippedRecords) ||
        !readSection(reader, counts[2], message.authorities, message.skippedRecords) ||
        !readSection(reader, counts[3], message.additionals, message.skippedRecords))
        return std::nullopt;
    return message;
}

std::vector<uint8_t> DnsMessage::serialize() const
{
    // Every count must fit in its 16-bit header field.
    if (questions.size() > 0xFFFF || answers.size() > 0xFFFF || authorities.size() > 0xFFFF ||
        additionals.size() > 0xFFFF)
        return {};
    Writer writer(true);
    writer.bytes.reserve(512);
    writer.u16(id);
    writer.u16(flags);
    writer.u16(static_cast<uint16_t>(questions.size()));
    writer.u16(static_cast<uint16_t>(answers.size()));
    writer.u16(static_cast<uint16_t>(authorities.size()));
    writer.u16(static_cast<uint16_t>(additionals.size()));
    for (const auto& q : questions)
    {
        writer.name(q.name);
        writer.u16(q.type);
        writer.u16(static_cast<uint16_t>(q.qclass | (q.unicastResponse ? classTopBit : 0)));
    }
    // Sections are written in header order: answers, authorities, additionals.
    for (const auto* section : {&answers, &authorities, &additionals})
        for (const auto& rr : *section)
            writer.record(rr);
    // A failed write or a message over maxMessageSize yields an empty vector.
    if (!writer.ok || writer.bytes.size() > maxMessageSize)
        return {};
    return std::move(writer.bytes);
}

} // namespace lumbrel
