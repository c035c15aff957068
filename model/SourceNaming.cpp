/*
 * Builds and recognises full source names of the form "MACHINE (Stream)": fullNameOf and
 * isOwnSource share the same " (" and ")" framing, so a name one builds the other matches exactly,
 * while streamNameOf reads more loosely, by parentheses alone.
 */
#include "model/SourceNaming.h"

namespace lumbrel
{

namespace
{
constexpr std::string_view openBeforeStream = " (";
constexpr std::string_view closeAfterStream = ")";
} // namespace

std::string fullNameOf(std::string_view machineName, std::string_view streamName)
{
    std::string fullName;
    // Reserving the exact total length lets the four appends fill the string in one allocation.
    fullName.reserve(machineName.size() + openBeforeStream.size() + streamName.size() +
                     closeAfterStream.size());
    fullName.append(machineName)
        .append(openBeforeStream)
        .append(streamName)
        .append(closeAfterStream);
    return fullName;
}

std::string streamNameOf(std::string_view fullName)
{
    std::string stream;
    bool copying = false;
    for (const char c : fullName)
    {
        if (c == '(')
            copying = true;
        else if (c == ')')
            break;
        else if (copying)
            stream += c;
    }
    return stream;
}

bool isOwnSource(std::string_view fullName, std::string_view machineName,
                 const std::unordered_set<std::string>& ownStreamNames)
{
    // For machine "PC" the frame is 2 + 2 + 1 = 5 bytes, so "PC (A)" leaves a one-byte stream,
    // "A".
    const auto frame = machineName.size() + openBeforeStream.size() + closeAfterStream.size();
    if (fullName.size() < frame || fullName.substr(0, machineName.size()) != machineName ||
        fullName.substr(machineName.size(), openBeforeStream.size()) != openBeforeStream ||
        fullName.substr(fullName.size() - closeAfterStream.size()) != closeAfterStream)
        return false;
    const auto stream =
        fullName.substr(machineName.size() + openBeforeStream.size(), fullName.size() - frame);
    return ownStreamNames.count(std::string(stream)) != 0;
}

} // namespace lumbrel
