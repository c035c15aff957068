/*
 * Tests parseCommandLine, which fills CommandLineOptions from the argument list. It reads a
 * headless flag, a remote setting that stays unset unless --remote or --no-remote is given, the
 * remote address and port, the two TLS file paths, a new-token flag and a help flag. Unknown
 * arguments are collected in ignored, and malformed options set an error text instead.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

namespace lumbrel
{

namespace
{
CommandLineOptions parse(const QStringList& arguments)
{
    return parseCommandLine(arguments);
}
} // namespace

// With no arguments, remote stays unset rather than false.
TEST(CommandLine, NothingGivenChangesNothing)
{
    const auto options = parse({});
    EXPECT_FALSE(options.headless);
    EXPECT_FALSE(options.remote.has_value());
    EXPECT_FALSE(options.newToken);
    EXPECT_TRUE(options.error.isEmpty());
}

TEST(CommandLine, ReadsTheRemotePageInEveryForm)
{
    struct Case
    {
        QStringList arguments;
        const char* address; ///< nullptr: none given
        quint16 port;
    };
    // Covers both "--remote VALUE" and "--remote=VALUE", with a bare port, an IPv4 address and
    // port, and an IPv6 address in brackets. The brackets are removed from the stored address.
    const Case cases[] = {
        {{"--remote", "8480"}, nullptr, 8480},
        {{"--remote=8481"}, nullptr, 8481},
        {{"--remote", "0.0.0.0:9000"}, "0.0.0.0", 9000},
        {{"--remote", "192.168.1.20:80"}, "192.168.1.20", 80},
        {{"--remote", "[::]:9001"}, "::", 9001},
        {{"--remote=[::1]:9002"}, "::1", 9002},
    };
    for (const auto& c : cases)
    {
        const auto options = parse(c.arguments);
        ASSERT_TRUE(options.error.isEmpty()) << c.arguments.join(' ').toStdString();
        // Every accepted form turns the remote page on, and the address stays unset when only a
        // port was given.
        EXPECT_EQ(options.remote, std::optional<bool>(true));
        EXPECT_EQ(options.remotePort, std::optional<quint16>(c.port));
        if (c.address == nullptr)
            EXPECT_FALSE(options.remoteAddress.has_value());
        else
            EXPECT_EQ(options.remoteAddress,
                      std::optional<QString>(QString::fromLatin1(c.address)));
    }
}

TEST(CommandLine, RefusesAMalformedRemotePage)
{
    // Refused: a missing value, ports 0 and 65536, a signed port, a non-number, a host name, IPv6
    // without brackets, IPv4 in brackets, a missing colon after the bracket, and an octet of 300.
    // The TLS options are refused when given without a value or with an empty one.
    for (const auto& arguments : std::vector<QStringList>{{"--remote"},
                                                          {"--remote", "0"},
                                                          {"--remote", "65536"},
                                                          {"--remote", "+80"},
                                                          {"--remote", "port"},
                                                          {"--remote", "localhost:80"},
                                                          {"--remote", "::1:80"},
                                                          {"--remote", "[127.0.0.1]:80"},
                                                          {"--remote", "[::1]80"},
                                                          {"--remote", "300.1.1.1:80"},
                                                          {"--tls-key"},
                                                          {"--tls-certificate="}})
        EXPECT_FALSE(parse(arguments).error.isEmpty()) << arguments.join(' ').toStdString();
}

TEST(CommandLine, ReadsTheOtherOptionsAndIgnoresTheRest)
{
    // Mixes a separate value for --tls-certificate with the "=" form for --tls-key, among
    // arguments the parser does not know.
    const auto options =
        parse({"--headless", "-platform", "offscreen", "--no-remote", "--tls-certificate",
               "/etc/c.pem", "--tls-key=/etc/k.pem", "--new-token", "file.lumbc"});
    EXPECT_TRUE(options.error.isEmpty());
    EXPECT_TRUE(options.headless);
    // --no-remote sets remote to false, which differs from the unset state when nothing is given.
    EXPECT_EQ(options.remote, std::optional<bool>(false));
    EXPECT_EQ(options.tlsCertificateFile, std::optional<QString>(QStringLiteral("/etc/c.pem")));
    EXPECT_EQ(options.tlsKeyFile, std::optional<QString>(QStringLiteral("/etc/k.pem")));
    EXPECT_TRUE(options.newToken);
    // Unknown arguments, their values and a file name are kept in their original order instead of
    // causing an error.
    EXPECT_EQ(options.ignored,
              (QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen"),
                           QStringLiteral("file.lumbc")}));
    EXPECT_TRUE(parse({"--help"}).help);
}

} // namespace lumbrel
