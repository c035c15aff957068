// Planar <-> interleaved copies, and copies with their peak: every channel count and every
// length, including the tails the vector paths leave to the scalar loop, against a plain
// reference.

#include "ndi/SampleLayout.h"
#include "ndi/LevelMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace lumbrel
{

// Covers zero frames and lengths that are not multiples of 4 or 8, for channel counts up to 16.
TEST(SampleLayout, InterleavesAndDeinterleavesEveryShapeExactly)
{
    // Every planar value is i + 0.5, which is never negative, so a slot still holding -7 was left
    // untouched.
    constexpr float guard = -7.0f;
    // Deinterleaving writes each plane from index 3 on, so the first three slots must keep the
    // guard.
    constexpr size_t offset = 3;
    for (const size_t channels : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 12u, 16u})
        for (const size_t frames : {0u, 1u, 3u, 4u, 5u, 8u, 17u, 64u})
        {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << frames << " frames");
            const size_t stride = frames + 5; // planes further apart than their length
            // Each position holds a distinct value, so a sample copied from the wrong slot shows
            // as a mismatch. For example, with 3 frames the stride is 8, and channel 1, frame 2
            // holds planar[10] = 10.5.
            std::vector<float> planar(channels * stride);
            for (size_t i = 0; i < planar.size(); ++i)
                planar[i] = static_cast<float>(i) + 0.5f;

            // One slot past channels * frames, to catch a write beyond the end.
            std::vector<float> interleaved(channels * frames + 1, guard);
            interleaveSamples(planar.data(), stride, channels, frames, interleaved.data());
            for (size_t i = 0; i < frames; ++i)
                for (size_t c = 0; c < channels; ++c)
                    ASSERT_EQ(interleaved[i * channels + c], planar[c * stride + i])
                        << "frame " << i << " channel " << c;
            EXPECT_EQ(interleaved.back(), guard); // nothing written past the frames

            std::vector<std::vector<float>> planes(channels,
                                                   std::vector<float>(offset + frames + 1, guard));
            std::vector<float*> pointers;
            for (auto& plane : planes)
                pointers.push_back(plane.data());
            // Reads back the interleaved buffer checked above, so each plane must equal the
            // original planar data.
            deinterleaveSamples(interleaved.data(), channels, frames, pointers.data(), offset);
            for (size_t c = 0; c < channels; ++c)
            {
                for (size_t i = 0; i < offset; ++i)
                    ASSERT_EQ(planes[c][i], guard) << "channel " << c << " before the offset";
                for (size_t i = 0; i < frames; ++i)
                    ASSERT_EQ(planes[c][offset + i], planar[c * stride + i])
                        << "frame " << i << " channel " << c;
                EXPECT_EQ(planes[c][offset + frames], guard) << "channel " << c;
            }
        }
}

TEST(LevelMeter, PeaksAndCopiesOfEveryLengthIgnoreNaN)
{
    // Puts the loudest sample at every position of every length up to 18. A count of 0 runs once
    // with no samples.
    for (size_t count = 0; count < 19; ++count)
        for (size_t loudest = 0; loudest < std::max<size_t>(count, 1); ++loudest)
        {
            SCOPED_TRACE(testing::Message() << count << " samples, loudest at " << loudest);
            std::vector<float> in(count);
            for (size_t i = 0; i < count; ++i)
                in[i] = (i % 2 == 0 ? 0.25f : -0.25f) * static_cast<float>(i % 3) / 3.0f;
            if (count > 0)
                in[loudest] = -0.75f; // negative: the magnitude counts
            // The NaN sits just after the loudest sample, wrapping to index 0 when the loudest is
            // last. The peak must still be 0.75, so NaN neither wins nor disturbs the comparison.
            if (count > 2)
                in[(loudest + 1) % count] = std::nanf("");
            // An empty block has peak 0.
            const float expected = count > 0 ? 0.75f : 0.0f;
            EXPECT_EQ(blockPeak(in.data(), count), expected);

            // Prefilled with 9, with one extra slot, to catch writes past the samples.
            std::vector<float> out(count + 1, 9.0f);
            EXPECT_EQ(copyWithPeak(out.data(), in.data(), count), expected);
            // NaN never equals itself, so a copied NaN is checked with isnan instead of ASSERT_EQ.
            for (size_t i = 0; i < count; ++i)
                if (!std::isnan(in[i]))
                    ASSERT_EQ(out[i], in[i]) << "sample " << i;
                else
                    ASSERT_TRUE(std::isnan(out[i])) << "sample " << i;
            EXPECT_EQ(out[count], 9.0f); // nothing written past the samples
        }
}

} // namespace lumbrel
