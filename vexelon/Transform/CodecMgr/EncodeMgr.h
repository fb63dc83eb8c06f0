// The encoding side of the codec: an encoder manager receives an image in
// canonical form (one or three planes of signed 32-bit samples in its
// canonical buffer, filled by the DICOM pixel readers), turns it into a
// coded image in its coded buffer and can check that a DICOM pixel field
// rebuilt from the coded image equals the source pixel data.
//
// EncodeMgr holds what both managers share: the codec state (it is a
// CommonCodecMgr), the header being built (owned; the state's header
// pointer refers to it), the copy of the source pixel data kept for the
// inversion check, the transform extrema and the coded buffer's capacity.
//
// Use: construct (or Init) for an image, fill the canonical buffer, set the
// format, records and inversion copy, ProcessFromCanonicalForm, then take
// the coded data with GetProcessedDataToStore or Getpbdata(true). One thread
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"
#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/VexelonExport.h"

namespace StudyDoc {
class XmlStudy;
}

class VEXELON_EXPORT EncodeMgr : public CommonCodecMgr {
 public:
  EncodeMgr();
  // Copies move the owned arrays (canonical and coded buffers, records,
  // inversion copy) to the copy; the copy gets its own header with the same
  // contents.
  EncodeMgr(EncodeMgr& other);
  EncodeMgr& operator=(EncodeMgr& other);
  ~EncodeMgr() override;

  // Bytes of canonical buffer the current image needs.
  virtual uint32_t RequiredBufferSizeInBytes() = 0;
  // Turns the canonical form into the coded image in the coded buffer.
  virtual void ProcessFromCanonicalForm() = 0;
  // Whether `data` (a DICOM pixel field rebuilt from the coded image) gives
  // back the inversion copy; the study gives the photometric
  // interpretation and, for palette images, the palette.
  virtual bool ValidateInversion(const uint8_t* data, uint32_t length, const StudyDoc::XmlStudy& study) = 0;
  // Resets the manager for a new image; true.
  virtual bool Init(int rows, int cols, int planes) = 0;

  // Makes the coded buffer at least `length` bytes long (a new, uncleared
  // buffer when the capacity is smaller) and records `length` and
  // `codedLength` as its lengths.
  void CreatepbData(uint32_t length, uint32_t codedLength);

  // Takes ownership of a copy of the source pixel data (new[]).
  void SetInversionCopy(uint8_t* data, uint32_t length);
  const uint8_t* GetInversionCopy(uint32_t& length) const;
  // The copy itself, for a pre-processing step that changes the image in a
  // way the rebuilt pixels will show (the padding remap).
  uint8_t* GetInversionCopy(uint32_t& length);
  // The coded image and its length.
  uint8_t* GetProcessedDataToStore(uint32_t& length);

  void GetXformExtrema(int32_t& minimum, int32_t& maximum) const;
  void SetXformExtrema(int32_t minimum, int32_t maximum);

  // When set, the DICOM pixel readers hand each manager a copy of the
  // source pixel data for ValidateInversion. Set before encoding starts.
  static void InversionTesting(bool on);
  static bool InversionTesting();

 protected:
  // A fresh header attached to the codec state.
  void ResetHeader();
  // Frees the inversion copy.
  void ClearInversionCopy();

  std::unique_ptr<VqkImageHeader> m_header;
  ByteArray m_inversionCopy;
  uint32_t m_inversionCopyLength;
  int32_t m_xformMinimum;
  int32_t m_xformMaximum;
  uint32_t m_codedCapacity;

  static bool m_inversionTesting;

 private:
  void TakeOver(EncodeMgr& other);
};
