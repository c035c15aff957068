#pragma once

// UTF-8 text as the bytes it is made of: where its characters begin and end, so that a
// name is measured in bytes and, where a format's limit forces it, shortened only between
// two characters, never inside one.
//
// Pure functions on byte strings, without Qt or JUCE; any thread.

#include <cstddef>
#include <string_view>

namespace lumbrel
{

/// The length of the well-formed UTF-8 sequence that starts text, or 0 when none does (an
/// empty text, a stray continuation byte, a cut sequence; RFC 3629: no overlong forms, no
/// surrogates, nothing above U+10FFFF).
std::size_t utf8SequenceLength(std::string_view text);

/// True when text is well-formed UTF-8 from its first byte to its last.
bool isWellFormedUtf8(std::string_view text);

/// The longest beginning of text of at most maxBytes bytes that does not end inside a
/// character. A byte outside any well-formed sequence counts as a character of its own.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

} // namespace lumbrel
