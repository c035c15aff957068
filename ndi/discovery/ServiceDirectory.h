#pragma once

// Service discovery over multicast DNS (DNS-SD), without a daemon.
//
// One ServiceDirectory per process. It owns the multicast DNS sockets (224.0.0.251 and,
// where possible, ff02::fb, port 5353, shared with other processes) and one network thread
// that does everything on the wire:
//   - the responder publishes one service instance "<label>._lumbrel-audio._tcp.local." per
//     registration, whose label is its name, or for a name over 63 bytes a shortened form
//     with the whole name in the TXT record (ServiceRecordBuilder): it probes the label (3
//     probes, 250 ms apart), renames the instance on a conflict with someone else's
//     ("Name (2)", "Name (3)", ...), announces it twice a second apart, answers queries,
//     announces again before the records' lifetime runs out, and says goodbye (TTL 0) on
//     unregisterService() and on destruction;
//   - the browser queries for the service type (at start, then with growing intervals),
//     resolves each instance (SRV, TXT, the host's A/AAAA), lists it under its whole name,
//     and keeps the answers until their TTL runs out or a goodbye arrives.
// The directory's own registrations are seen by its own browser.
//
// The protocol lives in socket-free parts that this class feeds with the interfaces, the
// messages received and the time, and whose messages it sends: ServiceResponder (the
// publishing side, its records made by ServiceRecordBuilder) and ServiceBrowser (the
// browsing side, with its RecordCache). The directory itself holds the network thread,
// the sockets (MulticastSocket.h) and the lock that guards the parts.
//
// Threads: every public member may be called from any thread; none waits for the network
// except waitForChange() (for its time-out) and the destructor (joins the network thread
// after sending goodbyes).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumbrel
{

struct ServiceAddress
{
    int family = 4;                  // 4 or 6
    std::array<uint8_t, 16> bytes{}; // network order; IPv4 uses the first 4
    uint32_t scopeId = 0;            // interface index of an IPv6 link-local address
    std::string text;                // "192.168.1.20", "fe80::1%eth0"

    bool operator==(const ServiceAddress& o) const
    {
        return family == o.family && bytes == o.bytes && scopeId == o.scopeId;
    }
};

/// One resolved service instance: it has a PTR, SRV and TXT record and at least one address.
struct ServiceInstance
{
    /// The instance's name, whole: the label, or the name its TXT record carries when the
    /// label is that name's shortened form (ServiceRecordBuilder), e.g. "STUDIO-1 (Main Mix)".
    std::string name;
    std::string label;    // the first label of the instance's DNS name, at most 63 bytes
    std::string hostName; // SRV target, e.g. "studio-1.local."
    uint16_t port = 0;
    std::vector<ServiceAddress> addresses;                // IPv4 first
    std::vector<std::pair<std::string, std::string>> txt; // in record order
    std::string interfaceName; // where the instance's SRV record was last heard
    uint32_t interfaceIndex = 0;
    std::string sourceAddress; // the responder that sent it

    /// The value of a TXT key (keys compare case-insensitively); empty when absent.
    std::string txtValue(const std::string& key) const;
    bool operator==(const ServiceInstance& o) const;
    bool operator!=(const ServiceInstance& o) const { return !(*this == o); }
};

using RegistrationId = uint64_t;

struct ServiceDirectoryOptions
{
    std::string serviceType = "_lumbrel-audio._tcp.local.";
    /// Host name label published in SRV and A/AAAA records; empty: this machine's.
    std::string hostName;
    /// Interfaces to use by name; empty: every interface that is up and multicast-capable
    /// (loopback included).
    std::vector<std::string> interfaces;
    uint16_t port = 5353;
    bool useIpv6 = true;
    /// TTLs of the records published (RFC 6762 section 10 recommends these).
    std::chrono::seconds hostRecordTtl{120};   // SRV, A, AAAA (and TXT)
    std::chrono::seconds otherRecordTtl{4500}; // PTR
    /// Caps the lifetime of every record the browser caches (0: use the record's TTL).
    /// Lets tests see a vanished host disappear quickly.
    std::chrono::seconds maxCacheTtl{0};
    /// Whether to browse at all (a process that only publishes may turn it off).
    bool browse = true;
};

class ServiceDirectory
{
public:
    using Options = ServiceDirectoryOptions;

    explicit ServiceDirectory(Options options = {});
    ~ServiceDirectory();
    ServiceDirectory(const ServiceDirectory&) = delete;
    ServiceDirectory& operator=(const ServiceDirectory&) = delete;

    /// True when at least the IPv4 socket is open; error() tells why not.
    bool isRunning() const;
    std::string error() const;

    /// Publishes an instance. txt: key/value pairs, written "key=value". Returns at once;
    /// probing and announcing take about a second. 0, and nothing published, for a name or
    /// TXT that cannot be published as it is (ServiceRecordBuilder::refusal() says why).
    RegistrationId registerService(const std::string& instanceName, uint16_t port,
                                   const std::vector<std::pair<std::string, std::string>>& txt);
    /// Withdraws it with a goodbye. Unknown ids are ignored.
    void unregisterService(RegistrationId id);
    /// The name the instance has now (differs from the requested one after a conflict);
    /// empty for an unknown id.
    std::string registeredName(RegistrationId id) const;
    /// The label the instance has now (its name, or the name's shortened form); empty for
    /// an unknown id.
    std::string registeredLabel(RegistrationId id) const;
    /// True once the name has been probed and announced.
    bool isAnnounced(RegistrationId id) const;

    /// The resolved instances, sorted by name.
    std::vector<ServiceInstance> services() const;
    /// Grows whenever services() changes.
    uint64_t generation() const;
    /// Waits until generation() differs from seen or the time-out passes; returns generation().
    uint64_t waitForChange(uint64_t seen, std::chrono::milliseconds timeout) const;

    /// The host name published, e.g. "studio-1.local.".
    std::string hostName() const;

    /// For diagnostics: records left out of received messages since the start because their
    /// data could not be decoded (the rest of each such message was used).
    uint64_t skippedRecords() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace lumbrel
