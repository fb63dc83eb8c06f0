#include "soloframe/Transport/Internals/StudyFileWire.h"

#include <memory>

// The transports' enumerations are the interface's, number for number.
static_assert(static_cast<uint32_t>(StudyFileTypes::IMAGE_XMLENTITY_SIZE) ==
              static_cast<uint32_t>(VqkStudyFile::IMAGE_XMLENTITY_SIZE));
static_assert(static_cast<uint32_t>(StudyFileTypes::VIEWING) == static_cast<uint32_t>(VqkStudyFile::VIEWING));
static_assert(static_cast<uint32_t>(StudyFileTypes::MEDIA_EXPORT) == static_cast<uint32_t>(VqkStudyFile::MEDIA_EXPORT));
// Every member of the interface's enumerations has its counterpart: the
// last member is the one above.
static_assert(static_cast<uint32_t>(VqkStudyFile::IMAGE_XMLENTITY_SIZE) == 0);
static_assert(static_cast<uint32_t>(VqkStudyFile::MEDIA_EXPORT) == 1);

namespace StudyFileWire {

VqkStudyFile::CoefficientRequest ToCoefficientRequest(const Request& request) {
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

ImageInitResponse* ToImageInitResponse(const VqkStudyFile::InitImageResponse& wire) {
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

}  // namespace StudyFileWire
