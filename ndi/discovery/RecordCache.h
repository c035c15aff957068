#pragma once

// The records a browser has heard from responders, each kept per interface until its TTL
// runs out (RFC 6762 section 5.2 and 10):
//   - a goodbye (TTL 0) keeps the record 0.9 s longer, in case another responder still
//     holds it, then lets it go;
//   - a unique record (cache-flush bit) ends the other data of its name and type heard on
//     that interface more than a second before, a second later;
//   - records near the end of their lifetime are due to be asked for again at 80, 85, 90
//     and 95 % of it (with up to 2 % of jitter), so that a live responder refreshes them.
// Holds at most maxEntries records; more are not taken in.
//
// Owned by ServiceBrowser, which decides which records are worth keeping; no clock of its
// own (every call takes `now`), not thread-safe.

#include "ndi/discovery/MdnsTraffic.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumbrel
{

/// One record as it was heard.
struct CacheEntry
{
    ResourceRecord rr;
    DiscoveryTime received;
    DiscoveryTime expires;
    std::chrono::milliseconds lifetime{0};
    uint32_t interfaceIndex = 0;
    IpAddress source;
    int refreshStage = 0; // how many of the four refresh queries are due already
    int jitterPermille = 0;
    bool goodbye = false;
};

class RecordCache
{
public:
    static constexpr size_t maxEntries = 4096;
    static constexpr std::chrono::milliseconds goodbyeDelay{900}; // "about one second"
    static constexpr std::chrono::milliseconds cacheFlushGrace{1000};

    /// maxTtl caps every record's lifetime (0: none). seed: of the refresh jitter.
    RecordCache(std::chrono::seconds maxTtl, uint32_t seed);

    /// Takes in a record received at now on an interface from a responder (TTL 0: its
    /// goodbye).
    void insert(const ResourceRecord& rr, const IpAddress& from, uint32_t interfaceIndex,
                DiscoveryTime now);
    /// Removes the records whose time has run out; true when any went.
    bool expire(DiscoveryTime now);
    /// The name and type of every record whose next refresh is due at now (each at most once
    /// per call); marks them as asked.
    std::vector<std::pair<DomainName, uint16_t>> takeRefreshesDue(DiscoveryTime now);
    /// The records of a type heard on an interface with more than half their lifetime left,
    /// with the TTL they have left: the known answers of a question.
    std::vector<ResourceRecord> knownAnswers(uint16_t type, uint32_t interfaceIndex,
                                             DiscoveryTime now) const;
    /// Whether a cached SRV record names that host as its target.
    bool isSrvTarget(const DomainName& host) const;
    /// When the first record expires; DiscoveryTime::max() when empty.
    DiscoveryTime nextExpiry() const;

    const std::vector<CacheEntry>& entries() const { return cache; }

private:
    std::chrono::seconds lifetimeCap;
    std::mt19937 random;
    std::vector<CacheEntry> cache;
};

/// The cache's entries by owner name, built once for a pass that looks names up, so that
/// resolving every instance costs time linear in the cache rather than quadratic. Entries
/// of one name keep the cache's order. Valid while the cache is not changed.
class CacheByName
{
public:
    explicit CacheByName(const RecordCache& cache);
    const std::vector<const CacheEntry*>& named(const DomainName& name) const;

private:
    std::unordered_map<std::string, std::vector<const CacheEntry*>> entries;
    std::vector<const CacheEntry*> none;
};

} // namespace lumbrel
