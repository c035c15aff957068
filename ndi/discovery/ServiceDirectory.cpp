/*
 * Runs multicast DNS service discovery on one background thread. The constructor opens the IPv4
 * socket (and IPv6 when asked), makes the browser when browsing is on, scans the interfaces and
 * starts the thread. Until stopping is set, the thread steps the responder and the browser, sends
 * their outbox, waits on the sockets and feeds each received datagram back to them. Public calls
 * lock the same mutex to read or change the responder and browser, and wake the thread so a new
 * registration acts at once. Destruction sets stopping, then wakes and joins the thread, which
 * sends goodbyes before it exits.
 */
#include "ndi/discovery/ServiceDirectory.h"

#include "ndi/discovery/DnsMessage.h"
#include "ndi/discovery/MdnsTraffic.h"
#include "ndi/discovery/MulticastSocket.h"
#include "ndi/discovery/ServiceBrowser.h"
#include "ndi/discovery/ServiceResponder.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace lumbrel
{

namespace
{

using std::chrono::milliseconds;

// Rescanning every five seconds picks up interfaces that appear, vanish or change address while
// running.
constexpr milliseconds interfaceScanInterval{5000};
// Caps each wait, so the interface rescan and the stopping check come round at least this often
// even when no deadline is near.
constexpr milliseconds maxSleep{100};
// Bounds the datagrams taken from one socket per round, so a flood of traffic cannot keep the loop
// from stepping the responder and browser.
constexpr size_t maxPacketsPerRound = 256;

} // namespace

std::string ServiceInstance::txtValue(const std::string& key) const
{
    // The first pair whose key matches wins, so a duplicate key later in the record is never
    // returned.
    for (const auto& kv : txt)
        if (sameName({kv.first}, {key}))
            return kv.second;
    return {};
}

bool ServiceInstance::operator==(const ServiceInstance& o) const
{
    // Every field takes part, including where the instance was heard and who sent it, so an
    // instance that moves to another interface or responder compares unequal.
    return name == o.name && label == o.label && hostName == o.hostName && port == o.port &&
           addresses == o.addresses && txt == o.txt && interfaceName == o.interfaceName &&
           interfaceIndex == o.interfaceIndex && sourceAddress == o.sourceAddress;
}

// =========================================================================================

// The network thread owns the sockets; in each round it rescans the interfaces when due,
// steps the responder and the browser, sends what they produced, sleeps until the next
// deadline or a datagram, and hands each received message to them. The mutex guards the
// two parts and the state around them; the public members take it too.
struct ServiceDirectory::Impl
{
    explicit Impl(Options opts);
    ~Impl();

    const Options options;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    ServiceResponder responder;
    std::unique_ptr<ServiceBrowser> browser; // none when the options say not to browse
    // Running total over all parsed messages since construction, including messages that were then
    // dropped as non-standard.
    uint64_t skippedRecords = 0;
    // Set only when the IPv4 socket fails to open; otherwise stays empty.
    std::string errorText;
    // Becomes true only after the IPv4 socket opened and the thread was started; a failed
    // constructor leaves it false.
    bool running = false;
    bool stopping = false;

    // Network thread only (under the mutex while it works).
    MulticastSocket v4;
    MulticastSocket v6;
    Waker waker;
    std::vector<NetworkInterface> interfaces;
    DiscoveryTime nextInterfaceScan;
    Outbox outbox;
    // The generation last announced through changed, so waiters are woken once per change rather
    // than once per round.
    uint64_t notifiedGeneration = 0;
    std::thread thread;

    void run();
    void scanInterfaces(DiscoveryTime now);
    void handlePacket(const uint8_t* data, size_t size, const IpAddress& from, uint16_t fromPort,
                      uint32_t interfaceIndex, int family);
    void sendOutbox();
    /// Wakes waitForChange() when the browser's instances changed.
    void notifyChanges();
    // Without a browser the generation stays 0, so waitForChange() can only time out.
    uint64_t generation() const { return browser ? browser->generation() : 0; }
};

namespace
{

// An empty host name option falls back to the machine's own name before the builder sanitizes it.
ServiceRecordBuilder recordBuilder(const ServiceDirectoryOptions& options)
{
    return ServiceRecordBuilder(options.serviceType,
                                options.hostName.empty() ? machineHostName() : options.hostName,
                                options.hostRecordTtl, options.otherRecordTtl);
}

} // namespace

ServiceDirectory::Impl::Impl(Options opts)
    : options(std::move(opts)),
      responder(recordBuilder(options), options.port, std::random_device{}())
{
    // Until the thread starts at the end, only this constructor touches the state, so no lock is
    // taken here.
    std::string why;
    if (!v4.open(4, options.port, why))
    {
        errorText = "multicast DNS over IPv4 unavailable: " + why;
        // Returning here leaves no browser, no thread and running false; the destructor then has
        // nothing to join.
        return;
    }
    if (options.useIpv6)
    {
        std::string ignored;
        // An IPv6 failure is ignored; later code checks v6.isOpen() and skips IPv6 joins and
        // multicasts.
        v6.open(6, options.port, ignored); // best effort
    }
    const DiscoveryTime now = DiscoveryClock::now();
    if (options.browse)
        browser = std::make_unique<ServiceBrowser>(
            responder.records().serviceType(), options.maxCacheTtl, now, std::random_device{}());
    // The browser is made before this scan so that it receives the first interface list along with
    // the responder.
    scanInterfaces(now);
    running = true;
    thread = std::thread([this] { run(); });
}

ServiceDirectory::Impl::~Impl()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Setting the flag under the mutex means the thread sees it at its next check, either in
        // the loop condition or in the receive loop.
        stopping = true;
    }
    // Cuts the thread's wait short instead of letting it sleep up to maxSleep.
    waker.wake();
    // After leaving the loop, run() sends the responder's goodbyes, so joining waits for them to
    // go out.
    if (thread.joinable())
        thread.join();
}

void ServiceDirectory::Impl::scanInterfaces(DiscoveryTime now)
{
    // Called with the mutex held from run(), or from the constructor before the thread exists.
    interfaces = multicastInterfaces(options.interfaces);
    responder.setInterfaces(interfaces);
    if (browser)
        browser->setInterfaces(interfaces);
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
    // The lock is held for the whole round except during the wait, so public members get the mutex
    // only while the thread waits.
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping)
    {
        const DiscoveryTime now = DiscoveryClock::now();
        if (now >= nextInterfaceScan)
            scanInterfaces(now);
        responder.step(now, outbox);
        if (browser)
            browser->step(now, outbox);
        sendOutbox();
        notifyChanges();

        // Sleeps until the earlier of the two parts' deadlines, at most maxSleep ahead. Example:
        // responder due in 30 ms and browser in 400 ms gives 30 ms.
        DiscoveryTime next = std::min(now + maxSleep, responder.nextDeadline());
        if (browser)
            next = std::min(next, browser->nextDeadline());
        const auto sleep = std::chrono::duration_cast<milliseconds>(next - now);
        lock.unlock();
        waker.wait({&v4, &v6},
                   static_cast<int>(std::clamp(sleep, milliseconds(0), maxSleep).count()));
        lock.lock();

        for (auto* socket : {&v4, &v6})
        {
            // Checking stopping here lets the destructor stop the thread without draining up to
            // maxPacketsPerRound datagrams.
            for (size_t n = 0; n < maxPacketsPerRound && !stopping; ++n)
            {
                IpAddress from;
                uint16_t fromPort = 0;
                uint32_t index = 0;
                const size_t got =
                    socket->receive(buffer.data(), buffer.size(), from, fromPort, index);
                // A result of 0 ends draining this socket for the round.
                if (got == 0)
                    break;
                handlePacket(buffer.data(), got, from, fromPort, index, socket->family());
            }
        }
    }
    // Reached only once stopping is set; the responder queues its goodbyes, which are sent right
    // away.
    responder.stop(outbox);
    sendOutbox();
}

void ServiceDirectory::Impl::handlePacket(const uint8_t* data, size_t size, const IpAddress& from,
                                          uint16_t fromPort, uint32_t interfaceIndex, int family)
{
    const auto message = DnsMessage::parse(data, size);
    // Unparsable datagrams are dropped silently.
    if (!message)
        return;
    skippedRecords += message->skippedRecords;
    if (!message->isStandard())
        return;
    const DiscoveryTime now = DiscoveryClock::now();
    const MessageOrigin origin{from, fromPort, interfaceIndex, family};
    if (message->isResponse())
    {
        // Responses from any other port are not multicast DNS (RFC 6762 section 6).
        if (fromPort != options.port)
            return;
        // The responder sees responses too, alongside the browser.
        responder.handleResponse(*message, now);
        if (browser)
            browser->handleResponse(*message, origin, now);
    }
    else
    {
        responder.handleQuery(*message, origin, now, outbox);
        // Answers go out now instead of waiting for the next round.
        sendOutbox();
    }
}

void ServiceDirectory::Impl::sendOutbox()
{
    for (const auto& o : outbox)
    {
        if (o.unicast)
        {
            // A unicast reply goes as a single serialized message to the querier's address; a
            // serialization that comes back empty is dropped.
            const auto bytes = o.message.serialize();
            if (!bytes.empty())
                (o.family == 6 ? v6 : v4).sendUnicast(bytes.data(), bytes.size(), o.to, o.toPort);
            continue;
        }
        // A multicast whose interface has disappeared since it was queued is dropped.
        const NetworkInterface* itf = findInterface(interfaces, o.interfaceIndex);
        if (itf == nullptr)
            continue;
        // toDatagrams can split one message into several datagrams, each sent separately.
        for (const auto& bytes : toDatagrams(o.message))
        {
            if (o.family == 4 && v4.isOpen())
                v4.sendMulticast(bytes.data(), bytes.size(), *itf);
            else if (o.family == 6 && v6.isOpen() && !itf->ipv6.empty())
                v6.sendMulticast(bytes.data(), bytes.size(), *itf);
        }
    }
    // Every entry leaves the outbox, whether it was sent or dropped, so nothing is retried in the
    // next round.
    outbox.clear();
}

void ServiceDirectory::Impl::notifyChanges()
{
    if (generation() == notifiedGeneration)
        return;
    notifiedGeneration = generation();
    changed.notify_all();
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
    RegistrationId id = 0;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        id = impl->responder.add(instanceName, port, txt, DiscoveryClock::now());
    }
    // Wakes the thread so probing starts now instead of after up to maxSleep.
    impl->waker.wake();
    return id;
}

void ServiceDirectory::unregisterService(RegistrationId id)
{
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->responder.remove(id);
    }
    impl->waker.wake();
}

std::string ServiceDirectory::registeredName(RegistrationId id) const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->responder.registeredName(id);
}

std::string ServiceDirectory::registeredLabel(RegistrationId id) const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->responder.registeredLabel(id);
}

bool ServiceDirectory::isAnnounced(RegistrationId id) const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->responder.isAnnounced(id);
}

std::vector<ServiceInstance> ServiceDirectory::services() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->browser ? impl->browser->instances() : std::vector<ServiceInstance>{};
}

uint64_t ServiceDirectory::generation() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->generation();
}

uint64_t ServiceDirectory::waitForChange(uint64_t seen, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl->mutex);
    // The predicate guards against spurious wake-ups and returns at once when seen is already
    // stale; on time-out the current generation is still returned.
    impl->changed.wait_for(lock, timeout, [&] { return impl->generation() != seen; });
    return impl->generation();
}

std::string ServiceDirectory::hostName() const
{
    return toDisplay(impl->responder.records().hostName());
}

uint64_t ServiceDirectory::skippedRecords() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->skippedRecords;
}

} // namespace lumbrel
