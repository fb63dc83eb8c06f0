// Decoder manager of the stored formats 5 to 8: a coded image that keeps an
// already-compressed pixel stream (for instance JPEG) behind its header.
//
// ProcessToCanonicalForm keeps a copy of the whole coded image as the coded
// buffer and places the header, the stream's byte count N (at 104) and the
// N stored bytes (from 108) at the start of the canonical buffer, where the
// pixel readers find them. A stream that runs past the coded image is
// refused with CorruptDataStream.
#pragma once

#include "vexelon/Transform/CodecMgr/DecodeMgr.h"
#include "vexelon/VexelonExport.h"

class VEXELON_EXPORT StaticDecodeMgr : public DecodeMgr {
 public:
  StaticDecodeMgr();
  StaticDecodeMgr(StaticDecodeMgr& other);
  StaticDecodeMgr& operator=(StaticDecodeMgr& other);
  ~StaticDecodeMgr() override;

  void ProcessToCanonicalForm(const uint8_t* data, uint32_t length) override;
};
