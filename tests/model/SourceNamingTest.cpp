/*
 * Checks how source names are built and read back, and which names count as this machine's own. A
 * full name is the machine name, a space, and the stream in parentheses. The stream is read back
 * from the first group only, with inner parentheses dropped. A source is ours only when its whole
 * full name matches exactly, case and spacing included, a name built from this machine and one of
 * our streams.
 */
#include "model/SourceNaming.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrel
{

TEST(SourceNaming, AFullNameIsTheMachineThenTheStreamInParentheses)
{
    EXPECT_EQ(fullNameOf("STUDIO-PC", "Mic Bus"), "STUDIO-PC (Mic Bus)");
    EXPECT_EQ(fullNameOf("B\xc3\x9c"
                         "HNE",
                         "Cam (2)"),
              "B\xc3\x9c"
              "HNE (Cam (2))");
    EXPECT_EQ(fullNameOf("PC", ""), "PC ()");
}

// Expected readings: with no closing parenthesis the rest of the text is taken. A ")" before the
// first "(" gives an empty name. In "A (B) (C)" only the first group counts.
TEST(SourceNaming, TheStreamNameIsTheTextBetweenTheParentheses)
{
    const std::pair<const char*, const char*> cases[] = {
        {"STUDIO-PC (Mic Bus)", "Mic Bus"},
        {"STUDIO-PC (Cam (2))", "Cam 2"},
        {"STUDIO-PC", ""},
        {"STUDIO-PC (Open end", "Open end"},
        {"STUDIO-PC ) (late", ""},
        {") (x)", ""},
        {"A (B) (C)", "B"},
        {"", ""},
        {"PC ()", ""},
    };
    for (const auto& [full, stream] : cases)
        EXPECT_EQ(streamNameOf(full), stream) << full;
}

// "Cam (2)" is ours even though its stream reads back as "Cam 2": the whole full name is compared,
// not the extracted stream. "STUDIO-A ()" is ours because the empty stream name is in the set.
TEST(SourceNaming, OnlyThisMachinesFullNameOfOneOfOurStreamsIsOurs)
{
    const std::unordered_set<std::string> own = {"LUMB Sender 1", "Cam (2)", ""};
    struct Case
    {
        const char* fullName;
        bool ours;
    };
    const Case cases[] = {
        {"STUDIO-A (LUMB Sender 1)", true},
        {"STUDIO-B (LUMB Sender 1)", false}, // another machine's sender of the same name
        {"STUDIO-AB (LUMB Sender 1)", false},
        {"STUDIO-A (LUMB Sender 2)", false},
        {"STUDIO-A (lumb sender 1)", false},
        {"STUDIO-A  (LUMB Sender 1)", false},
        {"STUDIO-A (LUMB Sender 1) ", false},
        {"STUDIO-A (LUMB Sender 1) (2)", false}, // a rename; its stream reads the same
        {"STUDIO-A (Cam (2))", true},            // read as a stream name this is "Cam 2"
        {"STUDIO-A (Cam 2)", false},
        {"STUDIO-A ()", true},
        {"STUDIO-A (", false},
        {"STUDIO-A", false},
        {"studio-a (LUMB Sender 1)", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isOwnSource(c.fullName, "STUDIO-A", own), c.ours) << c.fullName;
    // With an empty set of streams, no full name is ours.
    EXPECT_FALSE(isOwnSource("STUDIO-A (LUMB Sender 1)", "STUDIO-A", {}));
}

} // namespace lumbrel
