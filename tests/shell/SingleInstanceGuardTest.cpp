/*
 * Tests the guard that lets one running instance claim a key. deriveGuardKey is checked against
 * fixed digests. The claim tests pair two guards on the same key to cover claiming, refusal,
 * release and destruction. Each claim test uses a fresh random key, so tests and earlier runs do
 * not collide.
 */
#include "app/SingleInstanceGuard.h"

#include <QUuid>
#include <gtest/gtest.h>

namespace lumbrel
{

namespace
{
// A new UUID per call keeps a claim left by one test from affecting another.
QString uniqueKey()
{
    return QStringLiteral("lumbrel-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}
} // namespace

TEST(DeriveGuardKey, IsTheLowerCaseHexSha1OfKeyAndSuffix)
{
    struct Case
    {
        QString key, suffix, expected;
    };
    const Case cases[] = {
        {"some_random_key", "_memLockKey", "f90e5206ad04a96a53828a640a1fc2ad6ecc6a5f"},
        {"some_random_key", "_sharedmemKey", "623f0940745f8d0e7e56846c17dd31b8fc7048ac"},
        {QString::fromUtf8("Straße"), "_x", "ded8d27eac58952d6f09497132bdb0cd01acfd65"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(deriveGuardKey(c.key, c.suffix), c.expected) << c.key.toStdString();
}

TEST(SingleInstanceGuard, RefusesASecondClaimUntilTheFirstIsReleased)
{
    const auto key = uniqueKey();
    SingleInstanceGuard first(key);
    ASSERT_FALSE(first.anotherInstanceRunning());
    ASSERT_TRUE(first.tryStart());
    // After its own tryStart, a guard must still report no other instance.
    EXPECT_FALSE(first.anotherInstanceRunning()) << "a guard never sees its own claim as another";

    SingleInstanceGuard second(key);
    EXPECT_TRUE(second.anotherInstanceRunning());
    EXPECT_FALSE(second.tryStart());

    // Releasing the first claim must let the second guard claim the key at once.
    first.release();
    EXPECT_FALSE(second.anotherInstanceRunning());
    EXPECT_TRUE(second.tryStart());
}

TEST(SingleInstanceGuard, ConstructingAGuardLeavesARunningClaimIntact)
{
    const auto key = uniqueKey();
    SingleInstanceGuard running(key);
    ASSERT_TRUE(running.tryStart());

    // The clean-up of a left-over segment must not remove a live instance's segment.
    SingleInstanceGuard newcomer(key);
    EXPECT_TRUE(newcomer.anotherInstanceRunning());
    EXPECT_FALSE(newcomer.tryStart());
}

TEST(SingleInstanceGuard, DestructionReleasesTheClaim)
{
    const auto key = uniqueKey();
    {
        SingleInstanceGuard first(key);
        ASSERT_TRUE(first.tryStart());
    }
    SingleInstanceGuard next(key);
    EXPECT_TRUE(next.tryStart());
}

} // namespace lumbrel
