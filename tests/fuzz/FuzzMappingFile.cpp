// libFuzzer target: the mapping-file reader, as a file picked by the user or left on disk
// meets it. Any text must be read or rejected without a crash, a hang or an allocation
// out of proportion to it; what is read stays within the reader's bounds, and writing it
// and reading it again gives the same senders.

#include "persistence/MappingFile.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace lumbrel;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto senders = readMappingFile(text, error);
    if (!senders)
    {
        if (error.empty())
            __builtin_trap(); // a rejection always says why
        return 0;
    }
    if (senders->size() > maxSenders)
        __builtin_trap();
    for (const auto& [name, mappings] : *senders)
        if (mappings.size() > maxChannelsPerSender || senderNameLength(name) > maxSenderNameLength)
            __builtin_trap();

    const auto written = writeMappingFile(*senders);
    if (written.size() > maxMappingFileBytes)
        return 0; // laid out with indentation, a text near the bound can grow past it
    const auto again = readMappingFile(written, error);
    if (!again || *again != *senders)
        __builtin_trap();
    return 0;
}
