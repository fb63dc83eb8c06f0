// A growable byte stream in memory, with a read position and a separate write
// position. Lengths and positions are 32-bit: a stream holds at most
// 4,294,967,295 bytes although the interface speaks in 64-bit values.
//
// The buffer is either the stream's own (allocated with malloc, grown with
// realloc to capacities of 256 x 2^k bytes) or a caller's, wrapped without a
// copy. A not-owned buffer is never freed or grown: growing past it throws
// IOException. Every grown region reads as zeros until written.
//
// Not thread-safe: one thread at a time.
#pragma once

#include <cstdint>

#include "transport/RozadUvazirAderuvedu/Streaming/IStream.h"
#include "transport/RozadUvazirAderuvedu/Streaming/IStreamEx.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace Tolvane {
namespace Qen {
namespace RozadUvazirAderuvedu {
namespace Streaming {

class ROZAD_EXPORT MemoryStream : public IStream, public IStreamEx {
 public:
  static const char* const ClassTypeName;

  MemoryStream();
  // An owned stream of `size` bytes (zeros), both positions 0.
  explicit MemoryStream(unsigned int size);
  // Wraps the caller's bytes, read-only. When notOwned is false the stream
  // takes the buffer over (it must come from malloc).
  MemoryStream(const unsigned char* data, unsigned int length, bool notOwned);
  MemoryStream(unsigned char* data, unsigned int length, bool readOnly, bool notOwned);
  MemoryStream(const MemoryStream& other);
  MemoryStream& operator=(const MemoryStream& other);
  ~MemoryStream() override;

  bool IsType(const char* typeName) override;
  bool GetCanRead() const override;
  bool GetCanSeek() const override;
  bool GetCanWrite() const override;
  int64_t GetLength() const override;
  int64_t GetLength() override;
  int64_t GetPosition() override;
  void PutPosition(int64_t position) override;
  void SetLength(int64_t length) override;
  int64_t Seek(int64_t offset, ESeekOrigin origin) override;
  int64_t SeekWrite(int64_t offset, ESeekOrigin origin) override;
  int Read(unsigned char* buffer, unsigned int bufferLength, int offset, int count) override;
  int ReadByte() override;
  int OptimizedRead(const unsigned char** data, int count, bool* copied) override;
  void Write(const unsigned char* buffer, unsigned int bufferLength, int offset, int count) override;
  void WriteByte(unsigned char value) override;
  void Close() override;
  bool CopyFromStream(IStream& source, int64_t count, int bufferSize) override;

  unsigned char* GetReadBuffer(unsigned int& size) override;
  unsigned char* GetWriteBuffer(unsigned int size) override;

  virtual int64_t GetWritePosition();
  virtual void PutWritePosition(int64_t position);
  // The capacity of the buffer.
  virtual unsigned int GetStreamLength();

  unsigned char* GetInternalStreamBuffer();
  // Hands the buffer to the caller (to free with free()); the stream can no
  // longer grow.
  void RelinquishInternalBufferOwnership();

 private:
  static unsigned int CaculateBufferSize(unsigned int size);
  void Grow(uint64_t size);
  int64_t SeekPosition(int64_t offset, ESeekOrigin origin, uint32_t& position);
  void FreeBuffer();

  unsigned char* buffer_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
  uint32_t readPosition_ = 0;
  uint32_t writePosition_ = 0;
  bool readOnly_ = false;
  bool notOwned_ = false;
};

// The source as a MemoryStream: the very object when it is one (no copy),
// else a new stream holding everything from the source's read position.
ROZAD_EXPORT TSharedPtr<MemoryStream> StreamToMemoryStream(TSharedPtr<IStream> source, bool* copied);

}  // namespace Streaming
}  // namespace RozadUvazirAderuvedu
}  // namespace Qen
}  // namespace Tolvane
