// The vDSP calls drivers use, on strided vectors: every element they should touch, and none other.
#include <Accelerate/Accelerate.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Accelerate, ClearScaleAddAndCopyFollowTheirStrides)
{
    // Interleaved stereo: the left channel is every second float.
    std::vector<float> frames = {1, 10, 2, 20, 3, 30, 4, 40};
    vDSP_vclr(frames.data() + 1, 2, 4);
    EXPECT_EQ(frames, (std::vector<float>{1, 0, 2, 0, 3, 0, 4, 0}));

    const float half = 0.5f;
    vDSP_vsmul(frames.data(), 2, &half, frames.data() + 1, 2, 4);
    EXPECT_EQ(frames, (std::vector<float>{1, 0.5f, 2, 1, 3, 1.5f, 4, 2}));

    std::vector<float> sum(4, -1);
    vDSP_vadd(frames.data(), 2, frames.data() + 1, 2, sum.data(), 1, 4);
    EXPECT_EQ(sum, (std::vector<float>{1.5f, 3, 4.5f, 6}));

    // In place, same stride: allowed.
    vDSP_vadd(sum.data(), 1, sum.data(), 1, sum.data(), 1, 4);
    EXPECT_EQ(sum, (std::vector<float>{3, 6, 9, 12}));

    // A 2 x 3 block out of rows of 4, into rows of 3.
    const std::vector<float> matrix = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<float> copy(6, 0);
    vDSP_mmov(matrix.data(), copy.data(), 3, 2, 4, 3);
    EXPECT_EQ(copy, (std::vector<float>{1, 2, 3, 5, 6, 7}));

    std::vector<double> d = {1, 2, 3};
    const double three = 3;
    vDSP_vsmulD(d.data(), 1, &three, d.data(), 1, 3);
    vDSP_vaddD(d.data(), 1, d.data(), 1, d.data(), 1, 3);
    EXPECT_EQ(d, (std::vector<double>{6, 12, 18}));
    vDSP_vclrD(d.data(), 1, 0);  // nothing to do
    EXPECT_EQ(d[0], 6);
}

}  // namespace
