/*
 * Checks how a sender name is measured and which new senders are refused. Length is counted in
 * UTF-16 code units, so one character can count one or two. A malformed byte counts as one unit on
 * its own. Names and channel counts at each bound are taken, and one step past either bound is
 * refused with a fixed message. The limit on the number of senders is shown only through the text
 * of its refusal.
 */
#include "model/RoutingLimits.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbrel
{

TEST(RoutingLimits, ANameIsAsLongAsThePageCountsIt)
{
    // The page counts UTF-16 code units; names arrive here as UTF-8.
    struct Case
    {
        const char* what;
        std::string name;
        std::size_t length;
    };
    // Two worked lengths: "Bühne Écran" is 13 bytes but 11 units, because ü and É take two bytes
    // and one unit each. "Mic 🎤" is 8 bytes but 6 units, because the four-byte emoji is a
    // surrogate pair.
    const Case cases[] = {
        {"empty", "", 0},
        {"ASCII", "LUMB Sender 1", 13},
        {"two-byte characters",
         "B\xc3\xbc"
         "hne \xc3\x89"
         "cran",
         11},                                                                  // Bühne Écran
        {"three-byte characters", "\xe2\x99\xaa \xe6\x94\xbe\xe9\x80\x81", 4}, // ♪ 放送
        {"outside the BMP counts twice", "Mic \xf0\x9f\x8e\xa4", 6},           // Mic 🎤
        {"a stray continuation byte counts once", "A\x80Z", 3},
        {"a cut sequence counts its bytes", "A\xe2\x99", 3},
        {"an overlong form counts its bytes", "\xc0\xaf", 2},
        {"an encoded surrogate counts its bytes", "\xed\xa0\x80", 3},
        {"beyond U+10FFFF counts its bytes", "\xf4\x90\x80\x80", 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(senderNameLength(c.name), c.length) << c.what;
}

TEST(RoutingLimits, ANewSenderWithinTheBoundsIsTakenAndOneBeyondIsRefusedWithTheReason)
{
    // Exactly maxSenderNameLength ASCII characters: the longest name that is still taken, with one
    // unit per byte.
    const std::string longest(maxSenderNameLength, 'x');
    const auto widest = static_cast<int32_t>(maxChannelsPerSender);
    // 20 characters outside the BMP are 40 units on the page.
    std::string emoji;
    // 20 emoji are 80 bytes, twice the limit. They are taken only if the check counts units and
    // not bytes.
    for (std::size_t i = 0; i < maxSenderNameLength / 2; ++i)
        emoji += "\xf0\x9f\x8e\xa4";

    struct Case
    {
        std::string name;
        int32_t channels;
        const char* refusal; // nullptr: taken
    };
    // emoji + "x" is 41 units, and longest + "x" is 41 as well. Both are refused, so the bound is
    // inclusive at 40. Channel counts 0, negative and 65 fail, and 1 and 64 pass.
    const Case cases[] = {
        {"Out", 1, nullptr},
        {longest, widest, nullptr},
        {emoji, 2, nullptr},
        {emoji + "x", 2, "sender name is longer than 40 characters"},
        {longest + "x", 2, "sender name is longer than 40 characters"},
        {"Out", 0, "sender channels must be a whole number from 1 to 64"},
        {"Out", -3, "sender channels must be a whole number from 1 to 64"},
        {"Out", widest + 1, "sender channels must be a whole number from 1 to 64"},
    };
    for (const auto& c : cases)
    {
        // An empty optional means the sender is taken; otherwise it holds the refusal text.
        const auto refusal = newSenderRefusal(c.name, c.channels);
        if (c.refusal == nullptr)
            EXPECT_FALSE(refusal.has_value()) << c.name << " " << c.channels << ": " << *refusal;
        else
            EXPECT_EQ(refusal.value_or("(taken)"), c.refusal) << c.name << " " << c.channels;
    }
    // The sender count has no helper taking a count here; only the fixed refusal text, with its
    // limit of 1024, is checked.
    EXPECT_EQ(tooManySendersRefusal(), "a routing holds at most 1024 senders");
}

} // namespace lumbrel
