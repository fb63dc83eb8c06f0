/*
 * Unpacks a coded image whose pixels are an already-compressed stream: it reads the header, checks
 * the stream's announced length against the bytes given, then fills both buffers by plain copies.
 */
#include "vexelon/Transform/CodecMgr/StaticDecodeMgr.h"

#include <cstring>
#include <string>

#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/CodecMgr/Internals/AllocationFailure.h"

StaticDecodeMgr::StaticDecodeMgr() = default;

StaticDecodeMgr::StaticDecodeMgr(StaticDecodeMgr& other) : DecodeMgr(other) {}

StaticDecodeMgr& StaticDecodeMgr::operator=(StaticDecodeMgr& other) {
  DecodeMgr::operator=(other);
  return *this;
}

StaticDecodeMgr::~StaticDecodeMgr() = default;

void StaticDecodeMgr::ProcessToCanonicalForm(const uint8_t* data, uint32_t length) {
  static const char* const who = "StaticDecodeMgr::ProcessToCanonicalForm";
  AttachHeader(data, length, who);
  if (XlateFormat(m_header.m_version, m_header.m_imageFormat) < COLOR_JPEG)
    throw CorruptDataStream(std::string(who) + ": a wavelet-coded image holds no stored stream");
  const uint32_t head = VqkImageHeader::HEADER_SIZE + 4;
  if (length < head) throw CorruptDataStream(std::string(who) + ": coded image too short for its stream length");
  // The sums with this are formed in 64 bits: an announced 4294967295 gives 4294967403 and is
  // refused, where 32 bits would wrap to 107 and pass.
  const uint64_t stored = LoadLE32(data + VqkImageHeader::HEADER_SIZE);
  if (head + stored > length) throw CorruptDataStream(std::string(who) + ": stored stream runs past the coded image");
  // The canonical buffer of a tiny image can be smaller than its stream: it
  // is made large enough to hold it.
  InitFromHeaderForDecode(head + stored);

  if (!CreatepbData(length, length))
    CODEC_THROW_ALLOCATION_FAILURE(
        "StaticDecodeMgr::ProcessToCanonicalForm: Failed to allocate memory for m_bdata. Length = %d",
        static_cast<int>(length));
  std::memcpy(m_codedData.get(), data, length);
  // Bytes after the stored stream stay in the coded copy but do not reach the canonical buffer.
  std::memcpy(m_canonicalData.get(), data, static_cast<size_t>(head + stored));
}
