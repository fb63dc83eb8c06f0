// Test support: what a zoom-level view holds, read from the section it maps,
// as plain samples (plane after plane), for the pixel interface's tests and
// the server-access module's alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "soloframe/CoeffEngine/SAZoomLevelView.h"

namespace PixelCorpus {

// The view's samples; empty for no view.
inline std::vector<int32_t> ViewSamples(SAZoomLevelView* view) {
  if (!view) return {};
  const size_t n = size_t(view->GetPlanes()) * view->GetRows() * view->GetCols();
  std::vector<int32_t> out(n);
  const unsigned char* data = view->GetData();
  for (size_t i = 0; i < n; ++i)
    out[i] = view->GetBytesPerSample() == 2 ? reinterpret_cast<const int16_t*>(data)[i]
                                            : reinterpret_cast<const int32_t*>(data)[i];
  view->UnmapData();
  return out;
}

}  // namespace PixelCorpus
