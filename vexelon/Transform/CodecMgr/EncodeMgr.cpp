/*
 * Keeps what an encode carries besides its coefficients: the owned header, the source copy for the
 * inversion check, the transform extrema and the coded buffer. The codec state refers to the
 * header by pointer, so a replaced m_header is attached again with SetImageHeader at once. Copying
 * empties the source of its arrays, which is why it takes a non-const reference.
 */
#include "vexelon/Transform/CodecMgr/EncodeMgr.h"

#include <cstdio>
#include <new>

#include "vexelon/Transform/WaveletXforms/Internals/ScratchAllocation.h"

bool EncodeMgr::m_inversionTesting = false;

EncodeMgr::EncodeMgr()
    : m_inversionCopyLength(0), m_xformMinimum(0), m_xformMaximum(0), m_codedCapacity(0) {
  ResetHeader();
}

EncodeMgr::EncodeMgr(EncodeMgr& other)
    : CommonCodecMgr(other), m_inversionCopyLength(0), m_xformMinimum(0), m_xformMaximum(0), m_codedCapacity(0) {
  TakeOver(other);
}

EncodeMgr& EncodeMgr::operator=(EncodeMgr& other) {
  // Assigning a manager to itself must do nothing: TakeOver would set its own copy length and
  // coded capacity to 0.
  if (this != &other) {
    CommonCodecMgr::operator=(other);
    TakeOver(other);
  }
  return *this;
}

EncodeMgr::~EncodeMgr() = default;

void EncodeMgr::TakeOver(EncodeMgr& other) {
  // Each manager owns its header: the copy gets one of its own with the
  // same contents instead of sharing the source's.
  m_header.reset(new VqkImageHeader(other.m_header ? *other.m_header : VqkImageHeader()));
  // Comes after the base part was copied, so the state ends up pointing at this manager's header.
  SetImageHeader(m_header.get());
  m_inversionCopy = other.m_inversionCopy;
  m_inversionCopyLength = other.m_inversionCopyLength;
  other.m_inversionCopyLength = 0;
  m_xformMinimum = other.m_xformMinimum;
  m_xformMaximum = other.m_xformMaximum;
  // The coded buffer moved with the codec state, and its capacity with it.
  m_codedCapacity = other.m_codedCapacity;
  other.m_codedCapacity = 0;
}

void EncodeMgr::ResetHeader() {
  m_header.reset(new VqkImageHeader());
  SetImageHeader(m_header.get());
}

void EncodeMgr::ClearInversionCopy() {
  m_inversionCopy.reset();
  m_inversionCopyLength = 0;
}

void EncodeMgr::CreatepbData(uint32_t length, uint32_t codedLength) {
  // The buffer only grows: after a request for 1000 bytes, one for 600 keeps it, with length 600
  // and capacity 1000. Length 0 without a buffer still allocates one byte, so the pointer is not
  // null.
  if (length > m_codedCapacity || !m_codedData.get()) {
    m_codedData.reset();
    // Capacity drops with the buffer, so after a failed allocation the next call allocates again.
    m_codedCapacity = 0;
    uint8_t* buffer = new (std::nothrow) uint8_t[length == 0 ? 1 : length];
    if (!buffer) {
      char text[128];
      std::snprintf(text, sizeof text, " Failed to allocate memory for m_bdata in EncodeMgr lengthInBytes = %u",
                    length);
      ScratchAllocation::ThrowAllocationFailure(text, __FILE__, __LINE__);
    }
    m_codedData.reset(buffer);
    m_codedCapacity = length;
  }
  m_codedBufferLength = length;
  m_codedLength = codedLength;
}

void EncodeMgr::SetInversionCopy(uint8_t* data, uint32_t length) {
  m_inversionCopy.reset(data);
  // A null copy gets length 0 whatever the caller passed.
  m_inversionCopyLength = data ? length : 0;
}

const uint8_t* EncodeMgr::GetInversionCopy(uint32_t& length) const {
  length = m_inversionCopyLength;
  return m_inversionCopy.get();
}

uint8_t* EncodeMgr::GetInversionCopy(uint32_t& length) {
  length = m_inversionCopyLength;
  return m_inversionCopy.get();
}

uint8_t* EncodeMgr::GetProcessedDataToStore(uint32_t& length) {
  length = m_codedLength;
  return m_codedData.get();
}

void EncodeMgr::GetXformExtrema(int32_t& minimum, int32_t& maximum) const {
  minimum = m_xformMinimum;
  maximum = m_xformMaximum;
}

void EncodeMgr::SetXformExtrema(int32_t minimum, int32_t maximum) {
  m_xformMinimum = minimum;
  m_xformMaximum = maximum;
}

void EncodeMgr::InversionTesting(bool on) { m_inversionTesting = on; }

bool EncodeMgr::InversionTesting() { return m_inversionTesting; }
