#include "soloframe/Transport/StudyTransport.h"

#include <memory>
#include <new>
#include <stdexcept>

#include "basekit/iostreams/InputZMemStream.h"
#include "xml/SOS/Element.h"
#include "xml/SOS/XmlUtils.h"

StudyTransport::~StudyTransport() = default;

void StudyTransport::SendAuditLogMessage(const ACE_CString&) {}

StudyTransport::AncillaryComponentPtr StudyTransport::ToAncillaryComponent(const unsigned char* bytes, int length) {
  if (length < 0 || (length > 0 && !bytes))
    throw std::invalid_argument("StudyTransport::ToAncillaryComponent: no stored component");
  InputZMemStream stream(bytes, static_cast<unsigned long>(length));
  SOS::Element root(ACE_CString(), -1);
  SOS::XmlUtils::streamIn(stream, root, ACE_CString());
  // A component that cannot be made leaves the pointer empty, whose use
  // raises "SmartPtr::operator->() Attempt to dereference a null pointer".
  AncillaryComponentPtr component(new (std::nothrow) StudyDoc::AncillaryComponent());
  component->readSOS(root);
  return component;
}

VqkStudyFile::CoefficientRequest StudyTransport::ToCoefficientRequest(const Request& request) {
  VqkStudyFile::CoefficientRequest wire;
  wire.Priority = VqkStudyFile::LOW;
  wire.ImageUID = request.GetImageKey().c_str();
  const int count = request.GetNumRequests();
  wire.Requests.length(static_cast<CORBA::ULong>(count));
  for (int i = 0; i < count; ++i) {
    const PartitionRequest* block = request.GetRequest(i);
    VqkStudyFile::BlockRequest& out = wire.Requests[static_cast<CORBA::ULong>(i)];
    out.FullLevel = block->IsFullLevel();
    out.CoeffLevel = block->GetLevel();
    out.RowPartitionNumber = static_cast<CORBA::Short>(block->GetPartitionRow());
    out.ColPartitionNumber = static_cast<CORBA::Short>(block->GetPartitionCol());
    out.FromQuant = static_cast<CORBA::Short>(block->GetFrom());
    out.ToQuant = static_cast<CORBA::Short>(block->GetTo());
  }
  return wire;
}

ImageInitResponse* StudyTransport::ToImageInitResponse(const VqkStudyFile::InitImageResponse& wire) {
  auto response = std::make_unique<ImageInitResponse>();
  response->version = wire.Version;
  response->format = wire.Format;
  response->rows = wire.Rows;
  response->cols = wire.Cols;
  response->quantLevel = wire.QuantLevel;
  response->quantValue = static_cast<uint16_t>(wire.QuantValue);
  response->xformLevels = static_cast<uint16_t>(wire.XformLevels);
  response->coeffBitDepth = wire.CoeffBitDepth;
  response->levelChecksums.assign(wire.LevelChecksums.get_buffer(),
                                  wire.LevelChecksums.get_buffer() + wire.LevelChecksums.length());
  response->data.assign(wire.Data.get_buffer(), wire.Data.get_buffer() + wire.Data.length());
  return response.release();
}
