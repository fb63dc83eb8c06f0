// The pixel interface of one image, as the pixel-data object sees it,
// whatever the image's coding:
//  - SAVexelonImageInterface: the abstract root, its operations in the order
//    the interface has always listed them;
//  - SAPixelInterface: what every image has: its attributes, its quality
//    state, its corruption mark and its image mutex;
//  - SADirectPixelInterface: adds the coefficient provider the image's data
//    comes from (not owned).
//
// The image mutex is recursive: a thread that holds it may take it again
// (the wavelet interface re-enters it while reconstructing). The derived
// interfaces take it wherever shared state changes; the accessors here read
// their fields without it.
//
// Failure: SetCorrupted is the one path by which decoding and checksum
// failures reach the viewer. It marks the image (once; the first text stays),
// logs the text and throws std::runtime_error with it; the public operation
// that started the work catches it and returns its failure value.
#pragma once

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/SString.h>

#include <cstdint>

#include "soloframe/CoeffEngine/ReconstructionTarget.h"
#include "soloframe/Framework/ImageRecords.h"
#include "soloframe/Framework/Request.h"
#include "soloframe/SoloframeExport.h"

class SACoeffProviderImpl;
// The modality processing the viewer hands through; the pixel interfaces pass
// it on without looking into it.
class iModalityProcessor;

class SOLOFRAME_EXPORT SAVexelonImageInterface {
 public:
  // Returns the number of partition requests sent.
  virtual int ProcessIssueApply(Request& request, iModalityProcessor* processor) = 0;
  // Returns the quant level the region stands at afterwards.
  virtual int ExecuteRequest(ReconstructionTarget& target, iModalityProcessor* processor) = 0;
  virtual bool Corrupted(ACE_CString& text) const = 0;
  virtual void Decache() = 0;
  virtual bool Lossy() const = 0;
  virtual bool Static() const = 0;
  virtual bool Color() const = 0;
  virtual bool Unsigned() const = 0;
  virtual void GetSizeAtLevel(int& rows, int& cols, int level) = 0;
  virtual int HighestResLevelAvailable() const = 0;
  virtual int ClosestResLevelAvailable(int level) = 0;
  virtual float GetCompressionRatio() const = 0;
  virtual int RecomputeMemUsage() = 0;
  virtual int GetRows() const = 0;
  virtual int GetCols() const = 0;
  virtual int GetXformLevels() const = 0;
  virtual short GetCurrentQuantLevel() const = 0;
  virtual ~SAVexelonImageInterface() = default;
  virtual int ProcessIssueApply(Request& request, int r0, int rows, int c0, int cols, int level, int quantLevel) = 0;
  virtual short GetMaxQuantLevelAt(short level) const = 0;
  virtual bool GetFullyComposedAt(short level) const = 0;
  virtual int ReconstructedRegionQuantLevel(int r0, int rows, int c0, int cols, int level) = 0;
  virtual short GetDefaultQuantLevel() const = 0;
};

class SOLOFRAME_EXPORT SAPixelInterface : public SAVexelonImageInterface {
 public:
  // Takes the image's key, size, bit depth, pixel and expected extrema,
  // signedness and bits allocated from the parameters; see the .cpp for how
  // empty ranges get their defaults.
  explicit SAPixelInterface(const PixelInterfaceParams& params);
  ~SAPixelInterface() override;
  SAPixelInterface(const SAPixelInterface&) = delete;
  SAPixelInterface& operator=(const SAPixelInterface&) = delete;

  using SAVexelonImageInterface::ProcessIssueApply;

  bool Corrupted(ACE_CString& text) const override;
  bool Lossy() const override { return compandLevels_ > 0; }
  bool Color() const override { return planes_ == 3; }
  bool Unsigned() const override { return unsigned_; }
  // rows <- ceil(rows / 2^level), cols likewise.
  void GetSizeAtLevel(int& rows, int& cols, int level) override;
  // Uncompressed size / compressed bytes received; 0 while nothing came.
  float GetCompressionRatio() const override;
  int GetRows() const override { return rows_; }
  int GetCols() const override { return cols_; }
  int GetXformLevels() const override { return xformLevels_; }
  short GetCurrentQuantLevel() const override { return currentQuantLevel_; }
  int ReconstructedRegionQuantLevel(int r0, int rows, int c0, int cols, int level) override;
  short GetDefaultQuantLevel() const override { return defaultQuantLevel_; }

  const ACE_CString& GetImageKey() const { return imageKey_; }
  int GetExpectedMin() const { return expectedMin_; }
  int GetExpectedMax() const { return expectedMax_; }
  uint32_t GetVersion() const { return version_; }
  int GetBitsPerPixel() const { return bitsPerPixel_; }
  int GetBitsAllocated() const { return bitsAllocated_; }
  // The pixel minimum and maximum, or the expected ones when the pixel range
  // is empty.
  void GetPixelValueExtrema(int& min, int& max) const;

  // Marks the image corrupt (the first text stays), logs the text at warning
  // priority and throws std::runtime_error carrying it, every time.
  [[noreturn]] void SetCorrupted(const ACE_CString& text);

 protected:
  // The mark and the log line of SetCorrupted, without the throw: for an
  // image refused as a whole before anything was composed of it.
  void MarkCorrupted(const ACE_CString& text);
  int GetPlanes() const { return planes_; }
  ACE_Recursive_Thread_Mutex& GetMutex() const { return mutex_; }

  // Set by the derived interfaces.
  int rows_ = 0;
  int cols_ = 0;
  int planes_ = 0;
  int bitsPerPixel_ = 0;
  int xformLevels_ = 0;
  uint32_t version_ = 0;
  uint32_t format_ = 0;
  int pixelMin_ = 0;
  int pixelMax_ = 0;
  bool unsigned_ = false;
  int expectedMin_ = 0;
  int expectedMax_ = 0;
  int compressedBytesReceived_ = 0;
  int uncompressedSize_ = 0;
  short defaultQuantLevel_ = 0;
  short currentQuantLevel_ = 0;
  int compandLevels_ = 0;
  int bitsAllocated_ = 0;
  ACE_CString imageKey_;

 private:
  bool corrupted_ = false;
  ACE_CString corruptionText_;
  mutable ACE_Recursive_Thread_Mutex mutex_;
};

class SOLOFRAME_EXPORT SADirectPixelInterface : public SAPixelInterface {
 public:
  // The default and current quant level start at the provider's default
  // quality factor. The provider is not owned.
  SADirectPixelInterface(SACoeffProviderImpl* provider, const PixelInterfaceParams& params);

  SACoeffProviderImpl* GetProvider() const { return provider_; }

 private:
  SACoeffProviderImpl* provider_;
};
