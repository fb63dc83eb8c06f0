// The pixel interface of JPEG-coded images (coding types 5 to 8; 5 and 7
// colour). The whole JPEG stream arrives in the image-initialisation
// response: the first 4 bytes of its data give the stream's length (little
// endian), the stream follows. The interface places it unchanged into a
// shared-memory section of its own under the memory budget (GetSection),
// where the viewer reads and decodes it. The image's shared name (the
// ZLViewName of the study UID, the image key followed by "-JPEG", and level
// 0) holds the stream of the first holder whose stored data passed their
// checksum, put there whole, once, in one step; a later holder with the same
// stream reads that one, and one whose stream differs (another copy of the
// study, longer or shorter) keeps its own. It decodes nothing itself,
// fetches nothing after initialisation and answers the zoom-level questions
// with fixed values.
//
// A stream length beyond the response's data, or a section that cannot be
// made or filled, fails PostConstructorInitialize (std::runtime_error), so
// the image is never reported ready without its section.
#pragma once

#include <memory>

#include "soloframe/CoeffEngine/SAPixelInterface.h"

class SharedMemoryAllocation;

class SOLOFRAME_EXPORT SAJPEGPixelInterface : public SADirectPixelInterface {
 public:
  SAJPEGPixelInterface(SACoeffProviderImpl* provider, const PixelInterfaceParams& params);
  // Unlocks and deletes the section, if any.
  ~SAJPEGPixelInterface() override;

  // Nothing to fetch: 0, or -1 for an image refused at its initialisation
  // (its stored data failed their checksum; Corrupted says so).
  int ProcessIssueApply(Request& request, iModalityProcessor* processor) override;
  int ProcessIssueApply(Request& request, int r0, int rows, int c0, int cols, int level, int quantLevel) override;
  int ExecuteRequest(ReconstructionTarget&, iModalityProcessor*) override { return -1; }
  void Decache() override {}
  bool Static() const override { return true; }
  int HighestResLevelAvailable() const override { return 0; }
  int ClosestResLevelAvailable(int level) override { return level < 3 ? level : 3; }
  int RecomputeMemUsage() override;
  short GetMaxQuantLevelAt(short) const override { return 0; }
  bool GetFullyComposedAt(short) const override { return true; }

  // Once, from PixelData::Initialize: copies the stream into its section.
  virtual void PostConstructorInitialize(ImageInitResponse* response);

  // The section this image's stream is read from (its own, or the shared
  // one holding the same stream; null before initialisation) and the
  // stream's length.
  SharedMemoryAllocation* GetSection() const { return section_.get(); }
  int GetStreamLength() const { return streamLength_; }
  // The section's name for an image of a study.
  static std::string SectionName(const ACE_CString& studyUID, const ACE_CString& imageKey);

 private:
  std::unique_ptr<SharedMemoryAllocation> section_;
  int streamLength_ = 0;
};
