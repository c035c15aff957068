#pragma once

// The multicast DNS browser of one service type (RFC 6762, RFC 6763): finds the instances
// of "_lumbrel-audio._tcp.local." on the link and resolves each to its host, port, TXT
// record and addresses.
//
// It asks for the service type 20 to 120 ms after it starts, then again after 1 s, 2 s,
// 4 s, ... up to an hour, each time with the instances it knows as known answers so that
// their responders stay quiet. It asks for the SRV and TXT records of an instance that
// lacks them, and for the addresses of a host that lacks them, at growing intervals (1 s
// up to a minute), and for records near the end of their lifetime. It keeps what it hears
// about the service type in a RecordCache and lists an instance once it has its PTR, SRV,
// TXT and at least one address, under its whole name (ServiceRecordBuilder::listedName());
// TTL expiry and goodbyes take it off the list.
//
// A state machine without sockets or clock of its own: its owner feeds it the interfaces,
// the received responses and the time, calls step() when nextDeadline() has come, and sends
// the questions it appends to the outbox (each with its interface and address family).
//
// Owned by ServiceDirectory; not thread-safe: its owner calls it under one lock (the
// directory's network thread, and the public calls of the directory).

#include "ndi/discovery/MdnsTraffic.h"
#include "ndi/discovery/RecordCache.h"
#include "ndi/discovery/ServiceDirectory.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace lumbrel
{

class ServiceBrowser
{
public:
    using milliseconds = std::chrono::milliseconds;
    static constexpr milliseconds firstQueryDelayMin{20};
    static constexpr milliseconds firstQueryDelayMax{120};
    /// The first interval between questions; it doubles after each one up to the maximum.
    static constexpr milliseconds firstQueryInterval{1000};
    static constexpr milliseconds maxQueryInterval{60 * 60 * 1000};
    static constexpr milliseconds maxResolveInterval{60 * 1000};

    /// serviceType: "_lumbrel-audio._tcp.local."; maxCacheTtl caps the lifetime of every
    /// record kept (0: the record's TTL); now: when browsing starts. seed: of the delays.
    ServiceBrowser(DomainName serviceType, std::chrono::seconds maxCacheTtl, DiscoveryTime now,
                   uint32_t seed);

    /// The interfaces to ask on (instances name the interface they were heard on).
    void setInterfaces(std::vector<NetworkInterface> list);

    /// Asks what is due at now, forgets what has expired, and brings instances() up to date.
    void step(DiscoveryTime now, Outbox& out);
    /// A response from port 5353: keeps the records about the service type, its instances
    /// and their hosts' addresses. instances() changes at the next step().
    void handleResponse(const DnsMessage& response, const MessageOrigin& from, DiscoveryTime now);

    /// When step() has something to do next.
    DiscoveryTime nextDeadline() const;

    /// The resolved instances, sorted by name (bytewise), as of the last step().
    const std::vector<ServiceInstance>& instances() const { return resolved; }
    /// Grows whenever instances() changes.
    uint64_t generation() const { return changes; }

    const RecordCache& cache() const { return records; }

private:
    struct ResolveState
    {
        DiscoveryTime next;
        milliseconds interval{0};
    };

    void ask(DiscoveryTime now, Outbox& out);
    void rebuildInstances();

    DomainName serviceType;
    std::mt19937 random;
    RecordCache records;
    std::vector<NetworkInterface> interfaces;
    bool recordsChanged = true; // the instances need rebuilding: records or interfaces changed
    DiscoveryTime nextBrowseQuery;
    milliseconds browseInterval{0};
    std::map<std::string, ResolveState> resolving; // by name key: the questions' schedule
    std::vector<ServiceInstance> resolved;
    uint64_t changes = 0;
};

} // namespace lumbrel
