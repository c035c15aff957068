#pragma once

// What the socket-free parts of discovery (ServiceResponder, ServiceBrowser) exchange with
// the thread that owns the sockets (ServiceDirectory): the clock they are driven by, where
// a received message came from, and where a message they produce is to go. The parts never
// send anything themselves; they append OutgoingMessage records to a list that their owner
// sends after the call.
//
// Plain data and pure functions; any thread may use them.

#include "ndi/discovery/DnsMessage.h"
#include "ndi/discovery/MulticastSocket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace lumbrel
{

/// The clock of discovery. The parts take the time as an argument (`now`), so that a test
/// can drive them with any time points it likes.
using DiscoveryClock = std::chrono::steady_clock;
using DiscoveryTime = DiscoveryClock::time_point;

/// Where a received message came from.
struct MessageOrigin
{
    IpAddress address;
    uint16_t port = 0;
    uint32_t interfaceIndex = 0; // the interface it arrived on
    int family = 4;              // the address family of the socket it arrived on
};

/// A message to send: to the multicast group through one interface and address family or,
/// when `unicast` is set, to one address and port (answers to one-shot queriers).
struct OutgoingMessage
{
    DnsMessage message;
    uint32_t interfaceIndex = 0;
    int family = 4;
    bool unicast = false;
    IpAddress to;
    uint16_t toPort = 0;
};

using Outbox = std::vector<OutgoingMessage>;

/// Datagrams above this size are split where possible (RFC 6762 section 17 allows larger
/// ones, but not every network carries them whole).
constexpr size_t preferredPacketSize = 1400;

/// The message in wire form as one or more datagrams: a response too large for one is split
/// into halves of its records until each fits. Empty when it cannot be written at all.
std::vector<std::vector<uint8_t>> toDatagrams(const DnsMessage& message);

/// Whether the list holds a record of that name and data.
bool containsRecord(const std::vector<ResourceRecord>& list, const ResourceRecord& rr);
/// Appends the record unless the list holds it already.
void addUnique(std::vector<ResourceRecord>& list, const ResourceRecord& rr);

/// The interface with that index, or null.
const NetworkInterface* findInterface(const std::vector<NetworkInterface>& interfaces,
                                      uint32_t index);

/// Appends build(interface) for every interface and address family it can be sent on
/// (IPv6 only where the interface has an IPv6 address), leaving out empty messages.
template <typename Build>
void addOnEveryLink(const std::vector<NetworkInterface>& interfaces, Outbox& out, Build build)
{
    for (const auto& itf : interfaces)
        for (int family : {4, 6})
        {
            if (family == 6 && itf.ipv6.empty())
                continue;
            DnsMessage m = build(itf);
            if (m.questions.empty() && m.answers.empty() && m.authorities.empty())
                continue;
            OutgoingMessage o;
            o.message = std::move(m);
            o.interfaceIndex = itf.index;
            o.family = family;
            out.push_back(std::move(o));
        }
}

/// A duration drawn evenly from [lo, hi].
inline std::chrono::milliseconds randomBetween(std::mt19937& random, std::chrono::milliseconds lo,
                                               std::chrono::milliseconds hi)
{
    std::uniform_int_distribution<long long> d(lo.count(), hi.count());
    return std::chrono::milliseconds(d(random));
}

} // namespace lumbrel
