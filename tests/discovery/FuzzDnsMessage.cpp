// libFuzzer entry for the message parser: whatever parses must serialise and parse again.

#include "DnsMessage.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using lumbrel::discovery::DnsMessage;
    const auto parsed = DnsMessage::parse(data, size);
    if (!parsed)
        return 0;
    const auto again = parsed->serialize();
    if (!again.empty() && !DnsMessage::parse(again.data(), again.size()))
        std::abort();
    return 0;
}
