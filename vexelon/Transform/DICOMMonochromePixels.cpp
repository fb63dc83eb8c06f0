// MONOCHROME1 and MONOCHROME2: the reader and the writer.
#include "vexelon/Transform/DICOMFormatWriters.h"
#include "vexelon/Transform/DICOMPhotometricReaders.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "basekit/Base/Text/Base64Coder.h"
#include "basekit/Base/ByteReader.h"
#include "basekit/Base/Crash/MemoryAllocationException.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/DecodeMgr.h"
#include "vexelon/Transform/CodecMgr/DecodeTaskThreadpool.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/CodecMgr/EncodeMgr.h"
#include "vexelon/Transform/CodecMgr/Internals/AllocationFailure.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/Transform/DICOMEncapsulated.h"
#include "vexelon/Transform/DICOMPixelAttributes.h"
#include "vexelon/Transform/DICOMTagKeys.h"
#include "vexelon/Transform/Internals/DICOMPixelShared.h"
#include "vexelon/Transform/Internals/MonochromeCells.h"

using namespace DICOMPixelInternals;

namespace {

// Native cells are read this many bytes at a time (at least a row): small
// enough to stay in the processor's cache between the read and the
// conversion, large enough that the system calls stay few (32 for a 2048 x
// 2048 image of 16-bit cells).
const size_t kNativeBlockBytes = 256 * 1024;

// Threads that read and convert the blocks of a streamed plane at most:
// the memory takes the stores of a few at full rate.
const int kRowSpreadThreads = 4;

// Planes of more bytes than this are written with streaming stores: they
// would not stay in the caches anyway (MonochromeCells.h).
const uint64_t kStreamedPlaneBytes = 4u << 20;

// Planes of more bytes than this have their blocks shared out on the decode
// pool. Below it, handing out the blocks costs more than the second thread's
// stores gain: a 2048 x 2048 plane (16 MiB) was read about 15% slower on the
// pool than on one thread, a 4096 x 4096 one about 20% faster.
const uint64_t kSpreadPlaneBytes = 16u << 20;

// One row of cells into its samples.
void ConvertRow(const MonochromeCells::CellLayout& layout, bool streamed, const uint8_t* in, int32_t* out,
                int count) {
#if defined(__x86_64__)
  static const bool wide = MonochromeCells::WideStreams();
  if (wide) {
    if (streamed)
      MonochromeCells::WideStreamCellsToSamples(layout, in, out, count);
    else
      MonochromeCells::WideCellsToSamples(layout, in, out, count);
    return;
  }
#endif
  if (streamed)
    MonochromeCells::StreamCellsToSamples(layout, in, out, count);
  else
    MonochromeCells::CellsToSamples(layout, in, out, count);
}

// Orders the streaming stores of a plane's rows once the conversion ends,
// however it ends: one fence for the plane, not one a row.
struct StreamsFinished {
  StreamsFinished() = default;
  StreamsFinished(const StreamsFinished&) = delete;
  StreamsFinished& operator=(const StreamsFinished&) = delete;
  ~StreamsFinished() { MonochromeCells::FinishStreams(); }
};

bool StreamedPlane(int rows, int columns) {
  return static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) * 4 > kStreamedPlaneBytes;
}

// Reads blocks of a file from a known offset straight from its descriptor:
// through the stream's own buffer every block not aligned to it would take
// a second read and a copy. The stream is put where the bytes read end on
// Finish, as if it had read them itself. Without a descriptor (a stream
// over memory) the stream reads them.
class BlockReader {
 public:
  explicit BlockReader(std::FILE* file) : file_(file) {
    const int fd = file ? fileno(file) : -1;
    const off_t at = fd >= 0 ? ftello(file) : -1;
    // The flush hands the descriptor every byte the stream still buffers
    // for writing, so that the reads below see them (a seek would do it
    // too, and read a block ahead again).
    if (at >= 0 && std::fflush(file) == 0) {
      fd_ = fd;
      at_ = at;
    }
  }

  bool Read(uint8_t* into, size_t bytes) {
    if (fd_ < 0) return file_ != nullptr && (bytes == 0 || std::fread(into, 1, bytes, file_) == bytes);
    if (!ReadAt(into, bytes, 0)) return false;
    Skip(bytes);
    return true;
  }

  // Reads `bytes` from `offset` bytes past the reading position, which
  // stays (Direct only). Threads may read at once.
  bool ReadAt(uint8_t* into, size_t bytes, uint64_t offset) const {
    off_t at = at_ + static_cast<off_t>(offset);
    while (bytes > 0) {
      const ssize_t got = pread(fd_, into, bytes, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      into += got;
      bytes -= static_cast<size_t>(got);
      at += got;
    }
    return true;
  }

  // Moves the reading position past `bytes` read with ReadAt.
  void Skip(uint64_t bytes) { at_ += static_cast<off_t>(bytes); }

  bool Finish() { return fd_ < 0 || fseeko(file_, at_, SEEK_SET) == 0; }

  // Whether the blocks are read straight from the descriptor.
  bool Direct() const { return fd_ >= 0; }

 private:
  std::FILE* file_;
  int fd_ = -1;
  off_t at_ = 0;
};

}  // namespace

// --- MonoDICOMReader ---

MonoDICOMReader::MonoDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr, std::FILE* file,
                                 TRANSFER_SYNTAX transferSyntax)
    : PhotometricDICOMReader(study, encodeMgr, file, transferSyntax) {}

int MonoDICOMReader::ReadPixelData() {
  if (!IsTransferSyntaxSupported()) return -1;
  if (!IsHighBitCorrect()) {
    CALPENO_LOG_ID(kMsgMono, LM_ERROR,
                   "MonoDICOMReader::ReadPixelData() failed. Value of High bit is illegal. \n");
    return -1;
  }
  bool lossless = true;
  const bool encapsulated = TSisEncapsulated(m_transferSyntax, lossless);
  if (encapsulated && !lossless) return KeepLossyStream("MonoDICOMReader", false);
  // Cells of more than 16 bits would be read as 16-bit samples.
  if (m_roundedDepth > 16) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "MonoDICOMReader::ReadPixelData: %u bits allocated are not read\n",
                   m_bitsAllocated);
    return -1;
  }
  const int rows = m_encodeMgr ? m_encodeMgr->GetRows() : 0;
  const int columns = m_encodeMgr ? m_encodeMgr->GetCols() : 0;
  if (FrameBytes(1) == 0 && (rows > 0 || columns > 0)) {
    CALPENO_LOG_ID(kMsgMono, LM_ERROR,
                   "MonoDICOMReader::ReadPixelData() failed. Estimated size of DICOM is zero. \n");
    return -1;
  }
  const uint32_t size = CheckedFrameBytes(1, "MonoDICOMReader::ReadPixelData");
  if (size == 0) return -1;
  int32_t* plane = CanonicalPlanes(1, "MonoDICOMReader::ReadPixelData");
  if (plane == nullptr) return -1;
  SetPixelDataLength(size);

  const MonochromeCells::CellLayout layout =
      MonochromeCells::LayoutOf(m_roundedDepth, m_bitsStored, m_highBit, m_pixelRepresentation);
  CommonCodecMgr::ByteArray owned;
  const uint8_t* samples = nullptr;
  if (m_transferSyntax == RLE) {
    if (ReadSinglePlaneRLEData() != 1) return -1;
    samples = m_encodeMgr->Getpbdata();
  } else if (encapsulated) {
    const int kept = KeepOrDecodeLossless(1, false, false, kMsgMonoDecoder, owned);
    if (kept != 0) return kept;
    samples = owned.get();
  } else if (m_bitsAllocated >= 8) {
    // Nothing needs the frame's bytes whole: they go from the file into
    // the plane a block of rows at a time.
    // (Bytes held in words are paired by their offset in the value, which
    // the whole-frame read keeps.)
    if (!EncodeMgr::InversionTesting() && (m_roundedDepth == 8 || !HasOverlayGroup()) && BytesHeldInWords() == 0) {
      if (ReadNativeRows(plane, layout, size) != 1) return -1;
      m_encodeMgr->SetiFormat(CommonCodecMgr::MONOCHROME);
      return 1;
    }
    if (!NativeDataInFile(size)) {
      CALPENO_LOG_ID(kMsgMono, LM_ERROR, "MonoDICOMReader::ReadPixelData() failed.\n");
      return -1;
    }
    owned = Allocate(size,
                     "MonoDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = "
                     "%d, Rows = %d, Cols = %d");
    if (ReadNativeData(owned.get(), size) != 1) {
      CALPENO_LOG_ID(kMsgMono, LM_ERROR, "MonoDICOMReader::ReadPixelData() failed.\n");
      return -1;
    }
    samples = owned.get();
  } else {
    owned = Allocate(size,
                     "MonoDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = "
                     "%d, Rows = %d, Cols = %d");
    if (ReadPackedPixelData(owned.get()) != 1) return -1;
    samples = owned.get();
  }
  ConvertCells(samples, size, layout, plane, rows, columns);
  m_encodeMgr->SetiFormat(CommonCodecMgr::MONOCHROME);
  return 1;
}

void MonoDICOMReader::ConvertCells(const uint8_t* samples, uint32_t size, const MonochromeCells::CellLayout& layout,
                                   int32_t* plane, int rows, int columns) {
  HandInversionCopy(samples, size);

  // The 16-bit cells are little-endian in every buffer here.
  if (m_roundedDepth == 16) CheckForEmbeddedOverlay(samples, rows, columns, 0);

  // One pass: every sample is written once, a row at a time.
  const int stride = Stride();
  const int64_t rowBytes = static_cast<int64_t>(columns) * (m_roundedDepth / 8);
  const bool streamed = StreamedPlane(rows, columns);
  const StreamsFinished finished;
  for (int r = 0; r < rows; ++r)
    ConvertRow(layout, streamed, samples + r * rowBytes, plane + static_cast<int64_t>(r) * stride, columns);
}

bool MonoDICOMReader::SpreadRows() const {
  const DynamicEncodeMgr* encoder = dynamic_cast<const DynamicEncodeMgr*>(m_encodeMgr);
  return encoder != nullptr && encoder->GetParallelEncode() && DecodeTaskThreadpool::Instance()->ThreadCount() > 0;
}

bool MonoDICOMReader::HasOverlayGroup() const {
  bool found = false;
  DICOMPixelAttributes::ForEachOverlayGroup(m_study, [&found](unsigned) {
    found = true;
    return false;
  });
  return found;
}

int MonoDICOMReader::ReadNativeRows(int32_t* plane, const MonochromeCells::CellLayout& layout, uint32_t size) {
  BlockReader reader(m_file);
  if (!NativeDataInFile(size)) {
    CALPENO_LOG_ID(kMsgMono, LM_ERROR, "MonoDICOMReader::ReadPixelData() failed.\n");
    return -1;
  }
  const int rows = Rows();
  const int columns = Columns();
  const int stride = Stride();
  const size_t rowBytes = static_cast<size_t>(columns) * (m_roundedDepth / 8);
  const bool streamed = StreamedPlane(rows, columns);
  const int blockRows =
      static_cast<int>(std::min<size_t>(static_cast<size_t>(rows), std::max<size_t>(1, kNativeBlockBytes / rowBytes)));
  const uint32_t blockBytes = static_cast<uint32_t>(rowBytes * static_cast<size_t>(blockRows));
  const char* const allocationFailure =
      "MonoDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = %d, Rows = %d, Cols = %d";
  const int blocks = (rows + blockRows - 1) / blockRows;
  const bool spread = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) * 4 > kSpreadPlaneBytes;
  if (spread && reader.Direct() && blocks > 1 && SpreadRows()) {
    // A plane this large is written at the rate one thread's stores reach
    // memory: the blocks are shared out, each read and converted by the
    // thread that takes it (the caller takes its share too).
    DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
    std::atomic<int> next(0);
    std::atomic<bool> shortRead(false);
    pool->Run(std::min({pool->ThreadCount() + 1, blocks, kRowSpreadThreads}), [&](int, int) {
      CommonCodecMgr::ByteArray block = Allocate(blockBytes, allocationFailure);
      const StreamsFinished finished;  // each thread orders its own stores
      for (int k = next.fetch_add(1, std::memory_order_relaxed);
           k < blocks && !shortRead.load(std::memory_order_relaxed); k = next.fetch_add(1, std::memory_order_relaxed)) {
        const int first = k * blockRows;
        const int count = std::min(blockRows, rows - first);
        if (!reader.ReadAt(block.get(), rowBytes * static_cast<size_t>(count),
                           static_cast<uint64_t>(first) * rowBytes)) {
          shortRead = true;
          return;
        }
        NativeCellsToLittleEndian(block.get(), rowBytes * static_cast<size_t>(count));
        for (int r = 0; r < count; ++r)
          ConvertRow(layout, true, block.get() + static_cast<size_t>(r) * rowBytes,
                     plane + static_cast<int64_t>(first + r) * stride, columns);
      }
    });
    if (shortRead) {
      CALPENO_LOG_ID(kMsgMono, LM_ERROR, "MonoDICOMReader::ReadPixelData() failed.\n");
      return -1;
    }
    reader.Skip(static_cast<uint64_t>(rows) * rowBytes);
    return reader.Finish() ? 1 : -1;
  }
  CommonCodecMgr::ByteArray block = Allocate(blockBytes, allocationFailure);
  const StreamsFinished finished;
  for (int first = 0; first < rows; first += blockRows) {
    const int count = std::min(blockRows, rows - first);
    if (!reader.Read(block.get(), rowBytes * static_cast<size_t>(count))) {
      CALPENO_LOG_ID(kMsgMono, LM_ERROR, "MonoDICOMReader::ReadPixelData() failed.\n");
      return -1;
    }
    NativeCellsToLittleEndian(block.get(), rowBytes * static_cast<size_t>(count));
    for (int r = 0; r < count; ++r)
      ConvertRow(layout, streamed, block.get() + static_cast<size_t>(r) * rowBytes,
                 plane + static_cast<int64_t>(first + r) * stride, columns);
  }
  return reader.Finish() ? 1 : -1;
}

int MonoDICOMReader::ReadPackedPixelData(uint8_t* out) {
  const int rows = Rows();
  const int columns = Columns();
  const uint64_t bitsPerFrame =
      static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) * m_bitsAllocated;
  const uint64_t firstBit = static_cast<uint64_t>(m_frame < 0 ? 0 : m_frame) * bitsPerFrame;
  const uint64_t byteCount = (firstBit + bitsPerFrame - 1) / 8 - firstBit / 8 + 1;
  if (m_file == nullptr || byteCount > kLargestFrame ||
      fseeko(m_file, static_cast<off_t>(m_pixelDataStart + static_cast<int64_t>(firstBit / 8)),
             SEEK_SET) != 0 ||
      !NativeDataInFile(byteCount)) {
    CALPENO_LOG_ID(kMsgMono, LM_ERROR, "DICOMReader::ReadPackedPixelData() failed.\n");
    return -1;
  }
  CommonCodecMgr::ByteArray packed = Allocate(
      static_cast<uint32_t>(byteCount + 1),
      "MonoDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = %d, Rows = "
      "%d, Cols = %d");
  packed.get()[byteCount] = 0;
  if (ReadNativeData(packed.get(), static_cast<size_t>(byteCount)) != 1) {
    CALPENO_LOG_ID(kMsgMono, LM_ERROR, "DICOMReader::ReadPackedPixelData() failed.\n");
    return -1;
  }
  const uint32_t shift = m_highBit + 1 >= m_bitsStored ? m_highBit + 1 - m_bitsStored : 0;
  const uint32_t mask = (1u << m_bitsStored) - 1;
  uint32_t b = static_cast<uint32_t>(firstBit % 8);
  const uint8_t* p = packed.get();
  const int64_t pixels = static_cast<int64_t>(rows) * columns;
  for (int64_t i = 0; i < pixels; ++i) {
    const uint32_t w = p[0] + 256u * p[1];
    out[i] = static_cast<uint8_t>((w >> (shift + b)) & mask);
    b += m_bitsAllocated;
    if (b >= 8) {
      ++p;
      b %= 8;
    }
  }
  return 1;
}

std::unique_ptr<MonoDICOMReader::EmbeddedBitOverlayData> MonoDICOMReader::ParseForEmbeddedOverlay(
    unsigned groupOffset) const {
  std::unique_ptr<EmbeddedBitOverlayData> overlay(new EmbeddedBitOverlayData());
  if (!DICOMPixelAttributes::ParseEmbeddedOverlay(m_study, groupOffset, m_roundedDepth, m_bitsStored,
                                                  Rows(), Columns(),
                                                  "MonoDICOMReader::ParseForEmbeddedOverlay",
                                                  *overlay))
    overlay.reset();
  return overlay;
}

void MonoDICOMReader::CheckForEmbeddedOverlay(const uint8_t* samples, int rows, int columns, int) {
  DICOMPixelAttributes::ForEachOverlayGroup(m_study, [&](unsigned g) {
    std::unique_ptr<EmbeddedBitOverlayData> overlay = ParseForEmbeddedOverlay(g);
    if (!overlay) return true;
    uint64_t byteLength = (static_cast<uint64_t>(overlay->rows) * overlay->columns + 7) / 8;
    byteLength += byteLength & 1;
    std::vector<uint8_t> bits(static_cast<size_t>(byteLength), 0);
    const uint16_t bit = static_cast<uint16_t>(1u << overlay->bitPosition);
    const int overlayRows = std::min(overlay->rows, rows);
    const int overlayColumns = std::min(overlay->columns, columns);
    for (int j = 0; j < overlayRows; ++j)
      for (int k = 0; k < overlayColumns; ++k)
        if (Load16(samples + 2 * (static_cast<int64_t>(j) * columns + k)) & bit) {
          const uint64_t i = static_cast<uint64_t>(j) * overlay->columns + k;
          bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
    ACE_CString text;
    Base64Coder().Encode(text, bits.data(), static_cast<unsigned>(bits.size()));
    m_study.addSingletonTag(DICOMPixelAttributes::OverlayKey(g, DICOMPixelAttributes::kOverlayData),
                            text, true);
    return true;
  });
}

// --- MonoDICOMWriter ---

MonoDICOMWriter::MonoDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder,
                                 TRANSFER_SYNTAX syntax)
    : DICOMWriter(study, decoder, syntax) {}

int MonoDICOMWriter::WritePixelData() {
  const CommonCodecMgr::ImageFormat format = m_DM->GetiFormat();
  if (format == CommonCodecMgr::MONOCHROME_JPEG || format == CommonCodecMgr::MONOCHROME_JPEG2000)
    return WriteLossyJPEGData();
  if (bitsAllocated_ > 16) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "MonoDICOMWriter::WritePixelData: %u bits allocated are not rebuilt\n",
                   bitsAllocated_);
    return 0;
  }
  if (!HasPlanes(1, "MonoDICOMWriter::WritePixelData")) return 0;
  if (bitsAllocated_ < 8) return WritePackedPixelData();
  if (bitsAllocated_ == 8) return WriteUCPixelData();
  return pixelRepresentation_ != 0 ? WriteSPixelData() : WriteUSPixelData();
}

int MonoDICOMWriter::WriteUCPixelData() {
  const uint32_t length = FrameLength(1, "MonoDICOMWriter::WriteUCPixelData");
  if (length == 0) return 0;
  uint8_t* out = OutputBuffer(length,
                              "MonoDICOMWriter::WriteUCPixelData: Failed to allocate memory for "
                              "bTemp. Length = %d, Rows = %d, Cols = %d");
  const int rows = m_DM->GetRows();
  const int columns = m_DM->GetCols();
  const int stride = m_DM->GetBufCols();
  const int32_t* plane = Plane(0);
  for (int r = 0; r < rows; ++r) {
    const int32_t* in = plane + static_cast<int64_t>(r) * stride;
    for (int c = 0; c < columns; ++c) *out++ = static_cast<uint8_t>(in[c]);
  }
  return static_cast<int>(length);
}

int MonoDICOMWriter::WriteUSPixelData() {
  return Write16BitPixelData(
      "MonoDICOMWriter::WriteUSPixelData: Failed to allocate memory for bTemp. Length = %d, Rows "
      "= %d, Cols = %d");
}

int MonoDICOMWriter::WriteSPixelData() {
  return Write16BitPixelData(
      "MonoDICOMWriter::WriteSPixelData: Failed to allocate memory for bTemp. Length = %d, Rows = "
      "%d, Cols = %d");
}

int MonoDICOMWriter::Write16BitPixelData(const char* what) {
  const uint32_t length = FrameLength(2, "MonoDICOMWriter::WritePixelData");
  if (length == 0) return 0;
  uint8_t* out = OutputBuffer(length, what);
  const int rows = m_DM->GetRows();
  const int columns = m_DM->GetCols();
  const int stride = m_DM->GetBufCols();
  const int32_t* plane = Plane(0);
  // The cells as 16-bit values, overlays put back, then stored little-endian.
  std::vector<uint16_t> cells(static_cast<size_t>(rows) * columns);
  for (int r = 0; r < rows; ++r) {
    const int32_t* in = plane + static_cast<int64_t>(r) * stride;
    for (int c = 0; c < columns; ++c)
      cells[static_cast<size_t>(r) * columns + c] = static_cast<uint16_t>(in[c]);
  }
  RestoreEmbeddedOverlays(cells.data(), rows, columns, columns);
  for (size_t i = 0; i < cells.size(); ++i) Calpeno::LittleEndian::Store16(out + 2 * i, cells[i]);
  return static_cast<int>(length);
}

int MonoDICOMWriter::WritePackedPixelData() {
  const int rows = m_DM->GetRows();
  const int columns = m_DM->GetCols();
  if (bitsAllocated_ == 0 || bitsStored_ == 0 || bitsStored_ > bitsAllocated_ ||
      highBit_ >= bitsAllocated_) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "MonoDICOMWriter::WritePackedPixelData: bits allocated %u, stored %u, high "
                   "bit %u do not describe packed cells\n",
                   bitsAllocated_, bitsStored_, highBit_);
    return 0;
  }
  if (FrameLength(1, "MonoDICOMWriter::WritePackedPixelData") == 0) return 0;
  const uint64_t bitsPerFrame =
      static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) * bitsAllocated_;
  const uint64_t firstBit = static_cast<uint64_t>(frame_ < 0 ? 0 : frame_) * bitsPerFrame;
  const uint64_t length = (firstBit + bitsPerFrame - 1) / 8 - firstBit / 8 + 1;
  uint8_t* out = OutputBuffer(static_cast<uint32_t>(length),
                              "MonoDICOMWriter::WritePackedPixelData: Failed to allocate memory by "
                              "m_DM->CreatepbData(). Length = %d, Rows = %d, Cols = %d");
  const uint32_t mask = (1u << bitsStored_) - 1;
  const uint32_t shift = highBit_ + 1 >= bitsStored_ ? highBit_ + 1 - bitsStored_ : 0;
  uint32_t b = static_cast<uint32_t>(firstBit % 8);
  uint32_t accumulator = 0;
  const int stride = m_DM->GetBufCols();
  const int32_t* plane = Plane(0);
  for (int r = 0; r < rows; ++r) {
    const int32_t* in = plane + static_cast<int64_t>(r) * stride;
    for (int c = 0; c < columns; ++c) {
      accumulator |= (static_cast<uint32_t>(in[c]) & mask) << (shift + b);
      b += bitsAllocated_;
      if (b >= 8) {
        *out++ = static_cast<uint8_t>(accumulator);
        accumulator >>= 8;
        b %= 8;
      }
    }
  }
  if (b != 0) *out = static_cast<uint8_t>(accumulator);
  return static_cast<int>(length);
}

bool MonoDICOMWriter::ParseForEmbeddedOverlay(unsigned groupOffset,
    DICOMPixelAttributes::EmbeddedBitOverlayData& overlay) const {
  // The writer tests embedding against bits allocated itself.
  return DICOMPixelAttributes::ParseEmbeddedOverlay(study_, groupOffset, bitsAllocated_, bitsStored_,
                                                    m_DM->GetRows(), m_DM->GetCols(),
                                                    "MonoDICOMWriter::ParseForEmbeddedOverlay",
                                                    overlay);
}

void MonoDICOMWriter::RestoreEmbeddedOverlays(uint16_t* samples, int rows, int columns, int stride) {
  using namespace DICOMPixelAttributes;
  ForEachOverlayGroup(study_, [&](unsigned g) {
    DICOMPixelAttributes::EmbeddedBitOverlayData overlay;
    if (!ParseForEmbeddedOverlay(g, overlay)) return true;
    const ACE_CString privateKey = DICOMTagKeys::OverlayBits;
    const ACE_CString dataKey = OverlayKey(g, kOverlayData);
    const bool fromPrivate = study_.hasSingletonTag(privateKey);
    const ACE_CString& sourceKey = fromPrivate ? privateKey : dataKey;
    if (!fromPrivate && !study_.hasSingletonTag(dataKey)) {
      CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                     "MonoDICOMWriter::RestoreEmbeddedOverlay: Missing expected tag %s\n",
                     dataKey.c_str());
      return false;
    }
    const ACE_CString text = study_.getSingletonTagAsString(sourceKey);
    Base64Coder coder;
    unsigned decodedLength = 0;
    Calpeno::auto_ptr<char, Calpeno::ArrayDelete<char>> bits =
        coder.Decode(text.c_str(), static_cast<unsigned>(text.length()), decodedLength);
    // Every bit of the overlay must be there: a whole number of bytes,
    // possibly padded to an even length.
    const uint64_t overlayBits = static_cast<uint64_t>(overlay.rows) * overlay.columns;
    const uint64_t needed = (overlayBits + 7) / 8;
    if (decodedLength != needed && decodedLength != needed + (needed & 1)) {
      CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                     "MonoDICOMWriter::RestoreEmbeddedOverlay: Overlay data wrong size\n");
      return false;
    }
    if (g == 0) {
      const uint16_t mask = static_cast<uint16_t>((1u << std::min<uint32_t>(bitsStored_, 16)) - 1);
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) samples[static_cast<int64_t>(r) * stride + c] &= mask;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(bits.get());
    const uint16_t bit = static_cast<uint16_t>(1u << overlay.bitPosition);
    const int overlayRows = std::min(overlay.rows, rows);
    const int overlayColumns = std::min(overlay.columns, columns);
    for (int j = 0; j < overlayRows; ++j)
      for (int k = 0; k < overlayColumns; ++k) {
        const uint64_t i = static_cast<uint64_t>(j) * overlay.columns + k;
        if (bytes[i / 8] & (1u << (i % 8))) samples[static_cast<int64_t>(j) * stride + k] |= bit;
      }
    study_.eraseSingletonTag(sourceKey);
    return !fromPrivate;
  });
}
