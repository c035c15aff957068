/*
 * Turns the program's arguments into a CommandLineOptions record and supplies the --help text.
 * parseCommandLine walks the arguments once, splits "--name=value" forms, and hands the value of
 * --remote to parseRemote, which writes the address and port only after every check passes. A
 * malformed option records the first error message and parsing goes on; anything unrecognised is
 * kept in ignored rather than rejected.
 */
#include "app/CommandLine.h"

#include <QHostAddress>

namespace lumbrel
{

namespace
{
/// Reads "PORT", "ADDRESS:PORT" or "[IPV6]:PORT" into the options; false when malformed.
bool parseRemote(const QString& value, CommandLineOptions& options)
{
    // Without brackets or a colon the whole value is the port, as in "8080", and the address stays
    // empty.
    QString address;
    QString port = value;
    if (value.startsWith(QLatin1Char('[')))
    {
        // Bracketed form: "[::1]:8080" gives close 4 and a ":" right after it, so the address is
        // "::1" and the port "8080". A missing "]" or colon fails.
        const auto close = value.indexOf(QLatin1Char(']'));
        if (close < 0 || value.mid(close + 1, 1) != QLatin1String(":"))
            return false;
        address = value.mid(1, close - 1);
        port = value.mid(close + 2);
    }
    else if (const auto colon = value.lastIndexOf(QLatin1Char(':')); colon >= 0)
    {
        address = value.left(colon);
        port = value.mid(colon + 1);
    }
    bool ok = false;
    const auto number = port.toUInt(&ok);
    // Port 0, anything above 65535, non-numeric text and a leading '+' all fail.
    if (!ok || number < 1 || number > 65535 || port.startsWith(QLatin1Char('+')))
        return false;
    if (!address.isEmpty())
    {
        const QHostAddress parsed(address);
        if (parsed.isNull() || (value.startsWith(QLatin1Char('[')) !=
                                (parsed.protocol() == QAbstractSocket::IPv6Protocol)))
            return false;
        // Written only after every check, so a failed value leaves options unchanged.
        options.remoteAddress = address;
    }
    options.remotePort = static_cast<quint16>(number);
    return true;
}
} // namespace

CommandLineOptions parseCommandLine(const QStringList& arguments)
{
    CommandLineOptions options;
    for (qsizetype i = 0; i < arguments.size(); ++i)
    {
        auto name = arguments[i];
        std::optional<QString> inlineValue;
        // Only long options split on "=": "--remote=9000" becomes name "--remote" with inline
        // value "9000".
        if (name.startsWith(QStringLiteral("--")) && name.contains(QLatin1Char('=')))
        {
            const auto equals = name.indexOf(QLatin1Char('='));
            inlineValue = name.mid(equals + 1);
            name = name.left(equals);
        }
        // The value of an option that takes one: after "=", or the next argument.
        const auto takeValue = [&]() -> std::optional<QString>
        {
            if (inlineValue)
                return inlineValue;
            // Consumes the next argument, whatever it is: "--remote --help" takes "--help" as the
            // value and fails.
            if (i + 1 < arguments.size())
                return arguments[++i];
            return std::nullopt;
        };
        const auto fail = [&options](const QString& message)
        {
            // Only the first malformed option's message is kept.
            if (options.error.isEmpty())
                options.error = message;
        };

        // Switches given a value, such as "--help=1", match no branch and end up in ignored. A
        // later option overrides an earlier one, so "--remote 80 --no-remote" ends with remote
        // false.
        if (name == QLatin1String("--headless") && !inlineValue)
            options.headless = true;
        else if (name == QLatin1String("--help") && !inlineValue)
            options.help = true;
        else if (name == QLatin1String("--no-remote") && !inlineValue)
            options.remote = false;
        else if (name == QLatin1String("--new-token") && !inlineValue)
            options.newToken = true;
        else if (name == QLatin1String("--remote"))
        {
            const auto value = takeValue();
            if (!value || !parseRemote(*value, options))
                fail(QStringLiteral("--remote needs [ADDRESS:]PORT: a port from 1 to 65535, "
                                    "and an IPv4 or [IPv6] address"));
            else
                options.remote = true;
        }
        else if (name == QLatin1String("--tls-certificate") || name == QLatin1String("--tls-key"))
        {
            const auto value = takeValue();
            if (!value || value->isEmpty())
                fail(name + QStringLiteral(" needs a file"));
            else if (name == QLatin1String("--tls-certificate"))
                options.tlsCertificateFile = value;
            else
                options.tlsKeyFile = value;
        }
        else
            options.ignored.append(arguments[i]);
    }
    return options;
}

QString commandLineUsage()
{
    return QStringLiteral(
        "Usage: lumbrel [options]\n"
        "\n"
        "  --headless                 run without a window: the routing engine, discovery and\n"
        "                             the mapping file only (no display needed)\n"
        "  --remote [ADDRESS:]PORT    serve the routing page to browsers for this run\n"
        "                             (ADDRESS: an IPv4 or [IPv6] address, 127.0.0.1 if left\n"
        "                             out; 0.0.0.0 for every interface)\n"
        "  --no-remote                do not serve it, whatever the settings say\n"
        "  --tls-certificate FILE     serve it over TLS: the certificate (PEM, with its chain)\n"
        "  --tls-key FILE             ...and its private key (PEM, without a passphrase)\n"
        "  --new-token                replace the remote page's access token\n"
        "  --help                     print this and exit\n"
        "\n"
        "The remote page's lasting settings are in settings.json in the application-data\n"
        "folder, beside the mapping file.\n");
}

} // namespace lumbrel
