// What the pixel-data object asks of a pixel interface's ExecuteRequest: a
// region of a zoom level at a quant level, and how the caller wants the
// samples. Plain values; the caller owns the destination.
#pragma once

#include <cstdint>

struct ReconstructionTarget {
  int32_t firstRow = 0;
  int32_t rows = 0;
  int32_t firstCol = 0;
  int32_t cols = 0;
  int32_t level = 0;        // read as 16 bits
  int32_t quantLevel = 0;   // read as 16 bits
  unsigned char* destination = nullptr;
  int16_t bytesPerSample = 0;
  int32_t destinationStride = 0;  // in samples
  uint8_t dataAssigned = 0;
  uint8_t dataIsUnsigned = 0;     // set by ExecuteRequest
};
