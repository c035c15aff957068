/*
 * Browses one service type on a timer: ask() builds the questions due now, handleResponse() files
 * relevant records into the cache, and rebuildInstances() turns the cache into the listed
 * instances. step() runs asking, cache expiry and rebuilding in that order, and recordsChanged
 * lets rebuilding run only after records or interfaces changed. The schedule lives in
 * nextBrowseQuery and browseInterval for the type and in resolving for names still missing
 * records; the cache's refresh stages add questions for ageing records.
 */
#include "ndi/discovery/ServiceBrowser.h"

#include "ndi/discovery/ServiceRecordBuilder.h"

#include <algorithm>
#include <initializer_list>
#include <tuple>

namespace lumbrel
{

ServiceBrowser::ServiceBrowser(DomainName type, std::chrono::seconds maxCacheTtl, DiscoveryTime now,
                               uint32_t seed)
    : serviceType(std::move(type)), random(seed), records(maxCacheTtl, seed + 1)
{
    nextBrowseQuery = now + randomBetween(random, firstQueryDelayMin, firstQueryDelayMax);
}

void ServiceBrowser::setInterfaces(std::vector<NetworkInterface> list)
{
    interfaces = std::move(list);
    recordsChanged = true; // instances carry their interface's name
}

void ServiceBrowser::step(DiscoveryTime now, Outbox& out)
{
    ask(now, out);
    // Expiring after asking and before rebuilding means the instances of this step already leave
    // out what ran out.
    if (records.expire(now))
        recordsChanged = true;
    rebuildInstances();
}

DiscoveryTime ServiceBrowser::nextDeadline() const
{
    return std::min(nextBrowseQuery, records.nextExpiry());
}

void ServiceBrowser::ask(DiscoveryTime now, Outbox& out)
{
    // Questions to send now, with the known answers that suppress replies already cached.
    std::vector<Question> questions;
    // A name and type pair is asked once per message, however many sources want it.
    auto add = [&](const DomainName& name, uint16_t type)
    {
        for (const auto& q : questions)
            if (q.type == type && sameName(q.name, name))
                return;
        Question q;
        q.name = name;
        q.type = type;
        questions.push_back(q);
    };

    bool browseNow = false;
    if (now >= nextBrowseQuery)
    {
        browseNow = true;
        add(serviceType, RecordType::PTR);
        // 0 marks the first browse; the interval then runs 1 s, 2 s, 4 s and so on, reaching the
        // one-hour cap at the twelfth doubling.
        browseInterval = browseInterval.count() == 0
                             ? firstQueryInterval
                             : std::min(browseInterval * 2, maxQueryInterval);
        nextBrowseQuery = now + browseInterval;
    }

    // Records near the end of their lifetime are asked for again (RFC 6762 section 5.2).
    for (const auto& [name, type] : records.takeRefreshesDue(now))
        add(name, type);

    // Instances and hosts that are not resolved yet.
    std::map<std::string, ResolveState> stillResolving;
    // Each missing name keeps its own backoff: asked when its time has come, then again after 1 s,
    // 2 s and so on, up to one minute.
    auto needs = [&](const DomainName& name, std::initializer_list<uint16_t> types)
    {
        const std::string key = nameKey(name);
        ResolveState state;
        auto it = resolving.find(key);
        if (it != resolving.end())
            state = it->second;
        if (now >= state.next)
        {
            for (auto t : types)
                add(name, t);
            state.interval = state.interval.count() == 0
                                 ? firstQueryInterval
                                 : std::min(state.interval * 2, maxResolveInterval);
            state.next = now + state.interval;
        }
        // Names still missing records are carried into stillResolving whether or not they were
        // asked this time.
        stillResolving[key] = state;
    };
    const CacheByName byName(records);
    // For each cached PTR whose target is an instance of the type, its SRV and TXT are sought
    // first, then the addresses of the SRV's host.
    for (const auto& e : records.entries())
    {
        if (e.rr.type != RecordType::PTR || e.goodbye || !isChildOf(e.rr.target, serviceType))
            continue;
        const DomainName& inst = e.rr.target;
        const CacheEntry* srv = nullptr;
        bool haveTxt = false;
        // With several SRV entries of one name, the last in cache order decides which host is
        // checked.
        for (const CacheEntry* o : byName.named(inst))
        {
            if (o->rr.type == RecordType::SRV)
                srv = o;
            else if (o->rr.type == RecordType::TXT)
                haveTxt = true;
        }
        if (srv == nullptr || !haveTxt)
        {
            needs(inst, {RecordType::SRV, RecordType::TXT});
            continue;
        }
        const auto& hostRecords = byName.named(srv->rr.target);
        const bool haveAddress =
            std::any_of(hostRecords.begin(), hostRecords.end(),
                        [](const CacheEntry* o)
                        { return o->rr.type == RecordType::A || o->rr.type == RecordType::AAAA; });
        if (!haveAddress)
            needs(srv->rr.target, {RecordType::A, RecordType::AAAA});
    }
    // Names no longer missing records leave the schedule, so if they lose records later their
    // backoff starts over.
    resolving.swap(stillResolving);

    if (questions.empty())
        return;
    // Each interface gets its own message; only browse questions carry known answers, and those
    // are the PTR records heard on that interface.
    addOnEveryLink(interfaces, out,
                   [&](const NetworkInterface& itf)
                   {
                       DnsMessage m;
                       m.questions = questions;
                       if (browseNow)
                           m.answers = records.knownAnswers(RecordType::PTR, itf.index, now);
                       return m;
                   });
}

void ServiceBrowser::handleResponse(const DnsMessage& response, const MessageOrigin& from,
                                    DiscoveryTime now)
{
    // Service records first, so that address records of the hosts they name are kept.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto* section : {&response.answers, &response.additionals})
            for (const auto& rr : *section)
            {
                // Pass 0 takes everything but A and AAAA, pass 1 only those, each over answers
                // then additionals, so an SRV anywhere in the response is cached before
                // isSrvTarget() judges its host's addresses.
                const bool address = rr.type == RecordType::A || rr.type == RecordType::AAAA;
                if (address != (pass == 1))
                    continue;
                // Records of any other class are ignored.
                if (rr.rrclass != classIn)
                    continue;
                // PTR counts only for the type's own name, SRV and TXT for its instances, A and
                // AAAA for a host some cached SRV names; any other type is dropped.
                bool relevant = false;
                if (rr.type == RecordType::PTR)
                    relevant = sameName(rr.name, serviceType);
                else if (rr.type == RecordType::SRV || rr.type == RecordType::TXT)
                    relevant = isChildOf(rr.name, serviceType);
                else if (address)
                    relevant = records.isSrvTarget(rr.name);
                if (relevant)
                {
                    // Goodbyes take this path too, since insert() treats a TTL of 0 as one.
                    records.insert(rr, from.address, from.interfaceIndex, now);
                    recordsChanged = true;
                }
            }
}

namespace
{

/// Where the same record is heard on several interfaces, the lowest index wins, so that the
/// result does not flip between them; on one interface the latest wins.
bool preferred(const CacheEntry* candidate, const CacheEntry* current)
{
    return current == nullptr || candidate->interfaceIndex < current->interfaceIndex ||
           (candidate->interfaceIndex == current->interfaceIndex &&
            candidate->received > current->received);
}

ServiceAddress addressOf(const CacheEntry& e)
{
    IpAddress ip;
    // Only type A is read as IPv4; every other record here is read as IPv6.
    ip.family = e.rr.type == RecordType::A ? 4 : 6;
    ip.bytes = e.rr.address;
    // A link-local IPv6 address takes the index of the interface it was heard on as its scope.
    if (ip.isLinkLocalV6())
        ip.scopeId = e.interfaceIndex;
    ServiceAddress a;
    a.family = ip.family;
    a.bytes = ip.bytes;
    a.scopeId = ip.scopeId;
    a.text = ip.toString();
    return a;
}

} // namespace

void ServiceBrowser::rebuildInstances()
{
    // Only records and interfaces make the instances; most steps (timers, queries) change
    // neither.
    if (!recordsChanged)
        return;
    recordsChanged = false;
    std::map<std::string, ServiceInstance> found;
    const CacheByName byName(records);
    for (const auto& e : records.entries())
    {
        // Unlike ask(), this also requires the PTR's owner to be the service type itself.
        if (e.rr.type != RecordType::PTR || !sameName(e.rr.name, serviceType) ||
            !isChildOf(e.rr.target, serviceType))
            continue;
        const DomainName& inst = e.rr.target;
        const std::string key = nameKey(inst);
        // An instance announced by several PTR entries, such as on several interfaces, is built
        // once, from the first.
        if (found.count(key) != 0)
            continue;
        const CacheEntry* srv = nullptr;
        const CacheEntry* txt = nullptr;
        for (const CacheEntry* o : byName.named(inst))
        {
            if (o->rr.type == RecordType::SRV && preferred(o, srv))
                srv = o;
            if (o->rr.type == RecordType::TXT && preferred(o, txt))
                txt = o;
        }
        // An instance needs SRV and TXT here, and at least one address below, to be listed.
        if (srv == nullptr || txt == nullptr)
            continue;
        ServiceInstance s;
        s.label = inst[0];
        s.hostName = toDisplay(srv->rr.target);
        s.port = srv->rr.port;
        s.interfaceIndex = srv->interfaceIndex;
        if (const NetworkInterface* itf = findInterface(interfaces, srv->interfaceIndex))
            s.interfaceName = itf->name;
        s.sourceAddress = srv->source.toString();
        // Strings split at the first '=': "a=b=c" gives key a with value b=c, "flag" gives flag
        // with an empty value, and empty strings are skipped.
        for (const auto& t : txt->rr.txt)
        {
            if (t.empty())
                continue;
            const size_t eq = t.find('=');
            if (eq == std::string::npos)
                s.txt.emplace_back(t, std::string());
            else
                s.txt.emplace_back(t.substr(0, eq), t.substr(eq + 1));
        }
        s.name = ServiceRecordBuilder::listedName(s.label, s.txt);
        // Addresses come from every cached A and AAAA of the host, on any interface, not only the
        // SRV's.
        for (const CacheEntry* o : byName.named(srv->rr.target))
        {
            if (o->rr.type != RecordType::A && o->rr.type != RecordType::AAAA)
                continue;
            const ServiceAddress a = addressOf(*o);
            if (std::find(s.addresses.begin(), s.addresses.end(), a) == s.addresses.end())
                s.addresses.push_back(a);
        }
        if (s.addresses.empty())
            continue;
        // Sorting makes the address list independent of cache order, so the comparison with
        // resolved below sees only real changes.
        std::sort(s.addresses.begin(), s.addresses.end(),
                  [](const ServiceAddress& x, const ServiceAddress& y) {
                      return std::tie(x.family, x.bytes, x.scopeId) <
                             std::tie(y.family, y.bytes, y.scopeId);
                  });
        found.emplace(key, std::move(s));
    }
    std::vector<ServiceInstance> list;
    for (auto& kv : found)
        list.push_back(std::move(kv.second));
    // found is ordered by name key; the final order is by the listed name.
    std::sort(list.begin(), list.end(),
              [](const ServiceInstance& a, const ServiceInstance& b) { return a.name < b.name; });
    // The generation grows only when the sorted list differs, not on every rebuild.
    if (list != resolved)
    {
        resolved = std::move(list);
        ++changes;
    }
}

} // namespace lumbrel
