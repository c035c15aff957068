#include "model/RoutingLimits.h"

namespace lumbrel
{

namespace
{

/// Length of the well-formed UTF-8 sequence that starts text[0], or 0 when none does
/// (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t sequenceLength(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i)
    { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF)
    {
        if (!continuation(1) || !continuation(2))
            return 0;
        if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4)
    {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

} // namespace

std::size_t senderNameLength(std::string_view utf8Name)
{
    std::size_t units = 0;
    while (!utf8Name.empty())
    {
        const auto length = sequenceLength(utf8Name);
        // A four-byte sequence lies outside the Basic Multilingual Plane: a surrogate pair.
        units += length == 4 ? 2 : 1;
        utf8Name.remove_prefix(length == 0 ? 1 : length);
    }
    return units;
}

std::optional<std::string> newSenderRefusal(std::string_view name, int32_t numChannels)
{
    if (numChannels < 1 || static_cast<std::size_t>(numChannels) > maxChannelsPerSender)
        return "sender channels must be a whole number from 1 to " +
               std::to_string(maxChannelsPerSender);
    if (senderNameLength(name) > maxSenderNameLength)
        return "sender name is longer than " + std::to_string(maxSenderNameLength) + " characters";
    return std::nullopt;
}

std::string tooManySendersRefusal()
{
    return "a routing holds at most " + std::to_string(maxSenders) + " senders";
}

} // namespace lumbrel
