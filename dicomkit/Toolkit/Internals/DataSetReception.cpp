#include "dicomkit/Toolkit/Internals/DataSetReception.h"

#include <dcmtk/dcmdata/dcistrmb.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "dicomkit/Toolkit/Internals/DataSetNesting.h"
#include "dicomkit/Toolkit/Internals/UnknownValues.h"
#include "dicomkit/Toolkit/Internals/ValueUnits.h"
#include "platform/FileAccess.h"

namespace Toolkit {

namespace {
std::atomic<uint64_t> g_heldInMemory{0};
}

uint64_t ReceiveMemoryHeld() { return g_heldInMemory.load(); }

HeldMemory& HeldMemory::operator=(HeldMemory&& other) noexcept {
  if (this != &other) {
    Release();
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool HeldMemory::Take(uint64_t count, uint64_t total) {
  uint64_t held = g_heldInMemory.load();
  do {
    if (held + count > total || held + count < held) return false;
  } while (!g_heldInMemory.compare_exchange_weak(held, held + count));
  bytes_ += count;
  return true;
}

void HeldMemory::Release() {
  if (bytes_ > 0) g_heldInMemory.fetch_sub(bytes_);
  bytes_ = 0;
}

std::string OverTotalDetail(const ReceivePolicy& policy) {
  return "the data sets being received would hold more than " + std::to_string(policy.memoryTotalBytes) +
         " bytes in memory together";
}

ReceivedBytes::ReceivedBytes(const ReceivePolicy& policy, size_t expectedBytes) : policy_(policy) {
  bytes_.reserve(std::min(expectedBytes, policy_.inMemoryBytes));
}

ReceivedBytes::~ReceivedBytes() {
  if (!finished_) file_.Unkeep();
}

offile_off_t ReceivedBytes::write(const void* buf, offile_off_t buflen) {
  if (!good() || buflen <= 0) return 0;
  const char* bytes = static_cast<const char*>(buf);
  const size_t length = static_cast<size_t>(buflen);
  total_ += length;
  if (total_ > policy_.maximumBytes) {
    failure_ = "more than " + std::to_string(policy_.maximumBytes) + " bytes";
    return 0;
  }
  if (overTotal_) return buflen;
  if (file_.empty() && bytes_.size() + length > policy_.inMemoryBytes) {
    file_ = SpillFile::ForNextDataSet(policy_.folder, failure_, policy_.spillReadWindowBytes);
    if (file_.empty()) return 0;
  }
  // Spilled as they arrive: what waits in memory and these bytes go to the
  // file together once they make a block, straight from the caller's buffer.
  if (!file_.empty() && bytes_.size() + length >= kSpillBlockBytes) {
    if (!file_.Append(bytes_.data(), bytes_.size(), bytes, length)) SpillFailed();
    FreeSpilled();
    return good() ? buflen : 0;
  }
  if (!held_.Take(length, policy_.memoryTotalBytes)) {
    DropAll();
    return buflen;
  }
  bytes_.append(bytes, length);
  return buflen;
}

bool ReceivedBytes::Finish() {
  if (!file_.empty()) Drain();
  finished_ = good() && !overTotal_;
  return good();
}

void ReceivedBytes::Drain() {
  if (good() && !overTotal_ && !file_.Append(bytes_.data(), bytes_.size())) SpillFailed();
  FreeSpilled();
}

// A write to the spill file failed: past the spill folder's total, the
// data set is refused as one past the memory total is (the rest taken and
// dropped, the association kept in step); else it cannot be kept.
void ReceivedBytes::SpillFailed() {
  if (!file_.PastTotal()) {
    failure_ = std::string("cannot write its spill file: ") + strerror(errno);
    return;
  }
  overTotalReason_ = "its spill file would take the spill files of all data sets past the spill folder's total of " +
                     std::to_string(file_.Total()) + " bytes (" + std::to_string(SpilledBytes()) + " held now)";
  DropAll();
}

// Past a total: nothing more is kept, what is kept is given back.
void ReceivedBytes::DropAll() {
  overTotal_ = true;
  std::string().swap(bytes_);
  file_ = SpillFile();
  held_.Release();
}

// What went to the file leaves memory with its count: the room the data set
// took before it spilled (up to the memory hold) is freed, not kept for the
// blocks that follow, which take little.
void ReceivedBytes::FreeSpilled() {
  if (bytes_.capacity() > kSpillBlockBytes)
    std::string().swap(bytes_);
  else
    bytes_.clear();
  held_.Release();
}

Parse InflateDataSet(const std::function<size_t(char*, size_t)>& next, const ReceivePolicy& policy,
                     ReceivedDataSet& out, std::string& detail) {
  ReceivedBytes sink(policy, 0);
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
    detail = "cannot inflate it";
    return Parse::UNREADABLE;
  }
  std::vector<char> input(64u << 10), output(256u << 10);
  Parse verdict = Parse::READ;
  bool inputEnded = false;
  for (int result = Z_OK; result != Z_STREAM_END;) {
    // zlib may still hold output once it has taken all its input.
    if (stream.avail_in == 0 && !inputEnded) {
      stream.avail_in = static_cast<uInt>(next(input.data(), input.size()));
      stream.next_in = reinterpret_cast<Bytef*>(input.data());
      inputEnded = stream.avail_in == 0;
    }
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    const uInt inBefore = stream.avail_in;
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      detail = "its deflated bytes do not inflate";
      verdict = Parse::REFUSED;
      break;
    }
    const size_t produced = output.size() - stream.avail_out;
    if (produced == 0 && stream.avail_in == inBefore) break;  // cut short: DCMTK judges what inflated
    if (produced > 0 && sink.write(output.data(), static_cast<offile_off_t>(produced)) == 0) {
      const bool bound = sink.Failure().compare(0, 10, "more than ") == 0;
      detail = bound ? "it inflates to " + sink.Failure() : sink.Failure();
      verdict = bound ? Parse::REFUSED : Parse::UNREADABLE;
      break;
    }
    if (sink.OverTotal()) {
      detail = "inflated, " + (sink.Failure().empty() ? OverTotalDetail(policy) : sink.Failure());
      out.overTotal = true;
      verdict = Parse::REFUSED;
      break;
    }
  }
  inflateEnd(&stream);
  if (verdict != Parse::READ) return verdict;
  if (!sink.Finish()) {
    detail = sink.Failure();
    return Parse::UNREADABLE;
  }
  out.file = sink.File();
  out.bytes.swap(sink.Bytes());
  out.held = std::move(sink.Held());
  out.largeValueBytes = policy.largeValueBytes;
  out.policy = policy;
  return Parse::READ;
}

Parse InflateDataSet(const FileStart& file, uint64_t offset, const ReceivePolicy& policy, ReceivedDataSet& out,
                     std::string& detail) {
  uint64_t at = offset;
  return InflateDataSet(
      [&](char* buffer, size_t capacity) -> size_t {
        if (at >= file.size) return 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, file.size - at));
        if (!file.Read(at, buffer, want)) return 0;
        at += want;
        return want;
      },
      policy, out, detail);
}

namespace {

// The received deflated data set in place of its inflated bytes.
Parse InflateReceived(ReceivedDataSet& received, std::string& detail) {
  ReceivedDataSet inflated;
  Parse verdict;
  if (received.file.empty()) {
    size_t at = 0;
    verdict = InflateDataSet(
        [&](char* buffer, size_t capacity) {
          const size_t take = std::min(capacity, received.bytes.size() - at);
          memcpy(buffer, received.bytes.data() + at, take);
          at += take;
          return take;
        },
        received.policy, inflated, detail);
  } else {
    FileStart spilled;
    spilled.fd = received.file.Descriptor();
    spilled.size = received.file.Size();
    verdict = InflateDataSet(spilled, 0, received.policy, inflated, detail);
  }
  received.overTotal = inflated.overTotal;
  if (verdict != Parse::READ) return verdict;
  received.file = inflated.file;
  received.bytes.swap(inflated.bytes);
  received.held = std::move(inflated.held);
  return Parse::READ;
}

}  // namespace

namespace {

// Whether a deflated data set's parsed form passes its bound even with its
// large values left in a file, counted as its bytes inflate (nothing of them
// kept): such a one is refused before its inflated bytes are written
// anywhere. What the scan cannot follow is left to the count after the
// inflate, which judges the bytes DCMTK will read.
bool DeflatedPastTheBound(const ReceivedDataSet& received, E_TransferSyntax xfer, int maximumDepth,
                          std::string& detail) {
  ParsedForm form;
  form.maximumBytes = received.policy.parsedMaximumBytes;
  form.loadedValueBytes = received.largeValueBytes;
  std::string why;
  const NestingVerdict verdict =
      received.file.empty()
          ? ScanDataSetNesting(received.bytes.data(), received.bytes.size(), xfer, maximumDepth, &why, nullptr, &form)
          : ScanDataSetNesting(received.file.Descriptor(), received.file.Size(), xfer, maximumDepth, &why,
                               received.file.ReadWindowBytes(), &form);
  if (verdict != NestingVerdict::TOO_LARGE && verdict != NestingVerdict::TOO_DEEP) return false;
  detail = why;
  return true;
}

// DCMTK's read of the first `size` bytes of a received data set (into
// `dataset`, emptied first); `consumed` receives the bytes it took.
OFCondition ReadReceivedBytes(const ReceivedDataSet& received, E_TransferSyntax xfer, uint64_t size,
                              DcmDataset& dataset, uint64_t& consumed) {
  dataset.clear();
  std::unique_ptr<DcmInputStream> spilled;
  DcmInputBufferStream inMemory;
  if (!received.file.empty()) {
    spilled = received.file.NewInputStreamUpTo(size);
  } else {
    inMemory.setBuffer(received.bytes.data(), static_cast<offile_off_t>(size));
    inMemory.setEos();
  }
  DcmInputStream& in = spilled ? *spilled : inMemory;
  dataset.transferInit();
  // A spilled data set's values past the large-value size stay in its file.
  const OFCondition result = spilled ? dataset.read(in, xfer, EGL_noChange, received.largeValueBytes)
                                     : dataset.read(in, xfer, EGL_noChange);
  dataset.transferEnd();
  consumed = static_cast<uint64_t>(in.tell());
  return result;
}

// The received data set's byte at `size` - 1 (-1 when it cannot be read).
int LastByte(const ReceivedDataSet& received, uint64_t size) {
  if (received.file.empty()) return static_cast<unsigned char>(received.bytes[size - 1]);
  unsigned char last = 0;
  return Platform::ReadAt(received.file.Descriptor(), &last, 1, size - 1) ? last : -1;
}

Parse ParseWithin(ReceivedDataSet& received, E_TransferSyntax xfer, int maximumDepth, DcmDataset& dataset,
                  std::string& detail) {
  // A deflated data set is measured as it inflates, then inflated, counted
  // as it inflates, and then measured and read as the explicit
  // little-endian data set it holds.
  if (DcmXfer(xfer).getStreamCompression() == ESC_zlib) {
    const Parse inflated =
        DeflatedPastTheBound(received, xfer, maximumDepth, detail) ? Parse::REFUSED : InflateReceived(received, detail);
    if (inflated != Parse::READ) {
      std::string().swap(received.bytes);
      received.held.Release();
      return inflated;
    }
    xfer = EXS_LittleEndianExplicit;
  }
  const bool spilled = !received.file.empty();
  // A spilled data set's values past the large-value size stay in its file;
  // from memory DCMTK loads every value.
  ParsedForm form;
  form.maximumBytes = received.policy.parsedMaximumBytes;
  if (spilled) form.loadedValueBytes = received.largeValueBytes;
  const NestingVerdict nesting =
      spilled ? ScanDataSetNesting(received.file.Descriptor(), received.file.Size(), xfer, maximumDepth, &detail,
                                   received.file.ReadWindowBytes(), &form)
              : ScanDataSetNesting(received.bytes.data(), received.bytes.size(), xfer, maximumDepth, &detail,
                                   nullptr, &form);
  if (nesting == NestingVerdict::UNREADABLE) return Parse::UNREADABLE;
  bool read = false;
  // The bytes held in memory pass into the parsed form's count (DCMTK
  // copies them into it): only what it takes beyond them is counted anew.
  received.parsed = std::move(received.held);
  const uint64_t counted = received.parsed.Bytes();
  if (nesting == NestingVerdict::WITHIN && form.bytes > counted &&
      !received.parsed.Take(form.bytes - counted, received.policy.memoryTotalBytes)) {
    detail = "parsed, " + OverTotalDetail(received.policy);
    received.overTotal = true;
  } else if (nesting == NestingVerdict::WITHIN) {
    const uint64_t size = spilled ? received.file.Size() : received.bytes.size();
    uint64_t consumed = 0;
    OFCondition result = ReadReceivedBytes(received, xfer, size, dataset, consumed);
    // A data set of odd length (one holding an OW value of odd length, which
    // DCMTK sends as it is) travels with a zero byte after it, as a PDV's
    // length is even: DCMTK's read stops before that byte, waiting for the
    // next element's header. The data set is then the bytes before it, read
    // again without it, when they are whole.
    if (result == EC_StreamNotifyClient && size > 0 && consumed + 1 == size && LastByte(received, size) == 0)
      result = ReadReceivedBytes(received, xfer, size - 1, dataset, consumed);
    read = result.good();
    if (read && spilled) SpillFile::PadOddValues(dataset, xfer);
    // An OW value of odd length is kept as the standard pads an odd value:
    // a zero byte more (DCMTK pads the other byte values itself).
    if (read && !PadOddWordValues(dataset)) {
      read = false;
      detail = "an OW value of odd length could not be padded";
    }
  }
  std::string().swap(received.bytes);
  received.held.Release();
  if (!read) received.parsed.Release();
  if (!read && detail.empty()) detail = "DCMTK cannot read it";
  if (read) DecodeUnknownValues(&dataset);
  // Loaded now, before anything writes them (DCMTK would write them empty).
  if (read && !LoadValuesEndingInPartOfAUnit(dataset)) {
    detail = "a value cannot be read back from its spill file";
    return Parse::UNREADABLE;
  }
  return read ? Parse::READ : Parse::REFUSED;
}

}  // namespace

// Memory DCMTK cannot have while it reads (std::bad_alloc) refuses the data
// set, as a bound does, in place of ending the process.
Parse ParseReceived(ReceivedDataSet& received, E_TransferSyntax xfer, int maximumDepth, DcmDataset& dataset,
                    std::string& detail) {
  try {
    return ParseWithin(received, xfer, maximumDepth, dataset, detail);
  } catch (const std::bad_alloc&) {
    dataset.clear();
    std::string().swap(received.bytes);
    received.held.Release();
    received.parsed.Release();
    detail = "DCMTK could not allocate the memory to read it";
    return Parse::REFUSED;
  }
}

Parse ReceiveFromPieces(const std::vector<std::string>& pieces, const ReceivePolicy& policy, E_TransferSyntax xfer,
                        int maximumDepth, DcmDataset& dataset, std::string& detail) {
  ReceivedBytes sink(policy, 0);
  for (const std::string& piece : pieces)
    if (!piece.empty() && sink.write(piece.data(), static_cast<offile_off_t>(piece.size())) == 0) break;
  ReceivedDataSet received;
  const bool kept = sink.Finish();
  received.file = sink.File();
  received.bytes.swap(sink.Bytes());
  received.held = std::move(sink.Held());
  received.largeValueBytes = policy.largeValueBytes;
  received.policy = policy;
  if (!kept) {
    detail = sink.Failure();
    return Parse::UNREADABLE;
  }
  if (sink.OverTotal()) {
    detail = sink.Failure().empty() ? OverTotalDetail(policy) : sink.Failure();
    received.overTotal = true;
    return Parse::REFUSED;
  }
  return ParseReceived(received, xfer, maximumDepth, dataset, detail);
}

}  // namespace Toolkit
