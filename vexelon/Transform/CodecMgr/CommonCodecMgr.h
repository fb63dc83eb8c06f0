// Codec state and geometry shared by the encoder and decoder managers.
//
// The static functions are the geometry rules of the coded format: how many
// wavelet levels an image gets, how large a partition is, how many
// partitions a level has and where each subband lies in the canonical
// buffer. Other subsystems (the component code, the DICOM pixel readers, the
// stand-alone study framework) call them too, so they must give exactly these
// numbers.
//
// An object holds one image's state: format and planes, image and buffer
// sizes, level count, the canonical buffer (planes x buffer rows x buffer
// cols signed 32-bit values, plane after plane, row after row), the coded
// buffer, the modality-LUT inversion map, the destructive pre-processing
// records, the remapped extrema and a pointer to the header being written or
// read. Copying moves the owned arrays to the copy, like a single-owner
// pointer. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/Transform/VexelonDICOMLUT.h"
#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/VexelonExport.h"

class VEXELON_EXPORT CommonCodecMgr {
 public:
  // Stored in the header's format field. Formats 0 to 4 are wavelet coded;
  // 5 to 8 keep a compressed stream as it was (no transform, L = 0).
  enum ImageFormat {
    MONOCHROME = 0,         // one plane of signed samples
    YBR_FULL = 1,           // Y, Cb, Cr planes
    YBR_FROM_RGB = 2,       // Y, Cb, Cr computed from RGB with 3 fractional bits
    TRANSFORM_FORMAT_3 = 3,
    TRANSFORM_FORMAT_4 = 4,
    COLOR_JPEG = 5,         // stored streams
    MONOCHROME_JPEG = 6,
    COLOR_JPEG2000 = 7,
    MONOCHROME_JPEG2000 = 8
  };

  typedef Calpeno::auto_ptr<uint8_t, Calpeno::ArrayDelete<uint8_t>> ByteArray;
  typedef Calpeno::auto_ptr<int16_t, Calpeno::ArrayDelete<int16_t>> InversionMap;

  // Used by the DICOM pixel readers for lossless JPEG data; not read here.
  static const float LosslessAsLossyThreshhold;

  // The largest canonical buffer the codec makes: its length is held in 32 bits.
  static constexpr uint64_t MAX_CANONICAL_LENGTH = 0xFFFFFFFFu;
  // The default ceiling on the canonical buffer of an image being decoded:
  // 1 GiB, room for 268 million samples (a 16384 x 16384 single-plane image,
  // a 9000 x 9000 colour one), beyond the largest images the system meets.
  static constexpr uint64_t DEFAULT_CANONICAL_CEILING = uint64_t(1) << 30;

  CommonCodecMgr();
  // Copying moves the owned arrays (the source loses them) and copies the
  // rest, the header pointer included.
  CommonCodecMgr(CommonCodecMgr& other);
  CommonCodecMgr& operator=(CommonCodecMgr& other);
  virtual ~CommonCodecMgr();

  // --- geometry rules ---

  // The ImageFormat of a component: 0 for version 1.0; for the other
  // versions below 2.0, 1 when the stored format is non-zero, else 0; from
  // 2.0 on the stored format.
  static ImageFormat XlateFormat(uint32_t version, uint32_t storedFormat);
  // 1 for formats 0, 6 and 8; 3 for the others.
  static int PlanesFromFormat(ImageFormat format);
  // Halvings (rounding up) that bring the smaller side to 128 or less, at
  // most 11. More than 9 does not fit a coded image (see CheckLevels).
  static int NumberOfXformLevels(int rows, int cols);
  // ceil(n / 2^level).
  static int PixelsAtLevel(int n, int level);
  // ceil(n / 2^(level + 1)).
  static int CoeffsForLevel(int n, int level);
  // 64 below version 4.0; from 4.0 on 16 up to a larger side of 768, 32 up
  // to 1024, else 64.
  static int GetPartitionDimension(uint32_t version, int largerSide);
  // Partitions of detail level s (1 = finest): per column of the grid, per
  // row of the grid, and in all.
  static int NumberOfRowPartitions(uint32_t version, int rows, int cols, int level);
  static int NumberOfColPartitions(uint32_t version, int rows, int cols, int level);
  static int NumberOfPartitions(uint32_t version, int rows, int cols, int level);
  // The subband rows and columns that partition `index` (grid order:
  // i x column partitions + j) of detail level s covers. False when the
  // index is outside the grid.
  static bool GetPartitionBounds(uint32_t version, int rows, int cols, int level, int index,
                                 int& firstRow, int& rowCount, int& firstCol, int& colCount);
  // Canonical buffer size for an image of L levels: (ceil(n / 2^L) + 8) x 2^L.
  // Computed in 64 bits.
  static int64_t BufferExtent(int n, int levels);
  // Throws std::length_error naming the image when an image of rows x cols
  // needs more wavelet levels than a coded image can hold (9).
  static void CheckLevels(int rows, int cols);
  // Checks a coded image before anything is allocated for it: the header's
  // layout (VqkImageHeader::CheckLayout), a known format, L as the geometry
  // gives it (0 for stored formats; wavelet formats from version 2.0 on:
  // NumberOfXformLevels), records from version 2.0 on no shorter than their
  // geometry needs (plane byte counts, tag byte, partition table, checksum),
  // and a canonical buffer within the ceiling below. So a short input that
  // declares a huge image is refused before anything is allocated for it.
  static bool CheckCodedImage(const uint8_t* data, size_t length, std::string* why = nullptr);

  // The ceiling on the canonical buffer that a decode may allocate (at most
  // MAX_CANONICAL_LENGTH), a setting of the process; DEFAULT_CANONICAL_CEILING
  // until set. Any thread may read it; set it before decoding starts.
  static uint64_t GetCanonicalCeiling();
  static void SetCanonicalCeiling(uint64_t bytes);

  // --- plain accessors ---
  int GetRows() const { return m_rows; }
  void SetRows(int rows) { m_rows = rows; }
  int GetCols() const { return m_cols; }
  void SetCols(int cols) { m_cols = cols; }
  int GetBufRows() const { return m_bufRows; }
  void SetBufRows(int rows) { m_bufRows = rows; }
  int GetBufCols() const { return m_bufCols; }
  void SetBufCols(int cols) { m_bufCols = cols; }
  int GetLevels() const { return m_levels; }
  void SetLevels(int levels) { m_levels = levels; }
  int GetPlanes() const { return m_planes; }
  ImageFormat GetiFormat() const { return m_format; }
  // Sets format and planes; writes the format into an attached header.
  void SetiFormat(ImageFormat format);
  VqkImageHeader* GetImageHeader() const { return m_imageHeader; }
  // Attaches the header being written or read (not owned).
  void SetImageHeader(VqkImageHeader* header) { m_imageHeader = header; }

  // Values per canonical plane; values per image plane.
  int64_t BufferPlaneOffset() const { return static_cast<int64_t>(m_bufCols) * m_bufRows; }
  int64_t DataPlaneOffset() const { return static_cast<int64_t>(m_cols) * m_rows; }

  // --- buffers ---
  uint8_t* GetpCanonicalData() const { return m_canonicalData.get(); }
  uint32_t GetCanonicalLength() const { return m_canonicalLength; }
  // Takes ownership of a new[] array and frees the old one.
  void SetpCanonicalData(uint8_t* data, uint32_t length);
  // The coded data; with release true the manager gives it up and the caller
  // frees it with delete[].
  uint8_t* Getpbdata(bool release = false);
  uint32_t GetpbdataLengthInBytes() const { return m_codedBufferLength; }
  uint32_t GetpbdataCodedLengthInBytes() const { return m_codedLength; }

  // Subband views into plane p of the canonical buffer (row stride = buffer
  // cols); null without a canonical buffer. LH lies top right, HL bottom
  // left, HH bottom right of the level's quadrant.
  int32_t* LL(int level, int plane) const;
  int32_t* LH(int level, int plane) const;
  int32_t* HL(int level, int plane) const;
  int32_t* HH(int level, int plane) const;

  // --- records ---
  void RecordModalityLUTInversionMap(int32_t minimum, int32_t maximum, InversionMap map);
  bool ModalityLUTInversionMapPresent() const { return m_inversionMap.get() != nullptr; }
  // Hands out the extrema and the map; the manager no longer holds the map.
  void ExtractModalityLUTInversionMap(int32_t& minimum, int32_t& maximum, InversionMap& map);
  // Gives a modality LUT the data extrema (SetDataExtrema) and the map
  // (SetInversionMap, which takes ownership); the manager no longer holds it.
  void InitModalityLUTForInversion(VexelonDICOMLUT& lut);
  const int16_t* GetModalityLUTInversionMap() const { return m_inversionMap.get(); }

  // Ignored when count <= 0; otherwise keeps the clipped-samples record.
  void RecordClippedData(int32_t count, uint32_t length, ByteArray bytes);
  // Ignored when the shift value <= 0; otherwise keeps the shifted-samples record.
  void RecordShiftedData(int32_t shiftValue, uint32_t length, ByteArray bytes);
  // Hands out the clipped record (kind 0, value = count) or else the
  // shifted record (kind 1, value = shift value) and clears it: 1. Nothing
  // held: 0.
  int DestructivePreProcessInformation(int& kind, int32_t& value, uint32_t& length, ByteArray& bytes);

  // a and b are stored only when flag 1 is set, c and d only when flag 2 is.
  void RecordRemappedExtrema(bool flag1, int32_t a, int32_t b, bool flag2, int32_t c, int32_t d);
  void GetRemappedExtrema(bool& flag1, int32_t& a, int32_t& b, bool& flag2, int32_t& c, int32_t& d) const;

 protected:
  // Clears geometry, lengths, the inversion map and every record (buffers
  // are kept).
  void ClearState();
  // Buffer rows and cols for the current rows, cols and levels; false when
  // the canonical buffer would not fit in 32 bits.
  bool ComputeBufferGeometry();
  // planes x buffer rows x buffer cols x 4, in 64 bits.
  uint64_t RequiredCanonicalLength() const;

  ImageFormat m_format;
  int32_t m_rows;
  int32_t m_cols;
  int32_t m_levels;
  int32_t m_bufRows;
  int32_t m_bufCols;
  int32_t m_planes;
  ByteArray m_canonicalData;
  uint32_t m_canonicalLength;
  ByteArray m_codedData;
  uint32_t m_codedBufferLength;
  uint32_t m_codedLength;
  int32_t m_dataMinimum;
  int32_t m_dataMaximum;
  InversionMap m_inversionMap;
  int32_t m_clippedCount;
  uint32_t m_clippedLength;
  ByteArray m_clippedBytes;
  int32_t m_shiftValue;
  uint32_t m_shiftedLength;
  ByteArray m_shiftedBytes;
  bool m_remappedFlag1;
  int32_t m_remappedA;
  int32_t m_remappedB;
  bool m_remappedFlag2;
  int32_t m_remappedC;
  int32_t m_remappedD;
  VqkImageHeader* m_imageHeader;

 private:
  void CopyFrom(CommonCodecMgr& other);
  int32_t* View(int row, int col, int plane) const;
};
