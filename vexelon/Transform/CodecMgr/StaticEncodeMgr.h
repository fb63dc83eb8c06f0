// Encoder of the stored formats (5 to 8): already-compressed pixel data
// (a JPEG or JPEG 2000 stream) kept unchanged behind a coded-image header.
//
// The DICOM reader makes the coded buffer with CreatepbData(108 + N,
// 108 + N) and places the u32 N at byte 104 and the N stored bytes from 108;
// ProcessFromCanonicalForm then completes and writes the header. No
// transform and no canonical buffer.
#pragma once

#include "vexelon/Transform/CodecMgr/EncodeMgr.h"

class VEXELON_EXPORT StaticEncodeMgr : public EncodeMgr {
 public:
  StaticEncodeMgr(int rows, int cols, int planes);
  StaticEncodeMgr(StaticEncodeMgr& other);
  StaticEncodeMgr& operator=(StaticEncodeMgr& other);
  ~StaticEncodeMgr() override;

  // 0: no canonical buffer.
  uint32_t RequiredBufferSizeInBytes() override;
  // off[0] = the coded length, the sampled sum, and the header written into
  // the first 104 bytes. Throws std::logic_error when the coded buffer does
  // not hold the length word and the N bytes it announces.
  void ProcessFromCanonicalForm() override;
  // The rebuilt field carries 16 bytes of encapsulation ahead of the stored
  // data: true when it is long enough and the copy equals the bytes after
  // those 16.
  bool ValidateInversion(const uint8_t* data, uint32_t length, const StudyDoc::XmlStudy& study) override;
  // Resets for an image of rows x cols on a fresh header; true.
  bool Init(int rows, int cols, int planes) override;
};
