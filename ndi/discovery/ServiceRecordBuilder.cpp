/*
 * Builds the DNS records and names this host publishes. Helpers in the anonymous namespace hash,
 * count parentheses, match TXT keys case-insensitively, sanitize the host label and raise TTLs to
 * at least one second. The builder's members use these helpers to check a requested name, turn it
 * into a label that fits, pick the next name after a conflict, and make the PTR, SRV, TXT, address
 * and NSEC records from a PublishedInstance. The constructor fixes the service type, host name and
 * TTLs, so every record built afterwards shares them.
 */
#include "ndi/discovery/ServiceRecordBuilder.h"

#include "model/Utf8Text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace lumbrel
{

namespace
{

/// The longest counter a rename writes, " (99999)": the room a name keeps in its TXT string.
constexpr std::size_t maxRenameSuffix = 8;
// nextName() wraps past this counter back to 2. Because of that, the stoi call there never sees
// more than five digits.
constexpr int maxRenameCounter = 99999;
// Worked out: 242 name bytes, 4 for the key, 1 for "=" and 8 for the longest suffix give 255.
static_assert(ServiceRecordBuilder::maxNameLength + ServiceRecordBuilder::nameKey.size() + 1 +
                      maxRenameSuffix ==
                  ServiceRecordBuilder::maxTxtString,
              "a renamed name of the greatest length fills its TXT string exactly");

/// What a label cut short ends with: an ellipsis (U+2026), a space and a hash.
constexpr std::string_view ellipsis = "\xE2\x80\xA6 ";
// Six hex digits come from the hash's low 24 bits in labelFor().
constexpr std::size_t hashDigits = 6;

/// 32-bit FNV-1a: the same on every platform, so that a name has the same label everywhere.
uint32_t fnv1a(std::string_view bytes)
{
    uint32_t hash = 2166136261u;
    for (const char c : bytes)
    {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

/// How many parentheses text leaves open at its end.
size_t openParentheses(std::string_view text)
{
    // Unmatched closing parentheses are ignored rather than going below zero. For example, "A) (B
    // (C" leaves 2 open.
    size_t open = 0;
    for (const char c : text)
    {
        if (c == '(')
            ++open;
        else if (c == ')' && open > 0)
            --open;
    }
    return open;
}

bool isTxtKey(std::string_view entry, std::string_view key)
{
    // An entry without "=" is compared whole, which is how refusal() passes bare keys here.
    const auto end = entry.find('=');
    const auto entryKey = entry.substr(0, end);
    return entryKey.size() == key.size() &&
           std::equal(entryKey.begin(), entryKey.end(), key.begin(),
                      [](char a, char b)
                      {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

std::string sanitizeHostLabel(const std::string& host)
{
    // Only the first dotted label is kept, and then only letters, digits and hyphens. For example,
    // "My_Host.lan" becomes "MyHost". A name with nothing usable falls back to a fixed label.
    std::string label = host.substr(0, host.find('.'));
    std::string out;
    for (char c : label)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
            out.push_back(c);
    if (out.size() > DnsMessage::maxLabelLength)
        out.resize(DnsMessage::maxLabelLength);
    return out.empty() ? "lumbrel" : out;
}

uint32_t ttlSeconds(std::chrono::seconds ttl)
{
    // A zero or negative TTL becomes 1, so no record is published with the goodbye TTL of 0 by
    // accident.
    return static_cast<uint32_t>(std::max<long long>(1, ttl.count()));
}

} // namespace

ServiceRecordBuilder::ServiceRecordBuilder(const std::string& serviceType,
                                           const std::string& hostName,
                                           std::chrono::seconds hostRecordTtl,
                                           std::chrono::seconds otherRecordTtl)
    : type(fromDotted(serviceType)), host{sanitizeHostLabel(hostName), "local"},
      hostSeconds(ttlSeconds(hostRecordTtl)), otherSeconds(ttlSeconds(otherRecordTtl))
{
}

std::optional<std::string> ServiceRecordBuilder::refusal(const std::string& name,
                                                         const TxtPairs& txt)
{
    // The checks run in order and the first failure is reported, so a name that is both too long
    // and invalid UTF-8 is reported as invalid UTF-8.
    if (name.empty())
        return std::string("it is empty");
    if (!isWellFormedUtf8(name))
        return std::string("it is not valid UTF-8");
    if (name.size() > maxNameLength)
        return "it takes " + std::to_string(name.size()) + " bytes of UTF-8, more than the " +
               std::to_string(maxNameLength) + " a name can take on the network";
    for (const auto& [key, value] : txt)
    {
        // Refusing a user key named nameKey keeps listedName() from mistaking it for the carried
        // whole name.
        if (isTxtKey(key, nameKey))
            return "the TXT key \"" + key + "\" is the instance name's own";
        const auto size = key.size() + 1 + value.size();
        if (size > maxTxtString)
            return "its TXT entry \"" + key + "\" takes " + std::to_string(size) +
                   " bytes, more than the " + std::to_string(maxTxtString) + " a TXT string holds";
    }
    return std::nullopt;
}

std::string ServiceRecordBuilder::labelFor(std::string_view name)
{
    // A short name is its own label unchanged, so no TXT entry is added for it.
    if (name.size() <= DnsMessage::maxLabelLength)
        return std::string(name);
    char digits[16];
    // The mask keeps only as many low hash bits as hashDigits hex digits show, and %06x pads them
    // to that width with zeros.
    std::snprintf(digits, sizeof digits, "%06x",
                  static_cast<unsigned>(fnv1a(name) & ((1u << (4 * hashDigits)) - 1)));
    // As much of the name as leaves room for the ellipsis, the hash and a closing
    // parenthesis for each one the kept part leaves open.
    const auto room = DnsMessage::maxLabelLength - ellipsis.size() - hashDigits;
    std::string_view kept;
    size_t open = 0;
    // The loop shrinks the cut until the trimmed prefix plus one ")" per open parenthesis fits the
    // room. For example, a prefix leaving one parenthesis open must be at least one byte shorter
    // than the room.
    for (size_t keep = room; keep > 0; --keep)
    {
        kept = utf8Prefix(name, keep);
        while (!kept.empty() && kept.back() == ' ')
            kept.remove_suffix(1);
        open = openParentheses(kept);
        if (kept.size() + open <= room)
            break;
    }
    std::string label(kept);
    label.append(ellipsis).append(digits).append(open, ')');
    return label;
}

std::string ServiceRecordBuilder::nextName(const std::string& name)
{
    const size_t open = name.rfind(" (");
    // Only a trailing " (digits)" with one to five digits counts as a counter. "Name (7)" becomes
    // "Name (8)", while "Name (x)" or "Name ()" gets " (2)" appended instead.
    if (open != std::string::npos && name.size() > open + 3 && name.back() == ')')
    {
        const std::string digits = name.substr(open + 2, name.size() - open - 3);
        if (!digits.empty() && digits.size() <= 5 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        {
            const int counter = std::stoi(digits);
            const int next = counter >= maxRenameCounter ? 2 : counter + 1;
            return name.substr(0, open) + " (" + std::to_string(next) + ")";
        }
    }
    return name + " (2)";
}

std::string ServiceRecordBuilder::listedName(const std::string& label, const TxtPairs& txt)
{
    for (const auto& [key, value] : txt)
        if (isTxtKey(key, nameKey))
            return !value.empty() && sameName({labelFor(value)}, {label}) ? value : label;
    return label;
}

PublishedInstance ServiceRecordBuilder::instance(const std::string& name, uint16_t port,
                                                 const TxtPairs& txt) const
{
    PublishedInstance p;
    p.name = name;
    p.label = labelFor(name);
    p.port = port;
    for (const auto& [key, value] : txt)
        p.txt.push_back(key + "=" + value);
    // The whole name is carried last in the TXT strings, and only when the label had to be
    // shortened.
    if (p.label != p.name)
        p.txt.push_back(std::string(nameKey) + "=" + p.name);
    return p;
}

PublishedInstance ServiceRecordBuilder::renamed(const PublishedInstance& instance) const
{
    PublishedInstance p = instance;
    p.name = nextName(instance.name);
    p.label = labelFor(p.name);
    // The old name entry is removed first, so exactly one remains when the new label is still
    // shortened, and none remains when it is not.
    p.txt.erase(std::remove_if(p.txt.begin(), p.txt.end(),
                               [](const std::string& entry) { return isTxtKey(entry, nameKey); }),
                p.txt.end());
    if (p.label != p.name)
        p.txt.push_back(std::string(nameKey) + "=" + p.name);
    return p;
}

DomainName ServiceRecordBuilder::instanceName(const std::string& label) const
{
    // The label becomes the first element, followed by the service type's labels.
    DomainName n{label};
    n.insert(n.end(), type.begin(), type.end());
    return n;
}

ResourceRecord ServiceRecordBuilder::ptr(const PublishedInstance& instance) const
{
    ResourceRecord rr;
    rr.name = type;
    rr.type = RecordType::PTR;
    rr.ttl = otherSeconds;
    rr.target = instanceName(instance.label);
    return rr;
}

ResourceRecord ServiceRecordBuilder::srv(const PublishedInstance& instance) const
{
    ResourceRecord rr;
    rr.name = instanceName(instance.label);
    rr.type = RecordType::SRV;
    rr.cacheFlush = true;
    rr.ttl = hostSeconds;
    rr.port = instance.port;
    rr.target = host;
    return rr;
}

ResourceRecord ServiceRecordBuilder::txt(const PublishedInstance& instance) const
{
    ResourceRecord rr;
    rr.name = instanceName(instance.label);
    rr.type = RecordType::TXT;
    rr.cacheFlush = true;
    rr.ttl = hostSeconds;
    rr.txt = instance.txt;
    return rr;
}

ResourceRecord ServiceRecordBuilder::serviceEnumerationPtr() const
{
    ResourceRecord rr;
    rr.name = serviceEnumeration();
    rr.type = RecordType::PTR;
    rr.ttl = otherSeconds;
    rr.target = type;
    return rr;
}

std::vector<ResourceRecord> ServiceRecordBuilder::addresses(const NetworkInterface* itf,
                                                            uint16_t recordType) const
{
    std::vector<ResourceRecord> out;
    // A null interface yields no records rather than failing.
    if (itf == nullptr)
        return out;
    auto add = [&](const IpAddress& a, uint16_t t)
    {
        ResourceRecord rr;
        rr.name = host;
        rr.type = t;
        rr.cacheFlush = true;
        rr.ttl = hostSeconds;
        rr.address = a.bytes;
        out.push_back(rr);
    };
    // ANY asks for both families, so both loops run; any other type yields nothing.
    if (recordType == RecordType::A || recordType == RecordType::ANY)
        for (const auto& a : itf->ipv4)
            add(a, RecordType::A);
    if (recordType == RecordType::AAAA || recordType == RecordType::ANY)
        for (const auto& a : itf->ipv6)
            add(a, RecordType::AAAA);
    return out;
}

ResourceRecord ServiceRecordBuilder::hostNsec(const NetworkInterface* itf) const
{
    ResourceRecord rr;
    rr.name = host;
    rr.type = RecordType::NSEC;
    rr.cacheFlush = true;
    rr.ttl = hostSeconds;
    rr.target = host;
    // The NSEC lists only the address types the interface actually has, so peers learn the missing
    // one does not exist; a null interface lists none.
    if (itf != nullptr && !itf->ipv4.empty())
        rr.nsecTypes.push_back(RecordType::A);
    if (itf != nullptr && !itf->ipv6.empty())
        rr.nsecTypes.push_back(RecordType::AAAA);
    return rr;
}

const DomainName& ServiceRecordBuilder::serviceEnumeration()
{
    // Built once on first call and shared afterwards.
    static const DomainName name = {"_services", "_dns-sd", "_udp", "local"};
    return name;
}

} // namespace lumbrel
