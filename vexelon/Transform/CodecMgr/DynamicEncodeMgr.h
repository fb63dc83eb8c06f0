// Encoder of the wavelet-coded formats (0 to 4): 5/3 transform of every
// plane, version-3 coefficient coder (coder tag 2), format version 4.0.
//
// The coded image is the 104-byte header, the LL record and one record per
// detail level from the coarsest to the finest, each level cut into square
// partitions. The header's CRC stays 0 and no tagged fields are written:
// the layer that stores the image as a component does that (the coded
// modality-LUT field for it comes from BuildCodedModalityLUTField).
//
// Encoding is repeatable: a second ProcessFromCanonicalForm without Init
// reuses the transform and writes the same bytes. An image that codes
// larger than the first estimate of the coded buffer gets a larger buffer
// and is coded again; the output does not depend on the estimate.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vexelon/Transform/CodecMgr/EncodeMgr.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"

class VEXELON_EXPORT DynamicEncodeMgr : public EncodeMgr {
 public:
  // The coder byte of the coded modality-LUT field.
  static constexpr uint8_t LUT_CODER_RAW = 0;
  static constexpr uint8_t LUT_CODER_ARITHMETIC = 3;

  // Empty: no image, no canonical buffer.
  DynamicEncodeMgr();
  // Ready for an image of rows x cols and `planes` planes (as Init).
  DynamicEncodeMgr(int rows, int cols, int planes);
  // Copies take over the transform and level sums with the rest (EncodeMgr).
  DynamicEncodeMgr(DynamicEncodeMgr& other);
  DynamicEncodeMgr& operator=(DynamicEncodeMgr& other);
  ~DynamicEncodeMgr() override;

  // planes x buffer cols x buffer rows x 4.
  uint32_t RequiredBufferSizeInBytes() override;
  // Transforms (once per image) and codes. Throws std::logic_error without
  // an image or a canonical buffer large enough for it, and std::range_error
  // for coefficients wider than the coder takes (30 bits of magnitude).
  void ProcessFromCanonicalForm() override;
  // True when the rebuilt field has the inversion copy's length and each
  // byte equals the copy's, or (palette images) selects the same colour.
  bool ValidateInversion(const uint8_t* data, uint32_t length, const StudyDoc::XmlStudy& study) override;
  // Resets for an image of rows x cols x planes (1 or 3) and makes the
  // canonical buffer large enough (reused when it is). Throws
  // std::invalid_argument for an empty image or another plane count and
  // std::length_error for an image too large for the format (more than 9
  // levels, or a canonical buffer beyond 32 bits).
  bool Init(int rows, int cols, int planes) override;

  // The tag-3 field of the held inversion map: u32 field length (bytes that
  // follow it), u8 coder, i16 data minimum, i16 data maximum, then the map
  // (coder 3: arithmetic-coded tiles of 256 x 256; coder 0: raw rows x cols
  // little-endian values). compress asks for coder 3; maps whose tiles the
  // arithmetic coder cannot take, or that would not code smaller than the
  // room, are written raw. `field` receives the buffer (new[]),
  // `fieldLength` the bytes used. Throws std::logic_error without a map.
  void BuildCodedModalityLUTField(bool compress, ByteArray& field, uint32_t& fieldLength);

  // The transform's extrema over the whole buffer (at most 0, at least 0).
  void Xform(int32_t& minimum, int32_t& maximum);
  // The coded buffer size an encode tries first; 0 (the default) takes the
  // estimate from the image size and coefficient bit depth. The coded bytes
  // are the same whatever it is.
  void SetCodedSizeEstimate(uint32_t bytes) { m_codedSizeEstimate = bytes; }

  // Whether the transform and the coding of a large image are spread over
  // the decode pool (true at construction). The coded bytes are the same.
  void SetParallelEncode(bool parallel) { m_parallel = parallel; }
  bool GetParallelEncode() const { return m_parallel; }

  // The level sums of plane 0 (L + 1 values) after the transform.
  const std::vector<int32_t>& LevelSums() const { return m_levelSums; }

 private:
  // Codes the transformed planes into the coded buffer; grows it and codes
  // again when the estimate is too small.
  void Compress();
  // One attempt into [out, out + room); returns off[0]. Throws
  // OutputBitStreamOverflow when room is short.
  uint32_t CompressInto(uint8_t* out, uint32_t room);
  void CheckImage(const char* operation) const;
  // Whether this image's work goes to the pool too: parallel encoding is
  // on, the image has at least `fewestPixels` samples a plane and the pool
  // has threads. Each hand-over costs a wake-up of every thread: the
  // partitions, coded in one hand-over, go from kPoolPixels; the transform's
  // passes, a hand-over each, from kSpreadPixels.
  bool UsePool(int64_t fewestPixels) const;
  // Runs piece over [0, count) in pieces, on the pool when
  // UsePool(kSpreadPixels) says so.
  void Spread(int count, const MatrixWavelet::PassPiece& piece) const;

  static constexpr int64_t kPoolPixels = 512 * 512;
  static constexpr int64_t kSpreadPixels = 1024 * 1024;

  std::unique_ptr<Z5_3_Wavelet<int>> m_wavelet;
  std::vector<int32_t> m_levelSums;
  bool m_transformed;
  uint32_t m_canonicalCapacity;
  // The buffer m_canonicalCapacity describes (made or taken by Init).
  const uint8_t* m_capacityOf = nullptr;
  uint32_t m_codedSizeEstimate = 0;
  bool m_parallel = true;
  // The extrema of the image's samples, from the transform's first pass.
  int32_t m_sampleMinimum = 0;
  int32_t m_sampleMaximum = 0;
};
