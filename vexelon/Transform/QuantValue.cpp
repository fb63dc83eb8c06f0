/*
 * Computes an integer quantiser step as a product of factors for bit depth, image size, band and
 * quality, rounded to nearest.
 */
#include "vexelon/Transform/QuantValue.h"

#include <cmath>

short VexelonComputeQuantValue(short bitDepth, short levels, short smallerSide, short level, short quality) {
  const int band = level == -1 ? levels : level;
  if (quality == 0 || static_cast<unsigned short>(quality) >= 8 || band < 0 || band > levels) return 1;

  // A side of 256 gives 1.0, a side of 8192 gives 2.0.
  const double sizeFactor =
      smallerSide <= 128 ? 1.0 : (std::log(static_cast<double>(smallerSide)) / std::log(2.0) - 8.0) / 5.0 + 1.0;
  const double depthFactor = std::exp(std::log(std::sqrt(2.0)) * (bitDepth - 8) * 0.25);
  // Doubles for every two levels finer; the LL band gets 1.
  const double levelFactor = std::exp(std::log(std::sqrt(2.0)) * (levels - band));
  const double coarseFactor =
      levels >= 4 ? std::exp(std::log(0.5) * (static_cast<double>(band) / (levels + 1))) : 1.0;
  const int q2 = quality * quality + 1;
  const double qualityFactor = std::sqrt(std::log(static_cast<double>(q2)) / std::log(2.0));

  const double step = depthFactor * sizeFactor * coarseFactor * levelFactor * qualityFactor + 0.5;
  return static_cast<short>(static_cast<int>(step));
}
