// The region-synthesis self-test shared by the wavelet classes: every window
// that starts within K samples of the top-left border and ends within K
// samples of the bottom-right one is rebuilt from the bands of a random
// 128 x 128 matrix and compared with the original.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <vector>

#include "platform/Log.h"
#include "vexelon/Transform/WaveletXforms/MatrixWavelet.h"

namespace RegionValidation {

// The C library's generator cut to 0 .. 32767, the range the self-tests scale
// from on every platform (glibc's own range is 0 .. 2^31 - 1).
inline int Rand15() { return std::rand() & 0x7fff; }

// Returns normally when all windows match and throws std::exception at the first that does not.
// The range of windows follows the wavelet's own kernel offset.
template <typename T>
void Run(MatrixWavelet& wavelet, const char* failureMessage) {
  const int side = 128;
  const int size = side * side;
  const int K = wavelet.GetKernelOffset();
  std::vector<T> image(size), copy(size), LL(size), LH(size), HL(size), HH(size);

  // Sides of 128 and 127 cover even and odd lengths in both directions; the stride stays 128.
  for (int R = side; R >= side - 1; --R) {
    for (int C = side; C >= side - 1; --C) {
      for (int i = 0; i < size; ++i) {
        image[i] = copy[i] = static_cast<T>(Rand15() * 4095 / 32767);
      }
      wavelet.AnalyzeMatrix(image.data(), R, C, side, LL.data(), side, LH.data(), side,
                            HL.data(), side, HH.data(), side);
      // The row count shrinks as startRow grows, so a window never passes the matrix end. With K =
      // 4 and R = 128, startRow 0 tries counts 128 down to 124, and startRow 4 tries only 124.
      for (int startRow = 0; startRow <= K; ++startRow) {
        for (int rowCount = R - startRow; rowCount >= R - K; --rowCount) {
          for (int startCol = 0; startCol <= K; ++startCol) {
            for (int colCount = C - startCol; colCount >= C - K; --colCount) {
              // Clears the previous window's samples, which could otherwise hide values that this
              // synthesis failed to write.
              std::fill(image.begin(), image.end(), T(0));
              int windowRows, windowCols, firstRow, rowCoeffs, firstCol, colCoeffs;
              int rowMargin, colMargin, rowOffset, colOffset;
              bool atLeft, atRight, atTop, atBottom;
              wavelet.ComputeMatrixCoeffBounds(startRow, rowCount, startCol, colCount, R, C,
                                               windowRows, windowCols, firstRow, rowCoeffs,
                                               firstCol, colCoeffs, rowMargin, colMargin,
                                               rowOffset, colOffset, atLeft, atRight, atTop,
                                               atBottom);
              // The band pointers start after the margin, because SynthesizeMatrix reaches back
              // for it itself. With K = 4, startRow 4 gives firstRow 0 and rowMargin 2, so the
              // bands start at row 2.
              const int bandOffset = (firstRow + rowMargin) * side + firstCol + colMargin;
              // The rebuilt window can begin before the requested one. With K = 4, startRow 3
              // gives rowOffset 3, so out begins at row 0 and the samples land at their original
              // positions.
              T* out = image.data() + (startRow - rowOffset) * side + (startCol - colOffset);
              wavelet.SynthesizeMatrix(out, windowRows, windowCols, side,
                                       LL.data() + bandOffset, side, LH.data() + bandOffset,
                                       side, HL.data() + bandOffset, side,
                                       HH.data() + bandOffset, side, atLeft, atRight, atTop,
                                       atBottom);
              int errors = 0;
              // Only the requested window is compared, not the extra samples rebuilt around it.
              for (int r = startRow; r < startRow + rowCount; ++r) {
                for (int c = startCol; c < startCol + colCount; ++c) {
                  if (image[r * side + c] != copy[r * side + c]) ++errors;
                }
              }
              if (errors != 0) {
                // failureMessage serves as the log format, so it must accept six ints: the error
                // count, the window's sample count and the four edge flags.
                CALPENO_LOG(LM_CRITICAL, failureMessage, errors, rowCount * colCount,
                            int(atLeft), int(atRight), int(atTop), int(atBottom));
                CALPENO_LOG(LM_CRITICAL,
                            "      matrix [%d x %d] - frow = %d, trow = %d, fcol = %d, "
                            "tcol = %d\n",
                            R, C, startRow, rowCount, startCol, colCount);
                throw std::exception();
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace RegionValidation
