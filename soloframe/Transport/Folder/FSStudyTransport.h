// The framework's study transport for a study held in a folder (a study
// copied to disc or to a local folder): the folder holds the study file
// "<study UID>.vqk" as study storage writes it, and this transport answers
// the image and study-document requests from it the way a study server
// does, with the coded image component service and the request and
// response types of the study-file interface. SAFSStudyTransport owns one
// and forwards to it.
//
// The study file is opened read-only when the transport is made (or an open
// kept from an earlier transport of the same, unchanged file serves); the study
// UID must be a UID (digits and dots), so it can never name a file outside
// the folder. An image's coded component is the image component named after
// the image UID; it is opened on first use and kept while the transport
// lives and the image stays as it was: a change of the file beside it (an
// image or a presentation state appended by a writer, a chmod, a touch, a
// link) fails no request; a request that finds the component itself changed
// since the image was opened (VexelonComponent) fails as a damaged component
// does, naming the file, and the images held go; the next request opens
// them anew. Every request that reads components of the study file (an
// image opened, the study document, the study's size, a presentation state,
// all of them, the ancillary component) looks each up and reads it in one
// holding of the file's lock and answers one version of the study, or fails
// naming the file when a copy passed over it meanwhile. Before anything is
// decoded from an image, its used bytes are held
// against the checksum the study file stores with them (read once per
// process, VqkComponent::DataChecksumHolds): a component that no longer
// matches is damaged. Its image initialisation answers the header's fields
// with the damage named (ImageInitResponse::damage) and no data, so that the
// pixel side marks the image corrupt and composes nothing; every other read
// of it is refused as a server error naming the image. Its initialisation
// and every answer of its blocks name the version of the image they were
// read from (ImageInitResponse::imageVersion, Request::GetAnsweredVersion:
// the checksum stored with its bytes and their length, or for a version
// "1.0" component, which stores none, the checksum of its bytes), so that
// the pixel side never composes one version's levels with another's.
//
// Failures are raised, never returned:
//   - the folder's study file cannot be opened or has gone: Framework::
//     Communication (the load balancer then sets the folder aside), counted
//     in the error count;
//   - an image without a coded component: VqkStudyFile::ComponentDoesNotExist
//     (the interface's exception, of its generated header);
//   - a damaged component (one whose header the component service refuses,
//     or, for every read but the image initialisation, whose bytes fail
//     their stored checksum), or a request the component refuses:
//     Framework::Server with the cause;
//   - the study file changed by another program while a request read it (a
//     copy over it): Framework::Server naming the file, and the images held
//     go;
//   - a study UID that is no UID: Framework::Client.
// Presentation states and the ancillary component are read from the study
// file; a folder is not written, so creating, changing or deleting a state
// is refused as a client error. The held ancillary record and the study
// changes that servers keep answer as SAFSStudyTransport documents: no
// data.
//
// Threads: the transport may be used from several threads at once. The
// table of opened components is locked; the coded component service locks
// what it builds, and every read of the study file runs under its lock.
#pragma once

#include <ace/SString.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "soloframe/Framework/TransportRecords.h"
#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/StudyFileTypes.h"
#include "soloframe/Transport/StudyTransport.h"

class VexelonComponent;
class VqkFF;
struct CoefficientRequestEx;
struct CoefficientResponseEx;

namespace StudyDoc {
class XmlStudy;
}

class SOLOFRAME_EXPORT FSStudyTransport : public StudyTransport {
 public:
  // The name of the study file in a study folder.
  static ACE_CString StudyFilePath(const ACE_CString& studyUID, const ACE_CString& folder);

  // Opens the study file of `studyUID` in `folder`; raises as above.
  FSStudyTransport(const ACE_CString& studyUID, const ACE_CString& folder);
  ~FSStudyTransport() override;

  const ACE_CString& GetStudyUID() const { return studyUID_; }
  const ACE_CString& GetFolder() const { return folder_; }

  // --- the study-file interface's own requests ---
  // In the interface's types (declared in StudyFileTypes.h); a caller that
  // reads them includes the interface's generated header.
  // The coefficient blocks of one image; the response (owned by the caller)
  // holds one block per block request, in request order. `version` is the
  // component version the caller works with; a folder holds one version of
  // each image, so it is not used.
  VqkStudyFile::CoefficientResponse* GetCoeffs(unsigned long version,
                                               const VqkStudyFile::CoefficientRequest& request);
  // The study document's entities whose names begin with `key` (every
  // entity for an empty key), as the study file stores them (compressed).
  // `text` is a server's selection text, which a folder has no use for.
  VqkStudyFile::XmlEntities* GetStudyDoc(const ACE_CString& key, const ACE_CString& text);
  // Reads the study document into `study` (when given) and appends copies
  // of its stored entities to `entities`; `changed` becomes false (a folder
  // is not changed behind the reader). True when the file holds a study
  // document.
  bool OpenStudyDoc(StudyDoc::XmlStudy* study, std::vector<StudyDoc::XmlZEntity>& entities, bool& changed);

  // --- the common operations ---
  void GetCoefficients(unsigned long version, Request& request) override;
  int IsStudyCurrent() override { return 1; }
  void GetStudyMetaData(StudySOR&, const char*) override {}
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
  // The version of the image the file holds now, as its initialisation
  // would name it (ImageInitResponse::imageVersion); raises as every
  // request does, a component changed since it was opened included (the
  // next request opens it anew).
  std::string ImageVersion(const ACE_CString& imageKey);
  // The image's compressed DICOM header (the component's header block);
  // empty when the component keeps none.
  Part10Header* GetCompressedDICOMHeader(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                         bool flag) override;
  void GetComponentSizeInformation(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                   unsigned& componentLength, unsigned& headerLength,
                                   unsigned& frameLength) override;
  MLUTInversionInfo* RetrieveMLUTInversionInfo(const ACE_CString& imageKey) override;
  int GetAncillaryComponent(unsigned char*& data, unsigned long& length) override;
  int RecoverDeletedImages(const unsigned char*, long, const ACE_CString*) override { return -1; }
  int AcceptDuplicateStudyUID(AncillaryComponentPtr&, const ACE_CString*) override { return 0; }
  void RetrieveAncillaryComponentAndPSNames() override {}
  long GetStudyInformation(StudyFileTypes::StudyInformation) override { return 0; }
  int AddAncillaryComponent(const ACE_CString&, const unsigned char*, int) override { return 0; }
  void MoveImages(MoveImageParams&, ACE_CString&) override {}
  // A move by image: refused as a client error (a folder is not changed).
  void MoveImages(SUIDMapper* mapper, ACE_CString& result);
  bool DeleteStudy(const ACE_CString&) override { return false; }
  int GetNumRequests() const override { return numRequests_.load(); }
  int GetNumImageInitRequests() const override { return numImageInitRequests_.load(); }
  const std::vector<ACE_CString>& GetPSNames() override { return psNames_; }
  AncillaryComponentPtr& GetAncillaryComponentPtr() override { return ancillary_; }

 private:
  // The coded component of an image, opened (and its bytes checked) on
  // first use, with the damage found: empty when the bytes match their
  // stored checksum.
  struct OpenedImage {
    std::shared_ptr<VexelonComponent> component;
    std::string damage;
    // The version of the image its answers are read from (the checksum
    // stored with its bytes, or of a "1.0" component its bytes' own, and
    // their length), which every answer names.
    std::string version;
  };
  OpenedImage Image(const ACE_CString& imageKey);
  // The same for a read of the component's bytes: a damaged one is refused
  // (std::runtime_error with the damage, a server error once Guarded).
  std::shared_ptr<VexelonComponent> Component(const ACE_CString& imageKey);
  // The answers GetCoeffs gives, one block per block request, in the
  // component service's own types; failures as GetCoeffs.
  // `version`, when given, receives the version of the image they were
  // read from. `storedLevels`, when given, names the block requests (by
  // index) whose asker takes the whole level as stored: those of an image
  // kept exactly are answered with its stored level (as an exact request
  // is), and the entry stays set; the others are cleared.
  CoefficientResponseEx Blocks(const CoefficientRequestEx& request, std::string* version = nullptr,
                               std::vector<bool>* storedLevels = nullptr);
  // Runs one read of the study file, raising its failures as above.
  template <class Call>
  auto Guarded(const ACE_CString& what, Call call) -> decltype(call());
  [[noreturn]] void RefuseStudyChange(const char* operation);

  ACE_CString studyUID_;
  ACE_CString folder_;
  // Shared with later transports of the same file (see the keep in the
  // source).
  std::shared_ptr<VqkFF> file_;
  std::mutex componentsLock_;
  std::map<ACE_CString, OpenedImage> components_;
  std::atomic<int> numRequests_{0};
  std::atomic<int> numImageInitRequests_{0};
  std::vector<ACE_CString> psNames_;
  AncillaryComponentPtr ancillary_;
};
