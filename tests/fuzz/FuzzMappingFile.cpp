// libFuzzer target: the mapping-file reader, as a file picked by the user or left on disk
// meets it. Any text must be read or rejected without a crash, a hang or an allocation
// out of proportion to it; what is read stays within the reader's bounds, and writing it
// and reading it again gives the same senders.

#include "MappingFile.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto senders = mapping_file::read(text, error);
    if (!senders)
    {
        if (error.empty())
            __builtin_trap(); // a rejection always says why
        return 0;
    }
    if (senders->size() > mapping_file::maxSenders)
        __builtin_trap();
    for (const auto& [name, mappings] : *senders)
        if (mappings.size() > mapping_file::maxChannelsPerSender)
            __builtin_trap();

    const auto written = mapping_file::write(*senders);
    if (written.size() > mapping_file::maxFileBytes)
        return 0; // laid out with indentation, a text near the bound can grow past it
    const auto again = mapping_file::read(written, error);
    if (!again || *again != *senders)
        __builtin_trap();
    return 0;
}
