// libFuzzer target: the audio wire format's parser, as a receiver and a sender meet it
// (audio, keep-alives, Hellos and Refusals).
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
        const uint8_t* payload = data + offset + AudioWire::headerSize;
        if (header.type == AudioWire::MessageType::audio)
        {
            AudioWire::AudioMessage message;
            if (AudioWire::readAudio(payload, header.payloadLength, message, planar) &&
                planar.size() != static_cast<size_t>(message.channels) * message.samples)
                __builtin_trap();
        }
        if (header.type == AudioWire::MessageType::refusal)
        {
            // A refusal read back is one the format can carry: written again, it reads the same.
            AudioWire::Refusal refusal;
            if (AudioWire::readRefusal(payload, header.payloadLength, refusal))
            {
                std::vector<uint8_t> written;
                AudioWire::writeRefusal(refusal, written);
                AudioWire::Refusal again;
                if (!AudioWire::readRefusal(written.data() + AudioWire::headerSize,
                                            written.size() - AudioWire::headerSize, again) ||
                    again.reason != refusal.reason || again.limit != refusal.limit ||
                    again.text != refusal.text || AudioWire::reasonName(refusal.reason) == nullptr)
                    __builtin_trap();
            }
        }
        offset += AudioWire::headerSize + header.payloadLength;
    }
    return 0;
}
