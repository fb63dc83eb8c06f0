// YBR-to-RGB conversion of decoded colour planes for display.
//
// After a colour coded image has been inverse transformed, its three 16-bit
// planes hold Y, Cb and Cr. These functions turn them into 8-bit RGB: packed
// 32-bit pixels 0x00RRGGBB for zoom-level views, or byte planes and byte
// triplets. All take the Y, Cb and Cr planes (rows of `stride` samples each,
// the same stride for all three), the image size, the output and the output
// row stride (in output elements: pixels, or bytes per colour).
//
// Two input conventions:
//  - YBRF: Y, Cb, Cr in 0..255, colour differences centred on 128; results
//    are truncated toward zero;
//  - YBRFE: the same with 3 fractional bits (8 times the value), converted
//    with YbrFullToRgb (rounded).
// Each colour is clamped to 0..255 after it has been held as a 16-bit value.
//
// The packed forms split images of 128 rows or more into row bands
// converted on several threads (at most 8, at least 64 rows a band); the
// calling thread converts the last band and returns only when every band is
// done. Concurrent calls are independent.
#pragma once

#include <cstdint>

#include "vexelon/VexelonExport.h"

namespace SigProc {

// out + r * outStride is row r; pixel = (R << 16) | (G << 8) | B.
VEXELON_EXPORT void YBRF_to_RGB(const short* Y, const short* Cb, const short* Cr, int rows,
                                int cols, int stride, uint32_t* out, int outStride);
VEXELON_EXPORT void YBRFE_to_RGB(const short* Y, const short* Cb, const short* Cr, int rows,
                                 int cols, int stride, uint32_t* out, int outStride);

// Three byte planes of rows * outStride bytes one after the other: red at
// out, green at out + rows * outStride, blue at out + 2 * rows * outStride.
// Converted on the calling thread.
VEXELON_EXPORT void YBRFE_to_RGB_planar(const short* Y, const short* Cb, const short* Cr,
                                        int rows, int cols, int stride, uint8_t* out,
                                        int outStride);

// Red, green, blue per pixel; row r starts at out + 3 * r * outStride.
// Converted on the calling thread.
VEXELON_EXPORT void YBRFE_to_RGB_interleaved(const short* Y, const short* Cb, const short* Cr,
                                             int rows, int cols, int stride, uint8_t* out,
                                             int outStride);

// The most threads one packed conversion uses: the processor count, within
// 1..8, fixed at first use for the life of the process.
VEXELON_EXPORT int ConversionThreadLimit();

// How a packed conversion of `rows` rows is split for a thread limit (taken
// within 1..8): `bands` = min(limit, rows / 64); when it is 2 or more, bands - 1 workers
// take `bandRows` = rows / bands rows each from the top and the calling
// thread takes the rest.
struct RowBands {
  int bands;
  int bandRows;
};
VEXELON_EXPORT RowBands PlanRowBands(int rows, int threadLimit);

namespace Testing {
// Makes the next `count` worker starts fail as if the system had refused
// the thread (test seam; the band must still be converted).
VEXELON_EXPORT void FailNextWorkerStarts(int count);
}  // namespace Testing

}  // namespace SigProc
