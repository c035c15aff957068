#pragma once

// The records this host publishes: for each registered instance its PTR, SRV and TXT
// records, and for the host its A/AAAA records and an NSEC record that says which of the
// two exist. This is the one place where an instance's name (its first label) and records
// are made from what the user registered, and where a name taken by someone else is turned
// into the next one to try ("Name" -> "Name (2)").
//
// Used by: ServiceResponder, which owns one and builds every record it sends from it.
// Immutable once constructed; any thread may use a const one.

#include "ndi/discovery/DnsMessage.h"
#include "ndi/discovery/MulticastSocket.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lumbrel
{

/// One instance as it is published: its name (the first label of
/// "<label>._lumbrel-audio._tcp.local."), port and TXT strings.
struct PublishedInstance
{
    std::string label; // at most 63 bytes
    uint16_t port = 0;
    std::vector<std::string> txt; // "key=value", each at most 255 bytes
};

class ServiceRecordBuilder
{
public:
    /// serviceType: "_lumbrel-audio._tcp.local."; hostName: this machine's name (reduced to
    /// one label of letters, digits and hyphens, under ".local."); TTLs as published: host
    /// records (SRV, TXT, A, AAAA, NSEC) and others (PTR), at least 1 s.
    ServiceRecordBuilder(const std::string& serviceType, const std::string& hostName,
                         std::chrono::seconds hostRecordTtl, std::chrono::seconds otherRecordTtl);

    const DomainName& serviceType() const { return type; }
    const DomainName& hostName() const { return host; }
    uint32_t hostTtl() const { return hostSeconds; }
    uint32_t otherTtl() const { return otherSeconds; }

    /// What a registration publishes: the requested name shortened to fit one label
    /// (without cutting a UTF-8 sequence), TXT pairs written "key=value" and cut at 255 bytes.
    PublishedInstance instance(const std::string& requestedName, uint16_t port,
                               const std::vector<std::pair<std::string, std::string>>& txt) const;
    /// The label to try after a conflict: "Name" -> "Name (2)", "Name (2)" -> "Name (3)",
    /// still within one label.
    static std::string nextLabel(const std::string& label);

    /// "<label>._lumbrel-audio._tcp.local."
    DomainName instanceName(const std::string& label) const;

    /// The service type's PTR to the instance (shared, TTL otherTtl()).
    ResourceRecord ptr(const PublishedInstance& instance) const;
    /// The instance's SRV record (unique: cache-flush set, TTL hostTtl()).
    ResourceRecord srv(const PublishedInstance& instance) const;
    /// The instance's TXT record (unique, TTL hostTtl()).
    ResourceRecord txt(const PublishedInstance& instance) const;
    /// The DNS-SD service enumeration's PTR to the service type (shared, TTL otherTtl()).
    ResourceRecord serviceEnumerationPtr() const;

    /// The host's A (type A), AAAA (type AAAA) or both (type ANY) records for the addresses
    /// of one interface; none for a null interface.
    std::vector<ResourceRecord> addresses(const NetworkInterface* itf, uint16_t type) const;
    /// The host's NSEC record naming the address types the interface has.
    ResourceRecord hostNsec(const NetworkInterface* itf) const;

    /// "_services._dns-sd._udp.local."
    static const DomainName& serviceEnumeration();

private:
    DomainName type;
    DomainName host;
    uint32_t hostSeconds;
    uint32_t otherSeconds;
};

} // namespace lumbrel
