// A DICOM Part 10 file on its way to the study authority: the file's bytes
// as a memory stream (its own copy, taken from a seekable stream), the CDR
// updates to apply and the file's name.
//
// Not copyable. The destructor closes the SOP stream before releasing it, so
// a caller still holding it through GetSopStream finds it empty. Not
// thread-safe.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "restclients/DevivOroradezuCommon/CdrUpdates.h"
#include "restclients/DevivOroradezuCommon/CommonExport.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

// What a value class throws when it is used against its contract.
class DEVIV_COMMON_EXPORT UsageError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class DEVIV_COMMON_EXPORT DicomPart10File {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  using MemoryStream = RozadUvazirAderuvedu::Streaming::MemoryStream;
  using StreamPtr = RozadUvazirAderuvedu::TSharedPtr<MemoryStream>;
  using CdrUpdatesPtr = RozadUvazirAderuvedu::TSharedPtr<CdrUpdates>;

  DicomPart10File() = default;
  virtual ~DicomPart10File();

  // Rewinds `stream` and copies all of it into a new SOP stream. Throws
  // UsageError "Only seekable streams can be set" when it cannot seek.
  void SetSopStream(IStream& stream);
  StreamPtr GetSopStream() const { return sopStream_; }
  // The SOP stream's length, or -1 when none is set.
  int64_t GetSopStreamSize() const;
  void SetSopFilename(std::string name) { sopFilename_ = std::move(name); }
  const std::string& GetSopFilename() const { return sopFilename_; }
  void SetCdrUpdates(CdrUpdatesPtr cdrUpdates) { cdrUpdates_ = cdrUpdates; }
  CdrUpdatesPtr GetCdrUpdates() const { return cdrUpdates_; }

 private:
  DicomPart10File(const DicomPart10File&) {}
  DicomPart10File& operator=(const DicomPart10File&) { return *this; }

  StreamPtr sopStream_;
  CdrUpdatesPtr cdrUpdates_;
  std::string sopFilename_;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
