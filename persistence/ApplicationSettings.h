#pragma once

// The application's settings file: what Lumbrel keeps besides the routing, as JSON text in
// "settings.json" beside the mapping file (the application-data folder).
//
//   {
//       "receiveReserve": {
//           "fixedMilliseconds": 200,
//           "mode": "automatic"
//       },
//       "remotePage": {
//           "address": "127.0.0.1",
//           "enabled": false,
//           "port": 8480,
//           "tlsCertificate": "",
//           "tlsKey": "",
//           "token": "3f0c...e1"
//       }
//   }
//
// The file may hold the remote page's access token, a secret: it is always written
// owner-only (0600) and atomically (saveFileAtomically), and a file found readable by
// others is made owner-only when it is read. The mapping file never holds a setting.
//
// Reading is tolerant, unlike the mapping file's: a missing, empty or unreadable file, text
// that is not JSON, a member of the wrong type or a value out of range gives the default
// (or the nearest value in range) for that member alone, with one note per member saying
// what was replaced; the caller logs the notes. A start never fails over the settings.
// Unknown members are ignored and not written back.
//
// The values travel together as one Values struct. A new setting is a member of Values (or
// of a group in it) with its default, one line in parse() and one in serialise().
//
// Plain values and pure functions, plus read() and write() on a path; any thread (one file
// is written by one thread at a time).

#include "model/ReserveSetting.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumbrel
{

/// The remote page: the routing page served to browsers on the network.
struct RemotePageSettings
{
    static constexpr uint16_t defaultPort = 8480;

    /// Whether Lumbrel serves the remote page (off unless the user turns it on).
    bool enabled = false;
    /// The address to listen on, an IPv4 or IPv6 literal ("0.0.0.0": every interface); the
    /// remote page's set-up checks it.
    std::string address = "127.0.0.1";
    uint16_t port = defaultPort;
    /// The access token (isWellFormedAccessToken), empty until the first use makes one.
    std::string token;
    /// PEM files of the certificate (with its chain) and of its private key: both given,
    /// the page is served over TLS (https and wss) only.
    std::string tlsCertificateFile;
    std::string tlsKeyFile;
};

class ApplicationSettings
{
public:
    struct Values
    {
        /// The receive reserve of every network source (mode "automatic" or "fixed", and
        /// the fixed value, clamped to its bounds).
        ReserveSetting receiveReserve;
        RemotePageSettings remotePage;
    };

    /// Largest file that is read at all; a larger one counts as unreadable.
    static constexpr std::size_t maxFileBytes = 64 * 1024;

    /// The settings file in the application-data folder that holds the mapping file.
    static std::string pathInFolder(const std::string& folder);

    /// The values of a file's text; every member that could not be taken is noted (its
    /// name and why) and has its default.
    static Values parse(const std::string& text, std::vector<std::string>& notes);
    /// The file's text for the values: pretty-printed JSON, keys in byte order.
    static std::string serialise(const Values& values);

    /// The values in the file at path (defaults for a missing file), with the notes of
    /// parse() and of the reading itself. Never fails.
    static Values read(const std::string& path, std::vector<std::string>& notes);
    /// Writes the values to path, owner-only and atomically: an empty optional on success,
    /// else the reason.
    static std::optional<std::string> write(const std::string& path, const Values& values);
};

} // namespace lumbrel
