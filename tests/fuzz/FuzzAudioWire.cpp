// libFuzzer target: the audio wire format's parser, as a receiver and a sender meet it.
// Any byte string must parse, or be rejected, without a crash, a hang or a read outside
// the input.

#include "ndi/transport/AudioWire.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using lumbrel::AudioWire;
    std::vector<float> planar;
    size_t offset = 0;
    while (offset < size)
    {
        AudioWire::Header header;
        const auto result = AudioWire::parseHeader(data + offset, size - offset, header);
        if (result != AudioWire::ParseResult::complete)
            break;
        if (header.type == AudioWire::MessageType::audio)
        {
            AudioWire::AudioMessage message;
            if (AudioWire::readAudio(data + offset + AudioWire::headerSize, header.payloadLength,
                                     message, planar) &&
                planar.size() != static_cast<size_t>(message.channels) * message.samples)
                __builtin_trap();
        }
        offset += AudioWire::headerSize + header.payloadLength;
    }
    return 0;
}
