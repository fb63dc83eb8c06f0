/*
 * Translates between the framework's records and the study-file interface's generated types. A
 * coefficient request goes out through ToCoefficientRequest and an image-initialisation answer
 * comes back through ToImageInitResponse, each as a deep copy that shares no memory with its
 * source. The compile-time checks above the functions are what make the plain number casts of
 * ToWire valid.
 */
#include "soloframe/Transport/Internals/StudyFileWire.h"

#include <memory>

// The transports' enumerations are the interface's, member for member and
// number for number. The members come from omniidl's output, so a member the
// interface gains stops the build here until StudyFileTypes has it too.
#define CALPENO_SAME_AS_THE_INTERFACE(member)                                                                \
  static_assert(static_cast<uint32_t>(StudyFileTypes::member) == static_cast<uint32_t>(VqkStudyFile::member), \
                "StudyFileTypes::" #member " is not the interface's");
CALPENO_IDL_ENUM_VqkStudyFile_StudyInformation(CALPENO_SAME_AS_THE_INTERFACE)
CALPENO_IDL_ENUM_VqkStudyFile_AccessType(CALPENO_SAME_AS_THE_INTERFACE)
#undef CALPENO_SAME_AS_THE_INTERFACE

namespace StudyFileWire {

VqkStudyFile::CoefficientRequest ToCoefficientRequest(const Request& request) {
  VqkStudyFile::CoefficientRequest wire;
  wire.Priority = VqkStudyFile::LOW;
  // Assigning a const char* makes the CORBA string copy the text, so the wire request does not
  // depend on the lifetime of the key.
  wire.ImageUID = request.GetImageKey().c_str();
  const int count = request.GetNumRequests();
  // The sequence must get its length before its elements are indexed. The count must not be
  // negative, since the cast would turn it into a huge unsigned length.
  wire.Requests.length(static_cast<CORBA::ULong>(count));
  for (int i = 0; i < count; ++i) {
    const PartitionRequest* block = request.GetRequest(i);
    VqkStudyFile::BlockRequest& out = wire.Requests[static_cast<CORBA::ULong>(i)];
    out.FullLevel = block->IsFullLevel();
    out.CoeffLevel = block->GetLevel();
    // The interface carries partition numbers and quant bounds as CORBA::Short, so values above
    // 32767 do not fit.
    out.RowPartitionNumber = static_cast<CORBA::Short>(block->GetPartitionRow());
    out.ColPartitionNumber = static_cast<CORBA::Short>(block->GetPartitionCol());
    out.FromQuant = static_cast<CORBA::Short>(block->GetFrom());
    out.ToQuant = static_cast<CORBA::Short>(block->GetTo());
  }
  return wire;
}

// The fields imageVersion, partitionDimension and damage are not set here and keep the record's
// defaults.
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
  // Ownership leaves the unique_ptr only here, so an allocation failure in the copies above frees
  // the half-filled record.
  return response.release();
}

}  // namespace StudyFileWire
