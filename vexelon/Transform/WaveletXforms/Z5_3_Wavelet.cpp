#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "vexelon/Transform/WaveletXforms/Internals/Lifting53.h"
#include "vexelon/Transform/WaveletXforms/Internals/Lifting53Wide.h"
#include "vexelon/Transform/WaveletXforms/Internals/LiftingWaveletMembers.h"
#include "vexelon/Transform/WaveletXforms/Internals/ScratchAllocation.h"

namespace {

const int kFiveThreeKernelOffset = 2;

}  // namespace

template <typename T>
const char* const Z5_3_Wavelet<T>::kValidationFailed =
    "z5_3 wavelet failed inversion - %d errors (out of %d) [L=%d, R=%d, T=%d, B=%d]\n";
template <typename T>
const char* const Z5_3_Wavelet<T>::kValidationPassed = "Z5_3 wavelet passed validation\n";
template <typename T>
const char* const Z5_3_Wavelet<T>::kAnalyzeMatrix = "Z5_3_Wavelet::AnalyzeMatrix";
template <typename T>
const char* const Z5_3_Wavelet<T>::kSynthesizeMatrix = "Z5_3_Wavelet::SynthesizeMatrix";

template <typename T>
Z5_3_Wavelet<T>::Z5_3_Wavelet()
    : LiftingWavelet<T, Z5_3_Wavelet<T>>(kFiveThreeKernelOffset), m_scratchCapacity(0) {}

template <typename T>
Z5_3_Wavelet<T>::Z5_3_Wavelet(const Z5_3_Wavelet& other)
    : LiftingWavelet<T, Z5_3_Wavelet<T>>(other), m_scratchCapacity(0) {}

template <typename T>
Z5_3_Wavelet<T>& Z5_3_Wavelet<T>::operator=(const Z5_3_Wavelet& other) {
  LiftingWavelet<T, Z5_3_Wavelet<T>>::operator=(other);
  return *this;
}

template <typename T>
Z5_3_Wavelet<T>::~Z5_3_Wavelet() = default;

// --- Lifting.

template <typename T>
template <typename S, typename Raw>
void Z5_3_Wavelet<T>::AnalyzeRuns(const S* x, int N, int xStride, int width, S* low,
                                  int lowStride, S* high, int highStride, Raw*) {
  Lifting53::Analyze(x, N, xStride, width, low, lowStride, high, highStride);
}

template <typename T>
template <typename S, typename Raw>
void Z5_3_Wavelet<T>::AnalyzeContiguous(const S* x, int N, S* low, S* high, Raw*) {
  Lifting53::AnalyzeVector(x, N, low, high);
}

template <typename T>
template <typename S>
void Z5_3_Wavelet<T>::SynthesizeRuns(S* out, int N, int outStride, int width, const S* low,
                                     int lowStride, const S* high, int highStride,
                                     bool atStart, bool atEnd) {
  Lifting53::Synthesize(out, N, outStride, width, low, lowStride, high, highStride, atStart,
                        atEnd);
}

template <typename T>
template <typename S>
void Z5_3_Wavelet<T>::SynthesizeContiguous(S* out, int N, const S* low, const S* high,
                                           bool atStart, bool atEnd) {
  Lifting53::SynthesizeVector(out, N, low, high, atStart, atEnd);
}

// --- Scratch.

template <typename T>
void Z5_3_Wavelet<T>::releaseBuffer() {
  if (m_scratchCapacity != 0) {
    m_scratch.reset();
    m_scratchCapacity = 0;
  }
}

template <typename T>
void Z5_3_Wavelet<T>::prepareBuffer(int rows, int cols) {
  const int64_t K = this->m_kernelOffset;
  const int64_t b = 2 * K + (int64_t(std::max(cols, 0)) + 1) / 2;
  const int64_t c = 2 * K + (int64_t(std::max(rows, 0)) + 1) / 2;
  const int64_t count = (2 * b) * (2 * c);
  const bool fits = count <= INT32_MAX / static_cast<int64_t>(sizeof(T));
  const int64_t length = fits ? count * static_cast<int64_t>(sizeof(T)) : INT64_MAX;
  if (m_scratchCapacity >= length) return;
  m_scratch.reset();
  m_scratchCapacity = 0;
  if (fits) m_scratch = ScratchAllocation::Allocate<T>(count);
  if (!m_scratch) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "Z5_3_Wavelet::prepareBuffer: Failed to allocate memory for m_scratch. "
                  "Length = %llu, Rows = %lld, Cols = %lld",
                  static_cast<unsigned long long>(count) * sizeof(T),
                  static_cast<long long>(2 * c), static_cast<long long>(2 * b));
    ScratchAllocation::ThrowAllocationFailure(message, __FILE__, __LINE__);
  }
  m_scratchCapacity = static_cast<int>(length);
}

namespace {

// Rows of a strip of SynthesizeLevelFromBands (even, so that a strip
// starts on an even row): the one even row below a strip is made twice.
const int kBandStripRows = 16;
// The fewest samples of a level whose strips are spread.
const long long kSpreadBandSamples = 1LL << 18;

// The vertical step of the 5/3 synthesis for even row 2k of one run of
// columns: its low row `s` and the high rows before and after it.
template <typename T>
void EvenRow(T* x, const T* s, const T* dp, const T* dc, int width) {
  using namespace WaveletArithmetic;
  for (int c = 0; c < width; ++c) x[c] = Store<T>(Sub(s[c], Shr(Add(Add(dp[c], dc[c]), 2), 2)));
}

// Odd row 2k + 1 from its high row and the even rows around it, as stored.
template <typename T>
void OddRow(T* x, const T* d, const T* above, const T* below, int width) {
  using namespace WaveletArithmetic;
  for (int c = 0; c < width; ++c) x[c] = Store<T>(Add(d[c], Shr(Add(above[c], below[c]), 1)));
}

}  // namespace

template <typename T>
void Z5_3_Wavelet<T>::SynthesizeLevelFromBands(T* out, int rows, int cols, const T* low, const T* detail,
                                               long detailStride, const MatrixWavelet::PassSpread* spread,
                                               int* planeSum, const MatrixWavelet::PassPiece* rowsRebuilt) {
  if (planeSum) *planeSum = 0;
  if (rows <= 0 || cols <= 0) return;
  const int nd = rows / 2;                      // high rows (the low ones: rows - nd)
  const int f = cols - cols / 2, g = cols / 2;  // low and high columns
  static const Lifting53::Vectors widest = Lifting53::WidestVectors();
  const Lifting53::InPlaceKernels<T> kernels = Lifting53::InPlaceKernelsFor<T>(widest);
  const int strips = (rows + kBandStripRows - 1) / kBandStripRows;
  std::atomic<uint32_t> sum(0);
  const MatrixWavelet::PassPiece piece = [&](int first, int last) {
    // Three rows of the vertical step (low half then high half each): the
    // even row above, the one below, and the odd row between them.
    std::vector<T> work(static_cast<size_t>(3) * cols);
    T* above = work.data();
    T* below = above + cols;
    T* odd = below + cols;
    // Even row 2k: its low row (left: the low band; right: the first
    // band) and the second / third band's rows k - 1 and k, mirrored at the
    // edges; a single row is its own low row.
    const auto even = [&](int k, T* x) {
      const T* bands = detail + k * detailStride;
      if (nd == 0) {
        std::copy(low + static_cast<long>(k) * f, low + static_cast<long>(k) * f + f, x);
        std::copy(bands, bands + g, x + f);
        return;
      }
      const T* dp = detail + (k > 0 ? k - 1 : 0) * detailStride;
      const T* dc = detail + (k < nd ? k : k - 1) * detailStride;
      EvenRow(x, low + static_cast<long>(k) * f, dp + f, dc + f, f);
      EvenRow(x + f, bands, dp + 2 * f, dc + 2 * f, g);
    };
    uint32_t own = 0;
    const auto horizontal = [&](int r, const T* halves) {
      T* row = out + static_cast<long>(r) * cols;
      if (planeSum)
        own += kernels.summedRow(row, cols, halves, halves + f);
      else
        kernels.row(row, cols, halves, halves + f);
    };
    for (int strip = first; strip < last; ++strip) {
      const int r0 = strip * kBandStripRows, r1 = std::min(r0 + kBandStripRows, rows);
      even(r0 / 2, above);
      for (int k = r0 / 2; 2 * k < r1; ++k) {
        horizontal(2 * k, above);
        if (2 * k + 1 >= r1) break;
        // Row 2k + 1 exists (k < nd); the even row below it is mirrored at
        // the bottom edge.
        const T* next = above;
        if (2 * k + 2 < rows) {
          even(k + 1, below);
          next = below;
        }
        const T* d = detail + k * detailStride;
        OddRow(odd, d + f, above, next, f);
        OddRow(odd + f, d + 2 * f, above + f, next + f, g);
        horizontal(2 * k + 1, odd);
        std::swap(above, below);
      }
    }
    if (planeSum) sum.fetch_add(own, std::memory_order_relaxed);
    if (rowsRebuilt) (*rowsRebuilt)(first * kBandStripRows, std::min(last * kBandStripRows, rows));
  };
  if (spread && static_cast<long long>(rows) * cols >= kSpreadBandSamples)
    (*spread)(strips, piece);
  else
    piece(0, strips);
  if (planeSum) *planeSum = static_cast<int>(sum.load());
}

template class LiftingWavelet<int, Z5_3_Wavelet<int>>;
template class LiftingWavelet<short, Z5_3_Wavelet<short>>;
template class Z5_3_Wavelet<int>;
template class Z5_3_Wavelet<short>;
