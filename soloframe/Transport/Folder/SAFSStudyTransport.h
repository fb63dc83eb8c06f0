// The study transport of a study held in a folder (the media case: a study
// copied to disc or to a local folder). The framework's folder transport
// (FSStudyTransport) does all the file work; this class forwards the image
// and study-document operations to it (SAForwardingStudyTransport.h), answers the operations that only a
// server serves with fixed results, and stands at location FILESYSTEM as a
// local transport (no server behind it), which the load balancer tries
// before any server.
//
// Fixed answers: OpenStudyDoc false (the metadata stays empty; the study
// document is read with the overload that takes a study); BuildRemoteVolume,
// GetSlice and MoveImages (of MoveImageParams) do nothing; the image
// initialisation that would make pixel data here (PixelInterfaceAttrib,
// CoeffTransportsParam) gives none (null); RecoverDeletedImages -1;
// GetStudyInformation and AddAncillaryComponent 0; DeleteStudy and
// SendStudyAuditMessage false; GetPSNames one process-wide empty list
// (read-only) and GetAncillaryComponentPtr an empty pointer of this
// transport's own. The priority of image initialisation and headers is
// dropped.
//
// Failures are those of the folder transport, raised unchanged (see
// FSStudyTransport.h); making the transport raises when the folder's study
// file cannot be opened. Threads: as SAStudyTransportBase; the forwarding
// adds no locking.
#pragma once

#include <ace/SString.h>

#include <memory>
#include <vector>

#include "soloframe/Framework/Configuration.h"
#include "soloframe/Framework/TransportRecords.h"
#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/Folder/FSStudyTransport.h"
#include "soloframe/Transport/SAForwardingStudyTransport.h"
#include "soloframe/Transport/StudyFileTypes.h"

class PixelData;

namespace StudyDoc {
class XmlStudy;
}

class SOLOFRAME_EXPORT SAFSStudyTransport : public SAForwardingStudyTransport {
 public:
  // Base from (study UID, the folder as host, no server, FILESYSTEM); the
  // folder transport is made from the same two texts.
  SAFSStudyTransport(const ACE_CString& studyUID, const ACE_CString& folder);
  // The same for the folder a study-folder setting names (its path); the
  // folder transport is made from it too, so every operation is served.
  SAFSStudyTransport(const ACE_CString& studyUID, const FSSetting& setting);
  ~SAFSStudyTransport() override;

  // The study folder with a path separator appended.
  const ACE_CString& GetFolderPath() const { return folderPath_; }

  // --- forwarded to the folder transport ---
  VqkStudyFile::CoefficientResponse* GetCoeffs(unsigned long version,
                                               const VqkStudyFile::CoefficientRequest& request);
  VqkStudyFile::XmlEntities* GetStudyDoc(const ACE_CString& key, const ACE_CString& text);
  ImageInitResponse* ImageInit(const ACE_CString& imageKey, short quality);
  std::string ImageVersion(const ACE_CString& imageKey) { return impl_->ImageVersion(imageKey); }
  bool OpenStudyDoc(StudyDoc::XmlStudy* study, std::vector<StudyDoc::XmlZEntity>& entities);
  // The folder transport's move by image (which refuses it).
  virtual void MoveImages(SUIDMapper* mapper, ACE_CString& result);
  // Pixel data made by the transport itself: none here (null); the pixel
  // side reads the folder's coefficients through the provider.
  virtual PixelData* ImageInit(PixelInterfaceAttrib attributes, CoeffTransportsParam transports);

  // --- where the folder answers differently ---
  using SAForwardingStudyTransport::ImageInit;
  bool OpenStudyDoc() override { return false; }
  int RecoverDeletedImages(const unsigned char*, long, const ACE_CString*) override { return -1; }
  long GetStudyInformation(StudyFileTypes::StudyInformation) override { return 0; }
  int AddAncillaryComponent(const ACE_CString&, const unsigned char*, int) override { return 0; }
  void MoveImages(MoveImageParams&, ACE_CString&) override {}
  bool DeleteStudy(const ACE_CString&) override { return false; }
  const std::vector<ACE_CString>& GetPSNames() override;
  AncillaryComponentPtr& GetAncillaryComponentPtr() override;

 private:
  FSStudyTransport& GetTransport() const { return *impl_; }
  StudyTransport& Forward() const override { return *impl_; }

  ACE_CString folderPath_;
  std::unique_ptr<FSStudyTransport> impl_;
  AncillaryComponentPtr noComponent_;
};
