/*
 * Keeps heard records in one vector, one entry per interface, type, name and data, and ages them
 * against the caller's time. insert() adds or renews an entry, turns a zero TTL into a short
 * goodbye and cuts rivals of a cache-flush record; expire() drops what has run out;
 * takeRefreshesDue() moves each entry through its refresh stages; knownAnswers() and isSrvTarget()
 * only read. CacheByName indexes that vector by name key through pointers, so it must be built
 * after the last change.
 */
#include "ndi/discovery/RecordCache.h"

#include <algorithm>

namespace lumbrel
{

using std::chrono::milliseconds;

namespace
{

constexpr int refreshStages = 4;
constexpr int firstRefreshPermille = 800;
constexpr int refreshStepPermille = 50;
constexpr int maxJitterPermille = 20;

} // namespace

RecordCache::RecordCache(std::chrono::seconds maxTtl, uint32_t seed)
    : lifetimeCap(maxTtl), random(seed)
{
}

void RecordCache::insert(const ResourceRecord& rr, const IpAddress& from, uint32_t interfaceIndex,
                         DiscoveryTime now)
{
    // Entries match when interface, type, name and data agree; a different TTL renews the same
    // entry.
    auto same = [&](const CacheEntry& e)
    {
        return e.interfaceIndex == interfaceIndex && e.rr.type == rr.type &&
               sameName(e.rr.name, rr.name) && e.rr.sameData(rr);
    };
    auto existing = std::find_if(cache.begin(), cache.end(), same);
    // A goodbye for a record not held is ignored, and min() keeps it from extending an entry that
    // would expire sooner.
    if (rr.ttl == 0)
    {
        // Goodbye: keep it a moment, in case another responder still holds it.
        if (existing != cache.end())
        {
            existing->expires = std::min(existing->expires, now + goodbyeDelay);
            existing->goodbye = true;
        }
        return;
    }
    // Only rivals heard more than cacheFlushGrace before now are cut, so records of one name and
    // type that arrive together do not end each other.
    if (rr.cacheFlush)
        for (auto& e : cache)
            if (e.interfaceIndex == interfaceIndex && e.rr.type == rr.type &&
                sameName(e.rr.name, rr.name) && !e.rr.sameData(rr) &&
                e.received + cacheFlushGrace < now)
                e.expires = std::min(e.expires, now + cacheFlushGrace);

    // A TTL of 120 s gives 120000 ms; with a 60 s cap it becomes 60000 ms.
    milliseconds lifetime(1000LL * rr.ttl);
    if (lifetimeCap.count() > 0)
        lifetime = std::min<milliseconds>(lifetime, lifetimeCap);
    if (existing == cache.end())
    {
        // A full cache turns away new records, while records it already holds are still renewed.
        if (cache.size() >= maxEntries)
            return;
        CacheEntry e;
        // The jitter is drawn once per entry and kept across renewals, spreading the refreshes of
        // records that arrived together.
        e.jitterPermille = static_cast<int>(
            randomBetween(random, milliseconds(0), milliseconds(maxJitterPermille)).count());
        cache.push_back(e);
        existing = cache.end() - 1;
    }
    existing->rr = rr;
    existing->received = now;
    existing->lifetime = lifetime;
    existing->expires = now + lifetime;
    existing->interfaceIndex = interfaceIndex;
    existing->source = from;
    // A renewal restarts the refresh stages and clears a goodbye.
    existing->refreshStage = 0;
    existing->goodbye = false;
}

bool RecordCache::expire(DiscoveryTime now)
{
    const auto expired = std::remove_if(cache.begin(), cache.end(),
                                        [&](const CacheEntry& e) { return e.expires <= now; });
    const bool any = expired != cache.end();
    cache.erase(expired, cache.end());
    return any;
}

std::vector<std::pair<DomainName, uint16_t>> RecordCache::takeRefreshesDue(DiscoveryTime now)
{
    std::vector<std::pair<DomainName, uint16_t>> due;
    for (auto& e : cache)
    {
        if (e.goodbye || e.refreshStage >= refreshStages)
            continue;
        // Stage n is due at 800 + 50n permille plus jitter: lifetime 120 s, stage 0, jitter 10
        // gives 810, due 97.2 s after received. Each call advances an entry at most one stage.
        const int permille =
            firstRefreshPermille + refreshStepPermille * e.refreshStage + e.jitterPermille;
        if (now >= e.received + e.lifetime * permille / 1000)
        {
            due.emplace_back(e.rr.name, e.rr.type);
            ++e.refreshStage;
        }
    }
    return due;
}

std::vector<ResourceRecord> RecordCache::knownAnswers(uint16_t type, uint32_t interfaceIndex,
                                                      DiscoveryTime now) const
{
    std::vector<ResourceRecord> known;
    // Lifetime 120 s with 70 s left qualifies and is sent with TTL 70; with 50 s left it does not.
    // The TTL is truncated to whole seconds.
    for (const auto& e : cache)
        if (e.rr.type == type && !e.goodbye && e.interfaceIndex == interfaceIndex &&
            e.expires - now > e.lifetime / 2)
        {
            ResourceRecord rr = e.rr;
            rr.ttl = static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::seconds>(e.expires - now).count());
            addUnique(known, rr);
        }
    return known;
}

bool RecordCache::isSrvTarget(const DomainName& host) const
{
    return std::any_of(cache.begin(), cache.end(),
                       [&](const CacheEntry& e)
                       { return e.rr.type == RecordType::SRV && sameName(e.rr.target, host); });
}

DiscoveryTime RecordCache::nextExpiry() const
{
    DiscoveryTime next = DiscoveryTime::max();
    for (const auto& e : cache)
        next = std::min(next, e.expires);
    return next;
}

CacheByName::CacheByName(const RecordCache& cache)
{
    // Holds pointers into the cache's vector, which any insert or expire can move or remove.
    for (const auto& e : cache.entries())
        entries[nameKey(e.rr.name)].push_back(&e);
}

const std::vector<const CacheEntry*>& CacheByName::named(const DomainName& name) const
{
    const auto it = entries.find(nameKey(name));
    // Unknown names get the empty member none, so the reference lives as long as this object.
    return it == entries.end() ? none : it->second;
}

} // namespace lumbrel
