// The decoding side of the codec: a decoder manager takes one complete coded
// image and leaves the image in its canonical buffer (planes x buffer rows x
// buffer cols signed 32-bit values), where the CommonCodecMgr accessors read
// it together with the records that travelled in the tagged fields.
//
// DynamicDecodeMgr decodes the wavelet formats, StaticDecodeMgr the stored
// formats 5 to 8. A manager can draw its large buffers from a shared buffer
// pool; the buffers of a manager that is destroyed go back to that pool.
//
// Coded images come from outside: the header is checked before anything is
// allocated for it, and a damaged image is refused with CorruptDataStream.
// The manager keeps its own copy of the header (GetImageHeader points at
// it), so the caller's data need not stay aligned or alive after a decode,
// except where a Getpbdata caller relies on it.
//
// One thread at a time per manager.
#pragma once

#include <cstdint>

#include <ace/Thread_Mutex.h>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"
#include "vexelon/Transform/CodecMgr/MemoryManager.h"
#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/VexelonExport.h"

class VEXELON_EXPORT DecodeMgr : public CommonCodecMgr {
 public:
  typedef Calpeno::MemoryManager<unsigned char> BufferPool;
  typedef Calpeno::SmartPtr<BufferPool, Calpeno::BasicDelete<BufferPool>, ACE_Thread_Mutex> BufferPoolPtr;

  // An empty manager that allocates for itself.
  DecodeMgr();
  // An empty manager drawing its canonical and coded buffers from the pool.
  explicit DecodeMgr(const BufferPoolPtr& pool);
  // Copying moves the buffers (the source loses them) and shares the pool.
  DecodeMgr(DecodeMgr& other);
  DecodeMgr& operator=(DecodeMgr& other);
  // Gives pool buffers back to the pool; frees the others.
  ~DecodeMgr() override;

  // Decodes one complete coded image of `length` bytes into the canonical
  // buffer. May be called again for the next image.
  virtual void ProcessToCanonicalForm(const uint8_t* data, uint32_t length) = 0;

  // Makes the coded buffer: with a pool the current one goes back to it and
  // one of at least `length` bytes comes from it; without, a new array of
  // `length` bytes replaces the old one. Records both lengths. False (no
  // buffer, both lengths 0) when no buffer could be had.
  bool CreatepbData(uint32_t length, uint32_t codedLength);
  // The coded buffer and its coded length.
  uint8_t* GetDecodedToStore(uint32_t& length);
  // The coded buffer; with release true the caller takes it over and frees
  // it with delete[] (a pool buffer then leaves the pool).
  uint8_t* Getpbdata(bool release = false);

  const BufferPoolPtr& GetBufferPool() const { return m_pool; }

  // A new buffer of `length` bytes from new[] (its owner frees it with
  // delete[]), cleared to 0, with its whole 2 MiB pages asked for as huge
  // pages, so that clearing a large one takes a few page faults rather than
  // one per 4 KiB page. Null when it cannot be had. For the coefficient
  // buffers of the level decoders' callers.
  static uint8_t* NewClearedBuffer(uint64_t length);
  // The same without the clearing, for a buffer its user writes whole
  // before reading it: its pages come with the first writes.
  static uint8_t* NewBuffer(uint64_t length);

 protected:
  // Checks a coded image and copies its header into the manager (the header
  // pointer then refers to the copy). CorruptDataStream naming `who` when
  // the image cannot be decoded.
  void AttachHeader(const uint8_t* data, uint32_t length, const char* who);
  // Reads the geometry from the attached header and makes a canonical
  // buffer for it, cleared to 0. `extraLength` raises the buffer's length
  // when a stored stream needs more room than the planes.
  void InitFromHeaderForDecode(uint64_t minimumLength = 0);
  // The same with the clearing left to the caller when `clear` is false:
  // the buffer then holds whatever its memory held.
  void InitFromHeaderForDecode(uint64_t minimumLength, bool clear);

  VqkImageHeader m_header;
  BufferPoolPtr m_pool;

 private:
  // Takes a buffer out of its holder: back to the pool when the pool knows
  // it, freed otherwise.
  void ReturnBuffer(ByteArray& holder);
  uint8_t* TakeBuffer(uint64_t length);
  void ReturnAllBuffers();
};
