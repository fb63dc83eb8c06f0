// The framework's study transport: the object that does the wire work of one
// study on one server (over CORBA, through the study authority) or in one
// study folder. The study transports of the framework (SAStudyTransportBase
// and its forms) each own one and forward every study operation to it;
// results pass back unchanged and every failure is raised through the error
// manager (soloframe/Framework/ErrorManager.h), never returned.
//
// This is the common face of the three implementations. The request
// priority is accepted by the callers' interfaces but no implementation
// queues by it, so the image-initialisation and header operations here do
// not take it. Operations a form does not serve answer as its owner's
// documentation says. The error count is the study's one count: the
// framework's study transport that owns this object shares its count with it
// (ShareErrorCount), so the failures counted here and those its owner counts
// land in one place.
#pragma once

#include <ace/SString.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "soloframe/Framework/ImageRecords.h"
#include "soloframe/Framework/Request.h"
#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/StudyFileTypes.h"
#include "vexelon/StudyDoc/AncillaryComponent.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"

class StudySOR;

class SOLOFRAME_EXPORT StudyTransport {
 public:
  typedef ::RequestPriority RequestPriority;
  typedef Calpeno::SmartPtr<StudyDoc::AncillaryComponent, Calpeno::BasicDelete<StudyDoc::AncillaryComponent>,
                            ACE_Thread_Mutex>
      AncillaryComponentPtr;

  StudyTransport() = default;
  virtual ~StudyTransport();
  StudyTransport(const StudyTransport&) = delete;
  StudyTransport& operator=(const StudyTransport&) = delete;

  virtual void GetCoefficients(unsigned long version, Request& request) = 0;
  virtual int IsStudyCurrent() = 0;
  virtual void GetStudyMetaData(StudySOR& study, const char* filter) = 0;
  virtual void ListPresentationStates(std::vector<ACE_CString>& names) = 0;
  virtual void CreatePresentationState(const ACE_CString& name, const unsigned char* data, unsigned long length,
                                       const ACE_CString* user) = 0;
  virtual void UpdatePresentationState(const ACE_CString& name, const ACE_CString& newName,
                                       const unsigned char* data, unsigned long length,
                                       const ACE_CString* user) = 0;
  virtual void GetPresentationState(const ACE_CString& name, unsigned char*& data, unsigned long& length) = 0;
  virtual void DeletePresentationState(const ACE_CString& name, const ACE_CString* user) = 0;
  virtual int GetPresentationStateEntities(std::vector<StudyDoc::XmlZEntity>& entities) = 0;
  virtual void TransferComponent(unsigned int component, const ACE_CString& imageKey, RequestPriority priority,
                                 short quality, ImageEntity*& entity) = 0;
  virtual void GetStudySize(uint64_t& pixelBytes, uint64_t& metaDataBytes) = 0;
  virtual ImageInitResponse* ImageInit(const ACE_CString& imageKey, short quality) = 0;
  virtual Part10Header* GetCompressedDICOMHeader(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                                 bool flag) = 0;
  virtual void GetComponentSizeInformation(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                           unsigned& componentLength, unsigned& headerLength,
                                           unsigned& frameLength) = 0;
  virtual MLUTInversionInfo* RetrieveMLUTInversionInfo(const ACE_CString& imageKey) = 0;
  virtual int GetAncillaryComponent(unsigned char*& data, unsigned long& length) = 0;
  virtual int RecoverDeletedImages(const unsigned char* data, long length, const ACE_CString* user) = 0;
  virtual int AcceptDuplicateStudyUID(AncillaryComponentPtr& component, const ACE_CString* user) = 0;
  virtual void RetrieveAncillaryComponentAndPSNames() = 0;
  virtual long GetStudyInformation(StudyFileTypes::StudyInformation item) = 0;
  virtual int AddAncillaryComponent(const ACE_CString& name, const unsigned char* data, int length) = 0;
  virtual void MoveImages(MoveImageParams& params, ACE_CString& result) = 0;
  virtual bool DeleteStudy(const ACE_CString& studyUID) = 0;
  virtual int GetNumRequests() const = 0;
  virtual int GetNumImageInitRequests() const = 0;
  virtual const std::vector<ACE_CString>& GetPSNames() = 0;
  virtual AncillaryComponentPtr& GetAncillaryComponentPtr() = 0;

  // The audit-log hook, called when a study is opened for an access that is
  // audited; the base does nothing.
  virtual void SendAuditLogMessage(const ACE_CString& message);

  // The ancillary component of its stored form (a 32-bit little-endian
  // length and zlib data of its XML). Damaged bytes raise the stream's or
  // the XML library's exception; a negative length or missing bytes raise
  // std::invalid_argument.
  static AncillaryComponentPtr ToAncillaryComponent(const unsigned char* bytes, int length);

  // The number of communication failures seen on this study (atomic, no
  // lock): this object's own until its owner shares its count.
  using ErrorCount = std::shared_ptr<std::atomic<int32_t>>;
  void IncrementErrorCount() { errorCount_->fetch_add(1, std::memory_order_relaxed); }
  int32_t GetErrorCount() const { return errorCount_->load(std::memory_order_relaxed); }
  // Counts from now on in `count` (what was counted before stays behind);
  // called before the transport is shared between threads.
  void ShareErrorCount(ErrorCount count) { errorCount_ = std::move(count); }

 private:
  ErrorCount errorCount_ = std::make_shared<std::atomic<int32_t>>(0);
};
