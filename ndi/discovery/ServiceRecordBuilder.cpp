#include "ndi/discovery/ServiceRecordBuilder.h"

#include <algorithm>

namespace lumbrel
{

namespace
{

constexpr size_t maxTxtString = 255;

/// The base shortened so that base + suffix fits one label (63 bytes), without cutting a
/// UTF-8 sequence in two.
std::string withSuffix(std::string base, const std::string& suffix)
{
    const size_t room = DnsMessage::maxLabelLength - suffix.size();
    if (base.size() > room)
    {
        base.resize(room);
        while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80)
            base.pop_back();
        if (!base.empty() && (static_cast<unsigned char>(base.back()) & 0x80) != 0)
            base.pop_back();
    }
    return base + suffix;
}

std::string sanitizeHostLabel(const std::string& host)
{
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

PublishedInstance
ServiceRecordBuilder::instance(const std::string& requestedName, uint16_t port,
                               const std::vector<std::pair<std::string, std::string>>& txt) const
{
    PublishedInstance p;
    p.label = withSuffix(requestedName, "");
    p.port = port;
    for (const auto& kv : txt)
        p.txt.push_back((kv.first + "=" + kv.second).substr(0, maxTxtString));
    return p;
}

std::string ServiceRecordBuilder::nextLabel(const std::string& label)
{
    const size_t open = label.rfind(" (");
    if (open != std::string::npos && label.size() > open + 3 && label.back() == ')')
    {
        const std::string digits = label.substr(open + 2, label.size() - open - 3);
        if (!digits.empty() && digits.size() < 6 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return withSuffix(label.substr(0, open),
                              " (" + std::to_string(std::stoi(digits) + 1) + ")");
    }
    return withSuffix(label, " (2)");
}

DomainName ServiceRecordBuilder::instanceName(const std::string& label) const
{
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
    if (itf != nullptr && !itf->ipv4.empty())
        rr.nsecTypes.push_back(RecordType::A);
    if (itf != nullptr && !itf->ipv6.empty())
        rr.nsecTypes.push_back(RecordType::AAAA);
    return rr;
}

const DomainName& ServiceRecordBuilder::serviceEnumeration()
{
    static const DomainName name = {"_services", "_dns-sd", "_udp", "local"};
    return name;
}

} // namespace lumbrel
