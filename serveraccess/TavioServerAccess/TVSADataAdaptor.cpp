/*
 * Translates records, enumerations and texts between the COM contract and the study framework, in
 * both directions and without keeping state. The record conversions are built from the small ones:
 * texts go through the FromCOM and ToCOM text overloads, enumerations through one range check, and
 * byte vectors through one copy helper. The move parameters are the exception, since their fields
 * are taken over without text conversion.
 */
#include "serveraccess/TavioServerAccess/TVSADataAdaptor.h"

#include <algorithm>
#include <stdexcept>

#include "platform/CodePage.h"

namespace SA = TavioServerAccessLib;
using SA::ByteString;

namespace {

// Casts by number, so both enumerations must give a member the same value, and the members from
// first to last must have no gaps. A value one past last throws, with the text naming the kind and
// the number.
template <class E>
E Checked(int32_t value, int32_t first, int32_t last, const char* what) {
  if (value < first || value > last)
    throw std::invalid_argument(std::string(what) + " " + std::to_string(value) + " is no member");
  return static_cast<E>(value);
}

// The length comes from the vector, so zero bytes are kept. An empty vector gives a byte string
// that is present with length 0, not an absent one.
ByteString Bytes(const std::vector<uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A template because the two move records are separate types with equally named fields. It leaves
// imageUIDs unset; each caller fills that in its own way.
template <class Params>
MoveImageParams CommonFields(const Params& params) {
  MoveImageParams result;
  result.patientName = params.bstrPatientName;
  result.mrn = params.bstrMRN;
  result.dob = params.bstrDob;
  result.sex = params.bstrSex;
  result.reason = params.bstrReason;
  result.accession = params.bstrAccession;
  result.studyDate = params.bstrStudyDate;
  result.procedureStepKey = params.bstrProcedureStepKey;
  result.studyUrls = params.vaStudyUrl;
  return result;
}

}  // namespace

ACE_CString TVSADataAdaptor::FromCOM(const std::string& text) {
  const std::string narrow = Platform::Utf8ToAnsi(text.data(), text.size());
  return ACE_CString(narrow.data(), narrow.size());
}

std::string TVSADataAdaptor::ToCOM(const ACE_CString& text) { return Platform::AnsiToUtf8(text.c_str(), text.length()); }

RequestPriority TVSADataAdaptor::FromCOM(SA::eRequestPriority priority) {
  return Checked<RequestPriority>(priority, SA::REQUEST_PRIORITY_LOW, SA::REQUEST_PRIORITY_HIGH, "request priority");
}

Configuration::LocationConfiguration::HostLocation TVSADataAdaptor::FromCOM(SA::eHostLocation location) {
  return Checked<Configuration::LocationConfiguration::HostLocation>(location, SA::LOCAL_LEVEL, SA::FILESYSTEM_LEVEL,
                                                                     "host location");
}

StudyFileTypes::StudyInformation TVSADataAdaptor::FromCOM(SA::eStudyInfoIndex index) {
  // First and last are the same member, so this is the only index accepted.
  return Checked<StudyFileTypes::StudyInformation>(index, SA::IMAGE_XMLENTITY_SIZE, SA::IMAGE_XMLENTITY_SIZE,
                                                   "study information index");
}

std::unique_ptr<Request> TVSADataAdaptor::FromCOM(const SAREQUEST& request) {
  auto result = std::make_unique<Request>(request.nFromRow, request.nRows, request.nFromCol, request.nCols,
                                          request.nLevel, request.nDesiredQuantLevel);
  result->SetImageKey(FromCOM(request.bstrImageKey));
  return result;
}

PixelInterfaceParams TVSADataAdaptor::FromCOM(const PIXELINTERFACEATTRIB& a) {
  PixelInterfaceParams p;
  p.imageKey = FromCOM(a.bstrImageKey);
  p.priority = FromCOM(a.nPriority);
  // Flags arrive as integers, and any nonzero value counts as true, COM's -1 included.
  p.requiredPartition = a.bRequiredPartition != 0;
  p.quantLevel = a.nQuantLevel;
  p.color = a.bColor != 0;
  p.jpeg = a.bJPEG != 0;
  p.rows = a.nRows;
  p.cols = a.nCols;
  p.bpp = a.nBpp;
  p.pixelMin = a.nPixelMin;
  p.pixelMax = a.nPixelMax;
  p.dataIsUnsigned = a.bDataIsUnsigned != 0;
  p.coeffMin = a.nCalpenoCoeffMin;
  p.coeffMax = a.nCalpenoCoeffMax;
  p.bitsAllocated = a.nBitsAllocated;
  p.coeffBitDepth = a.nCoeffBitDepth;
  p.partitionDimension = a.nPartitionDimension;
  p.photometricInterpretation = FromCOM(a.bstrPhotometricInterpretation);
  p.instanceNumber = a.nInstanceNumber;
  p.bitsStored = a.nBitsStored;
  p.consolidatedSWVersion = FromCOM(a.bstrConsolidatedSWVersion);
  p.planarConfiguration = a.nPlanarConfiguration;
  p.compandLevels = a.nCompandLevels;
  p.bytesPerPixel = a.nBytesPerPixel;
  p.format = a.niFormat;
  p.initImageDataLength = a.nInitImageDataLength;
  return p;
}

ImageUIDToHostPair TVSADataAdaptor::FromCOM(const IMAGEUID2HOSTIP& hosts) {
  ImageUIDToHostPair result;
  // The shorter array sets the limit: three image UIDs with two hosts give two pairs, and the
  // third UID is dropped.
  const size_t count = std::min(hosts.vaImageUID.size(), hosts.vaHostIP.size());
  for (size_t i = 0; i < count; ++i) {
    if (!hosts.vaImageUID[i] || !hosts.vaHostIP[i]) continue;
    const std::string& server = *hosts.vaHostIP[i];
    const size_t bar = server.find('|');
    // Only the first bar splits: "h1|/a|b" gives host "h1" and path "/a|b". Without a bar, find
    // returns npos, so substr takes the whole text as host and the path stays empty.
    const ACE_CString host = FromCOM(server.substr(0, bar));
    const ACE_CString path = bar == std::string::npos ? ACE_CString() : FromCOM(server.substr(bar + 1));
    // The map's index operator makes an empty list for a new UID, so a UID that comes again gains
    // another server after the earlier ones, in input order.
    result.GetMap()[FromCOM(*hosts.vaImageUID[i])].push_back(std::make_pair(host, path));
  }
  return result;
}

MoveImageParams TVSADataAdaptor::FromCOM(const MOVEPARAMS& params) {
  MoveImageParams result = CommonFields(params);
  result.imageUIDs = params.vaImageUIDs;
  return result;
}

MoveImageParams TVSADataAdaptor::FromCOM(const MOVEPARAMSEX& params) {
  MoveImageParams result = CommonFields(params);
  result.imageUIDs = {params.vaImageUIDs};
  return result;
}

SA::MLUTINFO TVSADataAdaptor::ToCOM(const MLUTInversionInfo& info) {
  SA::MLUTINFO result;
  result.inVersionInfoSizeInBytes = info.GetSizeInBytes();
  result.bstrInversionInfo = Bytes(info.data);
  return result;
}

SA::IMAGEENTITY TVSADataAdaptor::ToCOM(const ImageEntity& entity) {
  SA::IMAGEENTITY result;
  result.bstrImageUID = ToCOM(entity.imageUID);
  result.lOffset = entity.offset;
  result.lSentSize = entity.sentSize;
  result.lUsedSize = entity.usedSize;
  result.lAllocatedSize = entity.allocatedSize;
  result.bstrData = Bytes(entity.data);
  return result;
}

SA::VariantArray TVSADataAdaptor::STDToCOMVector(const std::vector<ACE_CString>& texts) {
  SA::VariantArray result;
  result.reserve(texts.size());
  for (const ACE_CString& text : texts) result.push_back(ToCOM(text));
  return result;
}
