/*
 * Prepares the memory for decoding one image. AttachHeader must come first: it checks the coded
 * bytes and keeps a copy of their header, from which InitFromHeaderForDecode sets the geometry and
 * readies the canonical buffer. CreatepbData supplies the separate coded buffer. Both buffers come
 * from the pool when there is one and from the heap otherwise, and ReturnBuffer sends them back
 * the same way. Bad input and a failed canonical allocation throw, while CreatepbData reports
 * failure by returning false.
 */
#include "vexelon/Transform/CodecMgr/DecodeMgr.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "basekit/Base/Crash/MemoryAllocationException.h"
#include "platform/HugePages.h"
#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/CodecMgr/Internals/AllocationFailure.h"

namespace CodecMgrInternals {

// The file and line come from the caller, so the exception names the place that failed. Text
// beyond 511 characters is cut off.
void ThrowAllocationFailure(const char* file, int line, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw Calpeno::MemoryAllocationException(text, file, line);
}

}  // namespace CodecMgrInternals

DecodeMgr::DecodeMgr() { m_imageHeader = nullptr; }

DecodeMgr::DecodeMgr(const BufferPoolPtr& pool) : m_pool(pool) { m_imageHeader = nullptr; }

DecodeMgr::DecodeMgr(DecodeMgr& other) : CommonCodecMgr(other), m_header(other.m_header), m_pool(other.m_pool) {
  // The base copy left this pointing at the other object's header. It must point at our own copy,
  // or it would dangle once the other object is gone.
  m_imageHeader = other.m_imageHeader ? &m_header : nullptr;
}

DecodeMgr& DecodeMgr::operator=(DecodeMgr& other) {
  if (this == &other) return *this;
  // Must come before the base assignment, which would free pool buffers as plain arrays, and
  // before m_pool changes, so that they go back to the pool they came from.
  ReturnAllBuffers();
  CommonCodecMgr::operator=(other);
  m_header = other.m_header;
  m_imageHeader = other.m_imageHeader ? &m_header : nullptr;
  m_pool = other.m_pool;
  return *this;
}

// Runs before the members are destroyed, while the pool can still take its buffers back.
DecodeMgr::~DecodeMgr() { ReturnAllBuffers(); }

void DecodeMgr::ReturnAllBuffers() {
  ReturnBuffer(m_canonicalData);
  ReturnBuffer(m_codedData);
  m_canonicalLength = 0;
  m_codedBufferLength = 0;
  m_codedLength = 0;
}

void DecodeMgr::ReturnBuffer(ByteArray& holder) {
  uint8_t* buffer = holder.get();
  if (!buffer) return;
  // If the pool accepts the buffer, the holder only lets go of it. Without a pool, or when the
  // pool declines, the holder frees the array itself.
  if (m_pool.get() && m_pool->GiveBack(buffer)) {
    holder.release();
  } else {
    holder.reset();
  }
}

uint8_t* DecodeMgr::NewClearedBuffer(uint64_t length) {
  uint8_t* buffer = NewBuffer(length);
  if (buffer) std::memset(buffer, 0, static_cast<size_t>(length));
  return buffer;
}

// Goes straight to the heap, even when there is a pool. Failure gives null, and a length of 0
// still gets one byte so that it is not mistaken for failure.
uint8_t* DecodeMgr::NewBuffer(uint64_t length) {
  // Where size_t is narrower than 64 bits, the cast below would otherwise cut the length and
  // allocate too little.
  if (length > SIZE_MAX) return nullptr;
  uint8_t* buffer = new (std::nothrow) uint8_t[length == 0 ? 1 : static_cast<size_t>(length)];
  if (buffer) Platform::AdviseHugePages(buffer, length);
  return buffer;
}

// The contents are not cleared. Lengths beyond 32 bits are refused because the manager keeps them
// in 32-bit fields.
uint8_t* DecodeMgr::TakeBuffer(uint64_t length) {
  if (length == 0 || length > 0xFFFFFFFFu) return nullptr;
  if (m_pool.get()) return m_pool->Take(static_cast<long long>(length));
  return new (std::nothrow) uint8_t[length];
}

bool DecodeMgr::CreatepbData(uint32_t length, uint32_t codedLength) {
  // The old buffer goes back first, so the two need not be held at once. If the new one cannot be
  // had, the manager is left with no coded buffer and zero lengths.
  ReturnBuffer(m_codedData);
  m_codedBufferLength = 0;
  m_codedLength = 0;
  uint8_t* buffer = TakeBuffer(length);
  if (!buffer) return false;
  m_codedData.reset(buffer);
  m_codedBufferLength = length;
  // The coded length never exceeds the buffer: 1200 asked for in a buffer of 1000 is recorded as
  // 1000.
  m_codedLength = codedLength <= length ? codedLength : length;
  return true;
}

// The manager keeps ownership, so the pointer is good only until the coded buffer is replaced,
// returned or released.
uint8_t* DecodeMgr::GetDecodedToStore(uint32_t& length) {
  length = m_codedLength;
  return m_codedData.get();
}

uint8_t* DecodeMgr::Getpbdata(bool release) {
  // The pool is told before the pointer leaves, because the caller will free the array with
  // delete[] instead of handing it back.
  if (release && m_pool.get() && m_codedData.get()) m_pool->Detach(m_codedData.get());
  return CommonCodecMgr::Getpbdata(release);
}

void DecodeMgr::AttachHeader(const uint8_t* data, uint32_t length, const char* who) {
  std::string why;
  if (!data) throw CorruptDataStream(std::string(who) + ": no coded image given");
  if (!CheckCodedImage(data, length, &why)) throw CorruptDataStream(std::string(who) + ": " + why);
  // Reached only after the same bytes passed the check, so a refused image leaves the previous
  // header in place.
  m_header.ReadFrom(data, length);
  m_imageHeader = &m_header;
}

void DecodeMgr::InitFromHeaderForDecode(uint64_t minimumLength) { InitFromHeaderForDecode(minimumLength, true); }

void DecodeMgr::InitFromHeaderForDecode(uint64_t minimumLength, bool clear) {
  // Keeps the canonical buffer and its length, which the reuse test below depends on.
  ClearState();
  const VqkImageHeader& header = m_header;
  m_rows = header.m_rows;
  m_cols = header.m_cols;
  // Format 1.x components carry a format field that means less (1.0 ignores
  // it); from 2.0 on this is the field unchanged.
  SetiFormat(XlateFormat(header.m_version, header.m_imageFormat));
  // The levels and the planes must both be set before the geometry call, which uses them for the
  // buffer sides and the total length.
  m_levels = header.m_levels;
  const bool fits = ComputeBufferGeometry();
  uint64_t length = RequiredCanonicalLength();
  if (length < minimumLength) length = minimumLength;
  uint8_t* buffer = nullptr;
  if (fits && !m_pool.get() && m_canonicalData.get() && m_canonicalLength == length) {
    // Without a pool the next image of the same size decodes into the same
    // buffer, whose pages are already there.
    buffer = m_canonicalData.release();
  } else {
    // The old buffer is returned before a new one is requested, so both need not exist together.
    // If the request fails, the manager already holds no buffer and a length of 0 when the
    // exception leaves.
    ReturnBuffer(m_canonicalData);
    m_canonicalLength = 0;
    buffer = fits ? TakeBuffer(length) : nullptr;
    if (buffer) Platform::AdviseHugePages(buffer, length);
  }
  if (!buffer)
    CODEC_THROW_ALLOCATION_FAILURE(
        "DynamicEncodeMgr::InitFromHeaderForDecode: Failed to allocate memory for m_bCanonicalData. Length = %d, "
        "Rows = %d, Cols = %d, Planes = %d",
        static_cast<int>(length), m_bufRows, m_bufCols, m_planes);
  // Cleared, so that coefficients a coder leaves alone (an unknown coder
  // tag) are 0 rather than what the buffer held before.
  if (clear) std::memset(buffer, 0, length);
  m_canonicalData.reset(buffer);
  // The cast loses nothing: TakeBuffer refuses longer lengths, and a reused buffer matched a
  // 32-bit length.
  m_canonicalLength = static_cast<uint32_t>(length);
}
