/*
 * Checks the UTF-8 helpers. They measure the sequence that starts a text, returning 0 when it is
 * malformed. They tell whether a whole text is well formed, rejecting overlong forms, surrogates
 * and values above U+10FFFF. They cut a prefix that never splits a character. Bytes outside any
 * sequence are cut one at a time.
 */
#include "model/Utf8Text.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrel
{

TEST(Utf8Text, SequencesAreMeasuredAndMalformedOnesTold)
{
    const struct
    {
        const char* what;
        std::string text;
        std::size_t first; // length of the sequence at the start, 0 when malformed
        bool wellFormed;
    } cases[] = {
        {"empty", "", 0, true},
        {"ASCII", "Mic", 1, true},
        {"two bytes",
         "\xC3\xBC"
         "x",
         2, true},
        {"three bytes", "\xE2\x99\xAA", 3, true},
        {"four bytes", "\xF0\x9F\x8E\xA4", 4, true},
        {"a stray continuation byte", "\x80", 0, false},
        {"a cut sequence", "\xE2\x99", 0, false},
        {"a cut sequence after good text", "Mic \xE2\x99", 1, false},
        {"an overlong form", "\xC0\xAF", 0, false},
        {"an encoded surrogate", "\xED\xA0\x80", 0, false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(utf8SequenceLength(c.text), c.first) << c.what;
        EXPECT_EQ(isWellFormedUtf8(c.text), c.wellFormed) << c.what;
    }
}

TEST(Utf8Text, APrefixNeverEndsInsideACharacter)
{
    // "Bü♪🎤": 1 + 2 + 3 + 4 bytes.
    const std::string text = "B\xC3\xBC\xE2\x99\xAA\xF0\x9F\x8E\xA4";
    // Index is the byte limit, and the value is the longest whole-character prefix within it. For
    // example, limit 4 gives 3: ♪ spans bytes 3 to 5, so it is left out until the limit reaches 6.
    const std::size_t boundaries[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
    for (std::size_t limit = 0; limit < std::size(boundaries); ++limit)
    {
        const auto prefix = utf8Prefix(text, limit);
        EXPECT_EQ(prefix.size(), boundaries[limit]) << limit;
        EXPECT_TRUE(isWellFormedUtf8(prefix)) << limit;
        // The prefix must be the start of the text itself, not just any well-formed string of the
        // right size.
        EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << limit;
    }
    // Bytes outside any sequence count one by one.
    EXPECT_EQ(utf8Prefix("A\x80\x80Z", 3), "A\x80\x80");
}

} // namespace lumbrel
