/*
 * Checks a new sender against the bounds of RoutingLimits.h and words each refusal from the limit
 * constants; the name's length walks its UTF-8 text with utf8SequenceLength.
 */
#include "model/RoutingLimits.h"

#include "model/Utf8Text.h"

namespace lumbrel
{

std::size_t senderNameLength(std::string_view utf8Name)
{
    std::size_t units = 0;
    while (!utf8Name.empty())
    {
        const auto length = utf8SequenceLength(utf8Name);
        // A four-byte sequence lies outside the Basic Multilingual Plane: a surrogate pair.
        units += length == 4 ? 2 : 1;
        // A malformed byte (length 0) advances by one, so the loop always ends and that byte
        // counts once: "a" followed by the byte 0xFF gives 2 units.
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
