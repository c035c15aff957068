#include "ndi/discovery/ServiceDirectory.h"

#include "ndi/discovery/DnsMessage.h"
#include "ndi/discovery/MulticastSocket.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

namespace lumbrel
{

namespace
{

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

constexpr milliseconds probeInterval{250};
constexpr int probeCount = 3;
constexpr milliseconds firstProbeDelayMax{100}; // RFC 6762 allows up to 250 ms; we start on
                                                // user action, not at boot, and keep the
                                                // registration-to-visible time under a second
constexpr milliseconds announceInterval{1000};
constexpr int announceCount = 2;
constexpr milliseconds lostTieBreakDelay{1000};
constexpr milliseconds goodbyeDelay{900}; // "about one second" after TTL 0 (RFC 6762 10.1)
constexpr milliseconds cacheFlushGrace{1000};
constexpr milliseconds firstQueryDelayMin{20};
constexpr milliseconds firstQueryDelayMax{120};
constexpr milliseconds sharedAnswerDelayMin{20};
constexpr milliseconds sharedAnswerDelayMax{120};
constexpr milliseconds maxQueryInterval{60 * 60 * 1000};
constexpr milliseconds maxResolveInterval{60 * 1000};
constexpr milliseconds interfaceScanInterval{5000};
constexpr milliseconds maxSleep{100};
constexpr uint32_t legacyUnicastTtl = 10;
constexpr size_t maxCacheEntries = 4096;
constexpr size_t maxPacketsPerRound = 256;
constexpr size_t preferredPacketSize = 1400;
constexpr int maxQuickRenames = 15;

const DomainName serviceEnumeration = {"_services", "_dns-sd", "_udp", "local"};

struct Registration
{
    RegistrationId id = 0;
    std::string name;
    uint16_t port = 0;
    std::vector<std::string> txt;
    enum class State
    {
        Probing,
        Announcing,
        Established
    } state = State::Probing;
    int probesSent = 0;
    int announcementsSent = 0;
    int renames = 0;
    TimePoint next;

    bool isPublished() const
    {
        return state == State::Established || (state == State::Announcing && announcementsSent > 0);
    }
};

struct CacheEntry
{
    ResourceRecord rr;
    TimePoint received;
    TimePoint expires;
    milliseconds lifetime{0};
    uint32_t interfaceIndex = 0;
    IpAddress source;
    int refreshStage = 0; // queries sent at 80, 85, 90, 95 % of the lifetime
    int jitterPermille = 0;
    bool goodbye = false;
};

// The cache's entries by owner name, built once for a pass that looks names up, so that
// resolving every instance costs time linear in the cache rather than quadratic. Entries
// of one name keep the cache's order. Valid while the cache is not changed.
class CacheByName
{
public:
    explicit CacheByName(const std::vector<CacheEntry>& cache)
    {
        for (const auto& e : cache)
            entries[nameKey(e.rr.name)].push_back(&e);
    }

    const std::vector<const CacheEntry*>& named(const DomainName& name) const
    {
        const auto it = entries.find(nameKey(name));
        return it == entries.end() ? none : it->second;
    }

private:
    std::unordered_map<std::string, std::vector<const CacheEntry*>> entries;
    std::vector<const CacheEntry*> none;
};

struct PendingResponse
{
    uint32_t interfaceIndex = 0;
    int family = 4;
    TimePoint due;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> additionals;
};

struct ResolveState
{
    TimePoint next;
    milliseconds interval{0};
};

bool containsRecord(const std::vector<ResourceRecord>& list, const ResourceRecord& rr)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const ResourceRecord& r)
                       { return sameName(r.name, rr.name) && r.sameData(rr); });
}

void addUnique(std::vector<ResourceRecord>& list, const ResourceRecord& rr)
{
    if (!containsRecord(list, rr))
        list.push_back(rr);
}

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

/// "Name" -> "Name (2)", "Name (2)" -> "Name (3)".
std::string nextName(const std::string& name)
{
    const size_t open = name.rfind(" (");
    if (open != std::string::npos && name.size() > open + 3 && name.back() == ')')
    {
        const std::string digits = name.substr(open + 2, name.size() - open - 3);
        if (!digits.empty() && digits.size() < 6 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return withSuffix(name.substr(0, open),
                              " (" + std::to_string(std::stoi(digits) + 1) + ")");
    }
    return withSuffix(name, " (2)");
}

/// Orders two sets of records as RFC 6762 section 8.2 does: sorted, then compared record by
/// record (class, type, data bytes); a set that runs out first is the lesser.
int compareRecordSets(std::vector<ResourceRecord> a, std::vector<ResourceRecord> b)
{
    auto key = [](const ResourceRecord& r)
    { return std::make_tuple(r.rrclass, r.type, r.canonicalData()); };
    auto less = [&](const ResourceRecord& x, const ResourceRecord& y) { return key(x) < key(y); };
    std::sort(a.begin(), a.end(), less);
    std::sort(b.begin(), b.end(), less);
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    {
        if (key(a[i]) < key(b[i]))
            return -1;
        if (key(b[i]) < key(a[i]))
            return 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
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

} // namespace

std::string ServiceInstance::txtValue(const std::string& key) const
{
    for (const auto& kv : txt)
        if (sameName({kv.first}, {key}))
            return kv.second;
    return {};
}

bool ServiceInstance::operator==(const ServiceInstance& o) const
{
    return name == o.name && hostName == o.hostName && port == o.port && addresses == o.addresses &&
           txt == o.txt && interfaceName == o.interfaceName && interfaceIndex == o.interfaceIndex &&
           sourceAddress == o.sourceAddress;
}

// =========================================================================================

struct ServiceDirectory::Impl
{
    explicit Impl(Options opts);
    ~Impl();

    Options options;
    DomainName serviceType;
    DomainName hostName;
    uint32_t hostTtl;
    uint32_t otherTtl;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Registration> registrations;
    std::vector<Registration> pendingGoodbyes;
    RegistrationId nextId = 1;
    std::vector<ServiceInstance> instances;
    uint64_t generation = 0;
    uint64_t skippedRecords = 0;
    std::string errorText;
    bool running = false;
    bool stopping = false;

    // Network thread only (under the mutex while it works).
    MulticastSocket v4;
    MulticastSocket v6;
    Waker waker;
    std::vector<NetworkInterface> interfaces;
    TimePoint nextInterfaceScan;
    std::vector<CacheEntry> cache;
    bool cacheChanged = true; // the instances need rebuilding: records or interfaces changed
    TimePoint nextBrowseQuery;
    milliseconds browseInterval{0};
    std::map<std::string, ResolveState> resolving; // name key + type -> schedule
    std::vector<PendingResponse> pending;
    std::mt19937 random;
    std::thread thread;

    milliseconds randomBetween(milliseconds lo, milliseconds hi)
    {
        std::uniform_int_distribution<long long> d(lo.count(), hi.count());
        return milliseconds(d(random));
    }

    // Records ------------------------------------------------------------------------
    DomainName instanceName(const std::string& name) const
    {
        DomainName n{name};
        n.insert(n.end(), serviceType.begin(), serviceType.end());
        return n;
    }
    ResourceRecord ptrRecord(const Registration& r) const
    {
        ResourceRecord rr;
        rr.name = serviceType;
        rr.type = RecordType::PTR;
        rr.ttl = otherTtl;
        rr.target = instanceName(r.name);
        return rr;
    }
    ResourceRecord srvRecord(const Registration& r) const
    {
        ResourceRecord rr;
        rr.name = instanceName(r.name);
        rr.type = RecordType::SRV;
        rr.cacheFlush = true;
        rr.ttl = hostTtl;
        rr.port = r.port;
        rr.target = hostName;
        return rr;
    }
    ResourceRecord txtRecord(const Registration& r) const
    {
        ResourceRecord rr;
        rr.name = instanceName(r.name);
        rr.type = RecordType::TXT;
        rr.cacheFlush = true;
        rr.ttl = hostTtl;
        rr.txt = r.txt;
        return rr;
    }
    std::vector<ResourceRecord> addressRecords(const NetworkInterface* itf, uint16_t type) const
    {
        std::vector<ResourceRecord> out;
        if (itf == nullptr)
            return out;
        auto add = [&](const IpAddress& a, uint16_t t)
        {
            ResourceRecord rr;
            rr.name = hostName;
            rr.type = t;
            rr.cacheFlush = true;
            rr.ttl = hostTtl;
            rr.address = a.bytes;
            out.push_back(rr);
        };
        if (type == RecordType::A || type == RecordType::ANY)
            for (const auto& a : itf->ipv4)
                add(a, RecordType::A);
        if (type == RecordType::AAAA || type == RecordType::ANY)
            for (const auto& a : itf->ipv6)
                add(a, RecordType::AAAA);
        return out;
    }
    ResourceRecord hostNsec(const NetworkInterface* itf) const
    {
        ResourceRecord rr;
        rr.name = hostName;
        rr.type = RecordType::NSEC;
        rr.cacheFlush = true;
        rr.ttl = hostTtl;
        rr.target = hostName;
        if (itf != nullptr && !itf->ipv4.empty())
            rr.nsecTypes.push_back(RecordType::A);
        if (itf != nullptr && !itf->ipv6.empty())
            rr.nsecTypes.push_back(RecordType::AAAA);
        return rr;
    }
    const NetworkInterface* interfaceByIndex(uint32_t index) const
    {
        for (const auto& i : interfaces)
            if (i.index == index)
                return &i;
        return nullptr;
    }
    bool anyPublished() const
    {
        return std::any_of(registrations.begin(), registrations.end(),
                           [](const Registration& r) { return r.isPublished(); });
    }

    // Sending ------------------------------------------------------------------------
    void sendMessage(const DnsMessage& message, const NetworkInterface& itf, int family)
    {
        std::vector<uint8_t> bytes = message.serialize();
        const size_t records = message.answers.size() + message.additionals.size();
        if ((bytes.empty() || bytes.size() > preferredPacketSize) && records > 1 &&
            message.questions.empty())
        {
            // Too large for one datagram: split the records in two halves.
            DnsMessage first = message;
            DnsMessage second = message;
            std::vector<ResourceRecord> all = message.answers;
            all.insert(all.end(), message.additionals.begin(), message.additionals.end());
            const size_t half = all.size() / 2;
            first.answers.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(half));
            second.answers.assign(all.begin() + static_cast<std::ptrdiff_t>(half), all.end());
            first.additionals.clear();
            second.additionals.clear();
            sendMessage(first, itf, family);
            sendMessage(second, itf, family);
            return;
        }
        if (bytes.empty())
            return;
        if (family == 4 && v4.isOpen())
            v4.sendMulticast(bytes.data(), bytes.size(), itf);
        else if (family == 6 && v6.isOpen() && !itf.ipv6.empty())
            v6.sendMulticast(bytes.data(), bytes.size(), itf);
    }

    template <typename Build> void sendEverywhere(Build build)
    {
        for (const auto& itf : interfaces)
            for (int family : {4, 6})
            {
                DnsMessage m = build(itf);
                if (!m.questions.empty() || !m.answers.empty() || !m.authorities.empty())
                    sendMessage(m, itf, family);
            }
    }

    void announce(const Registration& r, bool goodbye)
    {
        sendEverywhere(
            [&](const NetworkInterface& itf)
            {
                DnsMessage m;
                m.flags = DnsMessage::responseFlag | DnsMessage::authoritativeFlag;
                m.answers = {ptrRecord(r), srvRecord(r), txtRecord(r)};
                if (goodbye)
                {
                    // The host's address records are shared with this machine's other
                    // publishers, so they are left to expire rather than withdrawn.
                    for (auto& rr : m.answers)
                        rr.ttl = 0;
                }
                else
                    for (auto& rr : addressRecords(&itf, RecordType::ANY))
                        m.answers.push_back(rr);
                return m;
            });
    }

    void probe(const Registration& r)
    {
        sendEverywhere(
            [&](const NetworkInterface&)
            {
                DnsMessage m;
                Question q;
                q.name = instanceName(r.name);
                q.type = RecordType::ANY;
                // Probes ask for multicast answers: with the port shared between processes a
                // unicast answer could reach another process's socket instead of ours.
                m.questions.push_back(q);
                m.authorities = {srvRecord(r), txtRecord(r)};
                return m;
            });
    }

    // Thread -------------------------------------------------------------------------
    void run();
    void scanInterfaces(TimePoint now);
    void stepRegistrations(TimePoint now);
    void stepBrowser(TimePoint now);
    void flushPending(TimePoint now);
    void expireCache(TimePoint now);
    void rebuildInstances();
    TimePoint nextDeadline(TimePoint now) const;
    void handlePacket(const uint8_t* data, size_t size, const IpAddress& from, uint16_t fromPort,
                      uint32_t interfaceIndex, int family);
    void handleQuery(const DnsMessage& m, const IpAddress& from, uint16_t fromPort,
                     uint32_t interfaceIndex, int family, TimePoint now);
    void handleResponse(const DnsMessage& m, const IpAddress& from, uint32_t interfaceIndex,
                        TimePoint now);
    void checkConflicts(const DnsMessage& m, TimePoint now);
    void cacheRecord(const ResourceRecord& rr, const IpAddress& from, uint32_t interfaceIndex,
                     TimePoint now);
    void rename(Registration& r, TimePoint now);
};

ServiceDirectory::Impl::Impl(Options opts)
    : options(std::move(opts)), random(std::random_device{}())
{
    serviceType = fromDotted(options.serviceType);
    hostName = {sanitizeHostLabel(options.hostName.empty() ? machineHostName() : options.hostName),
                "local"};
    hostTtl = static_cast<uint32_t>(std::max<long long>(1, options.hostRecordTtl.count()));
    otherTtl = static_cast<uint32_t>(std::max<long long>(1, options.otherRecordTtl.count()));

    std::string why;
    if (!v4.open(4, options.port, why))
    {
        errorText = "multicast DNS over IPv4 unavailable: " + why;
        return;
    }
    if (options.useIpv6)
    {
        std::string ignored;
        v6.open(6, options.port, ignored); // best effort
    }
    const TimePoint now = Clock::now();
    scanInterfaces(now);
    nextBrowseQuery = now + randomBetween(firstQueryDelayMin, firstQueryDelayMax);
    running = true;
    thread = std::thread([this] { run(); });
}

ServiceDirectory::Impl::~Impl()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    waker.wake();
    if (thread.joinable())
        thread.join();
}

void ServiceDirectory::Impl::scanInterfaces(TimePoint now)
{
    interfaces = multicastInterfaces(options.interfaces);
    cacheChanged = true; // instances carry their interface's name
    for (const auto& itf : interfaces)
    {
        if (!itf.ipv4.empty() || itf.loopback)
            v4.join(itf);
        if (v6.isOpen() && !itf.ipv6.empty())
            v6.join(itf);
    }
    nextInterfaceScan = now + interfaceScanInterval;
}

void ServiceDirectory::Impl::run()
{
    std::vector<uint8_t> buffer(DnsMessage::maxMessageSize);
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping)
    {
        TimePoint now = Clock::now();
        if (now >= nextInterfaceScan)
            scanInterfaces(now);
        for (const auto& r : pendingGoodbyes)
            announce(r, true);
        pendingGoodbyes.clear();
        stepRegistrations(now);
        if (options.browse)
            stepBrowser(now);
        flushPending(now);
        expireCache(now);
        rebuildInstances();

        const auto sleep = std::chrono::duration_cast<milliseconds>(nextDeadline(now) - now);
        lock.unlock();
        waker.wait({&v4, &v6},
                   static_cast<int>(std::clamp(sleep, milliseconds(0), maxSleep).count()));
        lock.lock();

        for (auto* socket : {&v4, &v6})
        {
            for (size_t n = 0; n < maxPacketsPerRound && !stopping; ++n)
            {
                IpAddress from;
                uint16_t fromPort = 0;
                uint32_t index = 0;
                const size_t got =
                    socket->receive(buffer.data(), buffer.size(), from, fromPort, index);
                if (got == 0)
                    break;
                handlePacket(buffer.data(), got, from, fromPort, index, socket->family());
            }
        }
    }
    for (const auto& r : pendingGoodbyes)
        announce(r, true);
    pendingGoodbyes.clear();
    for (const auto& r : registrations)
        if (r.isPublished())
            announce(r, true);
}

TimePoint ServiceDirectory::Impl::nextDeadline(TimePoint now) const
{
    TimePoint next = now + maxSleep;
    for (const auto& r : registrations)
        next = std::min(next, r.next);
    if (options.browse)
        next = std::min(next, nextBrowseQuery);
    for (const auto& p : pending)
        next = std::min(next, p.due);
    for (const auto& e : cache)
        next = std::min(next, e.expires);
    return next;
}

void ServiceDirectory::Impl::stepRegistrations(TimePoint now)
{
    for (auto& r : registrations)
    {
        if (now < r.next)
            continue;
        switch (r.state)
        {
        case Registration::State::Probing:
            if (r.probesSent < probeCount)
            {
                probe(r);
                ++r.probesSent;
                r.next = now + probeInterval;
            }
            else
            {
                r.state = Registration::State::Announcing;
                r.announcementsSent = 0;
                r.renames = 0;
                r.next = now;
                [[fallthrough]];
            case Registration::State::Announcing:
                announce(r, false);
                ++r.announcementsSent;
                if (r.announcementsSent < announceCount)
                    r.next = now + announceInterval;
                else
                {
                    r.state = Registration::State::Established;
                    r.next = now + milliseconds(hostTtl * 1000LL * 8 / 10);
                }
            }
            break;
        case Registration::State::Established:
            // Announce again before the shortest lifetime runs out, for browsers that do
            // not query again by themselves.
            announce(r, false);
            r.next = now + milliseconds(std::min(hostTtl, otherTtl) * 1000LL * 8 / 10);
            break;
        }
    }
}

void ServiceDirectory::Impl::stepBrowser(TimePoint now)
{
    // Questions to send now, with the known answers that suppress replies already cached.
    std::vector<Question> questions;
    auto ask = [&](const DomainName& name, uint16_t type)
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
        ask(serviceType, RecordType::PTR);
        browseInterval = browseInterval.count() == 0
                             ? milliseconds(1000)
                             : std::min(browseInterval * 2, maxQueryInterval);
        nextBrowseQuery = now + browseInterval;
    }

    // Records near the end of their lifetime are asked for again (RFC 6762 section 5.2).
    for (auto& e : cache)
    {
        if (e.goodbye || e.refreshStage >= 4)
            continue;
        const int permille = 800 + 50 * e.refreshStage + e.jitterPermille;
        if (now >= e.received + e.lifetime * permille / 1000)
        {
            ask(e.rr.name, e.rr.type);
            ++e.refreshStage;
        }
    }

    // Instances and hosts that are not resolved yet.
    std::map<std::string, ResolveState> stillResolving;
    auto needs = [&](const DomainName& name, std::vector<uint16_t> types)
    {
        const std::string key = nameKey(name);
        ResolveState state;
        auto it = resolving.find(key);
        if (it != resolving.end())
            state = it->second;
        if (now >= state.next)
        {
            for (auto t : types)
                ask(name, t);
            state.interval = state.interval.count() == 0
                                 ? milliseconds(1000)
                                 : std::min(state.interval * 2, maxResolveInterval);
            state.next = now + state.interval;
        }
        stillResolving[key] = state;
    };
    const CacheByName byName(cache);
    for (const auto& e : cache)
    {
        if (e.rr.type != RecordType::PTR || e.goodbye || !isChildOf(e.rr.target, serviceType))
            continue;
        const DomainName& inst = e.rr.target;
        const CacheEntry* srv = nullptr;
        bool haveTxt = false;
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
    resolving.swap(stillResolving);

    if (questions.empty())
        return;
    sendEverywhere(
        [&](const NetworkInterface& itf)
        {
            DnsMessage m;
            m.questions = questions;
            if (browseNow)
                for (const auto& e : cache)
                    if (e.rr.type == RecordType::PTR && !e.goodbye &&
                        e.interfaceIndex == itf.index && e.expires - now > e.lifetime / 2)
                    {
                        ResourceRecord known = e.rr;
                        known.ttl = static_cast<uint32_t>(
                            std::chrono::duration_cast<std::chrono::seconds>(e.expires - now)
                                .count());
                        addUnique(m.answers, known);
                    }
            return m;
        });
}

void ServiceDirectory::Impl::flushPending(TimePoint now)
{
    for (auto it = pending.begin(); it != pending.end();)
    {
        if (now < it->due)
        {
            ++it;
            continue;
        }
        if (const NetworkInterface* itf = interfaceByIndex(it->interfaceIndex))
        {
            DnsMessage m;
            m.flags = DnsMessage::responseFlag | DnsMessage::authoritativeFlag;
            m.answers = it->answers;
            for (const auto& rr : it->additionals)
                if (!containsRecord(m.answers, rr))
                    addUnique(m.additionals, rr);
            sendMessage(m, *itf, it->family);
        }
        it = pending.erase(it);
    }
}

void ServiceDirectory::Impl::expireCache(TimePoint now)
{
    const auto expired = std::remove_if(cache.begin(), cache.end(),
                                        [&](const CacheEntry& e) { return e.expires <= now; });
    if (expired != cache.end())
        cacheChanged = true;
    cache.erase(expired, cache.end());
}

void ServiceDirectory::Impl::rebuildInstances()
{
    // Only records and interfaces make the instances; most wakes (timers, queries) change
    // neither.
    if (!cacheChanged)
        return;
    cacheChanged = false;
    std::map<std::string, ServiceInstance> found;
    const CacheByName byName(cache);
    for (const auto& e : cache)
    {
        if (e.rr.type != RecordType::PTR || !sameName(e.rr.name, serviceType) ||
            !isChildOf(e.rr.target, serviceType))
            continue;
        const DomainName& inst = e.rr.target;
        const std::string key = nameKey(inst);
        if (found.count(key) != 0)
            continue;
        const CacheEntry* srv = nullptr;
        const CacheEntry* txt = nullptr;
        for (const CacheEntry* o : byName.named(inst))
        {
            // Where the same record is heard on several interfaces, the lowest index wins,
            // so the result does not flip between them.
            if (o->rr.type == RecordType::SRV &&
                (srv == nullptr || o->interfaceIndex < srv->interfaceIndex ||
                 (o->interfaceIndex == srv->interfaceIndex && o->received > srv->received)))
                srv = o;
            if (o->rr.type == RecordType::TXT &&
                (txt == nullptr || o->interfaceIndex < txt->interfaceIndex ||
                 (o->interfaceIndex == txt->interfaceIndex && o->received > txt->received)))
                txt = o;
        }
        if (srv == nullptr || txt == nullptr)
            continue;
        ServiceInstance s;
        s.name = inst[0];
        s.hostName = toDisplay(srv->rr.target);
        s.port = srv->rr.port;
        s.interfaceIndex = srv->interfaceIndex;
        if (const NetworkInterface* itf = interfaceByIndex(srv->interfaceIndex))
            s.interfaceName = itf->name;
        s.sourceAddress = srv->source.toString();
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
        for (const CacheEntry* o : byName.named(srv->rr.target))
        {
            if (o->rr.type != RecordType::A && o->rr.type != RecordType::AAAA)
                continue;
            IpAddress ip;
            ip.family = o->rr.type == RecordType::A ? 4 : 6;
            ip.bytes = o->rr.address;
            if (ip.isLinkLocalV6())
                ip.scopeId = o->interfaceIndex;
            ServiceAddress a;
            a.family = ip.family;
            a.bytes = ip.bytes;
            a.scopeId = ip.scopeId;
            a.text = ip.toString();
            if (std::find(s.addresses.begin(), s.addresses.end(), a) == s.addresses.end())
                s.addresses.push_back(a);
        }
        if (s.addresses.empty())
            continue;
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
    std::sort(list.begin(), list.end(),
              [](const ServiceInstance& a, const ServiceInstance& b) { return a.name < b.name; });
    if (list != instances)
    {
        instances = std::move(list);
        ++generation;
        changed.notify_all();
    }
}

void ServiceDirectory::Impl::handlePacket(const uint8_t* data, size_t size, const IpAddress& from,
                                          uint16_t fromPort, uint32_t interfaceIndex, int family)
{
    const auto message = DnsMessage::parse(data, size);
    if (!message)
        return;
    skippedRecords += message->skippedRecords;
    if (!message->isStandard())
        return;
    const TimePoint now = Clock::now();
    if (message->isResponse())
    {
        // Responses from any other port are not multicast DNS (RFC 6762 section 6).
        if (fromPort == options.port)
            handleResponse(*message, from, interfaceIndex, now);
    }
    else
        handleQuery(*message, from, fromPort, interfaceIndex, family, now);
}

void ServiceDirectory::Impl::handleQuery(const DnsMessage& m, const IpAddress& from,
                                         uint16_t fromPort, uint32_t interfaceIndex, int family,
                                         TimePoint now)
{
    // A probe that meets ours: the lesser set of proposed records tries again a second later.
    if (!m.authorities.empty())
        for (auto& r : registrations)
        {
            if (r.state != Registration::State::Probing)
                continue;
            const DomainName inst = instanceName(r.name);
            std::vector<ResourceRecord> theirs;
            for (const auto& rr : m.authorities)
                if (sameName(rr.name, inst))
                    theirs.push_back(rr);
            if (theirs.empty())
                continue;
            if (compareRecordSets({srvRecord(r), txtRecord(r)}, theirs) < 0)
            {
                r.probesSent = 0;
                r.next = now + lostTieBreakDelay;
            }
        }

    const NetworkInterface* itf = interfaceByIndex(interfaceIndex);
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> additionals;
    for (const auto& q : m.questions)
    {
        if (q.qclass != classIn && q.qclass != RecordType::ANY)
            continue;
        const bool any = q.type == RecordType::ANY;
        if (sameName(q.name, serviceEnumeration) && (any || q.type == RecordType::PTR) &&
            anyPublished())
        {
            ResourceRecord rr;
            rr.name = serviceEnumeration;
            rr.type = RecordType::PTR;
            rr.ttl = otherTtl;
            rr.target = serviceType;
            addUnique(answers, rr);
        }
        for (const auto& r : registrations)
        {
            if (!r.isPublished())
                continue;
            if (sameName(q.name, serviceType) && (any || q.type == RecordType::PTR))
            {
                addUnique(answers, ptrRecord(r));
                addUnique(additionals, srvRecord(r));
                addUnique(additionals, txtRecord(r));
                for (const auto& a : addressRecords(itf, RecordType::ANY))
                    addUnique(additionals, a);
            }
            if (sameName(q.name, instanceName(r.name)))
            {
                if (any || q.type == RecordType::SRV)
                {
                    addUnique(answers, srvRecord(r));
                    for (const auto& a : addressRecords(itf, RecordType::ANY))
                        addUnique(additionals, a);
                }
                if (any || q.type == RecordType::TXT)
                    addUnique(answers, txtRecord(r));
            }
        }
        if (sameName(q.name, hostName) && anyPublished() &&
            (any || q.type == RecordType::A || q.type == RecordType::AAAA))
        {
            const auto addresses = addressRecords(itf, q.type);
            for (const auto& a : addresses)
                addUnique(answers, a);
            if (addresses.empty() && itf != nullptr)
                addUnique(answers, hostNsec(itf)); // says which address types exist
            else if (!any)
                for (const auto& a : addressRecords(itf, q.type == RecordType::A ? RecordType::AAAA
                                                                                 : RecordType::A))
                    addUnique(additionals, a);
        }
    }
    // Known-answer suppression: leave out what the querier has with at least half its TTL.
    answers.erase(std::remove_if(answers.begin(), answers.end(),
                                 [&](const ResourceRecord& ours)
                                 {
                                     return std::any_of(m.answers.begin(), m.answers.end(),
                                                        [&](const ResourceRecord& known) {
                                                            return sameName(known.name,
                                                                            ours.name) &&
                                                                   known.sameData(ours) &&
                                                                   known.ttl >= ours.ttl / 2;
                                                        });
                                 }),
                  answers.end());
    if (answers.empty())
        return;

    if (fromPort != options.port)
    {
        // A one-shot querier (RFC 6762 section 6.7): answer it directly, as plain DNS.
        DnsMessage reply;
        reply.id = m.id;
        reply.flags = DnsMessage::responseFlag | DnsMessage::authoritativeFlag;
        reply.questions = m.questions;
        reply.answers = answers;
        for (const auto& rr : additionals)
            if (!containsRecord(answers, rr))
                reply.additionals.push_back(rr);
        for (auto* section : {&reply.answers, &reply.additionals})
            for (auto& rr : *section)
            {
                rr.ttl = std::min(rr.ttl, legacyUnicastTtl);
                rr.cacheFlush = false;
            }
        const auto bytes = reply.serialize();
        if (!bytes.empty())
            (family == 6 ? v6 : v4).sendUnicast(bytes.data(), bytes.size(), from, fromPort);
        return;
    }
    if (itf == nullptr)
        return;

    // Unique records are answered at once; shared ones after a random delay, so that many
    // responders do not answer together (RFC 6762 section 6).
    const bool allUnique = std::all_of(answers.begin(), answers.end(),
                                       [](const ResourceRecord& rr) { return rr.cacheFlush; });
    const TimePoint due = (allUnique || !m.authorities.empty())
                              ? now
                              : now + randomBetween(sharedAnswerDelayMin, sharedAnswerDelayMax);
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const PendingResponse& p)
                           { return p.interfaceIndex == interfaceIndex && p.family == family; });
    if (it == pending.end())
    {
        pending.push_back({interfaceIndex, family, due, {}, {}});
        it = pending.end() - 1;
    }
    it->due = std::min(it->due, due);
    for (const auto& rr : answers)
        addUnique(it->answers, rr);
    for (const auto& rr : additionals)
        addUnique(it->additionals, rr);
    if (it->due <= now)
        flushPending(now);
}

void ServiceDirectory::Impl::rename(Registration& r, TimePoint now)
{
    r.name = nextName(r.name);
    r.state = Registration::State::Probing;
    r.probesSent = 0;
    r.announcementsSent = 0;
    ++r.renames;
    // Many conflicts in a row: slow down (RFC 6762 section 8.1).
    r.next =
        now + (r.renames > maxQuickRenames ? milliseconds(5000)
                                           : randomBetween(milliseconds(0), firstProbeDelayMax));
}

void ServiceDirectory::Impl::checkConflicts(const DnsMessage& m, TimePoint now)
{
    for (auto& r : registrations)
    {
        const DomainName inst = instanceName(r.name);
        const ResourceRecord ourSrv = srvRecord(r);
        const ResourceRecord ourTxt = txtRecord(r);
        bool conflict = false;
        for (const auto* section : {&m.answers, &m.additionals})
            for (const auto& rr : *section)
            {
                if (rr.ttl == 0 || !sameName(rr.name, inst))
                    continue;
                // Our own records (looped back, or from this machine's other publishers of
                // identical data) are not conflicts.
                if ((rr.type == RecordType::SRV && rr.sameData(ourSrv)) ||
                    (rr.type == RecordType::TXT && rr.sameData(ourTxt)))
                    continue;
                if (r.state == Registration::State::Probing || rr.type == RecordType::SRV ||
                    rr.type == RecordType::TXT)
                    conflict = true;
            }
        if (!conflict)
            continue;
        if (r.state == Registration::State::Probing)
            rename(r, now);
        else
        {
            // Someone else answers for a name we published: probe again; if they still
            // hold it, the probes run into their answers and we take the next name.
            r.state = Registration::State::Probing;
            r.probesSent = 0;
            r.announcementsSent = 0;
            r.next = now;
        }
    }
}

void ServiceDirectory::Impl::handleResponse(const DnsMessage& m, const IpAddress& from,
                                            uint32_t interfaceIndex, TimePoint now)
{
    checkConflicts(m, now);
    if (!options.browse)
        return;
    // Service records first, so that address records of the hosts they name are kept.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto* section : {&m.answers, &m.additionals})
            for (const auto& rr : *section)
            {
                const bool address = rr.type == RecordType::A || rr.type == RecordType::AAAA;
                if (address != (pass == 1))
                    continue;
                if (rr.rrclass != classIn)
                    continue;
                bool relevant = false;
                if (rr.type == RecordType::PTR)
                    relevant = sameName(rr.name, serviceType);
                else if (rr.type == RecordType::SRV || rr.type == RecordType::TXT)
                    relevant = isChildOf(rr.name, serviceType);
                else if (address)
                    relevant = std::any_of(cache.begin(), cache.end(),
                                           [&](const CacheEntry& e) {
                                               return e.rr.type == RecordType::SRV &&
                                                      sameName(e.rr.target, rr.name);
                                           });
                if (relevant)
                    cacheRecord(rr, from, interfaceIndex, now);
            }
}

void ServiceDirectory::Impl::cacheRecord(const ResourceRecord& rr, const IpAddress& from,
                                         uint32_t interfaceIndex, TimePoint now)
{
    auto same = [&](const CacheEntry& e)
    {
        return e.interfaceIndex == interfaceIndex && e.rr.type == rr.type &&
               sameName(e.rr.name, rr.name) && e.rr.sameData(rr);
    };
    auto existing = std::find_if(cache.begin(), cache.end(), same);
    cacheChanged = true;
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
    if (rr.cacheFlush)
        for (auto& e : cache)
            if (e.interfaceIndex == interfaceIndex && e.rr.type == rr.type &&
                sameName(e.rr.name, rr.name) && !e.rr.sameData(rr) &&
                e.received + cacheFlushGrace < now)
                e.expires = std::min(e.expires, now + cacheFlushGrace);

    milliseconds lifetime(1000LL * rr.ttl);
    if (options.maxCacheTtl.count() > 0)
        lifetime = std::min<milliseconds>(lifetime, options.maxCacheTtl);
    if (existing == cache.end())
    {
        if (cache.size() >= maxCacheEntries)
            return;
        CacheEntry e;
        e.jitterPermille =
            static_cast<int>(randomBetween(milliseconds(0), milliseconds(20)).count());
        cache.push_back(e);
        existing = cache.end() - 1;
    }
    existing->rr = rr;
    existing->received = now;
    existing->lifetime = lifetime;
    existing->expires = now + lifetime;
    existing->interfaceIndex = interfaceIndex;
    existing->source = from;
    existing->refreshStage = 0;
    existing->goodbye = false;
}

// =========================================================================================

ServiceDirectory::ServiceDirectory(Options options)
    : impl(std::make_unique<Impl>(std::move(options)))
{
}

ServiceDirectory::~ServiceDirectory() = default;

bool ServiceDirectory::isRunning() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->running;
}

std::string ServiceDirectory::error() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->errorText;
}

RegistrationId
ServiceDirectory::registerService(const std::string& instanceName, uint16_t port,
                                  const std::vector<std::pair<std::string, std::string>>& txt)
{
    Registration r;
    r.name = withSuffix(instanceName, "");
    r.port = port;
    for (const auto& kv : txt)
        r.txt.push_back((kv.first + "=" + kv.second).substr(0, 255));
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        r.id = impl->nextId++;
        r.next = Clock::now() + impl->randomBetween(milliseconds(0), firstProbeDelayMax);
        impl->registrations.push_back(r);
    }
    impl->waker.wake();
    return r.id;
}

void ServiceDirectory::unregisterService(RegistrationId id)
{
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        auto& regs = impl->registrations;
        auto it = std::find_if(regs.begin(), regs.end(),
                               [&](const Registration& r) { return r.id == id; });
        if (it == regs.end())
            return;
        if (it->isPublished())
            impl->pendingGoodbyes.push_back(*it);
        regs.erase(it);
    }
    impl->waker.wake();
}

std::string ServiceDirectory::registeredName(RegistrationId id) const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    for (const auto& r : impl->registrations)
        if (r.id == id)
            return r.name;
    return {};
}

bool ServiceDirectory::isAnnounced(RegistrationId id) const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    for (const auto& r : impl->registrations)
        if (r.id == id)
            return r.isPublished();
    return false;
}

std::vector<ServiceInstance> ServiceDirectory::services() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->instances;
}

uint64_t ServiceDirectory::generation() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->generation;
}

uint64_t ServiceDirectory::waitForChange(uint64_t seen, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl->mutex);
    impl->changed.wait_for(lock, timeout, [&] { return impl->generation != seen; });
    return impl->generation;
}

std::string ServiceDirectory::hostName() const
{
    return toDisplay(impl->hostName);
}

uint64_t ServiceDirectory::skippedRecords() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->skippedRecords;
}

} // namespace lumbrel
