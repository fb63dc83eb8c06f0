#include "dicomkit/Toolkit/Internals/DataSetReception.h"

#include <dcmtk/dcmdata/dcistrmb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "dicomkit/Toolkit/Internals/DataSetNesting.h"
#include "dicomkit/Toolkit/Internals/UnknownValues.h"

namespace Toolkit {

ReceivedBytes::ReceivedBytes(const ReceivePolicy& policy, size_t expectedBytes) : policy_(policy) {
  bytes_.reserve(std::min(expectedBytes, policy_.inMemoryBytes));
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
  if (file_.empty() && bytes_.size() + length > policy_.inMemoryBytes) {
    file_ = SpillFile::Create(policy_.folder, failure_, policy_.spillReadWindowBytes);
    if (file_.empty()) return 0;
  }
  bytes_.append(bytes, length);
  if (!file_.empty() && bytes_.size() >= kSpillBlockBytes) Drain();
  return good() ? buflen : 0;
}

bool ReceivedBytes::Finish() {
  if (!file_.empty()) Drain();
  return good();
}

void ReceivedBytes::Drain() {
  if (good() && !file_.Append(bytes_.data(), bytes_.size()))
    failure_ = std::string("cannot write its spill file: ") + strerror(errno);
  bytes_.clear();
}

Parse ParseReceived(ReceivedDataSet& received, E_TransferSyntax xfer, int maximumDepth, DcmDataset& dataset,
                    std::string& detail) {
  const bool spilled = !received.file.empty();
  const NestingVerdict nesting =
      spilled ? ScanDataSetNesting(received.file.Descriptor(), received.file.Size(), xfer, maximumDepth, &detail,
                                   received.file.ReadWindowBytes())
              : ScanDataSetNesting(received.bytes.data(), received.bytes.size(), xfer, maximumDepth, &detail);
  if (nesting == NestingVerdict::UNREADABLE) return Parse::UNREADABLE;
  bool read = false;
  if (nesting == NestingVerdict::WITHIN) {
    dataset.clear();
    if (spilled) {
      std::unique_ptr<DcmInputStream> in = received.file.NewInputStream();
      dataset.transferInit();
      read = dataset.read(*in, xfer, EGL_noChange, received.largeValueBytes).good();
      dataset.transferEnd();
    } else {
      DcmInputBufferStream in;
      in.setBuffer(received.bytes.data(), static_cast<offile_off_t>(received.bytes.size()));
      in.setEos();
      dataset.transferInit();
      read = dataset.read(in, xfer, EGL_noChange).good();
      dataset.transferEnd();
    }
  }
  std::string().swap(received.bytes);
  if (!read && detail.empty()) detail = "DCMTK cannot read it";
  if (read) DecodeUnknownValues(&dataset);
  return read ? Parse::READ : Parse::REFUSED;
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
  received.largeValueBytes = policy.largeValueBytes;
  if (!kept) {
    detail = sink.Failure();
    return Parse::UNREADABLE;
  }
  return ParseReceived(received, xfer, maximumDepth, dataset, detail);
}

}  // namespace Toolkit
