// The whole-image decode as a fuzz harness, shared by the libFuzzer target
// and by the test that replays its corpus (corpus/whole_decode).
//
// Input: a coded image. The decoder managers must refuse what they cannot
// decode with an exception and never read or write outside their data. The
// canonical buffer ceiling is lowered to 64 MiB for the run, so that images
// declaring more are refused by the decoder's own check (which the fuzzer
// thereby exercises) rather than by the fuzzer's memory limit.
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
  struct Ceiling {
    uint64_t previous = CommonCodecMgr::GetCanonicalCeiling();
    Ceiling() { CommonCodecMgr::SetCanonicalCeiling(64u << 20); }
    ~Ceiling() { CommonCodecMgr::SetCanonicalCeiling(previous); }
  } ceiling;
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
