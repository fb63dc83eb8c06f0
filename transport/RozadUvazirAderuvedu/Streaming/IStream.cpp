/*
 * Supplies the default behaviour of a stream that supports nothing: the capability queries answer
 * false, and reading, writing, positioning and timeouts throw NotSupportedException. A concrete
 * stream overrides the operations it offers together with the matching query, so that callers can
 * ask before they call.
 */
#include "transport/RozadUvazirAderuvedu/Streaming/IStream.h"

namespace Tolvane {
namespace Qen {
namespace RozadUvazirAderuvedu {
namespace Streaming {

IStream::~IStream() = default;

bool IStream::GetCanRead() const { return false; }
bool IStream::GetCanSeek() const { return false; }
bool IStream::GetCanTimeout() const { return false; }
bool IStream::GetCanWrite() const { return false; }
bool IStream::GetCanLock() const { return false; }
// The const and non-const forms are separate functions, so overriding just one leaves the other
// throwing.
int64_t IStream::GetLength() const { throw NotSupportedException(); }
int64_t IStream::GetLength() { throw NotSupportedException(); }
int64_t IStream::GetPosition() { throw NotSupportedException(); }
void IStream::PutPosition(int64_t) { throw NotSupportedException(); }
int IStream::GetReadTimeout() { throw NotSupportedException(); }
void IStream::PutReadTimeout(int) { throw NotSupportedException(); }
int IStream::GetWriteTimeout() { throw NotSupportedException(); }
void IStream::PutWriteTimeout(int) { throw NotSupportedException(); }
int IStream::GetLockTimeout() { throw NotSupportedException(); }
void IStream::PutLockTimeout(int) { throw NotSupportedException(); }
void IStream::SetLength(int64_t) { throw NotSupportedException(); }
int64_t IStream::Seek(int64_t, ESeekOrigin) { throw NotSupportedException(); }
// Forwards to Seek, so a stream with a single position need only override Seek; without that, this
// throws too.
int64_t IStream::SeekWrite(int64_t offset, ESeekOrigin origin) { return Seek(offset, origin); }
int IStream::Read(unsigned char*, unsigned int, int, int) { throw NotSupportedException(); }
int IStream::ReadByte() { throw NotSupportedException(); }
int IStream::OptimizedRead(const unsigned char**, int, bool*) { throw NotSupportedException(); }
void IStream::Write(const unsigned char*, unsigned int, int, int) { throw NotSupportedException(); }
void IStream::WriteByte(unsigned char) { throw NotSupportedException(); }
// Flush and Close do nothing instead of throwing, so callers may use them on a stream that has
// nothing to flush or release.
void IStream::Flush() {}
void IStream::Close() {}
// Copying and locking report failure through the result, not an exception, so callers must check
// it.
bool IStream::CopyFromStream(IStream&, int64_t, int) { return false; }
bool IStream::Lock(uint64_t, uint64_t, bool) { return false; }
bool IStream::Unlock(uint64_t, uint64_t) { return false; }

}  // namespace Streaming
}  // namespace RozadUvazirAderuvedu
}  // namespace Qen
}  // namespace Tolvane
