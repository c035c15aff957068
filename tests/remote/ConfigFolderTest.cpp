/*
 * Checks which configuration names are accepted and how a folder of mapping files is listed and
 * resolved. A table of names, each marked plain or not, goes through nameRefusal, which returns an
 * empty string for an accepted name and a reason otherwise. A second test fills a temporary
 * directory with mixed entries. It expects names() to give only the regular .lumbc files and
 * pathOf to place a name inside the folder, or to return an empty path and a reason.
 */
#include "persistence/ConfigFolder.h"

#include "tests/remote/CaseName.h"
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace lumbrel
{

namespace
{
// One table row: a label for failure output, the name to judge, and whether it must be accepted.
struct NameCase
{
    const char* name;
    QString fileName;
    bool plain;
};

class Names : public ::testing::TestWithParam<NameCase>
{
};
} // namespace

// An empty refusal must coincide with a plain name; the reason is printed, so a wrongly refused
// plain name shows why it was refused.
TEST_P(Names, ArePlainOrRefusedWithAReason)
{
    const auto& c = GetParam();
    const auto refusal = ConfigFolder::nameRefusal(c.fileName);
    EXPECT_EQ(refusal.isEmpty(), c.plain) << c.name << ": " << refusal.toStdString();
}

// The length limit sits exactly at 100 characters: 100 x's pass and 101 fail. The NUL row passes
// an explicit length of 3, because the literal would otherwise end at the NUL. "nul.lumbc" is
// refused while "CONCERT" passes, so device names are matched against the whole name before the
// extension and not as a prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    ::testing::Values(NameCase{"a plain name", QStringLiteral("Show 12"), true},
                      NameCase{"with the extension", QStringLiteral("Show 12.lumbc"), true},
                      NameCase{"non-ASCII", QStringLiteral("Übertragung Saal 2 🎙"), true},
                      NameCase{"100 characters", QString(100, QLatin1Char('x')), true},
                      NameCase{"101 characters", QString(101, QLatin1Char('x')), false},
                      NameCase{"empty", QString(), false},
                      NameCase{"spaces only", QStringLiteral("   "), false},
                      NameCase{"up a folder", QStringLiteral("../evil"), false},
                      NameCase{"two dots inside", QStringLiteral("a..b"), false},
                      NameCase{"dot dot", QStringLiteral(".."), false},
                      NameCase{"a slash", QStringLiteral("shows/today"), false},
                      NameCase{"an absolute path", QStringLiteral("/etc/passwd"), false},
                      NameCase{"a backslash", QStringLiteral("shows\\today"), false},
                      NameCase{"a drive", QStringLiteral("C:evil"), false},
                      NameCase{"a line feed", QStringLiteral("a\nb"), false},
                      NameCase{"a NUL", QString::fromUtf16(u"a\u0000b", 3), false},
                      NameCase{"a tab", QStringLiteral("a\tb"), false},
                      NameCase{"DEL", QStringLiteral("a\x7f"), false},
                      NameCase{"a C1 control", QString::fromUtf16(u"a\u0085b"), false},
                      NameCase{"a direction override", QString::fromUtf16(u"a\u202Eb"), false},
                      NameCase{"a hidden file", QStringLiteral(".hidden"), false},
                      NameCase{"a trailing dot", QStringLiteral("show."), false},
                      NameCase{"a trailing space", QStringLiteral("show "), false},
                      NameCase{"a wildcard", QStringLiteral("show*"), false},
                      NameCase{"a device name", QStringLiteral("nul.lumbc"), false},
                      NameCase{"COM1", QStringLiteral("COM1"), false},
                      NameCase{"a name beginning like a device", QStringLiteral("CONCERT"), true}),
    caseName<NameCase>);

TEST(ConfigFolder, ListsTheMappingFilesByNameAndPlacesNamesInsideIt)
{
    QTemporaryDir folder;
    // Only regular files ending in .lumbc should count, so "c.lumbc.rejected", the text file and
    // the JSON file must be left out.
    for (const char* name :
         {"b.lumbc", "A.lumbc", "notes.txt", "c.lumbc.rejected", "settings.json"})
    {
        QFile file(folder.path() + QLatin1Char('/') + QLatin1String(name));
        // Opening for writing creates an empty file; the QFile closes it when the loop iteration
        // ends.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // A directory whose name ends in .lumbc must not appear in names(), since it is not a file.
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("folder.lumbc")));
    const ConfigFolder configs(folder.path());
    EXPECT_EQ(configs.names(), (QStringList{QStringLiteral("A.lumbc"), QStringLiteral("b.lumbc")}));

    QString refusal;
    // A name without the extension gets ".lumbc" appended and is placed directly inside the
    // folder.
    EXPECT_EQ(configs.pathOf(QStringLiteral("Show"), refusal),
              folder.path() + QStringLiteral("/Show.lumbc"));
    EXPECT_TRUE(refusal.isEmpty());
    // A name that already ends in .lumbc is not given the extension a second time.
    EXPECT_EQ(configs.pathOf(QStringLiteral("b.lumbc"), refusal),
              folder.path() + QStringLiteral("/b.lumbc"));
    // A refused name yields an empty path and fills the out parameter with a reason.
    EXPECT_TRUE(configs.pathOf(QStringLiteral("../b"), refusal).isEmpty());
    EXPECT_FALSE(refusal.isEmpty());
}

} // namespace lumbrel
