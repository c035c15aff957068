// libFuzzer target: the audio wire format's parser, as a receiver and a sender meet it.
// Any byte string must parse, or be rejected, without a crash, a hang or a read outside
// the input.

#include "transport/AudioWire.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace lumbrel::ndi::wire;
    std::vector<float> planar;
    size_t offset = 0;
    while (offset < size)
    {
        Header header;
        const auto result = parseHeader(data + offset, size - offset, header);
        if (result != ParseResult::complete)
            break;
        if (header.type == MessageType::audio)
        {
            AudioMessage message;
            if (readAudio(data + offset + headerSize, header.payloadLength, message, planar) &&
                planar.size() != static_cast<size_t>(message.channels) * message.samples)
                __builtin_trap();
        }
        offset += headerSize + header.payloadLength;
    }
    return 0;
}
