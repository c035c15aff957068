#pragma once

// The multicast DNS responder of this host's service instances (RFC 6762, RFC 6763).
//
// For each registration it probes the instance's label (three probes 250 ms apart, the
// first within 100 ms), renames the instance on a conflict ("Name (2)", "Name (3)", ...,
// with a label that follows the new name: ServiceRecordBuilder), announces it
// twice a second apart, announces it again before its records' lifetime runs out, answers
// queries for it, and says goodbye (TTL 0) when it is removed or the responder stops. A
// probe that meets someone else's probe for the same name is settled as RFC 6762 section
// 8.2 says: the lesser set of records tries again a second later.
//
// A state machine without sockets or clock of its own: its owner feeds it the interfaces,
// the received messages and the time, calls step() when nextDeadline() has come, and sends
// what it appends to the outbox (each message with the interface and address family, or
// the address, it goes to). Every record it sends comes from its ServiceRecordBuilder.
//
// Owned by ServiceDirectory; not thread-safe: its owner calls it under one lock (the
// directory's network thread, and the public calls of the directory).

#include "ndi/discovery/MdnsTraffic.h"
#include "ndi/discovery/ServiceDirectory.h"
#include "ndi/discovery/ServiceRecordBuilder.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace lumbrel
{

class ServiceResponder
{
public:
    using milliseconds = std::chrono::milliseconds;
    static constexpr milliseconds probeInterval{250};
    static constexpr int probeCount = 3;
    /// RFC 6762 allows up to 250 ms; registrations follow a user's action, not a boot, and
    /// the registration-to-visible time stays under a second.
    static constexpr milliseconds firstProbeDelayMax{100};
    static constexpr milliseconds announceInterval{1000};
    static constexpr int announceCount = 2;
    static constexpr milliseconds lostTieBreakDelay{1000};
    /// Answers made only of shared records (PTR) wait this long, so that many responders do
    /// not answer together.
    static constexpr milliseconds sharedAnswerDelayMin{20};
    static constexpr milliseconds sharedAnswerDelayMax{120};
    /// TTL cap of answers to one-shot queriers (RFC 6762 section 6.7).
    static constexpr uint32_t legacyUnicastTtl = 10;
    /// After this many conflicts in a row, probing slows down (RFC 6762 section 8.1).
    static constexpr int maxQuickRenames = 15;
    static constexpr milliseconds slowRenameDelay{5000};

    /// mdnsPort: the port of multicast DNS (5353); queries from any other port come from
    /// one-shot queriers and are answered directly. seed: of the random delays.
    ServiceResponder(ServiceRecordBuilder records, uint16_t mdnsPort, uint32_t seed);

    const ServiceRecordBuilder& records() const { return builder; }
    /// The interfaces to publish on (answers carry the addresses of the interface asked on).
    void setInterfaces(std::vector<NetworkInterface> list) { interfaces = std::move(list); }

    /// Starts publishing an instance: probing begins within firstProbeDelayMax. 0, and
    /// nothing published, when the name or TXT cannot be published as they are
    /// (ServiceRecordBuilder::refusal()).
    RegistrationId add(const std::string& requestedName, uint16_t port, const TxtPairs& txt,
                       DiscoveryTime now);
    /// Withdraws it; a published instance says goodbye at the next step(), which the owner
    /// calls right away (nextDeadline() does not count it). Unknown ids are ignored.
    void remove(RegistrationId id);
    /// The instance's name now (after renames), whole; empty for an unknown id.
    std::string registeredName(RegistrationId id) const;
    /// The instance's label now: its name, or the name's shortened form when the name does
    /// not fit one label; empty for an unknown id.
    std::string registeredLabel(RegistrationId id) const;
    /// True once the instance has been announced at least once and still holds its name.
    bool isAnnounced(RegistrationId id) const;

    /// Sends what is due at now: goodbyes of removed instances, probes, announcements and
    /// delayed answers.
    void step(DiscoveryTime now, Outbox& out);
    /// A query (a message that is not a response): may lose a probe tie-break, and is
    /// answered at once (unique records), a little later (shared records) or, from a
    /// one-shot querier, directly by unicast.
    void handleQuery(const DnsMessage& query, const MessageOrigin& from, DiscoveryTime now,
                     Outbox& out);
    /// A response from port 5353: someone else's records for one of our names are a
    /// conflict (rename while probing, probe again once announced).
    void handleResponse(const DnsMessage& response, DiscoveryTime now);
    /// Goodbyes for everything published, as the responder goes away.
    void stop(Outbox& out);

    /// When step() has something to do next; DiscoveryTime::max() when nothing is planned.
    DiscoveryTime nextDeadline() const;

private:
    struct Registration
    {
        enum class State
        {
            Probing,
            Announcing,
            Established
        };

        RegistrationId id = 0;
        PublishedInstance instance;
        State state = State::Probing;
        int probesSent = 0;
        int announcementsSent = 0;
        int renames = 0;
        DiscoveryTime next;

        bool isPublished() const
        {
            return state == State::Established ||
                   (state == State::Announcing && announcementsSent > 0);
        }
    };

    /// Answers gathered for one interface and family, sent together when due.
    struct PendingResponse
    {
        uint32_t interfaceIndex = 0;
        int family = 4;
        DiscoveryTime due;
        std::vector<ResourceRecord> answers;
        std::vector<ResourceRecord> additionals;
    };

    void announce(const Registration& r, bool goodbye, Outbox& out) const;
    void probe(const Registration& r, Outbox& out) const;
    void stepRegistration(Registration& r, DiscoveryTime now, Outbox& out);
    void flushPending(DiscoveryTime now, Outbox& out);
    void settleProbeTieBreaks(const DnsMessage& query, DiscoveryTime now);
    void collectAnswers(const DnsMessage& query, const NetworkInterface* itf,
                        std::vector<ResourceRecord>& answers,
                        std::vector<ResourceRecord>& additionals) const;
    void answerDirectly(const DnsMessage& query, const MessageOrigin& from,
                        const std::vector<ResourceRecord>& answers,
                        const std::vector<ResourceRecord>& additionals, Outbox& out) const;
    void rename(Registration& r, DiscoveryTime now);
    bool anyPublished() const;

    ServiceRecordBuilder builder;
    uint16_t port;
    std::mt19937 random;
    std::vector<NetworkInterface> interfaces;
    std::vector<Registration> registrations;
    std::vector<Registration> pendingGoodbyes;
    std::vector<PendingResponse> pending;
    RegistrationId nextId = 1;
};

} // namespace lumbrel
