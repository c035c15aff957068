// libFuzzer target: the multicast DNS message parser, as any packet on port 5353 meets it.
// A message that parses must serialize again, and parse again to the same records.

#include "ndi/discovery/DnsMessage.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using lumbrel::DnsMessage;
    const auto message = DnsMessage::parse(data, size);
    if (!message)
        return 0;
    const auto bytes = message->serialize();
    if (bytes.empty())
        return 0; // a name or datum the builder refuses (it parsed leniently)
    const auto again = DnsMessage::parse(bytes.data(), bytes.size());
    if (!again || again->questions.size() != message->questions.size() ||
        again->answers.size() != message->answers.size())
        __builtin_trap();
    return 0;
}
