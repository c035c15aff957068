#pragma once

// How sources are named on the network. A source is known by its full name: the name of
// the machine that publishes it, then its stream name in parentheses, "STUDIO-PC (Mic Bus)".
// Each of Lumbrel's senders is published with its sender name as the stream name.
//
// Pure functions on UTF-8 text, compared byte for byte and case-sensitively, without Qt or
// JUCE; any thread.

#include <string>
#include <string_view>
#include <unordered_set>

namespace lumbrel
{

/// The full name under which machineName publishes streamName: "MACHINE (Stream)".
std::string fullNameOf(std::string_view machineName, std::string_view streamName);

/// The stream name as the source list reads it from a full name: an opening parenthesis
/// starts the copy (and any later one is skipped), the first closing one ends it. So
/// "STUDIO-PC (Mic Bus)" gives "Mic Bus", "STUDIO-PC (Cam (2))" gives "Cam 2", a name
/// without "(" gives "", one whose ")" is missing gives the rest of the name.
std::string streamNameOf(std::string_view fullName);

/// True when fullName is exactly the full name under which machineName publishes one of
/// ownStreamNames. A stream of the same name from another machine is not ours; nor is a
/// name that only reads the same (other spacing, other case).
bool isOwnSource(std::string_view fullName, std::string_view machineName,
                 const std::unordered_set<std::string>& ownStreamNames);

} // namespace lumbrel
