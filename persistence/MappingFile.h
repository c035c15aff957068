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
// text, a wrong type, a missing key) rejects the whole file. Pure functions; any thread.

#include "SenderChannelMapping.h"

#include <optional>
#include <string>

namespace mapping_file
{

/// The file's text for a sender table, in the table's order.
std::string write(const SenderMappingsSnapshot& senders);

/// The senders of a file's text in file order, or nullopt with a short reason in error.
std::optional<SenderMappingsSnapshot> read(const std::string& text, std::string& error);

/// Writes text to path without ever leaving a partial file: a temporary file in the same
/// folder is written, flushed to disk and renamed over the old one. Creates missing
/// folders. False with a short reason in error when anything fails; the old file is then
/// untouched.
bool saveText(const std::string& path, const std::string& text, std::string& error);

/// The whole content of a file, or nullopt with a reason in error.
std::optional<std::string> loadText(const std::string& path, std::string& error);

} // namespace mapping_file
