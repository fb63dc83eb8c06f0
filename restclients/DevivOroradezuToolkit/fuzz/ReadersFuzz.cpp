// Fuzz target of every response reader of the image, coefficient, component
// and stream-based resources. Input: one control byte, then the body. The
// control byte picks the reader (low three bits) and the body's stream: a
// memory stream, or (bit 3) a stream that forwards to one without being a
// memory stream, seekable or (bit 4) forward-only.
// Invariants: no crash or undefined behaviour, no allocation beyond what the
// body could justify (-malloc_limit_mb), no exception but the strict-read
// StreamReadError of the initialisation record, and nothing taken from the
// body that it did not hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/RestCoefficients.h"
#include "restclients/DevivOroradezuToolkit/RestComponent.h"
#include "restclients/DevivOroradezuToolkit/RestComponentSizeInformation.h"
#include "restclients/DevivOroradezuToolkit/RestImageComponentCrc.h"
#include "restclients/DevivOroradezuToolkit/RestImageEntity.h"
#include "restclients/DevivOroradezuToolkit/RestInitImageEntity.h"
#include "restclients/DevivOroradezuToolkit/RestModalityLutInVersionInfo.h"
#include "restclients/DevivOroradezuToolkit/StreamBasedResources.h"

namespace {

namespace Toolkit = Tolvane::Qen::DevivOroradezu::Toolkit;
namespace Common = Tolvane::Qen::DevivOroradezu::Common;
using Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::IStream;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;
using R = Common::RepresentationConstants;

// A body that is not a memory stream: it forwards to one.
class ForwardingBody : public IStream {
 public:
  ForwardingBody(TSharedPtr<MemoryStream> inner, bool seekable) : inner_(inner), seekable_(seekable) {}
  bool IsType(const char*) override { return false; }
  bool GetCanRead() const override { return true; }
  bool GetCanSeek() const override { return seekable_; }
  int64_t GetLength() const override { return inner_->GetLength(); }
  int64_t GetLength() override { return inner_->GetLength(); }
  int64_t GetPosition() override { return inner_->GetPosition(); }
  int Read(unsigned char* buffer, unsigned int bufferLength, int offset, int count) override {
    if (offset < 0 || count < 0 || static_cast<unsigned int>(offset) + static_cast<unsigned int>(count) > bufferLength)
      std::abort();  // the reader asked for more than its own buffer holds
    return inner_->Read(buffer, bufferLength, offset, count);
  }

 private:
  TSharedPtr<MemoryStream> inner_;
  bool seekable_;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

void ReadWith(unsigned reader, TSharedPtr<IStream> body, size_t bodySize) {
  switch (reader) {
    case 0: {
      Toolkit::RestCoefficients r;
      TSharedPtr<Common::Coefficients> c(new Common::Coefficients());
      r.SetCoefficients(c);
      if (r.ReadDataFromStream(body, R::VexelonCoeffV1)) Check(c->GetTotalSize() <= bodySize);
      break;
    }
    case 1: {
      Toolkit::RestImageEntity r;
      TSharedPtr<Common::ImageEntity> e(new Common::ImageEntity());
      r.SetImageEntity(e);
      if (r.ReadDataFromStream(body, R::OctetStream)) Check(e->GetUsedSize() <= bodySize);
      break;
    }
    case 2: {
      Toolkit::RestInitImageEntity r;
      TSharedPtr<Common::InitImageEntity> e(new Common::InitImageEntity());
      r.SetInitImageEntity(e);
      if (r.ReadDataFromStream(body, R::VexelonInitImageV1))
        Check(30u + e->GetDataLength() + 4u * e->GetLevelChecksumSize() <= bodySize);
      break;
    }
    case 3: {
      Toolkit::RestComponent r;
      TSharedPtr<Common::Component> c(new Common::Component());
      r.SetComponent(c);
      if (r.ReadDataFromStream(body, R::ImageComponentV1)) Check(c->GetData() && bodySize >= 16);
      break;
    }
    case 4: {
      Toolkit::RestComponentSizeInformation r;
      r.SetComponentSizeInformation(
          TSharedPtr<Common::ComponentSizeInformation>(new Common::ComponentSizeInformation()));
      Check(r.ReadDataFromStream(body, R::OctetStream) == (bodySize >= 12));
      break;
    }
    case 5: {
      Toolkit::RestImageComponentCrc r;
      Check(r.ReadDataFromStream(body, R::OctetStream) == (bodySize >= 5));
      break;
    }
    case 6: {
      Toolkit::RestModalityLutInVersionInfo r;
      TSharedPtr<Common::ModalityLutInVersionInfo> info(new Common::ModalityLutInVersionInfo());
      r.SetModalityLutInVersionInfo(info);
      if (r.ReadDataFromStream(body, R::OctetStream))
        Check(info->GetInVersionInfoSizeInBytes() == 0 ||
              static_cast<size_t>(info->GetInVersionInfoSizeInBytes()) + 4 <= bodySize);
      break;
    }
    default: {
      Toolkit::RestDicomPart10Header r;
      if (r.ReadDataFromStream(body, R::DicomPart10HeaderV1)) {
        Check(!r.GetStream().IsNull());
        const int64_t held = r.GetStream()->GetLength();
        Check(held == 0 || static_cast<size_t>(held) + 4 <= bodySize);
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const size_t bodySize = size - 1;
  TSharedPtr<MemoryStream> memory(new MemoryStream());
  if (bodySize) memory->Write(data + 1, static_cast<unsigned int>(bodySize), 0, static_cast<int>(bodySize));
  TSharedPtr<IStream> body = memory;
  if (control & 8) body = TSharedPtr<IStream>(new ForwardingBody(memory, (control & 16) == 0));
  try {
    ReadWith(control & 7u, body, bodySize);
  } catch (const Toolkit::Internals::StreamReadError& e) {
    Check((control & 7u) == 2 && std::strcmp(e.what(), Toolkit::Internals::kCannotReadInteger) == 0);
  }
  return 0;
}
