// The typed client of the study-authority REST service: one method per
// resource operation. Each method formats the resource URL under the
// preamble (default "ResultsAuthority/Study"), completes a relative URL with
// the scheme, host and port of the configured study-authority URI, and runs
// one exchange of the REST accessor it owns with a resource object that
// writes the request body and reads the answer.
//
// Ids, names and the other texts go into the URL percent-encoded (every byte
// outside letters, digits and "-._~"), each as one path segment or one query
// value, so the server sees exactly the text given; DICOM UIDs come out
// unchanged. Offsets and chunk sizes are printed unsigned; the version of the
// component transfers keeps its signed form (4294967295 goes out as V=-1),
// which the service parses. The preamble and the URL given to the third
// GetCoefficients are taken as they are.
//
// User name and password of the study-authority URI never reach a request
// URL: credentials go only through the authentication provider, which the
// REST accessor asks for the "Authorization" header. Without a configured
// study-authority URI, a relative URL is not sent: the operation answers
// StatusInvalidUri.
//
// A read hands the resource its answer as one seekable memory stream: the
// REST accessor streams a GET answer, and the resources read from a stream
// they can seek. An answer longer than its resource can hold is refused as
// it arrives, and every exchange ends within the call deadline (10 minutes
// unless set), however steadily the server trickles.
//
// Exchange statuses come back as the REST accessor made them, with its
// "HttpStatusCode" entry on every answered request (an HTTP 204 is a
// network-error status there, told from a lost connection by that entry).
// Exceptions are programming errors only: a component transfer whose
// resource holds no image entity, and what resource streamers or the
// provider throw.
//
// Not for concurrent use: every operation formats its URL in the one buffer
// of the accessor. Each thread takes its own (ThreadPrivateAccessorFactory).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestAccessor.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class RestTransferTest;
class RestDicomPart10Header;
class RestImageEntity;
class RestCoefficients;
class RestInitImageEntity;
class RestComponent;
class RestComponentSizeInformation;
class RestModalityLutInVersionInfo;
class RestDicomImport;
class RestDicomCommit;
class RestStudyDocEntity;
class RestStudyDataEntity;
class RestStudyDocAndDelete;
class RestStudyDocUpdate;
class RestStudyPatientAlias;
class RestPresentationStateEntity;
class RestPresentationStateNames;
class RestAncillaryComponent;
class RestEditAncillaryComp;
class RestStudyAuditMessage;
class RestMoveImagesInfo;
class RestStudyMigrate;
class RestStudyMigrateStat;

class DEVIV_TOOLKIT_EXPORT DevivOroradezuRestAccessor {
 public:
  using RestStatus = Rest::Toolkit::RestStatus;
  using UriParser = Transport::Common::UriParser;
  using IAuthenticationProvider = Rest::Toolkit::IAuthenticationProvider;
  using IOutgoingDataCallback = Transport::Common::IOutgoingDataCallback;
  using IIncomingDataCallback = Transport::Common::IIncomingDataCallback;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  // The stack id to pass when the storage stack of the study is not known.
  static const std::string UnknownStackId;

  // Empty protocol: "HTTP"; empty back end: "WinHttp". The provider is not
  // owned and may be null.
  explicit DevivOroradezuRestAccessor(const std::string& protocol = std::string(),
                                      const std::string& backEnd = std::string(),
                                      IAuthenticationProvider* provider = nullptr);
  DevivOroradezuRestAccessor(const DevivOroradezuRestAccessor&) = delete;
  DevivOroradezuRestAccessor& operator=(const DevivOroradezuRestAccessor&) = delete;
  virtual ~DevivOroradezuRestAccessor();

  void SetPreamble(const std::string& preamble);
  const std::string& GetPreamble() const;
  void SetDevivOroradezuUri(const UriParser& uri);
  const UriParser& GetDevivOroradezuUri() const;
  // The longest silence an exchange may keep. Until a call deadline is set,
  // it also gives the call deadline: kCallDeadlinePerTimeOut times the
  // interval (a positive one; none or 0 keeps the default).
  void SetAccessorTimeOutInterval(int seconds);
  int GetAccessorTimeOutInterval() const;
  // The most one exchange may take from its start to its answer's last byte,
  // however steadily the peer trickles; 0: no bound beyond the time-out
  // interval. The default follows the caller's time-out interval; without
  // one it is the default interval's (60 s) share.
  static constexpr int kCallDeadlinePerTimeOut = 10;
  static constexpr int kDefaultCallDeadlineSeconds = 60 * kCallDeadlinePerTimeOut;
  // A deadline set here stays whatever time-out interval follows.
  void SetAccessorCallDeadline(int seconds);
  int GetAccessorCallDeadline() const;
  void SetOutgoingDataCallback(TSharedPtr<IOutgoingDataCallback> callback);
  void SetIncomingDataCallback(TSharedPtr<IIncomingDataCallback> callback);
  TSharedPtr<IOutgoingDataCallback> GetOutgoingDataCallback();
  TSharedPtr<IIncomingDataCallback> GetIncomingDataCallback();

  std::string CreateVexelonCoefficientsUrl(const std::string& studyId, const std::string& instanceId,
                                           unsigned int version, int p, const std::string& stackId);

  RestStatus Ping(int& pingValue);
  RestStatus LogMessage(int32_t firstValue, uint32_t secondValue, const std::string& firstText,
                        const std::string& secondText);
  RestStatus GetVolumes(std::vector<std::string>& volumes);
  RestStatus TransferTest(RestTransferTest& resource, int rbs);
  RestStatus StoreDicom(RestDicomPart10Header& resource, bool lc);

  RestStatus TransferComponent(RestImageEntity& resource, const std::string& studyId, const std::string& instanceId,
                               int q, int p, const std::string& stackId);
  RestStatus TransferComponentEx(RestImageEntity& resource, const std::string& studyId,
                                 const std::string& instanceId, int q, int p, unsigned int v,
                                 const std::string& stackId);
  RestStatus PartialTransferComponent(RestImageEntity& resource, const std::string& studyId,
                                      const std::string& instanceId, int q, int p, int o, int m,
                                      const std::string& stackId);
  RestStatus PartialTransferComponentEx(RestImageEntity& resource, const std::string& studyId,
                                        const std::string& instanceId, int q, int p, int o, int m, unsigned int v,
                                        const std::string& stackId);

  RestStatus GetCoefficients(RestCoefficients& resource, const std::string& studyId, const std::string& instanceId,
                             unsigned int version, int p, const std::string& stackId);
  RestStatus GetCoefficients(RestCoefficients& resource, const std::string& studyId, const std::string& instanceId,
                             unsigned int version, int p, bool fullLevel, int coeffLevel, int rowPartition,
                             int colPartition, int fromQuant, int toQuant, const std::string& stackId);
  RestStatus GetCoefficients(RestCoefficients& resource, const std::string& url, bool fullLevel, int coeffLevel,
                             int rowPartition, int colPartition, int fromQuant, int toQuant);

  RestStatus InitImage(RestInitImageEntity& resource, const std::string& studyId, const std::string& instanceId,
                       const std::string& tq, const std::string& stackId);
  RestStatus InitImageEx(RestInitImageEntity& resource, const std::string& studyId, const std::string& instanceId,
                         const std::string& tq, const std::string& version, const std::string& stackId);
  RestStatus GetComponentByName(RestComponent& resource, const std::string& studyId, const std::string& instanceId,
                                uint32_t offset, uint32_t chunkSize, const std::string& stackId);
  RestStatus GetComponentByNameEx(RestComponent& resource, const std::string& studyId,
                                  const std::string& instanceId, uint32_t offset, uint32_t chunkSize,
                                  const std::string& stackId);
  RestStatus GetComponentSizeInformation(RestComponentSizeInformation& resource, const std::string& studyId,
                                         const std::string& instanceId, const std::string& stackId);
  RestStatus GetImageComponentCrc(const std::string& studyId, const std::string& instanceId, uint32_t& crc,
                                  bool& crcEnabled, const std::string& stackId);
  RestStatus GetModalityLutVersionInfo(RestModalityLutInVersionInfo& resource, const std::string& studyId,
                                       const std::string& instanceId, const std::string& stackId);
  RestStatus GetCompressedDicomHeader(RestDicomPart10Header& resource, const std::string& studyId,
                                      const std::string& instanceId, const std::string& stackId);
  RestStatus CreateDicomInstance(RestDicomImport& resource, const std::string& studyId,
                                 const std::string& instanceId, bool sc, bool lc, const std::string& tn,
                                 const std::string& stackId);
  RestStatus GetCommitStatus(RestDicomCommit& resource, const std::string& studyId, const std::string& stackId);

  RestStatus GetStudyDoc(RestStudyDocEntity& resource, const std::string& studyId, const std::string& stackId);
  RestStatus DeleteStudy(const std::string& studyId, const std::string& stackId);
  RestStatus GetStudyData(RestStudyDataEntity& resource, const std::string& studyId, const std::string& version,
                          const std::string& stackId);
  RestStatus GetStudyDocAndDelete(RestStudyDocAndDelete& resource, const std::string& studyId,
                                  const std::string& stackId);
  RestStatus GetStudyDocUpdate(RestStudyDocUpdate& resource, const std::string& studyId, const std::string& stackId);
  RestStatus GetStudyFileSize(const std::string& studyId, int64_t& pixelFileSize, int64_t& metaFileSize,
                              int& sopInstanceCount, const std::string& stackId);
  // The service's meta size is a signed 32-bit field: sizes of 2 GiB and more
  // arrive negative and are sign-extended as they came.
  RestStatus GetStudyInformation(const std::string& studyId, int64_t& metaFileSize, const std::string& stackId);
  RestStatus GetStudyLastUpdate(const std::string& studyId, uint32_t& date, uint32_t& time,
                                const std::string& stackId);
  RestStatus GetStudyPatientAlias(RestStudyPatientAlias& resource, const std::string& studyId,
                                  const std::string& stackId);

  RestStatus GetPresentationState(RestPresentationStateEntity& resource, const std::string& studyId,
                                  const std::string& name, const std::string& stackId);
  RestStatus CreatePresentationState(RestPresentationStateEntity& resource, const std::string& studyId,
                                     const std::string& name, const std::string& stackId);
  RestStatus UpdatePresentationState(RestPresentationStateEntity& resource, const std::string& studyId,
                                     const std::string& name, const std::string& newName,
                                     const std::string& stackId);
  RestStatus DeletePresentationState(const std::string& studyId, const std::string& name,
                                     const std::string& stackId);
  RestStatus GetPresentationStateNames(RestPresentationStateNames& resource, const std::string& studyId,
                                       const std::string& stackId);

  RestStatus GetAncillaryComponent(RestAncillaryComponent& resource, const std::string& studyId,
                                   const std::string& stackId);
  RestStatus AddToAncillaryComponent(RestEditAncillaryComp& resource, const std::string& studyId,
                                     const std::string& stackId);
  RestStatus RemoveFromAncillaryComponent(RestEditAncillaryComp& resource, const std::string& studyId,
                                          const std::string& stackId);
  RestStatus SendStudyAuditMessage(RestStudyAuditMessage& resource, const std::string& studyId,
                                   const std::string& stackId);
  RestStatus MoveImages(RestMoveImagesInfo& resource, const std::string& studyId, const std::string& stackId);
  RestStatus StudyMigrate(RestStudyMigrate& resource, const std::string& studyId, const std::string& stackId);
  RestStatus GetMigrationStatus(RestStudyMigrateStat& resource, const std::string& studyId,
                                const std::string& workItemKey, const std::string& stackId);
  RestStatus CancelMigrate(const std::string& studyId, const std::string& workItemKey, const std::string& stackId);
  RestStatus MarkMigrated(const std::string& studyId, const std::string& stackId);

 private:
  // Formats into the URL buffer (grown, never shrunk) and parses it in
  // place into `uri`, made absolute; false (nothing to send) when the URL
  // is relative and no study-authority URI is configured.
  bool PrepareUri(UriParser& uri, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool ParseUrlBuffer(UriParser& uri);
  // Formats into the URL buffer; answers the text's length.
  size_t FormatUrl(const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));
  // A URI that could not be made absolute.
  static RestStatus NoUri(Rest::Toolkit::ERestOperationalContext context);

  // A GET whose answer is refused once it is longer than maxBodyBytes (by
  // default what a document or a list may be).
  static constexpr uint64_t kDocumentAnswerBytes = 256u << 20;
  RestStatus Read(Rest::Toolkit::IRestResource& resource, Rest::Toolkit::IResourceStreamer& streamer,
                  const UriParser& uri, uint64_t maxBodyBytes = kDocumentAnswerBytes);
  RestStatus ReadWithBody(Rest::Toolkit::IRestResource& resource, Rest::Toolkit::IResourceStreamer& streamer,
                          Rest::Toolkit::IResourceMetadata* metadata, const UriParser& uri);
  static void PrepareImage(RestImageEntity& resource, const std::string& studyId);
  RestStatus ReadComponentByName(RestComponent& resource, const std::string& studyId,
                                 const std::string& instanceId, uint32_t offset, uint32_t chunkSize,
                                 const std::string& stackId);
  RestStatus ReadCoefficients(RestCoefficients& resource, const std::string& url, bool fullLevel, int coeffLevel,
                              int rowPartition, int colPartition, int fromQuant, int toQuant);

  Rest::Toolkit::IRestAccessor* rest_ = nullptr;
  bool callDeadlineSet_ = false;  // the caller's own deadline, not one derived
  UriParser authorityUri_;
  IAuthenticationProvider* provider_ = nullptr;
  std::string preamble_;
  char* urlBuffer_ = nullptr;
  uint32_t urlBufferCapacity_ = 0;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
