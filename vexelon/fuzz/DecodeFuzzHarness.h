// The whole-image decode as a fuzz harness, shared by the libFuzzer target
// and by the test that replays its corpus (corpus/whole_decode).
//
// Input: a coded image. The decoder managers must refuse what they cannot
// decode with an exception and never read or write outside their data.
// Images whose canonical buffer would exceed 64 MiB are left out here, so
// that the fuzzer's memory limit is not what stops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CodecMgr/StaticDecodeMgr.h"

namespace DecodeFuzz {

// True when the input decoded.
inline bool Run(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return false;
  VqkImageHeader header;
  if (!header.ReadFrom(data, size)) return false;
  const bool stored = header.m_version >= VqkImageHeader::VERSION_2_0 &&
                      header.m_imageFormat >= CommonCodecMgr::COLOR_JPEG;
  const int levels = header.m_levels < 0 || header.m_levels > 9 ? 0 : header.m_levels;
  const uint64_t canonical = 3u * static_cast<uint64_t>(CommonCodecMgr::BufferExtent(header.m_rows, levels)) *
                             static_cast<uint64_t>(CommonCodecMgr::BufferExtent(header.m_cols, levels)) * 4u;
  if (canonical > (64u << 20)) return false;
  try {
    if (stored) {
      StaticDecodeMgr mgr;
      mgr.ProcessToCanonicalForm(data, static_cast<uint32_t>(size));
    } else {
      DynamicDecodeMgr mgr;
      mgr.SetParallelDecode(false);
      mgr.ProcessToCanonicalForm(data, static_cast<uint32_t>(size));
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace DecodeFuzz
