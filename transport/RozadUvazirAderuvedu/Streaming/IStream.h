// The byte stream every HTTP body, REST resource body and streamer works on.
//
// The base class answers "cannot" to the capability questions and throws
// NotSupportedException from every operation a stream must implement itself;
// Flush and Close do nothing. SeekWrite seeks through Seek unless a stream
// keeps a separate write position. The stream exceptions carry no text.
#pragma once

#include <cstdint>
#include <exception>

#include "transport/RozadUvazirAderuvedu/RozadExport.h"

namespace Tolvane {
namespace Qen {
namespace RozadUvazirAderuvedu {
namespace Streaming {

class ROZAD_EXPORT IStream {
 public:
  enum ESeekOrigin { Begin = 0, End = 1, Current = 2 };

  class ROZAD_EXPORT NotSupportedException : public std::exception {};
  class ROZAD_EXPORT IOException : public std::exception {};
  class ROZAD_EXPORT ObjectDisposedException : public std::exception {};
  class ROZAD_EXPORT ArgumentOutOfRangeException : public std::exception {};
  class ROZAD_EXPORT ArgumentNullException : public std::exception {};
  class ROZAD_EXPORT ArgumentException : public std::exception {};

  IStream(const IStream&) = default;
  virtual ~IStream();

  virtual bool IsType(const char* typeName) = 0;
  virtual bool GetCanRead() const;
  virtual bool GetCanSeek() const;
  virtual bool GetCanTimeout() const;
  virtual bool GetCanWrite() const;
  virtual bool GetCanLock() const;
  virtual int64_t GetLength() const;
  virtual int64_t GetLength();
  virtual int64_t GetPosition();
  virtual void PutPosition(int64_t position);
  virtual int GetReadTimeout();
  virtual void PutReadTimeout(int milliseconds);
  virtual int GetWriteTimeout();
  virtual void PutWriteTimeout(int milliseconds);
  virtual int GetLockTimeout();
  virtual void PutLockTimeout(int milliseconds);
  virtual void SetLength(int64_t length);
  virtual int64_t Seek(int64_t offset, ESeekOrigin origin);
  virtual int64_t SeekWrite(int64_t offset, ESeekOrigin origin);
  virtual int Read(unsigned char* buffer, unsigned int bufferLength, int offset, int count);
  virtual int ReadByte();
  virtual int OptimizedRead(const unsigned char** data, int count, bool* copied);
  virtual void Write(const unsigned char* buffer, unsigned int bufferLength, int offset, int count);
  virtual void WriteByte(unsigned char value);
  virtual void Flush();
  virtual void Close();
  virtual bool CopyFromStream(IStream& source, int64_t count, int bufferSize);
  virtual bool Lock(uint64_t offset, uint64_t length, bool exclusive);
  virtual bool Unlock(uint64_t offset, uint64_t length);

 protected:
  IStream() = default;
  IStream& operator=(const IStream&) = default;
};

}  // namespace Streaming
}  // namespace RozadUvazirAderuvedu
}  // namespace Qen
}  // namespace Tolvane
