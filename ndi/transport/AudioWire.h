#pragma once

// The audio wire format between a sender and its receivers, in one place.
//
// A receiver connects to the sender's TCP port and sends a Hello; the sender then pushes
// every audio frame, and a KeepAlive each second it has nothing to send. A sender that will
// not serve a connection, or serves it no longer, sends a Refusal with the reason as the
// connection's last message and closes it; the receiver reports the reason and may try
// again later. Every message is a 12-byte header followed by its payload; all integers are
// big-endian (network order), samples are IEEE 754 32-bit floats, little-endian, planar.
//
//   header   offset 0  u32  magic "LMBA"
//            offset 4  u8   version (1)
//            offset 5  u8   type (Hello 1, Audio 2, KeepAlive 3, Refusal 4)
//            offset 6  u16  reserved, 0
//            offset 8  u32  payload length in bytes
//   Hello    offset 0  u16  version the peer speaks; the rest (up to 256 bytes) is its
//                           UTF-8 name, for diagnostics
//   Audio    offset 0  u32  sample rate in Hz
//            offset 4  u16  channel count
//            offset 6  u16  reserved, 0
//            offset 8  u32  samples per channel
//            offset 12 i64  timestamp, 100 ns units since the Unix epoch
//            offset 20 u64  frame sequence number of the sender, from 0
//            offset 28      channel count x samples floats, channel after channel
//   KeepAlive          empty
//   Refusal  offset 0  u16  reason (RefusalReason; a receiver takes an unknown one as
//                           "other")
//            offset 2  u16  reserved, 0
//            offset 4  u32  the limit concerned: a count, or milliseconds for a time
//            offset 8       UTF-8 text for people, up to 256 bytes
//
// Every length is checked before it is trusted: a message whose length, channel count,
// sample count or rate is out of range is a protocol error, and the connection is closed.

#include "ndi/NdiLib.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumbrel
{

/// The format's constants, message layouts and the functions that write and check messages.
/// Pure functions; any thread.
struct AudioWire
{

    static constexpr uint32_t magic = 0x4C4D4241; // "LMBA"
    static constexpr uint8_t version = 1;
    static constexpr size_t headerSize = 12;
    static constexpr size_t audioPrefixSize = 28;
    static constexpr size_t maxHelloPayload = 2 + 256;
    static constexpr size_t refusalPrefixSize = 8;
    static constexpr size_t maxRefusalPayload = refusalPrefixSize + 256;
    static constexpr uint32_t maxChannels = 256;
    static constexpr uint32_t maxFloatsPerFrame = 65536; // e.g. 64 channels x 1024 samples
    static constexpr uint32_t maxAudioPayload = audioPrefixSize + maxFloatsPerFrame * 4;
    static constexpr uint32_t minSampleRate = 8000;
    static constexpr uint32_t maxSampleRate = 384000;

    /// A sender with nothing to send sends a KeepAlive this often; a receiver that hears
    /// nothing for silenceTimeout takes the connection for dead.
    static constexpr std::chrono::milliseconds keepAliveInterval{1000};
    static constexpr std::chrono::milliseconds silenceTimeout{5000};

    enum class MessageType : uint8_t
    {
        hello = 1,
        audio = 2,
        keepAlive = 3,
        refusal = 4,
    };

    /// Why a sender closes a connection.
    enum class RefusalReason : uint16_t
    {
        other = 0,
        tooManyReceivers = 1,          ///< refused: the sender serves its most receivers
        tooManyPendingConnections = 2, ///< refused: too many connections wait for a Hello
        noHello = 3,                   ///< dropped: no Hello in time
        notReading = 4,                ///< dropped: took no audio for too long
        displaced = 5, ///< dropped: took no audio while a new receiver needed its place
    };

    struct Refusal
    {
        RefusalReason reason = RefusalReason::other;
        uint32_t limit = 0; ///< a count, or milliseconds for a time
        std::string text;   ///< for people
    };

    /// True for the reasons that turn a connection away before it is served, false for
    /// those that end one that was (or was waiting to be).
    static bool isRefusedAtOnce(RefusalReason reason);

    /// "too many receivers", "not reading", ...: the reason's name in reports.
    static const char* reasonName(RefusalReason reason);

    struct Header
    {
        MessageType type = MessageType::keepAlive;
        uint32_t payloadLength = 0;
    };

    enum class ParseResult
    {
        complete,  ///< a whole message is available
        needMore,  ///< not enough bytes yet
        malformed, ///< protocol error: close the connection
    };

    /// Checks the header at the front of bytes. complete means the header is valid and the
    /// whole payload is present.
    static ParseResult parseHeader(const uint8_t* bytes, size_t size, Header& header);

    /// Size of a whole audio message for a frame of this shape.
    static size_t audioMessageSize(int channels, int samples);

    /// Writes a whole audio message into out (which must hold audioMessageSize bytes). The
    /// frame's shape must have passed isSendable.
    static void writeAudio(const NDIlib_audio_frame_v2_t& frame, uint64_t sequence, uint8_t* out);

    /// True when the frame can travel: channels, samples and rate in range, data present.
    static bool isSendable(const NDIlib_audio_frame_v2_t& frame);

    static void writeHello(const std::string& name, std::vector<uint8_t>& out);
    static void writeKeepAlive(std::vector<uint8_t>& out);
    /// Appends a whole Refusal message (the text cut to 256 bytes).
    static void writeRefusal(const Refusal& refusal, std::vector<uint8_t>& out);

    /// Decodes a Refusal payload; false when it is inconsistent. An unknown reason is kept
    /// as other.
    static bool readRefusal(const uint8_t* payload, size_t length, Refusal& refusal);

    /// The seconds of audio in a whole audio message that writeAudio wrote.
    static double audioSeconds(const uint8_t* message);

    /// A decoded audio message; samples converted to host floats, planar.
    struct AudioMessage
    {
        uint32_t sampleRate = 0;
        uint32_t channels = 0;
        uint32_t samples = 0;
        int64_t timestamp = 0;
        uint64_t sequence = 0;
    };

    /// Decodes an audio payload; samples go to planar (resized as needed). False when the
    /// payload is inconsistent.
    static bool readAudio(const uint8_t* payload, size_t length, AudioMessage& message,
                          std::vector<float>& planar);
};

} // namespace lumbrel
