/*
 * Runs the multicast DNS side of each registered service instance as a state machine driven by its
 * owner's calls. add() puts a Registration in Probing with a random first deadline, and step()
 * moves each due one from probes to announcements to periodic re-announcements. Goodbyes of
 * removed instances wait in pendingGoodbyes, and step() sends them first. handleQuery() gathers
 * matching records and either answers a non-mDNS port by unicast at once, or merges them into one
 * PendingResponse per interface and family that flushPending() sends when due. handleResponse()
 * and settleProbeTieBreaks() move registrations back to probing, with or without a new name, when
 * other hosts claim the same instance name.
 */
#include "ndi/discovery/ServiceResponder.h"

#include <algorithm>
#include <tuple>

namespace lumbrel
{

namespace
{

/// Orders two sets of records as RFC 6762 section 8.2 does: sorted, then compared record by
/// record (class, type, data bytes); a set that runs out first is the lesser.
int compareRecordSets(std::vector<ResourceRecord> a, std::vector<ResourceRecord> b)
{
    // The tuple compares class first, then type, then the canonical data bytes, so the order is
    // lexicographic over those three.
    auto key = [](const ResourceRecord& r)
    { return std::make_tuple(r.rrclass, r.type, r.canonicalData()); };
    auto less = [&](const ResourceRecord& x, const ResourceRecord& y) { return key(x) < key(y); };
    // Both sets are parameters taken by value, so sorting them leaves the callers' vectors as they
    // were.
    std::sort(a.begin(), a.end(), less);
    std::sort(b.begin(), b.end(), less);
    // Only positions both sets have are compared, and the first differing pair decides the result.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    {
        if (key(a[i]) < key(b[i]))
            return -1;
        if (key(b[i]) < key(a[i]))
            return 1;
    }
    // Example: a holds {SRV, TXT} and b holds only an equal SRV, so the loop finds no difference;
    // the sizes are 2 and 1, so the result is 1 and a is the greater.
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

// A message with the response and authoritative flags set, and its id and sections left at their
// defaults.
DnsMessage authoritativeResponse()
{
    DnsMessage m;
    m.flags = DnsMessage::responseFlag | DnsMessage::authoritativeFlag;
    return m;
}

} // namespace

ServiceResponder::ServiceResponder(ServiceRecordBuilder records, uint16_t mdnsPort, uint32_t seed)
    : builder(std::move(records)), port(mdnsPort), random(seed)
{
}

// A refused name or TXT returns 0 and stores nothing; ids start at 1, so 0 never names a
// registration.
RegistrationId ServiceResponder::add(const std::string& requestedName, uint16_t instancePort,
                                     const TxtPairs& txt, DiscoveryTime now)
{
    if (ServiceRecordBuilder::refusal(requestedName, txt))
        return 0;
    Registration r;
    r.id = nextId++;
    r.instance = builder.instance(requestedName, instancePort, txt);
    // The first probe is due at a random moment from now up to firstProbeDelayMax later.
    r.next = now + randomBetween(random, milliseconds(0), firstProbeDelayMax);
    registrations.push_back(r);
    return r.id;
}

// Unknown ids fall through the search and change nothing.
void ServiceResponder::remove(RegistrationId id)
{
    auto it = std::find_if(registrations.begin(), registrations.end(),
                           [&](const Registration& r) { return r.id == id; });
    if (it == registrations.end())
        return;
    // Only a published instance gets a goodbye; one still probing, or announcing with nothing sent
    // yet, was never announced and just disappears. The copy is taken before erase() destroys the
    // element.
    if (it->isPublished())
        pendingGoodbyes.push_back(*it);
    registrations.erase(it);
}

std::string ServiceResponder::registeredName(RegistrationId id) const
{
    for (const auto& r : registrations)
        if (r.id == id)
            return r.instance.name;
    // An empty string means an unknown id, or an id removed by remove().
    return {};
}

std::string ServiceResponder::registeredLabel(RegistrationId id) const
{
    for (const auto& r : registrations)
        if (r.id == id)
            return r.instance.label;
    return {};
}

// False for an unknown id, while probing, and after a conflict has sent the registration back to
// probing.
bool ServiceResponder::isAnnounced(RegistrationId id) const
{
    for (const auto& r : registrations)
        if (r.id == id)
            return r.isPublished();
    return false;
}

// Gates the service enumeration PTR and the host's address answers in collectAnswers(), so nothing
// is said about the host before an instance is published.
bool ServiceResponder::anyPublished() const
{
    return std::any_of(registrations.begin(), registrations.end(),
                       [](const Registration& r) { return r.isPublished(); });
}

// Sending ----------------------------------------------------------------------------------

void ServiceResponder::announce(const Registration& r, bool goodbye, Outbox& out) const
{
    // The lambda builds the message for each interface it is given, so the address records added
    // for an announcement are that interface's.
    addOnEveryLink(
        interfaces, out,
        [&](const NetworkInterface& itf)
        {
            DnsMessage m = authoritativeResponse();
            // A goodbye sets TTL 0 on the PTR, SRV and TXT only, and leaves out address records.
            m.answers = {builder.ptr(r.instance), builder.srv(r.instance), builder.txt(r.instance)};
            if (goodbye)
            {
                // The host's address records are shared with this machine's other
                // publishers, so they are left to expire rather than withdrawn.
                for (auto& rr : m.answers)
                    rr.ttl = 0;
            }
            else
                for (auto& rr : builder.addresses(&itf, RecordType::ANY))
                    m.answers.push_back(rr);
            return m;
        });
}

void ServiceResponder::probe(const Registration& r, Outbox& out) const
{
    addOnEveryLink(interfaces, out,
                   [&](const NetworkInterface&)
                   {
                       // A probe carries no flags, so it goes out as a query. The ANY question
                       // asks who holds the instance name, and the authority section proposes our
                       // SRV and TXT, which other probers use for their tie-breaks.
                       DnsMessage m;
                       Question q;
                       q.name = builder.instanceName(r.instance.label);
                       q.type = RecordType::ANY;
                       // Probes ask for multicast answers: with the port shared between
                       // processes a unicast answer could reach another process's socket.
                       m.questions.push_back(q);
                       m.authorities = {builder.srv(r.instance), builder.txt(r.instance)};
                       return m;
                   });
}

// Stepping ---------------------------------------------------------------------------------

void ServiceResponder::step(DiscoveryTime now, Outbox& out)
{
    // Goodbyes go out before the registrations step, and they do not depend on now: nextDeadline()
    // ignores pendingGoodbyes.
    for (const auto& r : pendingGoodbyes)
        announce(r, true, out);
    pendingGoodbyes.clear();
    // Only registrations whose deadline has come advance; the others keep their next.
    for (auto& r : registrations)
        if (now >= r.next)
            stepRegistration(r, now, out);
    // Delayed answers go last, after probes and announcements of the same step.
    flushPending(now, out);
}

void ServiceResponder::stepRegistration(Registration& r, DiscoveryTime now, Outbox& out)
{
    using State = Registration::State;
    // Trace: probes go out at t, t+250 and t+500 ms. At t+750 probesSent is 3, so the state turns
    // to Announcing and falls through to send the first announcement in the same call.
    if (r.state == State::Probing)
    {
        if (r.probesSent < probeCount)
        {
            probe(r, out);
            ++r.probesSent;
            r.next = now + probeInterval;
            return;
        }
        r.state = State::Announcing;
        r.announcementsSent = 0;
        // Resetting renames here makes maxQuickRenames count conflicts in a row, not conflicts
        // over the registration's life.
        r.renames = 0;
    }
    // Two announcements go out 1 s apart, and the state becomes Established after the second.
    if (r.state == State::Announcing)
    {
        announce(r, false, out);
        ++r.announcementsSent;
        if (r.announcementsSent < announceCount)
            r.next = now + announceInterval;
        else
        {
            r.state = State::Established;
            // 80% of the host TTL, computed in milliseconds; example: a TTL of 120 s gives
            // 120*1000*8/10 = 96000 ms. The 1000LL widens the multiplication before the scaling.
            r.next = now + milliseconds(builder.hostTtl() * 1000LL * 8 / 10);
        }
        return;
    }
    // Established: announce again before the shortest lifetime runs out, for browsers that
    // do not query again by themselves.
    announce(r, false, out);
    // Example: hostTtl 120 and otherTtl 4500 give min 120, so the next announcement is 96000 ms
    // later.
    r.next = now + milliseconds(std::min(builder.hostTtl(), builder.otherTtl()) * 1000LL * 8 / 10);
}

void ServiceResponder::flushPending(DiscoveryTime now, Outbox& out)
{
    // Entries not yet due stay. A due entry is sent only if its interface is still in the list,
    // but it is erased either way.
    for (auto it = pending.begin(); it != pending.end();)
    {
        if (now < it->due)
        {
            ++it;
            continue;
        }
        if (findInterface(interfaces, it->interfaceIndex) != nullptr)
        {
            OutgoingMessage o;
            o.message = authoritativeResponse();
            o.message.answers = it->answers;
            // Additionals already among the answers are dropped, and addUnique keeps repeated
            // additionals from being sent twice.
            for (const auto& rr : it->additionals)
                if (!containsRecord(o.message.answers, rr))
                    addUnique(o.message.additionals, rr);
            o.interfaceIndex = it->interfaceIndex;
            o.family = it->family;
            out.push_back(std::move(o));
        }
        it = pending.erase(it);
    }
}

// Sends every goodbye at once, without waiting for a step(); the registrations themselves stay in
// the list.
void ServiceResponder::stop(Outbox& out)
{
    for (const auto& r : pendingGoodbyes)
        announce(r, true, out);
    pendingGoodbyes.clear();
    for (const auto& r : registrations)
        if (r.isPublished())
            announce(r, true, out);
}

DiscoveryTime ServiceResponder::nextDeadline() const
{
    // With no registrations and no pending answers, max() tells the owner that nothing is planned.
    DiscoveryTime next = DiscoveryTime::max();
    for (const auto& r : registrations)
        next = std::min(next, r.next);
    for (const auto& p : pending)
        next = std::min(next, p.due);
    return next;
}

// Queries ----------------------------------------------------------------------------------

void ServiceResponder::handleQuery(const DnsMessage& query, const MessageOrigin& from,
                                   DiscoveryTime now, Outbox& out)
{
    // Tie-breaks run first, even for a query that gets no answer from us.
    settleProbeTieBreaks(query, now);

    // itf is null when the query arrived on an interface not in the list; collectAnswers() then
    // adds no interface-specific address records.
    const NetworkInterface* itf = findInterface(interfaces, from.interfaceIndex);
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> additionals;
    collectAnswers(query, itf, answers, additionals);
    // Known-answer suppression: leave out what the querier has with at least half its TTL.
    answers.erase(std::remove_if(answers.begin(), answers.end(),
                                 [&](const ResourceRecord& ours)
                                 {
                                     return std::any_of(query.answers.begin(), query.answers.end(),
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

    // A source port other than the mDNS port gets a unicast reply at once, even when the interface
    // is unknown.
    if (from.port != port)
    {
        answerDirectly(query, from, answers, additionals, out);
        return;
    }
    // A multicast answer needs an interface from the list.
    if (itf == nullptr)
        return;

    // Unique records are answered at once; shared ones after a random delay, so that many
    // responders do not answer together (RFC 6762 section 6).
    const bool allUnique = std::all_of(answers.begin(), answers.end(),
                                       [](const ResourceRecord& rr) { return rr.cacheFlush; });
    // Answers made only of cache-flush records, or any answer to a probe (which has authorities),
    // are due now. Others wait a random 20 to 120 ms.
    const DiscoveryTime due =
        (allUnique || !query.authorities.empty())
            ? now
            : now + randomBetween(random, sharedAnswerDelayMin, sharedAnswerDelayMax);
    // Answers to several queries on the same interface and family merge into one response, and the
    // earliest due time wins.
    auto it =
        std::find_if(pending.begin(), pending.end(),
                     [&](const PendingResponse& p) {
                         return p.interfaceIndex == from.interfaceIndex && p.family == from.family;
                     });
    if (it == pending.end())
    {
        pending.push_back({from.interfaceIndex, from.family, due, {}, {}});
        it = pending.end() - 1;
    }
    it->due = std::min(it->due, due);
    for (const auto& rr : answers)
        addUnique(it->answers, rr);
    for (const auto& rr : additionals)
        addUnique(it->additionals, rr);
    // flushPending() sends every due entry, not only the one just touched.
    if (it->due <= now)
        flushPending(now, out);
}

void ServiceResponder::settleProbeTieBreaks(const DnsMessage& query, DiscoveryTime now)
{
    // A probe that meets ours: the lesser set of proposed records tries again a second later.
    if (query.authorities.empty())
        return;
    // Only registrations still probing can lose a tie-break. An equal set, such as our own probe
    // looped back, compares 0 and changes nothing.
    for (auto& r : registrations)
    {
        if (r.state != Registration::State::Probing)
            continue;
        const DomainName inst = builder.instanceName(r.instance.label);
        std::vector<ResourceRecord> theirs;
        for (const auto& rr : query.authorities)
            if (sameName(rr.name, inst))
                theirs.push_back(rr);
        if (theirs.empty())
            continue;
        if (compareRecordSets({builder.srv(r.instance), builder.txt(r.instance)}, theirs) < 0)
        {
            // Losing restarts the count of probes after lostTieBreakDelay, keeping the same name;
            // a win leaves probing as it was.
            r.probesSent = 0;
            r.next = now + lostTieBreakDelay;
        }
    }
}

void ServiceResponder::collectAnswers(const DnsMessage& query, const NetworkInterface* itf,
                                      std::vector<ResourceRecord>& answers,
                                      std::vector<ResourceRecord>& additionals) const
{
    const DomainName& serviceType = builder.serviceType();
    for (const auto& q : query.questions)
    {
        // Questions whose class is neither IN nor the ANY value are skipped.
        if (q.qclass != classIn && q.qclass != RecordType::ANY)
            continue;
        const bool any = q.type == RecordType::ANY;
        if (sameName(q.name, ServiceRecordBuilder::serviceEnumeration()) &&
            (any || q.type == RecordType::PTR) && anyPublished())
            addUnique(answers, builder.serviceEnumerationPtr());
        for (const auto& r : registrations)
        {
            if (!r.isPublished())
                continue;
            // A question for the service type answers one PTR per published instance, with its
            // SRV, TXT and this interface's addresses as additionals.
            if (sameName(q.name, serviceType) && (any || q.type == RecordType::PTR))
            {
                addUnique(answers, builder.ptr(r.instance));
                addUnique(additionals, builder.srv(r.instance));
                addUnique(additionals, builder.txt(r.instance));
                for (const auto& a : builder.addresses(itf, RecordType::ANY))
                    addUnique(additionals, a);
            }
            // A question for the instance name answers SRV (addresses as additionals) and/or TXT,
            // depending on the question type.
            if (sameName(q.name, builder.instanceName(r.instance.label)))
            {
                if (any || q.type == RecordType::SRV)
                {
                    addUnique(answers, builder.srv(r.instance));
                    for (const auto& a : builder.addresses(itf, RecordType::ANY))
                        addUnique(additionals, a);
                }
                if (any || q.type == RecordType::TXT)
                    addUnique(answers, builder.txt(r.instance));
            }
        }
        if (sameName(q.name, builder.hostName()) && anyPublished() &&
            (any || q.type == RecordType::A || q.type == RecordType::AAAA))
        {
            const auto addresses = builder.addresses(itf, q.type);
            for (const auto& a : addresses)
                addUnique(answers, a);
            // If no address of the asked type exists on a known interface, the NSEC record answers
            // instead. Otherwise, a specific A or AAAA question also gets the other family's
            // addresses as additionals.
            if (addresses.empty() && itf != nullptr)
                addUnique(answers, builder.hostNsec(itf)); // says which address types exist
            else if (!any)
                for (const auto& a : builder.addresses(
                         itf, q.type == RecordType::A ? RecordType::AAAA : RecordType::A))
                    addUnique(additionals, a);
        }
    }
}

void ServiceResponder::answerDirectly(const DnsMessage& query, const MessageOrigin& from,
                                      const std::vector<ResourceRecord>& answers,
                                      const std::vector<ResourceRecord>& additionals,
                                      Outbox& out) const
{
    // A one-shot querier (RFC 6762 section 6.7): answered directly, as plain DNS.
    OutgoingMessage o;
    DnsMessage& reply = o.message;
    // The reply copies the query's id and questions, so a plain DNS resolver can match it.
    reply = authoritativeResponse();
    reply.id = query.id;
    reply.questions = query.questions;
    reply.answers = answers;
    for (const auto& rr : additionals)
        if (!containsRecord(answers, rr))
            reply.additionals.push_back(rr);
    for (auto* section : {&reply.answers, &reply.additionals})
        for (auto& rr : *section)
        {
            // Example: a TTL of 120 goes out as 10, and a TTL of 4 stays 4. The cache-flush bit is
            // cleared in both sections.
            rr.ttl = std::min(rr.ttl, legacyUnicastTtl);
            rr.cacheFlush = false;
        }
    o.interfaceIndex = from.interfaceIndex;
    o.family = from.family;
    o.unicast = true;
    o.to = from.address;
    o.toPort = from.port;
    out.push_back(std::move(o));
}

// Conflicts --------------------------------------------------------------------------------

void ServiceResponder::rename(Registration& r, DiscoveryTime now)
{
    // The instance takes the builder's next name and starts probing from zero.
    r.instance = builder.renamed(r.instance);
    r.state = Registration::State::Probing;
    r.probesSent = 0;
    r.announcementsSent = 0;
    ++r.renames;
    // Up to 15 renames in a row restart within firstProbeDelayMax; the 16th and later wait
    // slowRenameDelay.
    r.next = now + (r.renames > maxQuickRenames
                        ? slowRenameDelay
                        : randomBetween(random, milliseconds(0), firstProbeDelayMax));
}

void ServiceResponder::handleResponse(const DnsMessage& response, DiscoveryTime now)
{
    for (auto& r : registrations)
    {
        const DomainName inst = builder.instanceName(r.instance.label);
        const ResourceRecord ourSrv = builder.srv(r.instance);
        const ResourceRecord ourTxt = builder.txt(r.instance);
        bool conflict = false;
        for (const auto* section : {&response.answers, &response.additionals})
            for (const auto& rr : *section)
            {
                // Goodbyes (TTL 0) and records for other names are ignored.
                if (rr.ttl == 0 || !sameName(rr.name, inst))
                    continue;
                // Our own records (looped back, or from this machine's other publishers of
                // identical data) are not conflicts.
                if ((rr.type == RecordType::SRV && rr.sameData(ourSrv)) ||
                    (rr.type == RecordType::TXT && rr.sameData(ourTxt)))
                    continue;
                // While probing, any other record with our name conflicts; once published, only a
                // differing SRV or TXT does.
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
            // Re-probing keeps the name and does not count as a rename, so renames is left
            // unchanged.
            r.probesSent = 0;
            r.announcementsSent = 0;
            r.next = now;
        }
    }
}

} // namespace lumbrel
