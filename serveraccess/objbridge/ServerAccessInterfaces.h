// The contract between the viewer processes and the server-access module:
// the class ServerAccess, its four interfaces, their enumerations and
// records, the module's result codes and the interface ids. Everything here
// crosses the process boundary (platform/LocalObjects.h), so names, method
// order, parameter directions and fields are part of the wire contract.
//
// Each interface is written once, as a table of its methods in dispatch-id
// order (1, 2, 3, ...): the interface's declaration, its proxy and its stub
// (ServerAccessMarshal.cpp) are all made from that table. A parameter's C++
// type says its direction:
//   value, const T&          [in]
//   const T*                 [in], may be null (GetStudySize's error text is
//                            one: nothing comes back through it)
//   T*                       [out]; [in, out] for the records that say so
//                            (InOutRecord below)
//   I**                      [out] interface pointer
// Texts are UTF-8 std::string (the module converts them from and to its
// Latin-1 narrow text); byte strings (raw bytes, null kept apart from empty)
// are ByteString; VARIANT arrays are VariantArray. The 32-bit layouts of the
// records are not reproduced: records travel field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/Com.h"

using Platform::HRESULT;

// The type library's name; its members keep the names of the contract.
namespace TavioServerAccessLib {

using ByteString = std::optional<std::string>;
using VariantArray = std::vector<ByteString>;

// The module's own result codes (facility 4, codes 0x200 to 0x207).
constexpr HRESULT SA_E_SERVER = static_cast<HRESULT>(0x80040200u);
// Read as an HRESULT, 0x80040201 has its top bit set (failure), facility 4 and code 0x201. The
// literal is unsigned because it does not fit a signed 32-bit int, hence the explicit cast. In
// facility 4 the meaning of a code belongs to the interface that returns it, so these values have
// to be read together with the interface the call was made on.
constexpr HRESULT SA_E_CLIENT = static_cast<HRESULT>(0x80040201u);
constexpr HRESULT SA_E_COMMUNICATION = static_cast<HRESULT>(0x80040202u);
constexpr HRESULT SA_E_UNEXPECTED = static_cast<HRESULT>(0x80040203u);
constexpr HRESULT SA_E_CORBA = static_cast<HRESULT>(0x80040204u);
constexpr HRESULT SA_E_VERSION_NOT_SUPPORTED = static_cast<HRESULT>(0x80040205u);
constexpr HRESULT SA_E_OUT_OF_DATE = static_cast<HRESULT>(0x80040206u);
// Callers on the other side of the process boundary compare against the number, so a further code
// takes the next free value, 0x80040208, and leaves these eight as they are.
constexpr HRESULT SA_E_COMPONENT_DOES_NOT_EXIST = static_cast<HRESULT>(0x80040207u);

// Enumerations: 32 bits wide, signed.
enum eTransportType : int32_t {
  // The values are written out because the number is what travels; inserting an enumerator in the
  // middle and renumbering the rest would change the meaning of calls between sides built at
  // different times.
  TRANSPORT_TYPE_NONE = 0,
  TRANSPORT_TYPE_CORBA = 1,
  TRANSPORT_TYPE_DEVIVORORADEZU = 2,
  // PayloadEnumRange names this enumerator as the last allowed value. A transport type added after
  // it is refused on the wire until that range is moved as well.
  TRANSPORT_TYPE_FS = 3,
};
// The values run from 0 to 3 without a gap. PayloadEnumRange gives just the two ends, so a gap
// left in the numbering would lie inside the range and could not be told from a valid value.
enum eHostLocation : int32_t { LOCAL_LEVEL = 0, REMOTE_LEVEL = 1, DISTANT_LEVEL = 2, FILESYSTEM_LEVEL = 3 };
enum eStudyInfoIndex : int32_t { IMAGE_XMLENTITY_SIZE = 0 };
enum eRequestPriority : int32_t { REQUEST_PRIORITY_LOW = 0, REQUEST_PRIORITY_MEDIUM = 1, REQUEST_PRIORITY_HIGH = 2 };
// The one enumeration here with a negative value: -1 is a legal value on the wire, not a refused
// one, so a record whose access type was not set can still travel.
enum eAccessType : int32_t { ACCESSTYPE_INVALID = -1, ACCESSTYPE_VIEWING = 0, ACCESSTYPE_MEDIA_EXPORT = 1 };
// The range for this type is {-1, 1}, which makes sense only under signed comparison: read as
// unsigned, -1 would be 4294967295 and the first value would lie above the last.
static_assert(std::is_signed<std::underlying_type_t<eAccessType>>::value, "ACCESSTYPE_INVALID is -1");
// The values each takes on the wire (first, last); any other is refused.
constexpr std::pair<int32_t, int32_t> PayloadEnumRange(eTransportType) { return {TRANSPORT_TYPE_NONE, TRANSPORT_TYPE_FS}; }
// The parameter has no name because its value is not used; its type alone picks the overload.
// Generic code can therefore pass any value of the enumeration to get the limits, and an
// enumeration without an overload does not compile there.
constexpr std::pair<int32_t, int32_t> PayloadEnumRange(eHostLocation) { return {LOCAL_LEVEL, FILESYSTEM_LEVEL}; }
// With a single enumerator both ends are the same, {0, 0}, so 0 is the one index accepted. A
// second index has to become the end of this pair.
constexpr std::pair<int32_t, int32_t> PayloadEnumRange(eStudyInfoIndex) {
  return {IMAGE_XMLENTITY_SIZE, IMAGE_XMLENTITY_SIZE};
}
// Both ends belong to the range: 0, 1 and 2 pass, while -1 and 3 fall outside.
constexpr std::pair<int32_t, int32_t> PayloadEnumRange(eRequestPriority) {
  return {REQUEST_PRIORITY_LOW, REQUEST_PRIORITY_HIGH};
}
constexpr std::pair<int32_t, int32_t> PayloadEnumRange(eAccessType) { return {ACCESSTYPE_INVALID, ACCESSTYPE_MEDIA_EXPORT}; }

// Records. Each lists its fields once more in VisitFields (the order in
// which they travel).
struct SAREQUEST {
  // Rows, columns and levels are 16-bit signed here, so 32767 is the largest value each can hold;
  // RECONSTRUCTIONTARGET uses 32 bits for its rows, columns and levels. A value copied from there
  // to here has to fit.
  int16_t nFromRow = 0;
  int16_t nRows = 0;
  int16_t nFromCol = 0;
  int16_t nCols = 0;
  int16_t nLevel = 0;
  // RoundTripBench fills this record by position, as {0, 512, 0, 512, 2, key, 3}: 512 rows from
  // row 0, 512 columns from column 0, level 2 and desired quant level 3. Moving a field changes
  // what such an initialiser means, and among the 16-bit fields the compiler would not notice.
  std::string bstrImageKey;
  int16_t nDesiredQuantLevel = 0;
};
// The return type exists only when R, without its const, is this record; for other types the
// overload drops out, which lets the records share the name VisitFields. Stripping const lets the
// same list serve a const record that is being read and a plain one that is being filled.
template <class R, class V>
auto VisitFields(R& r, V&& v) -> std::enable_if_t<std::is_same_v<std::remove_const_t<R>, SAREQUEST>> {
  // The fields are joined by the comma operator, which evaluates from left to right; as arguments
  // of one call they could be visited in any order. The key has no fixed length, so the place of
  // nDesiredQuantLevel on the wire depends on it and the fields must be taken in turn.
  v(r.nFromRow), v(r.nRows), v(r.nFromCol), v(r.nCols), v(r.nLevel), v(r.bstrImageKey), v(r.nDesiredQuantLevel);
}

// TransferComponent hands this record back through a plain pointer. It has no InOutRecord
// specialisation, so it is [out], and whatever the caller puts into it beforehand is not part of
// the request.
struct IMAGEENTITY {
  std::string bstrImageUID;
  uint32_t lOffset = 0;
  uint32_t lSentSize = 0;
  uint32_t lUsedSize = 0;
  uint32_t lAllocatedSize = 0;
  // Raw bytes that carry their own length, and may be null. The sizes above are separate numbers;
  // nothing in the record keeps them in step with the length of these bytes, so a reader must not
  // index the data by them unchecked.
  ByteString bstrData;
};
template <class R, class V>
auto VisitFields(R& r, V&& v) -> std::enable_if_t<std::is_same_v<std::remove_const_t<R>, IMAGEENTITY>> {
  // A field left out of this list still compiles but does not travel: the receiving side would
  // keep the default of its own record. A new field therefore needs its entry here as well as its
  // declaration.
  v(r.bstrImageUID), v(r.lOffset), v(r.lSentSize), v(r.lUsedSize), v(r.lAllocatedSize), v(r.bstrData);
}

// MOVEPARAMS and MOVEPARAMSEX share their first eight fields; in
// MOVEPARAMSEX the image UIDs are one byte string, not an array.
struct MOVEPARAMS {
  // Each of these is an optional that starts out null, so a value that was not given stays
  // distinct from one given as empty text. Testing for empty() alone would need a value to be
  // there first.
  ByteString bstrPatientName, bstrMRN, bstrDob, bstrSex, bstrReason, bstrAccession, bstrStudyDate,
      bstrProcedureStepKey;
  // Each element is itself a ByteString, so the array can hold null entries among its values and
  // can also be empty.
  VariantArray vaImageUIDs;
  VariantArray vaStudyUrl;
};
// A type of its own rather than a variant of MOVEPARAMS because the type of vaImageUIDs decides
// how it travels. MoveImages takes the one record and MoveImagesEx the other, so the two are not
// interchangeable on the wire.
struct MOVEPARAMSEX {
  ByteString bstrPatientName, bstrMRN, bstrDob, bstrSex, bstrReason, bstrAccession, bstrStudyDate,
      bstrProcedureStepKey;
  ByteString vaImageUIDs;
  VariantArray vaStudyUrl;
};
// One overload serves both records because their field names are the same. Renaming or adding a
// field in just one of them breaks this template for the other.
template <class R, class V>
auto VisitFields(R& r, V&& v) -> std::enable_if_t<std::is_same_v<std::remove_const_t<R>, MOVEPARAMS> ||
                                                  std::is_same_v<std::remove_const_t<R>, MOVEPARAMSEX>> {
  // The list reads the same for both records, but v(r.vaImageUIDs) gets a VariantArray from
  // MOVEPARAMS and a ByteString from MOVEPARAMSEX. The visitor must accept both types.
  v(r.bstrPatientName), v(r.bstrMRN), v(r.bstrDob), v(r.bstrSex), v(r.bstrReason), v(r.bstrAccession),
      v(r.bstrStudyDate), v(r.bstrProcedureStepKey), v(r.vaImageUIDs), v(r.vaStudyUrl);
}

struct MLUTINFO {
  // Travels as a number beside bytes that already know their length. The record does not enforce
  // that the two agree, and the default of 0 goes with null bytes.
  int32_t inVersionInfoSizeInBytes = 0;
  ByteString bstrInversionInfo;
};
template <class R, class V>
auto VisitFields(R& r, V&& v) -> std::enable_if_t<std::is_same_v<std::remove_const_t<R>, MLUTINFO>> {
  v(r.inVersionInfoSizeInBytes), v(r.bstrInversionInfo);
}

// Unlike the move records, the texts here are plain strings: a missing value can be said only as
// an empty text, not as null.
struct STUDYAUDITMSGPARAMS {
  std::string bstrPatientName;
  std::string bstrPatientID;
  std::string bstrAcessionNumber;
  std::string bstrUserLocation;
  std::string bstrMnemonic;
  std::string bstrUserName;
  // Starts as invalid instead of 0, because 0 is ACCESSTYPE_VIEWING: a caller who forgets to set
  // it does not claim a viewing by accident.
  eAccessType accessType = ACCESSTYPE_INVALID;
};
template <class R, class V>
auto VisitFields(R& r, V&& v) -> std::enable_if_t<std::is_same_v<std::remove_const_t<R>, STUDYAUDITMSGPARAMS>> {
  v(r.bstrPatientName), v(r.bstrPatientID), v(r.bstrAcessionNumber), v(r.bstrUserLocation), v(r.bstrMnemonic),
      v(r.bstrUserName), v(r.accessType);
}

// Passed [in, out] by InitImage: the caller describes the image and the same record comes back, so
// its fields may differ after the call. A caller that needs its original values, or uses one
// description for several images, should keep a copy.
struct PIXELINTERFACEATTRIB {
  std::string bstrImageKey;
  eRequestPriority nPriority = REQUEST_PRIORITY_LOW;
  // Flags are 32-bit integers, not bool, which keeps their width fixed; any non-zero value would
  // count as set in a plain test, so compare against 0 rather than 1.
  int32_t bRequiredPartition = 0;
  // The one 16-bit field of this record. The visitor sees each field with its declared type, so
  // changing a type here changes the wire format even though VisitFields stays as it is.
  int16_t nQuantLevel = 0;
  int32_t bColor = 0;
  int32_t bJPEG = 0;
  int32_t nRows = 0;
  int32_t nCols = 0;
  int32_t nBpp = 0;
  int32_t nPixelMin = 0;
  // For 12-bit unsigned samples SecondLocationBench sets nBpp and nBitsStored to 12,
  // nBitsAllocated to 16, bDataIsUnsigned to 1 and this to 4095, which is 2^12 - 1; nPixelMin
  // stays at its default of 0.
  int32_t nPixelMax = 0;
  int32_t bDataIsUnsigned = 0;
  int32_t nCalpenoCoeffMin = 0;
  int32_t nCalpenoCoeffMax = 0;
  int32_t nBitsAllocated = 0;
  int32_t nCoeffBitDepth = 0;
  // The default of 0 is not what SecondLocationBench passes: it sets -1 explicitly. Code that
  // relies on the default therefore makes a different request from that one.
  int32_t nPartitionDimension = 0;
  std::string bstrPhotometricInterpretation;
  int32_t nInstanceNumber = 0;
  int32_t nBitsStored = 0;
  std::string bstrConsolidatedSWVersion;
  int32_t nPlanarConfiguration = 0;
  int32_t nCompandLevels = 0;
  int32_t nBytesPerPixel = 0;
  int32_t niFormat = 0;
  int32_t nInitImageDataLength = 0;
};
template <class R, class V>
auto VisitFields(R& r, V&& v) -> std::enable_if_t<std::is_same_v<std::remove_const_t<R>, PIXELINTERFACEATTRIB>> {
  // Most neighbours are int32_t, so two entries swapped here would compile and, between sides
  // built from different lists, put values such as rows and columns into each other's fields
  // without an error. Keep the order of the declaration and change both sides together.
  v(r.bstrImageKey), v(r.nPriority), v(r.bRequiredPartition), v(r.nQuantLevel), v(r.bColor), v(r.bJPEG), v(r.nRows),
      v(r.nCols), v(r.nBpp), v(r.nPixelMin), v(r.nPixelMax), v(r.bDataIsUnsigned), v(r.nCalpenoCoeffMin),
      v(r.nCalpenoCoeffMax), v(r.nBitsAllocated), v(r.nCoeffBitDepth), v(r.nPartitionDimension),
      v(r.bstrPhotometricInterpretation), v(r.nInstanceNumber), v(r.nBitsStored), v(r.bstrConsolidatedSWVersion),
      v(r.nPlanarConfiguration), v(r.nCompandLevels), v(r.nBytesPerPixel), v(r.niFormat), v(r.nInitImageDataLength);
}

// Six 32-bit and three 16-bit fields make 6 * 4 + 3 * 2 = 30 bytes field by field. That is the 30
// which RoundTripBench counts in both the request and the response of ExecuteRequest, since the
// record goes both ways. The size of the struct in memory may be larger through padding, so sizeof
// is not the wire size.
struct RECONSTRUCTIONTARGET {
  int32_t nr0 = 0;
  int32_t nRows = 0;
  int32_t nc0 = 0;
  int32_t nCols = 0;
  int32_t nPixelLevel = 0;
  int32_t nQuantLevel = 0;
  int16_t sBytesPerSample = 0;
  int16_t bDataIsAssigned = 0;
  int16_t bDisableImageProcessing = 0;
};
template <class R, class V>
auto VisitFields(R& r, V&& v) -> std::enable_if_t<std::is_same_v<std::remove_const_t<R>, RECONSTRUCTIONTARGET>> {
  v(r.nr0), v(r.nRows), v(r.nc0), v(r.nCols), v(r.nPixelLevel), v(r.nQuantLevel), v(r.sBytesPerSample),
      v(r.bDataIsAssigned), v(r.bDisableImageProcessing);
}

// Each array travels with its own length and nothing here ties the two together. Code that pairs
// an entry of one with an entry of the other has to check that both are long enough.
struct IMAGEUID2HOSTIP {
  VariantArray vaImageUID;
  VariantArray vaHostIP;
};
template <class R, class V>
auto VisitFields(R& r, V&& v) -> std::enable_if_t<std::is_same_v<std::remove_const_t<R>, IMAGEUID2HOSTIP>> {
  v(r.vaImageUID), v(r.vaHostIP);
}

// The records passed [in, out]; every other record pointer is [out].
template <class R>
struct InOutRecord : std::false_type {};
// Without this specialisation the record would count as [out], and the image key and attributes
// filled in by the caller of InitImage would not reach the module.
template <>
struct InOutRecord<PIXELINTERFACEATTRIB> : std::true_type {};
// ExecuteRequest needs the region and levels on the way in and returns the record afterwards.
// Because the call may write to it, RoundTripBench gives every thread its own target, while the
// const request of ProcessIssueApply is shared by the threads.
template <>
struct InOutRecord<RECONSTRUCTIONTARGET> : std::true_type {};

// The declarations of IServerAccess and ISACoeffProvider use pointers to interfaces defined
// further down or independent of their order; for a pointer parameter the bare class name is
// enough.
class ISAStudyTransport;
class ISACoeffProvider;
class IPixelData;

// The method tables: X(dispatch id, name, parameters, argument names).
#define SA_METHODS_IServerAccess(X)                                                                                  \
  X(1, Initialize, (const std::string& bstrXML, std::string* pbstrError), (bstrXML, pbstrError))                    \
  X(2, CreateStudyTransport,                                                                                         \
    (const std::string& studyUID, const std::string& studyURL, eTransportType transportType,                         \
     const std::string& patientName, const std::string& patientID, const std::string& accessionNumber,               \
     const std::string& strVqkCoeffConnection, eHostLocation hostLocation, int32_t nIsWAN, int32_t bEnableProxy,    \
     ISAStudyTransport** ppITransport),                                                                              \
    (studyUID, studyURL, transportType, patientName, patientID, accessionNumber, strVqkCoeffConnection,             \
     hostLocation, nIsWAN, bEnableProxy, ppITransport))                                                              \
  X(3, RegisterProcess, (int32_t processID), (processID))                                                           \
  X(4, CreateCoeffProvider, (const std::string& bstrStudyUID, ISACoeffProvider** ppICoeffProvider),                \
    (bstrStudyUID, ppICoeffProvider))                                                                                \
  X(5, DeleteStudy, (const std::string& bstrStudyUID, const std::string& bstrKeyInfo), (bstrStudyUID, bstrKeyInfo)) \
  X(6, StoreDICOM,                                                                                                   \
    (const std::string& keyInfo, const ByteString& pData, uint32_t dataSize, int32_t bEnableProxy),                 \
    (keyInfo, pData, dataSize, bEnableProxy))

// The position in the table sets the order of the virtual functions and the id sets the number of
// the call, so a new method belongs at the end with id 29. MoveImagesEx stands at 28 and not
// beside MoveImages at 22 in keeping with this. Create takes the same ten arguments as
// CreateStudyTransport of IServerAccess, without the returned interface.
#define SA_METHODS_ISAStudyTransport(X)                                                                              \
  X(1, GetStudyInformation, (eStudyInfoIndex studyInfoIndex, uint32_t* pInfo), (studyInfoIndex, pInfo))             \
  X(2, GetStudyDoc, (VariantArray* pvaURL, VariantArray* pvaXMLData, std::string* pbstrError),                      \
    (pvaURL, pvaXMLData, pbstrError))                                                                                \
  X(3, GetStudySize, (int64_t* pnPixelFileSize, int64_t* pnMetaDataFileSize, const std::string* pbstrError),        \
    (pnPixelFileSize, pnMetaDataFileSize, pbstrError))                                                               \
  X(4, GetURL, (std::string* bstrURL), (bstrURL))                                                                    \
  X(5, Create,                                                                                                       \
    (const std::string& studyUID, const std::string& studyURL, eTransportType transportType,                         \
     const std::string& patientName, const std::string& patientID, const std::string& accessionNumber,               \
     const std::string& vqkCoeffConnection, eHostLocation hostLocation, int32_t nIsWAN, int32_t bEnableProxy),      \
    (studyUID, studyURL, transportType, patientName, patientID, accessionNumber, vqkCoeffConnection, hostLocation,  \
     nIsWAN, bEnableProxy))                                                                                          \
  X(6, GetHost, (std::string* pbstrHost), (pbstrHost))                                                               \
  X(7, GetCoefficients, (int32_t nVersion, const SAREQUEST* pRequest), (nVersion, pRequest))                         \
  X(8, RetrieveAncillaryComponentAndPSNames,                                                                         \
    (ByteString* pvaAncillaryComponent, VariantArray* pvaPSNames, std::string* pbstrError),                         \
    (pvaAncillaryComponent, pvaPSNames, pbstrError))                                                                 \
  X(9, IsStudyCurrent, (int32_t* pbCurrent, std::string* pbstrError), (pbCurrent, pbstrError))                      \
  X(10, GetPresentationState, (const std::string& bstrPSName, ByteString* pbstrData, std::string* pbstrError),     \
    (bstrPSName, pbstrData, pbstrError))                                                                             \
  X(11, TransferComponent,                                                                                           \
    (uint32_t nVersion, const std::string& bstrImageUID, eRequestPriority priority, int16_t nQuantLevel,           \
     IMAGEENTITY* pImageEntity),                                                                                     \
    (nVersion, bstrImageUID, priority, nQuantLevel, pImageEntity))                                                   \
  X(12, GetPresentationStateNames, (VariantArray* pvaNames, std::string* pbstrError), (pvaNames, pbstrError))       \
  X(13, DeletePresentationState, (const std::string& bstrPSName, std::string* pbstrError), (bstrPSName, pbstrError)) \
  X(14, AddAncillaryComponent,                                                                                       \
    (const std::string& bstrVersion, const ByteString& pbstrXMLEntity, std::string* pbstrError),                    \
    (bstrVersion, pbstrXMLEntity, pbstrError))                                                                       \
  X(15, GetCompressedDICOMHeader,                                                                                    \
    (const std::string& SeriesUID, const std::string& ImageUID, eRequestPriority priority,                          \
     int32_t bUpdateHeaderDefault, int32_t* pHeaderSize, ByteString* pHeaderData),                                   \
    (SeriesUID, ImageUID, priority, bUpdateHeaderDefault, pHeaderSize, pHeaderData))                                 \
  X(16, CreatePresentationState,                                                                                     \
    (const std::string& bstrName, const ByteString& bstrData, uint32_t lSize, const std::string& bstrProcedureStepKey, \
     std::string* pbstrError),                                                                                       \
    (bstrName, bstrData, lSize, bstrProcedureStepKey, pbstrError))                                                   \
  X(17, UpdatePresentationState,                                                                                     \
    (const std::string& bstrName, const std::string& bstrNewName, const ByteString& bstrData, uint32_t lSize,       \
     const std::string& bstrStudyProcedureStepKey, std::string* pbstrError),                                         \
    (bstrName, bstrNewName, bstrData, lSize, bstrStudyProcedureStepKey, pbstrError))                                 \
  X(18, RecoverDeletedImages,                                                                                        \
    (const ByteString& bstrData, int32_t nLength, const std::string& bstrStudyProcedureStepKey,                     \
     std::string* pbstrError),                                                                                       \
    (bstrData, nLength, bstrStudyProcedureStepKey, pbstrError))                                                      \
  X(19, GetPresentationStateEntities, (VariantArray* pvaPSNames, VariantArray* pvaPSEntities, std::string* pbstrError), \
    (pvaPSNames, pvaPSEntities, pbstrError))                                                                         \
  X(20, GetAncillaryComponent, (ByteString* pbstrData, uint32_t* plSize, std::string* bstrError),                  \
    (pbstrData, plSize, bstrError))                                                                                  \
  X(21, GetComponentSizeInformation,                                                                                 \
    (const std::string& bstrSeriesUID, const std::string& bstrImageKey, uint32_t* pComponentSizeInBytes,            \
     uint32_t* pPart10HeaderSizeInBytes, uint32_t* pPart10EstimatedFrameSizeInBytes, std::string* pbstrError),      \
    (bstrSeriesUID, bstrImageKey, pComponentSizeInBytes, pPart10HeaderSizeInBytes, pPart10EstimatedFrameSizeInBytes, \
     pbstrError))                                                                                                    \
  X(22, MoveImages, (const MOVEPARAMS* pMoveParams, std::string* pbstrNewStudyUID), (pMoveParams, pbstrNewStudyUID)) \
  X(23, RetrieveMLUTInversionInfo, (const std::string& imageKey, MLUTINFO* pMLutInfo), (imageKey, pMLutInfo))       \
  X(24, DeleteStudy, (const std::string& bstrStudyUID), (bstrStudyUID))                                              \
  X(25, SendStudyAuditMessage, (const STUDYAUDITMSGPARAMS* pParams, int16_t* pRetVal), (pParams, pRetVal))          \
  X(26, GetNumRequests, (int32_t* numRequests), (numRequests))                                                       \
  X(27, GetNumImageInitRequests, (int32_t* numImageInitRequests), (numImageInitRequests))                            \
  X(28, MoveImagesEx, (const MOVEPARAMSEX* pMoveParams, std::string* pbstrNewStudyUID), (pMoveParams, pbstrNewStudyUID))

// Initialize takes an array even for one study: the benches pass a single element, the folder, a
// slash and the study UID. InitImage hands out an IPixelData whose reference belongs to the
// caller, who gives it back with Release.
#define SA_METHODS_ISACoeffProvider(X)                                                                               \
  X(1, Initialize, (const VariantArray& pTransports), (pTransports))                                                 \
  X(2, InitImage, (PIXELINTERFACEATTRIB* pPIAttrib, IPixelData** pResponse), (pPIAttrib, pResponse))                \
  X(3, GetDefaultQualityFactor, (int16_t* pQualityFactor), (pQualityFactor))                                         \
  X(4, SetDefaultQualityFactor, (int16_t qualityFactor), (qualityFactor))                                            \
  X(5, SetImageUIDToHosts, (const IMAGEUID2HOSTIP* pvaUID2Hosts), (pvaUID2Hosts))

// Decache shows why parameters and argument names are passed with their parentheses: an empty list
// is still a complete macro argument, (), and a list with commas stays one argument.
// ProcessIssueApply takes its record through a const pointer and returns nothing but the result
// code, while ExecuteRequest also sends back the target and two numbers.
#define SA_METHODS_IPixelData(X)                                                                                     \
  X(1, GetCurrentQuantLevel, (int16_t* pnLevel), (pnLevel))                                                          \
  X(2, GetDefaultQuantLevel, (int16_t* pnLevel), (pnLevel))                                                          \
  X(3, Decache, (), ())                                                                                              \
  X(4, Lossy, (int16_t* pnLossy), (pnLossy))                                                                         \
  X(5, Corrupted, (int16_t* pnCorrupted, std::string* pbstrError), (pnCorrupted, pbstrError))                       \
  X(6, GetCompressionRatio, (float* pfRatio), (pfRatio))                                                             \
  X(7, ProcessIssueApply, (const SAREQUEST* pRequest), (pRequest))                                                   \
  X(8, ExecuteRequest,                                                                                               \
    (RECONSTRUCTIONTARGET* pReconstructionTarget, int32_t* pnMaxQuantLevel, int32_t* pnFullyComposed),             \
    (pReconstructionTarget, pnMaxQuantLevel, pnFullyComposed))                                                       \
  X(9, Initialize, (int32_t* pnVersion), (pnVersion))                                                                \
  X(10, GetExpectedMinMax, (int32_t* pnMin, int32_t* pnMax), (pnMin, pnMax))                                         \
  X(11, RetrieveMLUTInversionInfo, (const std::string& bstrImageKey, ByteString* bstrMLUTInversionInfo),           \
    (bstrImageKey, bstrMLUTInversionInfo))

// Placing name next to params yields, for example, virtual HRESULT GetURL (std::string* bstrURL) =
// 0; while id and args go unused here. Since the methods are pure virtual, a method added to a
// table must be implemented in every concrete class of that interface before it can be created.
#define SA_DECLARE_METHOD(id, name, params, args) virtual HRESULT name params = 0;

// Lifetime follows the reference count of IUnknown: a pointer received through an I** parameter is
// given back with Release, not delete.
class IServerAccess : public Platform::IUnknown {
 public:
  SA_METHODS_IServerAccess(SA_DECLARE_METHOD)
};
class ISAStudyTransport : public Platform::IUnknown {
 public:
  SA_METHODS_ISAStudyTransport(SA_DECLARE_METHOD)
};
// Dispatch ids count from 1 in each interface, and id 1 is Initialize here as in IServerAccess but
// with other parameters. An id means something only together with the interface it is used on.
class ISACoeffProvider : public Platform::IUnknown {
 public:
  SA_METHODS_ISACoeffProvider(SA_DECLARE_METHOD)
};
class IPixelData : public Platform::IUnknown {
 public:
  SA_METHODS_IPixelData(SA_DECLARE_METHOD)
};

// Ids.
constexpr Platform::GUID LIBID_TavioServerAccessLib = {
    0x84959B1E, 0x3118, 0x4EE5, {0x82, 0xBC, 0x6D, 0xFF, 0xE7, 0x18, 0xFE, 0x24}};
// Names the class to create, whereas the IIDs below name the interfaces an object can be asked
// for; the two kinds are not interchangeable although both are GUIDs.
constexpr Platform::GUID CLSID_ServerAccess = {
    0x8EA6D299, 0xF688, 0x456B, {0xBE, 0x5E, 0x29, 0xCA, 0x6E, 0x31, 0x84, 0x40}};
// By the COM convention an id stands for one fixed set of methods. A change to a table that old
// callers could not follow calls for a new id, so that they fail to find the interface instead of
// misreading its calls.
constexpr Platform::IID IID_IServerAccess = {
    0xC4DD61DD, 0xD203, 0x43C9, {0x95, 0x36, 0x80, 0x27, 0x46, 0x2F, 0x82, 0xD0}};
constexpr Platform::IID IID_ISAStudyTransport = {
    0x27C3B374, 0x19BC, 0x49DB, {0x81, 0x22, 0x99, 0x7D, 0x2D, 0x89, 0x49, 0x7C}};
constexpr Platform::IID IID_ISACoeffProvider = {
    0xCEB572CE, 0x2987, 0x468C, {0x87, 0x4E, 0xAE, 0xFE, 0xB4, 0xD5, 0xD2, 0x79}};
constexpr Platform::IID IID_IPixelData = {
    0xFDBDAFC9, 0x941B, 0x4CCE, {0x8A, 0x11, 0x09, 0x0D, 0xC3, 0x7F, 0x26, 0xCD}};

// The interface id of each interface, for the marshalling templates.
template <class I>
struct InterfaceId;
// The general template is declared but not defined, so using an interface without a specialisation
// stops the build instead of marshalling under a wrong id. A new interface needs one here.
template <>
struct InterfaceId<IServerAccess> {
  // A reference to the constant above, so the GUID is written in one place and the two cannot
  // drift apart.
  static constexpr const Platform::IID& value = IID_IServerAccess;
};
template <>
struct InterfaceId<ISAStudyTransport> {
  static constexpr const Platform::IID& value = IID_ISAStudyTransport;
};
template <>
struct InterfaceId<ISACoeffProvider> {
  static constexpr const Platform::IID& value = IID_ISACoeffProvider;
};
template <>
struct InterfaceId<IPixelData> {
  static constexpr const Platform::IID& value = IID_IPixelData;
};

}  // namespace TavioServerAccessLib
