/*
 * Reads UTF-8 one sequence at a time: utf8SequenceLength gives the length of the sequence at the
 * front, or 0 when it is malformed or cut short, and the other two functions walk text with it.
 */
#include "model/Utf8Text.h"

namespace lumbrel
{

std::size_t utf8SequenceLength(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i)
    { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    // Lead bytes 0xC0 and 0xC1 fall outside this range, so overlong two-byte forms give 0.
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF)
    {
        if (!continuation(1) || !continuation(2))
            return 0;
        // Refuses overlong three-byte forms and encoded surrogates.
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

bool isWellFormedUtf8(std::string_view text)
{
    while (!text.empty())
    {
        const auto length = utf8SequenceLength(text);
        if (length == 0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes)
{
    std::size_t end = 0;
    while (end < text.size())
    {
        const auto length = utf8SequenceLength(text.substr(end));
        // A malformed byte steps one, and a sequence that would cross maxBytes ends the prefix
        // whole: with maxBytes 2, "a" followed by a three-byte character gives "a".
        const auto next = end + (length == 0 ? 1 : length);
        if (next > maxBytes)
            break;
        end = next;
    }
    return text.substr(0, end);
}

} // namespace lumbrel
