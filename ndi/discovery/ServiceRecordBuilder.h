#pragma once

// The records this host publishes: for each registered instance its PTR, SRV and TXT
// records, and for the host its A/AAAA records and an NSEC record that says which of the
// two exist. This is the one place where an instance's name, its label (the first DNS
// label of its records' names) and its records are made from what the user registered,
// where a name taken by someone else is turned into the next one to try
// ("Name" -> "Name (2)"), and where a browser learns which name an instance it heard has.
//
// Names longer than a label. An instance is listed under its name, whole, byte for byte.
// A name of up to 63 bytes is its own label, as every DNS-SD peer expects. A longer one
// gets a label of its own that fits, and travels whole in the TXT record as
// "name=<name>":
//   - the label is the name's first bytes, cut between two characters (never inside a
//     UTF-8 sequence) and without trailing spaces, then an ellipsis (U+2026), a space and
//     six hexadecimal digits of the name's 32-bit FNV-1a hash, then a ")" for each
//     parenthesis the kept part leaves open:
//     "STUDIO-A-RACK-ROOM-SERVER-01 (Front of House Main Le… dcdba4)". It is the same for
//     the same name on every run and platform, tells apart names that share their first 63
//     bytes (two such names whose hashes agree, one pair in 16.7 million, meet as a
//     conflict, and the rename separates them), and is a readable, valid name for peers
//     that read only labels;
//   - a browser lists an instance under the TXT record's name when the label is exactly
//     the one that name gets, and under its label otherwise (peers that do not write the
//     key, or write it for something else). As labels are unique on a link, so are the
//     names listed.
// The TXT record holds strings of at most 255 bytes; "name=" takes 5 of them and a rename
// may add up to 8 (" (99999)"), so a name takes at most maxNameLength (242) bytes. A
// longer name, one that is not UTF-8, and a TXT entry over 255 bytes are refused
// (refusal()), never cut.
//
// Used by: ServiceResponder, which owns one and builds every record it sends from it, and
// ServiceBrowser (listedName()). Immutable once constructed; any thread may use a const
// one, and the static members from any thread.

#include "ndi/discovery/DnsMessage.h"
#include "ndi/discovery/MulticastSocket.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbrel
{

using TxtPairs = std::vector<std::pair<std::string, std::string>>;

/// One instance as it is published: its name, its label (the first label of
/// "<label>._lumbrel-audio._tcp.local."), port and TXT strings.
struct PublishedInstance
{
    std::string name;  // whole: at most maxNameLength bytes, and 8 more after renames
    std::string label; // at most 63 bytes: the name, or its shortened form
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

    /// The most bytes of UTF-8 a requested name may take.
    static constexpr std::size_t maxNameLength = 242;
    /// The most bytes of one TXT string (RFC 6763 section 6.1).
    static constexpr std::size_t maxTxtString = 255;
    /// The TXT key under which a name that is not its own label travels.
    static constexpr std::string_view nameKey = "name";

    /// Why an instance of this name with these TXT pairs cannot be published as it is (a
    /// short clause: "it takes 250 bytes of UTF-8, more than the 242 a name can take on the
    /// network"), or nullopt when it can: the name must be non-empty UTF-8 of at most
    /// maxNameLength bytes, each "key=value" at most maxTxtString bytes, and no key may be
    /// nameKey (in any case).
    static std::optional<std::string> refusal(const std::string& name, const TxtPairs& txt);

    /// What a registration publishes: the name and its label, and the TXT pairs written
    /// "key=value" (with "name=<name>" last when the label is not the name). The name and
    /// TXT must pass refusal().
    PublishedInstance instance(const std::string& name, uint16_t port, const TxtPairs& txt) const;
    /// The instance under the next name to try after a conflict (nextName()): its label and
    /// TXT follow the new name.
    PublishedInstance renamed(const PublishedInstance& instance) const;

    /// The label of a name: the name itself when it fits 63 bytes, its shortened form (see
    /// the top of this header) otherwise.
    static std::string labelFor(std::string_view name);
    /// The name to try after a conflict: "Name" -> "Name (2)", "Name (2)" -> "Name (3)", up
    /// to "Name (99999)", which is followed by "Name (2)" again, so that a name grows by at
    /// most 8 bytes however often it is renamed.
    static std::string nextName(const std::string& name);
    /// The name a browser lists for an instance heard under label with these TXT pairs:
    /// the TXT record's name when label is exactly its label (DNS case rules), the label
    /// otherwise.
    static std::string listedName(const std::string& label, const TxtPairs& txt);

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
