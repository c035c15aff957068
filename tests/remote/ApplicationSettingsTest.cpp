/*
 * Tests ApplicationSettings. parse turns JSON text into Values, with a remotePage group and a
 * receiveReserve group. It keeps the defaults for anything absent or unusable, clamps out-of-range
 * numbers, and appends one note per problem it meets. A parameterised table drives parse. The
 * other tests go through files: write must leave the file owner-only, even over a looser file.
 * read must return what write stored, tighten a file others could read, and fall back to the
 * defaults for a file that is missing or too large.
 */
#include "persistence/ApplicationSettings.h"

#include "tests/remote/CaseName.h"
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace lumbrel
{

namespace
{
// reserve defaults to a value-initialised ReserveSetting. Cases that set no reserve expect exactly
// that, so parse's default reserve has to equal it.
struct SettingsCase
{
    const char* name;
    std::string text;
    RemotePageSettings expected;
    std::size_t notes;
    ReserveSetting reserve = {};
};

ReserveSetting fixedReserve(double milliseconds)
{
    return {ReserveMode::fixed, milliseconds};
}

// Starts from default RemotePageSettings, so the TLS file fields keep their default values in
// every expected case.
RemotePageSettings remote(bool enabled, std::string address, uint16_t port, std::string token = "")
{
    RemotePageSettings settings;
    settings.enabled = enabled;
    settings.address = std::move(address);
    settings.port = port;
    settings.token = std::move(token);
    return settings;
}

const auto defaults = RemotePageSettings{};

class Parsing : public ::testing::TestWithParam<SettingsCase>
{
};

// Compares all six fields, the two TLS file paths included, so a value parse drops or invents in
// any of them fails the case.
bool same(const RemotePageSettings& a, const RemotePageSettings& b)
{
    return a.enabled == b.enabled && a.address == b.address && a.port == b.port &&
           a.token == b.token && a.tlsCertificateFile == b.tlsCertificateFile &&
           a.tlsKeyFile == b.tlsKeyFile;
}
} // namespace

TEST_P(Parsing, TakesWhatItCanAndNotesTheRest)
{
    const auto& c = GetParam();
    std::vector<std::string> notes;
    const auto values = ApplicationSettings::parse(c.text, notes);
    EXPECT_TRUE(same(values.remotePage, c.expected)) << c.name;
    EXPECT_EQ(values.receiveReserve.mode, c.reserve.mode) << c.name;
    EXPECT_EQ(values.receiveReserve.fixedMilliseconds, c.reserve.fixedMilliseconds) << c.name;
    // On a wrong count, the first note is shown to tell which problem parse saw.
    EXPECT_EQ(notes.size(), c.notes) << c.name << ": " << (notes.empty() ? "" : notes.front());
    // The "wrong types" case stores "secret" as a token, so a note that quotes the rejected value
    // is caught here.
    for (const auto& note : notes)
        EXPECT_EQ(note.find("secret"), std::string::npos) << "a note repeats a value: " << note;
}

// Empty, blank, garbled, array or truncated text yields all defaults and one note. An absent group
// or an unknown member is silent. A wrongly typed member keeps its default and adds one note each:
// four for the "wrong types" case. Ports are clamped into 1..65535 with a note (70000 gives 65535,
// 0 and -5 give 1), while a fractional port is refused. The reserve is clamped into 1..1000 ms.
// "Fixed" with a capital letter is an unknown mode, which leaves automatic but keeps the 80 ms. A
// 300-character token is refused.
INSTANTIATE_TEST_SUITE_P(
    Files, Parsing,
    ::testing::Values(
        SettingsCase{"complete",
                     R"({"remotePage":{"enabled":true,"address":"0.0.0.0","port":9000,"token":"t",
                         "tlsCertificate":"","tlsKey":""}})",
                     remote(true, "0.0.0.0", 9000, "t"), 0},
        SettingsCase{"empty", "", defaults, 1}, SettingsCase{"white space", "  \n", defaults, 1},
        SettingsCase{"garbage", "port=9000\x01\xff", defaults, 1},
        SettingsCase{"an array", "[1,2]", defaults, 1},
        SettingsCase{"cut short", R"({"remotePage":{"enabled":true,)", defaults, 1},
        SettingsCase{"an empty object", "{}", defaults, 0},
        SettingsCase{"unknown members", R"({"future":{"x":1},"remotePage":{"colour":"red"}})",
                     defaults, 0},
        SettingsCase{"a group of the wrong type", R"({"remotePage":7})", defaults, 1},
        SettingsCase{
            "wrong types",
            R"({"remotePage":{"enabled":"yes","address":7,"port":"80","token":["secret"]}})",
            defaults, 4},
        SettingsCase{"a port too high", R"({"remotePage":{"port":70000}})",
                     remote(false, "127.0.0.1", 65535), 1},
        SettingsCase{"a port of zero", R"({"remotePage":{"port":0}})",
                     remote(false, "127.0.0.1", 1), 1},
        SettingsCase{"a huge port", R"({"remotePage":{"port":18446744073709551615}})",
                     remote(false, "127.0.0.1", 65535), 1},
        SettingsCase{"a negative port", R"({"remotePage":{"port":-5}})",
                     remote(false, "127.0.0.1", 1), 1},
        SettingsCase{"a fractional port", R"({"remotePage":{"port":80.5}})", defaults, 1},
        SettingsCase{"a fixed reserve",
                     R"({"receiveReserve":{"mode":"fixed","fixedMilliseconds":12.5}})", defaults, 0,
                     fixedReserve(12.5)},
        SettingsCase{"an automatic reserve keeps its fixed value",
                     R"({"receiveReserve":{"mode":"automatic","fixedMilliseconds":40}})", defaults,
                     0, ReserveSetting{ReserveMode::automatic, 40.0}},
        SettingsCase{"a reserve above its bounds",
                     R"({"receiveReserve":{"mode":"fixed","fixedMilliseconds":1e9}})", defaults, 1,
                     fixedReserve(1000.0)},
        SettingsCase{"a reserve below its bounds",
                     R"({"receiveReserve":{"mode":"fixed","fixedMilliseconds":-3}})", defaults, 1,
                     fixedReserve(1.0)},
        SettingsCase{"a reserve of the wrong types",
                     R"({"receiveReserve":{"mode":1,"fixedMilliseconds":"80"}})", defaults, 2},
        SettingsCase{"an unknown reserve mode",
                     R"({"receiveReserve":{"mode":"Fixed","fixedMilliseconds":80}})", defaults, 1,
                     ReserveSetting{ReserveMode::automatic, 80.0}},
        SettingsCase{"a reserve group of the wrong type", R"({"receiveReserve":[200]})", defaults,
                     1},
        SettingsCase{"a token too long",
                     R"({"remotePage":{"token":")" + std::string(300, 'a') + R"("}})", defaults,
                     1}),
    caseName<SettingsCase>);

TEST(ApplicationSettings, WritesOwnerOnlyAndReadsBackTheSame)
{
    QTemporaryDir folder;
    // Points at a folder not yet created inside the temporary one.
    const auto path = ApplicationSettings::pathInFolder(folder.path().toStdString() + "/new");
    ApplicationSettings::Values values;
    values.remotePage = remote(true, "::", 8481, std::string(32, 'c'));
    values.remotePage.tlsCertificateFile = "/etc/lumbrel/cert.pem";
    values.remotePage.tlsKeyFile = "/etc/lumbrel/key.pem";
    // write returns an error text only on failure, so an empty optional means the file was
    // written.
    ASSERT_FALSE(ApplicationSettings::write(path, values).has_value());

    struct stat info = {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masking with 0777 keeps only the permission bits; 0600 is read and write for the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Set between the two writes, so the value read back must come from the second write.
    values.receiveReserve = fixedReserve(37.5);
    ASSERT_FALSE(ApplicationSettings::write(path, values).has_value());
    std::vector<std::string> notes;
    const auto read = ApplicationSettings::read(path, notes);
    // A file written by write must parse with no notes, TLS paths and a fixed reserve included.
    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(same(read.remotePage, values.remotePage));
    EXPECT_EQ(read.receiveReserve.mode, ReserveMode::fixed);
    EXPECT_EQ(read.receiveReserve.fixedMilliseconds, 37.5);

    // Written over a file that others could read, it is owner-only again.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // The file was widened to 0644 just before, so this write itself has to bring the mode back to
    // 0600.
    ASSERT_FALSE(ApplicationSettings::write(path, values).has_value());
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ApplicationSettings, ReadingMakesAFileOthersCouldReadOwnerOnly)
{
    QTemporaryDir folder;
    const auto path = ApplicationSettings::pathInFolder(folder.path().toStdString());
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"remotePage":{"token":"0123456789abcdef0123456789abcdef"}})");
    file.close();
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    std::vector<std::string> notes;
    // The content is valid, so the single note expected must come from the file's loose
    // permissions, which read also tightens to 0600.
    const auto values = ApplicationSettings::read(path, notes);
    EXPECT_EQ(values.remotePage.token, "0123456789abcdef0123456789abcdef");
    ASSERT_EQ(notes.size(), 1u);
    struct stat info = {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ApplicationSettings, AMissingOrOversizedFileGivesTheDefaults)
{
    QTemporaryDir folder;
    std::vector<std::string> notes;
    const auto missing =
        ApplicationSettings::read(folder.path().toStdString() + "/settings.json", notes);
    // A missing file is the normal first start: it yields the defaults without a note.
    EXPECT_TRUE(same(missing.remotePage, defaults));
    EXPECT_TRUE(notes.empty()) << "a first start has no settings file: nothing to note";

    const auto path = folder.path() + QStringLiteral("/big.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The file is larger than maxFileBytes by the length of its JSON. That JSON alone would enable
    // the page, so getting the defaults shows read refuses the file by size rather than parsing
    // it.
    file.write("{\"remotePage\":{\"enabled\":true}}" +
               QByteArray(ApplicationSettings::maxFileBytes, ' '));
    file.close();
    // Made owner-only first, so the permission note cannot account for the one note expected.
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const auto big = ApplicationSettings::read(path.toStdString(), notes);
    EXPECT_TRUE(same(big.remotePage, defaults));
    // notes is not cleared between the two reads, but the first read left it empty, so the one
    // entry belongs to the oversized file.
    EXPECT_EQ(notes.size(), 1u);
}

} // namespace lumbrel
