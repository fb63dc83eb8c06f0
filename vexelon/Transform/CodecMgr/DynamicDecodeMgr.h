// Decoder manager of the wavelet formats, and the static level decoders that
// the pixel interfaces call as coefficient blocks arrive.
//
// ProcessToCanonicalForm decodes a whole coded image: the LL record, every
// detail level from the coarsest to the finest, the inverse transform of
// each plane, then the tagged fields (pre-processing records, the modality
// LUT inversion map, the remapped extrema). From format 2.2 on the LL record
// carries the sum of plane 0's LL band, which must match (a mismatch throws
// std::runtime_error), and the last record the sum of plane 0, whose mismatch
// is logged.
//
// The level decoders decode one record straight into the caller's planes:
// the LL record into the LL band of every plane, or a detail-level record
// (all its partitions) into the level's LH, HL and HH bands. Arguments:
//   version          the component's version word
//   format           accepted, not used
//   rows, cols       the subband size: ceil(image rows / 2^s) and
//                    ceil(image cols / 2^s) for level s (s = L for LL)
//   stride           row stride of the planes, in coefficients
//   planes           1 or 3
//   planeDistance    distance between planes, in coefficients
//   data, length     the record and its byte count; nothing outside
//                    [data, data + length) is read
//   partitionSide    CommonCodecMgr::GetPartitionDimension(version, larger
//                    image side) (not used by the LL forms)
// A damaged record throws CorruptDataStream; the planes may then be partly
// written. The 16-bit forms keep the low 16 bits of each coefficient: they
// are exact only while the header's coefficient bit depth is at most 17.
// The detail form of DecodeLevelShorts spreads a level of several
// partitions over the decode pool. The level decoders are re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/Transform/CodecMgr/DecodeMgr.h"
#include "vexelon/Transform/WaveletXforms/MatrixWavelet.h"
#include "vexelon/VexelonExport.h"

class VEXELON_EXPORT DynamicDecodeMgr : public DecodeMgr {
 public:
  DynamicDecodeMgr();
  explicit DynamicDecodeMgr(const BufferPoolPtr& pool);
  // Copying moves the buffers and the wavelet, and shares the pool.
  DynamicDecodeMgr(DynamicDecodeMgr& other);
  DynamicDecodeMgr& operator=(DynamicDecodeMgr& other);
  ~DynamicDecodeMgr() override;

  void ProcessToCanonicalForm(const uint8_t* data, uint32_t length) override;

  // Whether ProcessToCanonicalForm spreads levels of several partitions
  // over the decode pool (true at construction). The result is the same.
  void SetParallelDecode(bool parallel) { m_parallel = parallel; }
  bool GetParallelDecode() const { return m_parallel; }

  // --- static level decoders ---

  static void DecodeLevel(uint32_t version, int format, int32_t* LH, int32_t* HL, int32_t* HH, int rows, int cols,
                          ptrdiff_t stride, int planes, ptrdiff_t planeDistance, const uint8_t* data,
                          uint32_t length, int partitionSide);
  static void DecodeLevel(uint32_t version, int format, int32_t* LL, int rows, int cols, ptrdiff_t stride, int planes,
                          ptrdiff_t planeDistance, const uint8_t* data, uint32_t length, int partitionSide);
  static void DecodeLevelShorts(uint32_t version, int format, int16_t* LH, int16_t* HL, int16_t* HH, int rows,
                                int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance, const uint8_t* data,
                                uint32_t length, int partitionSide);
  static void DecodeLevelShorts(uint32_t version, int format, int16_t* LL, int rows, int cols, ptrdiff_t stride,
                                int planes, ptrdiff_t planeDistance, const uint8_t* data, uint32_t length,
                                int partitionSide);

  // One detail-level record of 16-bit coefficients for DecodeLevelsShorts:
  // the arguments of the detail form of DecodeLevelShorts, and what became
  // of it.
  struct ShortLevel {
    uint32_t version;
    int16_t* LH;
    int16_t* HL;
    int16_t* HH;
    int rows;
    int cols;
    ptrdiff_t stride;
    int planes;
    ptrdiff_t planeDistance;
    const uint8_t* data;
    uint32_t length;
    int partitionSide;
    // Out: why the record did not decode (CorruptDataStream for damaged
    // data), null when it did.
    std::exception_ptr failure;
  };
  // Decodes several detail-level records at once, all their partitions
  // through one queue of the decode pool (no record waits for another to
  // end). Every coefficient of each record's bands is written, what its
  // coders leave alone cleared, so the planes need not be cleared first. A
  // record that fails keeps its failure and may be partly written; the
  // others are decoded all the same. Re-entrant.
  static void DecodeLevelsShorts(std::vector<ShortLevel>& levels);

  // The detail form of DecodeLevel spread over the decode pool when the
  // level has several partitions (what ProcessToCanonicalForm uses).
  static void DecodeLevelParallel(uint32_t version, int format, int32_t* LH, int32_t* HL, int32_t* HH, int rows,
                                  int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
                                  const uint8_t* data, uint32_t length, int partitionSide);

 private:
  typedef Calpeno::auto_ptr<MatrixWavelet> WaveletHolder;

  // Clears the canonical buffer outside the bands of every plane, in
  // buffer rows [firstRow, endRow).
  void ClearOutsideBands(int firstRow, int endRow);
  // clearOutside: the buffer outside the bands still has to be cleared.
  // Plans the decode, then runs one decode and one synthesis strategy.
  void DecompressAndInvXform(const uint8_t* data, uint32_t length, bool clearOutside);

  // The state the steps of one whole decode share.
  struct WholeDecode;
  // The LL record, checked against its stored sum.
  void DecodeLowPassChecked(WholeDecode& d);
  // Every level's partition table into the decode's list of partitions.
  void ReadLevelTables(WholeDecode& d);
  // The decode strategies.
  void DecodeAndSynthesizeWithTeam(WholeDecode& d);
  void DecodePartitionList(WholeDecode& d);
  void DecodeLegacyLevels(WholeDecode& d);
  // The synthesis strategies of the decode that does not synthesise itself.
  void SynthesizeFiveThree(WholeDecode& d);
  void SynthesizeTenTwo(WholeDecode& d);
  void ExtractTagData(const uint8_t* data, uint32_t length);
  void DecodeModalityLUTField(const uint8_t* field, uint32_t fieldLength);

  WaveletHolder m_wavelet;
  bool m_parallel;
};
