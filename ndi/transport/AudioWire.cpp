/*
 * Encodes and decodes the messages between a sender and its receivers, byte by byte. Integers are
 * written and read by shifts in big-endian order, and samples as little-endian float bit patterns
 * through memcpy, so the bytes on the wire do not depend on the host's byte order. parseHeader
 * checks the magic, version, type and the type's length bounds before any payload is looked at.
 * readAudio and readRefusal then check the payload's own fields against the same limits that
 * isSendable, writeAudio and writeRefusal keep on the sending side.
 */
#include "ndi/transport/AudioWire.h"

#include "model/Utf8Text.h"

#include <cstring>

namespace lumbrel
{
namespace
{

void putU16(uint8_t* out, uint16_t value)
{
    // High byte first: 0x1234 becomes 0x12, 0x34.
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

void putU32(uint8_t* out, uint32_t value)
{
    // Byte i takes bits 31-8i down to 24-8i, so 0x01020304 becomes 01 02 03 04.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void putU64(uint8_t* out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

uint16_t getU16(const uint8_t* in)
{
    // in[0] is promoted to int before the shift, so its bits are not lost.
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

uint32_t getU32(const uint8_t* in)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | in[i];
    return value;
}

uint64_t getU64(const uint8_t* in)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | in[i];
    return value;
}

void putFloatLE(uint8_t* out, float value)
{
    uint32_t bits = 0;
    // memcpy takes the float's bit pattern without breaking aliasing rules; the loop then writes
    // the low byte first.
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

float getFloatLE(const uint8_t* in)
{
    // Each byte is widened to uint32_t before its shift, so a byte with its top bit set shifted by
    // 24 does not reach an int's sign bit.
    const uint32_t bits = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
                          (static_cast<uint32_t>(in[2]) << 16) |
                          (static_cast<uint32_t>(in[3]) << 24);
    float value = 0.0f;
    std::memcpy(&value, &bits, 4);
    return value;
}

void putHeader(uint8_t* out, AudioWire::MessageType type, uint32_t payloadLength)
{
    putU32(out, AudioWire::magic);
    out[4] = AudioWire::version;
    out[5] = static_cast<uint8_t>(type);
    putU16(out + 6, 0);
    putU32(out + 8, payloadLength);
}

} // namespace

AudioWire::ParseResult AudioWire::parseHeader(const uint8_t* bytes, size_t size, Header& header)
{
    // At least 12 bytes are needed before any field is read; fewer is needMore, never malformed.
    if (size < headerSize)
        return ParseResult::needMore;
    // A wrong magic or version is malformed at once; the stream cannot be resynchronized.
    if (getU32(bytes) != magic || bytes[4] != version)
        return ParseResult::malformed;
    const auto type = bytes[5];
    const auto length = getU32(bytes + 8);
    switch (static_cast<MessageType>(type))
    {
    case MessageType::hello:
        // A Hello needs at least the 2-byte version field.
        if (length < 2 || length > maxHelloPayload)
            return ParseResult::malformed;
        break;
    case MessageType::audio:
        // The upper bound is 28 + 65536 × 4 = 262172 bytes; readAudio later demands the exact
        // length for the declared shape.
        if (length < audioPrefixSize || length > maxAudioPayload)
            return ParseResult::malformed;
        break;
    case MessageType::keepAlive:
        if (length != 0)
            return ParseResult::malformed;
        break;
    case MessageType::refusal:
        if (length < refusalPrefixSize || length > maxRefusalPayload)
            return ParseResult::malformed;
        break;
    default:
        return ParseResult::malformed;
    }
    header.type = static_cast<MessageType>(type);
    header.payloadLength = length;
    // The header is filled in even for needMore, so the caller knows how much payload to wait for.
    // The subtraction cannot wrap, since size is at least 12 here. With size 30 and length 28, 18
    // < 28 gives needMore.
    return size - headerSize >= length ? ParseResult::complete : ParseResult::needMore;
}

bool AudioWire::isSendable(const NDIlib_audio_frame_v2_t& frame)
{
    // Null data and non-positive counts are rejected before any multiplication.
    if (frame.p_data == nullptr || frame.no_channels <= 0 || frame.no_samples <= 0)
        return false;
    const auto channels = static_cast<uint64_t>(frame.no_channels);
    const auto samples = static_cast<uint64_t>(frame.no_samples);
    // The product is taken in 64 bits, so it cannot overflow. Two channels of 48000 samples are
    // 96000 floats, over 65536, so that frame is not sendable.
    return channels <= maxChannels && channels * samples <= maxFloatsPerFrame &&
           frame.sample_rate >= static_cast<int>(minSampleRate) &&
           frame.sample_rate <= static_cast<int>(maxSampleRate);
}

size_t AudioWire::audioMessageSize(int channels, int samples)
{
    // Two channels of 480 samples give 12 + 28 + 3840 = 3880 bytes.
    return headerSize + audioPrefixSize +
           static_cast<size_t>(channels) * static_cast<size_t>(samples) * 4;
}

void AudioWire::writeAudio(const NDIlib_audio_frame_v2_t& frame, uint64_t sequence, uint8_t* out)
{
    const auto channels = static_cast<size_t>(frame.no_channels);
    const auto samples = static_cast<size_t>(frame.no_samples);
    putHeader(out, MessageType::audio,
              static_cast<uint32_t>(audioPrefixSize + channels * samples * 4));
    uint8_t* payload = out + headerSize;
    putU32(payload, static_cast<uint32_t>(frame.sample_rate));
    putU16(payload + 4, static_cast<uint16_t>(channels));
    putU16(payload + 6, 0);
    putU32(payload + 8, static_cast<uint32_t>(samples));
    putU64(payload + 12, static_cast<uint64_t>(frame.timestamp));
    putU64(payload + 20, sequence);
    // The stride is counted in floats. With no positive byte stride, channels lie back to back,
    // samples apart. A stride of 4096 bytes gives 1024 floats, of which only the first samples of
    // each channel are read.
    const size_t stride = frame.channel_stride_in_bytes > 0
                              ? static_cast<size_t>(frame.channel_stride_in_bytes) / sizeof(float)
                              : samples;
    uint8_t* data = payload + audioPrefixSize;
    for (size_t c = 0; c < channels; ++c)
    {
        const float* in = frame.p_data + c * stride;
        for (size_t i = 0; i < samples; ++i, data += 4)
            putFloatLE(data, in[i]);
    }
}

void AudioWire::writeHello(const std::string& name, std::vector<uint8_t>& out)
{
    // The name is only for diagnostics; one too long for the payload loses its end, whole
    // characters only.
    const auto nameBytes = utf8Prefix(name, maxHelloPayload - 2);
    // At most 2 + 256 bytes, the Hello bound parseHeader accepts.
    const auto length = static_cast<uint32_t>(2 + nameBytes.size());
    // Appends after what out already holds, so several messages can be queued in one buffer.
    const auto start = out.size();
    out.resize(start + headerSize + length);
    putHeader(out.data() + start, MessageType::hello, length);
    putU16(out.data() + start + headerSize, version);
    std::memcpy(out.data() + start + headerSize + 2, nameBytes.data(), nameBytes.size());
}

void AudioWire::writeKeepAlive(std::vector<uint8_t>& out)
{
    const auto start = out.size();
    out.resize(start + headerSize);
    putHeader(out.data() + start, MessageType::keepAlive, 0);
}

void AudioWire::writeRefusal(const Refusal& refusal, std::vector<uint8_t>& out)
{
    // The text is cut by byte count so the payload stays within maxRefusalPayload.
    const auto text = refusal.text.substr(0, maxRefusalPayload - refusalPrefixSize);
    const auto length = static_cast<uint32_t>(refusalPrefixSize + text.size());
    const auto start = out.size();
    out.resize(start + headerSize + length);
    uint8_t* message = out.data() + start;
    putHeader(message, MessageType::refusal, length);
    // Reason at offset 0, reserved zero at 2, limit at 4, text from 8.
    putU16(message + headerSize, static_cast<uint16_t>(refusal.reason));
    putU16(message + headerSize + 2, 0);
    putU32(message + headerSize + 4, refusal.limit);
    std::memcpy(message + headerSize + refusalPrefixSize, text.data(), text.size());
}

bool AudioWire::readRefusal(const uint8_t* payload, size_t length, Refusal& refusal)
{
    // The same bounds as parseHeader's Refusal case, so a payload can be checked on its own.
    if (length < refusalPrefixSize || length > maxRefusalPayload)
        return false;
    const auto reason = getU16(payload);
    // Only reasons 1 to 5 are kept; 0 and anything above 5, say 9, become other.
    refusal.reason = reason >= static_cast<uint16_t>(RefusalReason::tooManyReceivers) &&
                             reason <= static_cast<uint16_t>(RefusalReason::displaced)
                         ? static_cast<RefusalReason>(reason)
                         : RefusalReason::other;
    refusal.limit = getU32(payload + 4);
    // The text is taken as its bytes stand; its encoding is not checked.
    refusal.text.assign(reinterpret_cast<const char*>(payload + refusalPrefixSize),
                        length - refusalPrefixSize);
    return true;
}

bool AudioWire::isRefusedAtOnce(RefusalReason reason)
{
    return reason == RefusalReason::tooManyReceivers ||
           reason == RefusalReason::tooManyPendingConnections;
}

const char* AudioWire::reasonName(RefusalReason reason)
{
    // other, and any value outside the enumeration, ends at the "other" after the switch.
    switch (reason)
    {
    case RefusalReason::tooManyReceivers:
        return "too many receivers";
    case RefusalReason::tooManyPendingConnections:
        return "too many connections waiting for a Hello";
    case RefusalReason::noHello:
        return "no Hello";
    case RefusalReason::notReading:
        return "not reading";
    case RefusalReason::displaced:
        return "not reading while a new receiver waited";
    case RefusalReason::other:
        break;
    }
    return "other";
}

double AudioWire::audioSeconds(const uint8_t* message)
{
    // The rate is read at payload offset 0 and the samples per channel at offset 8. 48000 Hz with
    // 480 samples gives 0.01 s; a rate of 0 gives 0 instead of a division by zero.
    const uint8_t* payload = message + headerSize;
    const auto rate = getU32(payload);
    const auto samples = getU32(payload + 8);
    return rate > 0 ? static_cast<double>(samples) / rate : 0.0;
}

bool AudioWire::readAudio(const uint8_t* payload, size_t length, AudioMessage& message,
                          std::vector<float>& planar)
{
    if (length < audioPrefixSize)
        return false;
    message.sampleRate = getU32(payload);
    message.channels = getU16(payload + 4);
    message.samples = getU32(payload + 8);
    message.timestamp = static_cast<int64_t>(getU64(payload + 12));
    message.sequence = getU64(payload + 20);
    // A zero count or an out-of-range rate makes the payload inconsistent even when its length
    // matched the header.
    if (message.channels == 0 || message.channels > maxChannels || message.samples == 0 ||
        message.sampleRate < minSampleRate || message.sampleRate > maxSampleRate)
        return false;
    const uint64_t floats = static_cast<uint64_t>(message.channels) * message.samples;
    // The length must match the shape exactly: two channels of 480 samples need 28 + 3840 = 3868
    // bytes, not one more.
    if (floats > maxFloatsPerFrame || length != audioPrefixSize + floats * 4)
        return false;
    // planar is resized only after every check, so it never grows past 65536 floats.
    planar.resize(static_cast<size_t>(floats));
    const uint8_t* data = payload + audioPrefixSize;
    for (size_t i = 0; i < planar.size(); ++i, data += 4)
        planar[i] = getFloatLE(data);
    return true;
}

} // namespace lumbrel
