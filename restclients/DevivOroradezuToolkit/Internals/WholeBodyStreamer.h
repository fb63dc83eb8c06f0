// A body streamer in front of a resource's own, for resources that read
// their answer only from a seekable stream (the image entity of the component
// transfers). The REST accessor hands a GET answer over as it arrives, as a
// stream that cannot seek; this streamer first takes such a body whole into
// one memory stream and gives that to the resource, which then reads it
// straight from the buffer. A seekable body passes through untouched.
//
// Each read is bounded by what its resource can hold: a body longer than the
// bound fails the read as soon as its first byte past the bound arrives, so a
// server cannot make the client hold more than the bound (a four-byte ping
// answer has no business being a gigabyte). A body cut short fails too.
// `TooLong()` tells afterwards which of the two ended the read, so that the
// caller can say that the answer was longer than its resource allows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/RestToolkit/IResourceStreamer.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {
namespace Internals {

class WholeBodyStreamer : public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  // The most any body can be: what a memory stream's 32-bit length holds.
  static constexpr uint64_t kMaxBodyBytes = 0xFFFFFFFFu;

  // `maxBodyBytes` (at most kMaxBodyBytes) bounds the bodies handed to
  // `inner`.
  WholeBodyStreamer(Rest::Toolkit::IResourceStreamer& inner, uint64_t maxBodyBytes)
      : inner_(inner), maxBodyBytes_(maxBodyBytes < kMaxBodyBytes ? maxBodyBytes : kMaxBodyBytes) {}

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

  // The bound this streamer keeps, and whether a body passed it.
  uint64_t MaxBodyBytes() const { return maxBodyBytes_; }
  bool TooLong() const { return tooLong_; }

  // The body of `stream` from its position to its end as one memory
  // stream; null when it does not arrive or is longer than maxBodyBytes
  // (then no more than maxBodyBytes + 1 of its bytes were read, and
  // `*tooLong`, when given, is set).
  static TSharedPtr<IStream> Whole(IStream& stream, uint64_t maxBodyBytes, bool* tooLong = nullptr);

 private:
  Rest::Toolkit::IResourceStreamer& inner_;
  uint64_t maxBodyBytes_;
  bool tooLong_ = false;
};

}  // namespace Internals
}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
