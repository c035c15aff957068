#pragma once

// The bounds of a routing: how many senders, how many channels each sender has, and how
// long a sender's name is. Each is kept here and only here: the routing engine refuses an
// operation beyond them, the mapping-file reader refuses a file beyond them, and the
// routing page receives them from QMLWrapper, so that every routing the page or a script
// can build loads again at the next start.
//
// Plain values and pure functions, without Qt or JUCE; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumbrel
{

/// Most senders a routing holds, counting those whose addition is still on its way to the
/// routing cycle. Far more than a show uses, and few enough network senders (each with its
/// socket, registration and buffers) for one process; the routing tables keep room for
/// this many, so that adding a sender never grows them on the audio thread.
inline constexpr std::size_t maxSenders = 1024;

/// Most channels one sender has.
inline constexpr std::size_t maxChannelsPerSender = 64;

/// Longest sender name, in characters as the routing page's text field counts them: UTF-16
/// code units, so that a character outside the Basic Multilingual Plane (most emoji) counts
/// as two.
inline constexpr std::size_t maxSenderNameLength = 40;

/// The most bytes of UTF-8 a sender name within maxSenderNameLength takes: 3 per counted
/// unit (a character of the Basic Multilingual Plane takes at most 3 bytes for its one
/// unit, one outside it 4 bytes for its two), 120 bytes.
inline constexpr std::size_t maxSenderNameBytes = 3 * maxSenderNameLength;

/// The length of a UTF-8 sender name as the page counts it (UTF-16 code units). A byte
/// that does not belong to a well-formed UTF-8 sequence counts as one unit, as the
/// replacement character it would become.
std::size_t senderNameLength(std::string_view utf8Name);

/// Why a new sender of this name and channel count is beyond the bounds (a short clause,
/// "sender name is longer than 40 characters"), or nullopt when it is within them. The number of
/// senders is the caller's to check: only it knows the routing.
std::optional<std::string> newSenderRefusal(std::string_view name, int32_t numChannels);

/// The refusal for a sender that would be one too many.
std::string tooManySendersRefusal();

} // namespace lumbrel
