// The framework's study transport through the study-authority REST service:
// one study (its URL), on the service at the server URL. Every study
// operation is one exchange of the calling thread's study-authority REST
// accessor (GetRestAccessor, from the wrapper CreateRestAccessorWrapper makes
// on first use: a plain one for the base URI here, a session's in the forms
// of this class).
//
// How failures are raised (Framework/ErrorManager.h): a request that got no
// answer (network-error status without an HTTP status code) raises
// Framework::Communication, so the caller may set the transport aside; an
// answer refusing the request raises Framework::Server; a request that could
// not be formed here raises Framework::Client. An HTTP 204 is an answer: the
// operation succeeded and carried nothing back.
//
// Coefficients go out as one request of all the partition blocks (the
// request's pixel level as the service's P), and each block's answer goes
// into its partition request; an answer with another number of blocks is a
// server error. Component transfers send the component number as P and the
// quality as Q.
//
// Whether the study document is current: the service's last-update stamp,
// read just before the document (GetStudyDocZEntities), against the stamp
// now; without a document read (or a stamp with it) the answer is 0, so the
// caller fetches the document again. The ancillary component travels in its
// stored form (length-prefixed zlib of its XML, format "1.0"): added to the
// study's component by AddAncillaryComponent and AcceptDuplicateStudyUID
// (the aliases that accept the duplicate), taken out of it by
// RecoverDeletedImages (the deletions undone);
// RetrieveAncillaryComponentAndPSNames refreshes the held component and the
// presentation-state names in one request. GetPresentationStateEntities reads
// the names, then each presentation state as it was stored.
// MoveImages sends the held component's counter and the current user; the
// service names the receiving study, whose UID is the result. Audit messages
// carry the user, the mnemonic as the alternate user id, this machine's
// address and the patient id (the service keeps no patient name).
// GetStudyMetaData reads the study document and builds the study tree from
// it (the filter text is not used: the tree holds the whole study); a
// document that does not build raises Framework::Server, and the tree keeps
// what was built before the fault.
//
// Hooks for the forms: the current user's name (sent with image moves), the
// server-log hook and the accessor wrapper. Any thread may call the
// operations; each thread uses its own accessor.
#pragma once

#include <ace/SString.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "basekit/Base/Ids/VqkStudyURL.h"
#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/StudyAuthority/Internals/DevivOroradezuRestAccessorWrapper.h"
#include "soloframe/Transport/StudyTransport.h"

namespace StudyDoc {
class XmlStudy;
}

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {
class RestStatus;
}
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {

class SOLOFRAME_EXPORT DevivOroradezuStudyTransport : public StudyTransport {
 public:
  using RestAccessor = DevivOroradezuRestAccessorWrapper::RestAccessor;
  using RestStatus = Rest::Toolkit::RestStatus;

  static const char* const ApplicationName;

  DevivOroradezuStudyTransport(const VqkStudyURL& studyUrl, bool flag, const ACE_CString& serverUrl);
  ~DevivOroradezuStudyTransport() override;

  const VqkStudyURL& GetVqkStudyURL() const { return studyUrl_; }
  const ACE_CString& GetServerURL() const { return serverUrl_; }
  bool GetFlag() const { return flag_; }
  // The service's URI: the server URL.
  const DevivOroradezuRestAccessorWrapper::UriParser& GetBaseURI() const { return baseUri_; }
  const char* GetApplicationName() const { return ApplicationName; }

  // --- study operations ---
  void GetCoefficients(unsigned long version, Request& request) override;
  int IsStudyCurrent() override;
  void GetStudyMetaData(StudySOR& study, const char* filter) override;
  void ListPresentationStates(std::vector<ACE_CString>& names) override;
  void CreatePresentationState(const ACE_CString& name, const unsigned char* data, unsigned long length,
                               const ACE_CString* user) override;
  void UpdatePresentationState(const ACE_CString& name, const ACE_CString& newName, const unsigned char* data,
                               unsigned long length, const ACE_CString* user) override;
  // Into `data` (new[], the caller's) and `length`.
  void GetPresentationState(const ACE_CString& name, unsigned char*& data, unsigned long& length) override;
  void DeletePresentationState(const ACE_CString& name, const ACE_CString* user) override;
  int GetPresentationStateEntities(std::vector<StudyDoc::XmlZEntity>& entities) override;
  void TransferComponent(unsigned int component, const ACE_CString& imageKey, RequestPriority priority,
                         short quality, ImageEntity*& entity) override;
  void GetStudySize(uint64_t& pixelBytes, uint64_t& metaDataBytes) override;
  ImageInitResponse* ImageInit(const ACE_CString& imageKey, short quality) override;
  Part10Header* GetCompressedDICOMHeader(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                         bool flag) override;
  void GetComponentSizeInformation(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                   unsigned& componentLength, unsigned& headerLength,
                                   unsigned& frameLength) override;
  MLUTInversionInfo* RetrieveMLUTInversionInfo(const ACE_CString& imageKey) override;
  // Into `data` (new[], the caller's) and `length`; 0.
  int GetAncillaryComponent(unsigned char*& data, unsigned long& length) override;
  int RecoverDeletedImages(const unsigned char* data, long length, const ACE_CString* user) override;
  int AcceptDuplicateStudyUID(AncillaryComponentPtr& component, const ACE_CString* user) override;
  void RetrieveAncillaryComponentAndPSNames() override;
  long GetStudyInformation(StudyFileTypes::StudyInformation item) override;
  int AddAncillaryComponent(const ACE_CString& name, const unsigned char* data, int length) override;
  void MoveImages(MoveImageParams& params, ACE_CString& result) override;
  bool DeleteStudy(const ACE_CString& studyUID) override;
  int GetNumRequests() const override { return numRequests_.load(std::memory_order_relaxed); }
  int GetNumImageInitRequests() const override { return numImageInitRequests_.load(std::memory_order_relaxed); }
  const std::vector<ACE_CString>& GetPSNames() override { return psNames_; }
  AncillaryComponentPtr& GetAncillaryComponentPtr() override { return ancillary_; }

  // --- operations of the study-authority road ---
  // Stores one DICOM object (its Part-10 bytes) on the service; `lc` is
  // passed to the service as its LC flag.
  void StoreDICOM(const unsigned char* data, unsigned long length, bool lc);
  // The study's meta-data size as the service reports it into `size`.
  void GetStudyInformation(int64_t& size);
  bool SendStudyAuditMessage(const ACE_CString& patientName, const ACE_CString& patientID,
                             const ACE_CString& accessionNumber, const ACE_CString& userLocation,
                             const ACE_CString& mnemonic, const ACE_CString& userName,
                             const StudyFileTypes::AccessType& accessType);
  // The study document's entities.
  void GetStudyDocZEntities(std::vector<StudyDoc::XmlZEntity>& entities);
  // Reads the study document (as GetStudyDocZEntities) and, when
  // AcceptStudyDoc takes it, builds it into `study` (when given) and appends
  // its entities to `entities`; true then. `changed` says whether the
  // service's stamp moved since this transport last read the document. A
  // document without a root entity (the service may answer the study part
  // only) is built without its image level. A document that does not build
  // raises Framework::Server; the model keeps what was built before.
  bool OpenStudyDoc(StudyDoc::XmlStudy* study, std::vector<StudyDoc::XmlZEntity>& entities, bool& changed);
  // The ancillary-component changes in their decoded form.
  int RecoverDeletedImages(AncillaryComponentPtr& component, const ACE_CString* user);
  int AddAncillaryComponent(AncillaryComponentPtr& component);

  // --- hooks ---
  // The name changes are made under.
  virtual ACE_CString GetCurrentUserName();
  // Writes into the service's log; the base does nothing.
  virtual void LogServerMessage(int32_t firstValue, uint32_t secondValue, const ACE_CString& text);
  // Whether OpenStudyDoc hands out the document it read: the study, the
  // entities, whether the study changed since the last read, and whether a
  // model is to be built. The base takes a document of at least one entity
  // (an empty answer is no document).
  virtual bool AcceptStudyDoc(const ACE_CString& studyUID, const std::vector<StudyDoc::XmlZEntity>& entities,
                              bool changed, bool buildModel);

 protected:
  // The calling thread's accessor, from the wrapper made on first use.
  RestAccessor& GetRestAccessor();
  // The wrapper behind the accessors; the base makes a plain one for the
  // base URI.
  virtual std::unique_ptr<DevivOroradezuRestAccessorWrapper> CreateRestAccessorWrapper();
  // Raises as the header says unless the status is a success or an answered
  // 204; `operation` names the operation in the text.
  void Check(const RestStatus& status, const char* operation, const char* file, int line);
  // Raise Framework::Client: a request this side cannot form, an operation
  // not served here.
  [[noreturn]] void Refuse(const std::string& text, const char* file, int line);
  [[noreturn]] void NotServed(const char* operation, const char* file, int line);
  // The component in its stored form (or its XML text). Bytes that are no
  // component raise Framework::Server for an answer of the service (`file`
  // given) and Framework::Client for the caller's (`file` null).
  AncillaryComponentPtr ReadAncillary(const unsigned char* data, unsigned long length, const char* operation,
                                      const char* file, int line);
  // Merges the component into the study's (add) or takes it out.
  void EditAncillary(const AncillaryComponentPtr& component, bool add, const char* operation);

 private:
  std::string StudyId() const;
  // One read of the study document's entities.
  void ReadStudyDoc(std::vector<StudyDoc::XmlZEntity>& entities, const char* operation);

  VqkStudyURL studyUrl_;
  bool flag_;
  ACE_CString serverUrl_;
  DevivOroradezuRestAccessorWrapper::UriParser baseUri_;
  std::once_flag wrapperMade_;
  std::unique_ptr<DevivOroradezuRestAccessorWrapper> wrapper_;
  std::atomic<int> numRequests_{0};
  std::atomic<int> numImageInitRequests_{0};
  // Guards the stamp, the held component and the names while they change.
  std::mutex mutex_;
  std::optional<std::pair<uint32_t, uint32_t>> docStamp_;
  std::vector<ACE_CString> psNames_;
  AncillaryComponentPtr ancillary_;
};

}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
