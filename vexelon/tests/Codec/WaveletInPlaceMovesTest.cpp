// The whole buffer after a multi-level analysis, not only its bands, must be
// what the in-place row and column moves leave: the encoder codes each
// subband at the next level's size (one row or column beyond the band when
// the parent is odd) and takes the coefficient bit depth over the whole
// buffer, so those values reach the coded bytes.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "vexelon/Transform/WaveletXforms/WaveletXforms.h"

namespace {

int CeilShift(int n, int s) { return (n + (1 << s) - 1) >> s; }

// The moves one sample run at a time: rows from the last to the first, row
// r analysed into row r + 1 one column to the right (high half CBi further
// on); then columns from left to right, column j analysed from rows 1 .. R of
// column j + 1 into its band positions.
template <typename S>
void ReferenceAnalysis(MatrixWavelet& wavelet, S* data, int rows, int cols, int bufRows, int bufCols, int levels) {
  for (int level = 1; level <= levels; ++level) {
    const int R = CeilShift(rows, level - 1), C = CeilShift(cols, level - 1);
    const int Ci = CeilShift(cols, level);
    const int RBi = CeilShift(bufRows, level), CBi = CeilShift(bufCols, level);
    for (int r = R - 1; r >= 0; --r) {
      S* below = data + (r + 1) * bufCols + 1;
      wavelet.AnalyzeVector(data + r * bufCols, C, below, below + CBi);
    }
    for (int j = 0; j < Ci; ++j)
      wavelet.AnalyzeColumn(data + bufCols + j + 1, R, bufCols, data + j, bufCols, data + RBi * bufCols + j, bufCols);
    for (int j = 0; j < C - Ci; ++j)
      wavelet.AnalyzeColumn(data + bufCols + CBi + j + 1, R, bufCols, data + CBi + j, bufCols,
                            data + RBi * bufCols + CBi + j, bufCols);
  }
}

template <typename S>
void CheckWholeBuffer(MatrixWavelet& wavelet, const char* label) {
  const int sizes[][2] = {{37, 45}, {64, 31}, {129, 129}, {150, 77}};
  std::mt19937 random(5);
  std::uniform_int_distribution<int> value(-2000, 2000);
  for (const auto& size : sizes) {
    const int rows = size[0], cols = size[1], levels = 3;
    const int bufRows = (CeilShift(rows, levels) + 8) << levels, bufCols = (CeilShift(cols, levels) + 8) << levels;
    std::vector<S> plane(static_cast<size_t>(bufRows) * bufCols, 0);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) plane[static_cast<size_t>(r) * bufCols + c] = static_cast<S>(value(random));
    std::vector<S> reference = plane;
    wavelet.InPlaceMallatAnalyze(plane.data(), rows, cols, bufRows, bufCols, levels, nullptr);
    ReferenceAnalysis(wavelet, reference.data(), rows, cols, bufRows, bufCols, levels);
    size_t differences = 0;
    for (size_t i = 0; i < plane.size(); ++i) differences += plane[i] != reference[i];
    EXPECT_EQ(differences, 0u) << label << " " << rows << " x " << cols;
  }
}

TEST(WaveletInPlaceMoves, WholeBufferMatchesTheMovesOfTheTechnique) {
  Z5_3_Wavelet<int> z53;
  CheckWholeBuffer<int>(z53, "5/3 int");
  Z5_3_Wavelet<short> z53s;
  CheckWholeBuffer<short>(z53s, "5/3 short");
  Z10_2_Wavelet<int> z102(0x20003);
  CheckWholeBuffer<int>(z102, "10/2 int");
}

}  // namespace
