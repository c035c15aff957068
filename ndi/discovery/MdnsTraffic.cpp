/*
 * Turns a DnsMessage into datagrams and provides small lookups over record and interface lists.
 * appendDatagrams serializes the message. When a question-free message is too large or cannot be
 * written, it recursively halves the answer and additional records into separate messages.
 */
#include "ndi/discovery/MdnsTraffic.h"

#include <algorithm>

namespace lumbrel
{

namespace
{

// The recursion ends because each half holds fewer records. A single record that is still too
// large is emitted as is, if it serializes at all. An unwritable message that cannot be split adds
// nothing.
void appendDatagrams(const DnsMessage& message, std::vector<std::vector<uint8_t>>& out)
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
        // Additionals become answers in both halves; five records split into two and three.
        const size_t half = all.size() / 2;
        first.answers.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(half));
        second.answers.assign(all.begin() + static_cast<std::ptrdiff_t>(half), all.end());
        first.additionals.clear();
        second.additionals.clear();
        appendDatagrams(first, out);
        appendDatagrams(second, out);
        return;
    }
    if (!bytes.empty())
        out.push_back(std::move(bytes));
}

} // namespace

std::vector<std::vector<uint8_t>> toDatagrams(const DnsMessage& message)
{
    std::vector<std::vector<uint8_t>> out;
    appendDatagrams(message, out);
    return out;
}

bool containsRecord(const std::vector<ResourceRecord>& list, const ResourceRecord& rr)
{
    // Name and data both count, so same-named records with different data are distinct.
    return std::any_of(list.begin(), list.end(),
                       [&](const ResourceRecord& r)
                       { return sameName(r.name, rr.name) && r.sameData(rr); });
}

void addUnique(std::vector<ResourceRecord>& list, const ResourceRecord& rr)
{
    if (!containsRecord(list, rr))
        list.push_back(rr);
}

const NetworkInterface* findInterface(const std::vector<NetworkInterface>& interfaces,
                                      uint32_t index)
{
    for (const auto& i : interfaces)
        if (i.index == index)
            return &i;
    return nullptr;
}

} // namespace lumbrel
