// A received data set, from the bytes of its PDVs to its DCMTK data set.
//
// The association code hands each PDV's bytes to a ReceivedBytes as DCMTK
// reads them off the connection; ReceivedBytes only keeps them (in memory,
// or in a spill file of their own once they grow large) and DCMTK parses
// nothing until the last PDV is in. ParseReceived then runs the nesting scan
// over the whole data set and, if it vouches for it, one whole DCMTK read:
// so the verdict and the data set depend on the bytes alone, never on where
// the peer cut its PDVs or on the store that held them.
//
// Where a received data set goes as it arrives, as the toolkit's large-data
// settings say:
//   LARGE_DATA_STORE "MEM" (the default): memory, up to
//     kReceivedInMemoryBytes; a larger data set goes to a spill file.
//   LARGE_DATA_STORE "FILE" (dicomkit::SetLargeDataStoreInFile): memory up to
//     LARGE_DATA_SIZE bytes, a larger data set to a spill file, where its
//     values longer than LARGE_DATA_SIZE then stay until they are read.
// The spill file is made in TEMP_FILE_DIRECTORY when the host set one
// (else $TMPDIR or /tmp) and reached only through its descriptor (SpillFile),
// written as the bytes arrive, in blocks of at least kSpillBlockBytes. A data set past its bound
// (ReceiveLimits.h) is refused, whichever store holds it. A deflated data
// set is inflated into a second store of the same kind before the scan and
// the read, counted against the same bound as it inflates.
//
// What the data sets being received hold in memory (received bytes not yet
// spilled, inflated ones alike) is counted over the whole process, against
// the policy's memory total (RECEIVE_MEMORY_TOTAL): a data set whose bytes
// would take the count past it keeps nothing more and is refused once its
// last byte is in (the association stays in step), its bytes given back.
// Once parsed, a data set's count becomes that of its parsed form (as the
// nesting scan counts it, ParsedForm), which the message that keeps the
// data set holds until it is freed; a data set that ends otherwise gives
// its bytes back.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dicomkit/DicomkitExport.h"
#include "dicomkit/Toolkit/McToolkit.h"
#include "dicomkit/Toolkit/Internals/DataSetNesting.h"
#include "dicomkit/Toolkit/Internals/SpillFile.h"
#include "dicomkit/Toolkit/ReceiveLimits.h"

namespace Toolkit {

constexpr size_t kReceivedInMemoryBytes = 32u << 20;
// Bytes a spilling data set gathers in memory before they go to its file
// (more that arrive at once go straight there).
constexpr size_t kSpillBlockBytes = 64u << 10;
// Values DCMTK leaves in the file (read when used) unless the host's
// large-data size says otherwise.
constexpr Uint32 kLargeValueBytes = 4096;

struct ReceivePolicy {
  size_t inMemoryBytes = kReceivedInMemoryBytes;
  Uint32 largeValueBytes = kLargeValueBytes;
  std::string folder;
  uint64_t maximumBytes = kMaximumRequestDataSetBytes;
  // What all data sets being received may hold in memory together.
  uint64_t memoryTotalBytes = kDefaultReceiveMemoryTotalBytes;
  // What one data set's parsed form may hold.
  uint64_t parsedMaximumBytes = kDefaultParsedDataSetBytes;
  // The pieces a spill file is read in, by the nesting scan and by DCMTK.
  size_t spillReadWindowBytes = kSpillReadWindowBytes;
};

// Bytes the data sets being received hold in memory now, over all associations.
DICOMKIT_EXPORT uint64_t ReceiveMemoryHeld();

// Why a data set past the memory total was refused.
std::string OverTotalDetail(const ReceivePolicy& policy);

// One data set's share of that count, given back when it is destroyed.
class HeldMemory {
 public:
  HeldMemory() = default;
  HeldMemory(HeldMemory&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  HeldMemory& operator=(HeldMemory&& other) noexcept;
  ~HeldMemory() { Release(); }

  // Counts `count` more bytes; false (nothing counted) when the count of all
  // would pass `total`.
  bool Take(uint64_t count, uint64_t total);
  void Release();
  uint64_t Bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
};

// The sink of a data set's PDV bytes.
class DICOMKIT_EXPORT ReceivedBytes : public DcmConsumer {
 public:
  // `expectedBytes`: room made at once (at most the memory hold), so that a
  // data set of that size is not copied again and again as it grows.
  ReceivedBytes(const ReceivePolicy& policy, size_t expectedBytes);
  // A data set that did not end whole leaves its spill file to no other.
  ~ReceivedBytes() override;
  ReceivedBytes(const ReceivedBytes&) = delete;
  ReceivedBytes& operator=(const ReceivedBytes&) = delete;

  OFBool good() const override { return failure_.empty(); }
  OFCondition status() const override { return good() ? EC_Normal : EC_InvalidStream; }
  OFBool isFlushed() const override { return OFTrue; }
  offile_off_t avail() const override { return good() ? 0x40000000 : 0; }
  // One PDV's bytes (or part of them): kept, nothing parsed.
  offile_off_t write(const void* buf, offile_off_t buflen) override;
  void flush() override {}

  // Ends the data set: what is still in memory goes to the file, if any. False when a write failed.
  bool Finish();
  // The file the data set went to; empty when it stayed in memory.
  SpillFile& File() { return file_; }
  std::string& Bytes() { return bytes_; }
  // Why the data set was not kept ("" while it is), or why it is refused
  // as past the spill folder's total.
  const std::string& Failure() const { return failure_.empty() ? overTotalReason_ : failure_; }
  // Its bytes would have taken the memory held by all past the total, or
  // the spill files of all past the spill folder's total (Failure says
  // so): the rest is taken and dropped (the sink stays good, so the
  // association stays in step) and the data set is refused once whole.
  bool OverTotal() const { return overTotal_; }
  HeldMemory& Held() { return held_; }

 private:
  void Drain();
  void FreeSpilled();
  void SpillFailed();
  void DropAll();

  ReceivePolicy policy_;
  HeldMemory held_;
  bool overTotal_ = false;
  std::string overTotalReason_;  // past the spill folder's total, when that was why
  std::string bytes_;
  SpillFile file_;
  uint64_t total_ = 0;
  std::string failure_;
  bool finished_ = false;
};

enum class Parse { READ, REFUSED, UNREADABLE };

// A data set as it came off an association, not yet parsed: in memory, or in
// a spill file of its own once it grew large.
struct ReceivedDataSet {
  SpillFile file;
  std::string bytes;
  Uint32 largeValueBytes = kLargeValueBytes;
  std::string failure;  // why it was not kept
  HeldMemory held;      // the count of `bytes`
  HeldMemory parsed;    // the count of its parsed form, for the message that keeps it
  bool overTotal = false;  // refused as past the memory total
  // Where its bytes go and its bound: a deflated data set is inflated under
  // the same policy before it is parsed.
  ReceivePolicy policy;
};

// A deflated data set inflated, as its bytes come from `next` (which fills
// its buffer and answers how many it gave, 0 at the end), into `out` under
// `policy`: held and spilled as received bytes are, its values past the
// large-value size left in the spill file, its inflated size bounded by
// the policy's maximum. So a deflated data set costs what an undeflated one
// of its inflated size would. UNREADABLE when a spill write failed, REFUSED
// past the bound or when the bytes do not inflate; `detail` says which.
// Bytes after the end of the deflated stream are ignored, as DCMTK ignores them.
Parse InflateDataSet(const std::function<size_t(char*, size_t)>& next, const ReceivePolicy& policy,
                     ReceivedDataSet& out, std::string& detail);
// The same for the deflated bytes of a file the caller holds open, from
// `offset` to its end: those it holds in memory taken from there, the rest
// read at offsets of its own (the descriptor's position is neither used nor
// moved).
Parse InflateDataSet(const FileStart& file, uint64_t offset, const ReceivePolicy& policy, ReceivedDataSet& out,
                     std::string& detail);

// The nesting verdict, then DCMTK's parse of the whole data set: one nested
// deeper than `maximumDepth` (DCMTK parses by recursion on the calling
// thread), one whose parsed form would pass the policy's bound, one the scan
// finds malformed (a value running past its end among them) or one DCMTK
// cannot read is refused, with the reason in `detail`; so is one whose
// parsed form would take the memory held by all past the total (`overTotal`
// set). A spilled data set leaves its large values in its file, which the
// values' readers keep open as long as `dataset` holds them. The bytes kept
// in memory are released; the count of the parsed form stays in
// `received.parsed`, for whoever keeps `dataset`.
Parse ParseReceived(ReceivedDataSet& received, E_TransferSyntax xfer, int maximumDepth, DcmDataset& dataset,
                    std::string& detail);

// The receive without the association, for tests and fuzzing: `pieces`
// handed to a ReceivedBytes one after the other as PDVs would bring them,
// then ParseReceived into `dataset` (empty).
DICOMKIT_EXPORT Parse ReceiveFromPieces(const std::vector<std::string>& pieces, const ReceivePolicy& policy,
                                        E_TransferSyntax xfer, int maximumDepth, DcmDataset& dataset,
                                        std::string& detail);

// The pixel data of a received message handed to a pixel-data call-back in
// blocks of at least `blockBytes` (the receive does so for a C-STORE whose
// data set was read, when the application registered one; Network.cpp says
// how). MC_NORMAL_COMPLETION also when there was nothing to hand over.
DICOMKIT_EXPORT MC_STATUS HandPixelData(int messageId, MC_DataCallback callback, void* userInfo, size_t blockBytes);

// A tag's whole text value in a message, where the message holds it: its
// bytes as read, every value with every byte it holds (a NUL too) and the
// backslashes between them, `length` of them at `data` while the message
// lives unchanged; nothing is copied, whatever the value's length. False
// when the message holds none, or holds it in a VR other than text.
bool ValueBytes(int messageId, unsigned long tag, const char** data, size_t* length);

// Whether a message holds a value of `tag`, left in its file, longer than
// the dictionary lets the tag hold: the value getters refuse to read it
// (MC_INVALID_VALUE_FOR_VR) in place of loading it whole.
DICOMKIT_EXPORT bool ValueTooLongToRead(int messageId, unsigned long tag);

// The server's handler classes learn where a message is stored only after
// it is read: while one of these lives on a thread, a C-STORE read there
// for an application whose call-back is `callback` (the facade's, which
// writes the stored file) keeps its pixel data for it until the message is
// stored (HandDeferredPixelData), in place of handing them over during the
// read. Another call-back is handed them during the read, as always.
// With kEveryCallback, whatever call-back the application has waits: for a
// reader that stores every C-STORE it reads itself, right after the read.
class DICOMKIT_EXPORT DeferredPixelHandOver {
 public:
  static const MC_DataCallback kEveryCallback;
  explicit DeferredPixelHandOver(MC_DataCallback callback);
  ~DeferredPixelHandOver();
  DeferredPixelHandOver(const DeferredPixelHandOver&) = delete;
  DeferredPixelHandOver& operator=(const DeferredPixelHandOver&) = delete;

 private:
  MC_DataCallback saved_;
};

// Whether the message's pixel data wait for its application's call-back.
DICOMKIT_EXPORT bool PixelHandOverPending(int messageId);
// Hands them over now (once), as the read would have.
DICOMKIT_EXPORT MC_STATUS HandDeferredPixelData(int messageId);

// MC_Write_File for a writer that writes each block it is handed to the file
// open as `descriptor`, one after the other: the values that a received data
// set left in its spill file are copied from there into that file by the
// kernel, between the writer's blocks, in place of handed to it. The file
// is the same byte for byte.
MC_STATUS WriteFile(int fileId, void* userInfo, MC_FileWriter writer, int descriptor);

// A copy of `dataset` as a message received in `xfer` with `command`, for
// tests and fuzzing; its id.
DICOMKIT_EXPORT int AddReceivedMessage(DcmDataset& dataset, E_TransferSyntax xfer, int command);

}  // namespace Toolkit
