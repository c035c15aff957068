#pragma once

// Lumbrel's command line: the few options it reads (the application object itself always
// receives a fixed argument vector), everything else is ignored, as it always was.
//
//   --headless                     no window and no web engine: the routing engine,
//                                  discovery and the mapping file only
//   --remote [ADDRESS:]PORT        serve the remote page for this run (ADDRESS: an IPv4
//                                  or IPv6 literal, IPv6 in brackets; 127.0.0.1 if left out)
//   --no-remote                    do not serve it, whatever the settings say
//   --tls-certificate FILE         serve it over TLS with this PEM certificate (chain)...
//   --tls-key FILE                 ...and this PEM private key
//   --new-token                    replace the remote page's access token
//   --help                         print the options and exit
//
// An option's value follows it as the next argument or after "=". Options given here
// apply to this run; the settings file keeps what lasts (ApplicationSettings).
//
// Pure function; GUI thread at start.

#include <QString>
#include <QStringList>

#include <optional>

namespace lumbrel
{

struct CommandLineOptions
{
    bool headless = false;
    bool help = false;
    /// --remote (true) or --no-remote (false); unset: as the settings say.
    std::optional<bool> remote;
    std::optional<QString> remoteAddress; ///< from --remote ADDRESS:PORT
    std::optional<quint16> remotePort;
    std::optional<QString> tlsCertificateFile;
    std::optional<QString> tlsKeyFile;
    bool newToken = false;
    /// Arguments that are not options of Lumbrel's (ignored, with a warning).
    QStringList ignored;
    /// Set when an option of Lumbrel's is malformed: the process should not start.
    QString error;
};

/// The options among arguments (the program's name left out).
CommandLineOptions parseCommandLine(const QStringList& arguments);

/// The text --help prints.
QString commandLineUsage();

} // namespace lumbrel
