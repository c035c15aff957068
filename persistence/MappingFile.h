#pragma once

// The channel-mapping file: every sender, its channels, and the source channel routed to
// each, as JSON text.
//
//   [
//       {
//           "senderChannelMappings": [
//               { "sourceChannel": 3, "sourceName": "HOST (Mix)" },   <- one object per
//               { "sourceChannel": 0, "sourceName": "" }              <- sender channel
//           ],
//           "senderName": "LUMB Sender 2"
//       }
//   ]
//
// Written pretty-printed at an indentation of 4, keys in byte order, non-ASCII as UTF-8,
// with one line break at the end. "sourceChannel" counts from 1 in the file (0 =
// unconnected) and from 0 in memory (-1 = unconnected).
//
// Reading is strict: anything but one JSON array of such objects (comments, trailing
// text, a wrong type, a missing key, text that is not UTF-8) rejects the whole file. So
// does a file beyond the routing's bounds (model/RoutingLimits.h) or the size and nesting
// below: every sender it names becomes a network sender with its own socket and sample
// buffers, so a hostile or corrupt file must not be able to ask for an unbounded number of
// them. Pure functions; any thread.

#include "model/RoutingLimits.h"
#include "model/SenderChannelMapping.h"

#include <cstddef>
#include <optional>
#include <string>

namespace lumbrel
{

/// Largest file that is read at all: room for a file at the routing's bounds
/// (model/RoutingLimits.h) as the writer lays it out, with source names of over a hundred
/// bytes.
inline constexpr std::size_t maxMappingFileBytes = 16 * 1024 * 1024;
/// Deepest nesting of arrays and objects. The format itself needs four levels; the rest
/// leaves room for members that a reader ignores.
inline constexpr int maxMappingFileNesting = 64;

/// The file's text for a sender table, in the table's order.
std::string writeMappingFile(const SenderMappingsSnapshot& senders);

/// The senders of a file's text in file order, or nullopt with a short reason in error.
std::optional<SenderMappingsSnapshot> readMappingFile(const std::string& text, std::string& error);

/// Who may read a file that saveFileAtomically writes.
enum class FileAccess
{
    usual,     ///< as the system's defaults give it (the user's umask)
    ownerOnly, ///< the owner alone, read and write (0600), from the first byte written
};

/// Writes text to path without ever leaving a partial file: a temporary file in the same
/// folder is written, flushed to disk and renamed over the old one. Creates missing
/// folders. False with a short reason in error when anything fails; the old file is then
/// untouched. With FileAccess::ownerOnly the temporary file is made owner-only before any
/// byte is written, so the secret it may hold is never readable by others (on Windows the
/// file stays where the user's own profile keeps it; the flag does nothing more there).
bool saveFileAtomically(const std::string& path, const std::string& text, std::string& error,
                        FileAccess access = FileAccess::usual);

/// Writes the senders to path as a mapping file (writeMappingFile, saveFileAtomically): an
/// empty optional on success, else the reason.
std::optional<std::string> saveMappingFile(const std::string& path,
                                           const SenderMappingsSnapshot& senders);

/// The whole content of a file, or nullopt with a reason in error. A file larger than
/// maxMappingFileBytes is refused without being read.
std::optional<std::string> loadMappingFileText(const std::string& path, std::string& error);

} // namespace lumbrel
