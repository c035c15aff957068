/*
 * Checks the three access-token helpers. generateAccessToken must give distinct 32-digit tokens
 * whose hexadecimal digits are spread evenly. isWellFormedAccessToken must accept only lower-case
 * hex of 32 to 128 digits. accessTokenMatches must accept a candidate only when it is exactly the
 * stored token, and never when the stored token is empty.
 */
#include "remote/AccessToken.h"

#include <QSet>
#include <gtest/gtest.h>

namespace lumbrel
{

TEST(AccessToken, IsOneHundredAndTwentyEightRandomBitsInHex)
{
    QSet<QString> seen;
    // Indexed by each digit's value, since toInt with base 16 turns 'a' into 10 and 'f' into 15,
    // so one counter serves each of the sixteen digits.
    std::array<int, 16> digitCounts{};
    for (int i = 0; i < 200; ++i)
    {
        const auto token = generateAccessToken();
        ASSERT_EQ(token.size(), 32);
        EXPECT_TRUE(isWellFormedAccessToken(token)) << token.toStdString();
        seen.insert(token);
        for (const auto c : token)
            ++digitCounts[static_cast<size_t>(QString(c).toInt(nullptr, 16))];
    }
    // Two hundred draws of 128 random bits should never repeat, so a smaller set means the
    // generator repeats itself.
    EXPECT_EQ(seen.size(), 200);
    // 6400 hexadecimal digits: every digit turns up, none far beyond its share of 400.
    for (const auto count : digitCounts)
    {
        // Each count should be near 400, with a standard deviation of about sqrt(6400 × 1/16 ×
        // 15/16) ≈ 19.4. The bounds lie about 7.7 deviations away, so a failure points to bias,
        // not to chance.
        EXPECT_GT(count, 250);
        EXPECT_LT(count, 550);
    }
}

TEST(AccessToken, WellFormedMeansLowerCaseHexOfAtLeast32Digits)
{
    EXPECT_TRUE(isWellFormedAccessToken(QString(32, QLatin1Char('a'))));
    EXPECT_TRUE(isWellFormedAccessToken(QString(128, QLatin1Char('0'))));
    // 31 and 129 digits sit just outside the accepted range of 32 to 128.
    EXPECT_FALSE(isWellFormedAccessToken(QString(31, QLatin1Char('a'))));
    EXPECT_FALSE(isWellFormedAccessToken(QString(129, QLatin1Char('a'))));
    EXPECT_FALSE(isWellFormedAccessToken(QString(32, QLatin1Char('A'))));
    EXPECT_FALSE(isWellFormedAccessToken(QString(31, QLatin1Char('a')) + QLatin1Char('g')));
    EXPECT_FALSE(isWellFormedAccessToken(QString()));
}

TEST(AccessToken, MatchesOnlyItself)
{
    const auto token = generateAccessToken();
    EXPECT_TRUE(accessTokenMatches(token, token));
    auto oneDigitOff = token;
    // The last digit becomes '1' if it was '0' and '0' otherwise, so the copy differs in exactly
    // one place whatever the token ends with.
    oneDigitOff[31] = token[31] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    EXPECT_FALSE(accessTokenMatches(oneDigitOff, token));
    EXPECT_FALSE(accessTokenMatches(token.left(31), token));
    EXPECT_FALSE(accessTokenMatches(token + QLatin1Char('0'), token));
    EXPECT_FALSE(accessTokenMatches(QString(), token));
    EXPECT_FALSE(accessTokenMatches(token.toUpper(), token));
    // No token set matches nothing, not even an empty one.
    EXPECT_FALSE(accessTokenMatches(QString(), QString()));
}

} // namespace lumbrel
