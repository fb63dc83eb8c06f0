/*
 * Converts planes of 16-bit luma and colour differences into clamped 8-bit RGB. The packed
 * conversions share one path: a plan divides the rows into bands, workers take the upper bands,
 * the calling thread takes the last one, and all workers are joined before returning. The
 * per-pixel formula is a template argument of that path, so both input conventions use the same
 * loop. The planar and interleaved forms are plain loops on the calling thread.
 */
#include "vexelon/Transform/SigProc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>

#include "basekit/OS/Processors.h"
#include "platform/Log.h"
#include "vexelon/Transform/ColourConversions.h"

namespace SigProc {

namespace {

const int kMaxThreads = 8;
const int kMinBandRows = 64;

// Number of worker starts still to be refused on purpose; 0 in normal running.
std::atomic<int> failNextWorkerStarts{0};

inline uint32_t Clamp8(int16_t value) {
  return value >= 256 ? 255u : (value < 0 ? 0u : static_cast<uint32_t>(value));
}

// One YBR_FULL pixel, truncated toward zero and held as a 16-bit value
// (wrapping first when it leaves the 16-bit range).
inline void YbrfPixel(int16_t y, int16_t cb, int16_t cr, int16_t* red, int16_t* green,
                      int16_t* blue) {
  // Example: y = 100, cb = 128, cr = 138 gives red 114.019, green 92.859 and blue 100, stored as
  // 114, 92 and 100.
  const double luma = y;
  const double blueDiff = cb - 128;
  const double redDiff = cr - 128;
  *red = static_cast<int16_t>(static_cast<int32_t>(luma + 1.4019 * redDiff));
  *green = static_cast<int16_t>(static_cast<int32_t>(luma - 0.7141 * redDiff - 0.3441 * blueDiff));
  *blue = static_cast<int16_t>(static_cast<int32_t>(luma + 1.7718 * blueDiff));
}

struct Planes {
  const short* y;
  const short* cb;
  const short* cr;
  int cols;
  int stride;
};

// Converts rows [first, first + count) into packed pixels.
template <void (*Pixel)(int16_t, int16_t, int16_t, int16_t*, int16_t*, int16_t*)>
void PackedRows(const Planes& in, int first, int count, uint32_t* out, int outStride) {
  for (int r = first; r < first + count; ++r) {
    const std::ptrdiff_t inRow = static_cast<std::ptrdiff_t>(r) * in.stride;
    const short* y = in.y + inRow;
    const short* cb = in.cb + inRow;
    const short* cr = in.cr + inRow;
    uint32_t* dst = out + static_cast<std::ptrdiff_t>(r) * outStride;
    for (int c = 0; c < in.cols; ++c) {
      int16_t red, green, blue;
      Pixel(y[c], cb[c], cr[c], &red, &green, &blue);
      dst[c] = (Clamp8(red) << 16) | (Clamp8(green) << 8) | Clamp8(blue);
    }
  }
}

// Starts a worker; false when the system refused the thread.
template <class Work>
bool StartWorker(std::thread& worker, Work work) {
  int pending = failNextWorkerStarts.load();
  while (pending > 0) {
    // Each refused start uses up exactly one count even when conversions run concurrently. A
    // failed exchange reloads pending, so the loop ends once the count reaches 0.
    if (failNextWorkerStarts.compare_exchange_weak(pending, pending - 1)) return false;
  }
  try {
    // New threads inherit the scheduling policy, priority and nice value of
    // the calling thread, so each worker runs at the caller's priority.
    worker = std::thread(work);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Splits the rows into bands and converts them on the workers and the
// calling thread. convertRows(first, count) must not throw.
template <class ConvertRows>
void ConvertInBands(int rows, ConvertRows convertRows) {
  // With 200 rows and a limit of 8, the plan is 3 bands of 66 rows: workers take rows 0 to 65 and
  // 66 to 131, and the calling thread takes 132 to 199, including the 2 left over.
  const RowBands plan = PlanRowBands(rows, ConversionThreadLimit());
  if (plan.bands <= 1) {
    convertRows(0, rows);
    return;
  }
  const int h = plan.bandRows;
  std::array<std::thread, kMaxThreads> workers;
  std::array<bool, kMaxThreads> refused{};
  bool anyRefused = false;
  for (int i = 0; i < plan.bands - 1; ++i) {
    // The index and band height are captured by value because the loop moves on while the worker
    // runs.
    refused[i] = !StartWorker(workers[i], [convertRows, i, h] { convertRows(i * h, h); });
    anyRefused = anyRefused || refused[i];
  }
  const int last = (plan.bands - 1) * h;
  convertRows(last, rows - last);
  // Refused bands are made up here, after the calling thread's own band, so a shortage of threads
  // costs time but no rows.
  if (anyRefused) {
    CALPENO_LOG(LM_WARNING,
                "SigProc::ConvertInBands: a conversion thread could not be started; "
                "its rows are converted on the calling thread\n");
    for (int i = 0; i < plan.bands - 1; ++i)
      if (refused[i]) convertRows(i * h, h);
  }
  // Slots that were refused or not needed hold no thread and are skipped. Joining is required
  // before returning: the workers use the caller's planes by reference, and destroying a joinable
  // std::thread ends the process. That is also why convertRows must not throw.
  for (std::thread& worker : workers)
    if (worker.joinable()) worker.join();
}

template <void (*Pixel)(int16_t, int16_t, int16_t, int16_t*, int16_t*, int16_t*)>
void ConvertPacked(const short* Y, const short* Cb, const short* Cr, int rows, int cols,
                   int stride, uint32_t* out, int outStride) {
  // An empty image returns before any planning and leaves the output untouched.
  if (rows <= 0 || cols <= 0) return;
  const Planes in{Y, Cb, Cr, cols, stride};
  ConvertInBands(rows, [&in, out, outStride](int first, int count) {
    PackedRows<Pixel>(in, first, count, out, outStride);
  });
}

int ComputeThreadLimit() {
  // A processor count below 1 is taken as 1.
  const int processors = Calpeno::NumberOfProcessors();
  return std::min(std::max(processors, 1), kMaxThreads);
}

}  // namespace

int ConversionThreadLimit() {
  static const int limit = ComputeThreadLimit();
  return limit;
}

RowBands PlanRowBands(int rows, int threadLimit) {
  if (rows <= 0) return RowBands{1, 0};
  const int limit = std::min(std::max(threadLimit, 1), kMaxThreads);
  // At least one band always results, so the division below cannot be by zero. 127 rows still give
  // a single band; 128 give two.
  const int bands = std::max(std::min(limit, rows / kMinBandRows), 1);
  return RowBands{bands, rows / bands};
}

void YBRF_to_RGB(const short* Y, const short* Cb, const short* Cr, int rows, int cols,
                 int stride, uint32_t* out, int outStride) {
  ConvertPacked<YbrfPixel>(Y, Cb, Cr, rows, cols, stride, out, outStride);
}

void YBRFE_to_RGB(const short* Y, const short* Cb, const short* Cr, int rows, int cols,
                  int stride, uint32_t* out, int outStride) {
  ConvertPacked<YbrFullToRgb>(Y, Cb, Cr, rows, cols, stride, out, outStride);
}

void YBRFE_to_RGB_planar(const short* Y, const short* Cb, const short* Cr, int rows, int cols,
                         int stride, uint8_t* out, int outStride) {
  if (rows <= 0 || cols <= 0) return;
  // Computed in ptrdiff_t, as are the row offsets, so that large images do not overflow an int.
  // The plane distance follows the output stride, so any padding at the row ends counts too.
  const std::ptrdiff_t planeSize = static_cast<std::ptrdiff_t>(rows) * outStride;
  for (int r = 0; r < rows; ++r) {
    const std::ptrdiff_t inRow = static_cast<std::ptrdiff_t>(r) * stride;
    uint8_t* red = out + static_cast<std::ptrdiff_t>(r) * outStride;
    uint8_t* green = red + planeSize;
    uint8_t* blue = green + planeSize;
    for (int c = 0; c < cols; ++c) {
      int16_t R, G, B;
      YbrFullToRgb(Y[inRow + c], Cb[inRow + c], Cr[inRow + c], &R, &G, &B);
      red[c] = static_cast<uint8_t>(Clamp8(R));
      green[c] = static_cast<uint8_t>(Clamp8(G));
      blue[c] = static_cast<uint8_t>(Clamp8(B));
    }
  }
}

void YBRFE_to_RGB_interleaved(const short* Y, const short* Cb, const short* Cr, int rows,
                              int cols, int stride, uint8_t* out, int outStride) {
  if (rows <= 0 || cols <= 0) return;
  for (int r = 0; r < rows; ++r) {
    const std::ptrdiff_t inRow = static_cast<std::ptrdiff_t>(r) * stride;
    // The stride counts pixels here, hence the factor 3 for bytes.
    uint8_t* dst = out + 3 * static_cast<std::ptrdiff_t>(r) * outStride;
    for (int c = 0; c < cols; ++c) {
      int16_t R, G, B;
      YbrFullToRgb(Y[inRow + c], Cb[inRow + c], Cr[inRow + c], &R, &G, &B);
      dst[3 * c] = static_cast<uint8_t>(Clamp8(R));
      dst[3 * c + 1] = static_cast<uint8_t>(Clamp8(G));
      dst[3 * c + 2] = static_cast<uint8_t>(Clamp8(B));
    }
  }
}

namespace Testing {
// A negative count is stored as 0, and a new call replaces what was left of the previous one.
void FailNextWorkerStarts(int count) { failNextWorkerStarts.store(std::max(count, 0)); }
}  // namespace Testing

}  // namespace SigProc
