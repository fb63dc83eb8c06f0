// The framework's study transport over CORBA: the wire work of one study
// opened on a study server (VqkStudyFile::VqkStudy). SACORBAStudyTransport
// owns one and forwards its study operations to it.
//
// Failures are raised, never returned: a CORBA system exception (the server
// could not be reached, the connection broke, the reply was refused) as
// Framework::Communication, so that the load balancer sets the transport
// aside; the server's Calpeno::Internal as Framework::Server with its
// reason; the study-file exceptions that callers catch by type
// (ComponentDoesNotExist, VersionNotSupported, OutOfDateAncillaryComponent)
// unchanged; any other server exception as Framework::Server with its name.
// Every communication failure counts in the error count.
//
// Replies are checked before use: a coefficient reply must answer every
// block asked for. Buffers handed out (presentation states, the ancillary
// component) are new[] arrays that the caller frees with delete[].
//
// Threads: the study reference may be used from several threads at once and
// the counters are atomic. The presentation-state names and the ancillary
// component are replaced by RetrieveAncillaryComponentAndPSNames, which the
// caller runs before it shares them.
#pragma once

#include <ace/SString.h>

#include <atomic>
#include <vector>

#include "basekit/Base/Ids/VqkStudyURL.h"
#include "ifacestubs/VqkStudyFile.h"
#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/StudyTransport.h"

class SOLOFRAME_EXPORT CORBAStudyTransport : public StudyTransport {
 public:
  // metadataStudy serves the study document, presentation states and
  // ancillary component; imageStudy the coefficients and components. Either
  // may be the same reference, or nil (its operations then fail as a client
  // error).
  CORBAStudyTransport(const VqkStudyURL& url, VqkStudyFile::VqkStudy_ptr metadataStudy,
                      VqkStudyFile::VqkStudy_ptr imageStudy);
  ~CORBAStudyTransport() override;

  VqkStudyFile::VqkStudy_ptr GetStudyRef() const { return metadataStudy_.in(); }
  const VqkStudyURL& GetURL() const { return url_; }

  void GetCoefficients(unsigned long version, Request& request) override;
  int IsStudyCurrent() override;
  void GetStudyMetaData(StudySOR& study, const char* filter) override;
  void ListPresentationStates(std::vector<ACE_CString>& names) override;
  void CreatePresentationState(const ACE_CString& name, const unsigned char* data, unsigned long length,
                               const ACE_CString* user) override;
  void UpdatePresentationState(const ACE_CString& name, const ACE_CString& newName, const unsigned char* data,
                               unsigned long length, const ACE_CString* user) override;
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
  int GetAncillaryComponent(unsigned char*& data, unsigned long& length) override;
  int RecoverDeletedImages(const unsigned char* data, long length, const ACE_CString* user) override;
  int AcceptDuplicateStudyUID(AncillaryComponentPtr& component, const ACE_CString* user) override;
  void RetrieveAncillaryComponentAndPSNames() override;
  long GetStudyInformation(StudyFileTypes::StudyInformation item) override;
  int AddAncillaryComponent(const ACE_CString& name, const unsigned char* data, int length) override;
  void MoveImages(MoveImageParams& params, ACE_CString& result) override;
  bool DeleteStudy(const ACE_CString& studyUID) override;
  int GetNumRequests() const override { return numRequests_.load(); }
  int GetNumImageInitRequests() const override { return numImageInitRequests_.load(); }
  const std::vector<ACE_CString>& GetPSNames() override { return psNames_; }
  AncillaryComponentPtr& GetAncillaryComponentPtr() override { return ancillary_; }

  // Runs one call on the server, raising its failures as described above.
  template <class Call>
  auto Guarded(Call call) -> decltype(call()) {
    try {
      return call();
    } catch (const VqkStudyFile::ComponentDoesNotExist&) {
      throw;
    } catch (const VqkStudyFile::VersionNotSupported&) {
      throw;
    } catch (const VqkStudyFile::OutOfDateAncillaryComponent&) {
      throw;
    } catch (const CORBA::Exception& e) {
      RaiseFailure(e);
    }
  }

 private:
  [[noreturn]] void RaiseFailure(const CORBA::Exception& e);
  VqkStudyFile::VqkStudy_ptr MetadataStudy() const;
  VqkStudyFile::VqkStudy_ptr ImageStudy() const;

  VqkStudyURL url_;
  VqkStudyFile::VqkStudy_var metadataStudy_;
  VqkStudyFile::VqkStudy_var imageStudy_;
  std::atomic<int> numRequests_{0};
  std::atomic<int> numImageInitRequests_{0};
  std::vector<ACE_CString> psNames_;
  AncillaryComponentPtr ancillary_;
};
