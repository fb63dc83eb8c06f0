/*
 * Completes the coded form of an image whose pixels arrive already compressed. Init sets the
 * geometry on a fresh header; the coded buffer must then be filled from outside before
 * ProcessFromCanonicalForm checks it and writes the header in front. ValidateInversion compares a
 * rebuilt pixel field with the kept copy.
 */
#include "vexelon/Transform/CodecMgr/StaticEncodeMgr.h"

#include <cstring>
#include <stdexcept>

namespace {
// u32 N at 104, the stored bytes from 108.
constexpr uint32_t STORED_DATA_OFFSET = VqkImageHeader::HEADER_SIZE + 4;
// Encapsulation ahead of the stored bytes in a rebuilt DICOM pixel field.
constexpr uint32_t ENCAPSULATION_BYTES = 16;
}  // namespace

// Inside a constructor this runs the class's own Init, even for an object of a derived class.
StaticEncodeMgr::StaticEncodeMgr(int rows, int cols, int planes) { Init(rows, cols, planes); }

StaticEncodeMgr::StaticEncodeMgr(StaticEncodeMgr& other) : EncodeMgr(other) {}

StaticEncodeMgr& StaticEncodeMgr::operator=(StaticEncodeMgr& other) {
  EncodeMgr::operator=(other);
  return *this;
}

StaticEncodeMgr::~StaticEncodeMgr() = default;

bool StaticEncodeMgr::Init(int rows, int cols, int planes) {
  ClearState();
  ClearInversionCopy();
  m_xformMinimum = m_xformMaximum = 0;
  ResetHeader();
  m_rows = rows;
  m_cols = cols;
  m_planes = planes;
  m_levels = 0;
  m_bufRows = rows + 8;
  m_bufCols = cols + 8;
  m_header->m_rows = rows;
  m_header->m_cols = cols;
  m_header->m_levels = 0;
  m_header->m_quantization = 0;
  return true;
}

uint32_t StaticEncodeMgr::RequiredBufferSizeInBytes() { return 0; }

void StaticEncodeMgr::ProcessFromCanonicalForm() {
  uint8_t* coded = m_codedData.get();
  if (!coded || m_codedLength < STORED_DATA_OFFSET || m_codedLength > m_codedBufferLength)
    throw std::logic_error("StaticEncodeMgr::ProcessFromCanonicalForm: no stored data in the coded buffer");
  const uint32_t stored = LoadLE32(coded + VqkImageHeader::HEADER_SIZE);
  // The test above ensures at least 108 bytes, so the subtraction cannot wrap; adding 108 to a
  // huge N in 32 bits could.
  if (stored > m_codedLength - STORED_DATA_OFFSET)
    throw std::logic_error(
        "StaticEncodeMgr::ProcessFromCanonicalForm: the stored data is longer than the coded buffer holds");
  // Both fields are set before WriteTo puts the header out, and the sum covers the buffer as it
  // stood before that.
  m_header->m_levelOffsets[0] = m_codedLength;
  m_header->m_sampledSum = VqkImageHeader::SampledSum(coded, m_codedLength);
  m_header->WriteTo(coded);
}

bool StaticEncodeMgr::ValidateInversion(const uint8_t* data, uint32_t length, const StudyDoc::XmlStudy&) {
  const uint8_t* copy = m_inversionCopy.get();
  if (!copy || !data) return false;
  if (static_cast<uint64_t>(length) < static_cast<uint64_t>(m_inversionCopyLength) + ENCAPSULATION_BYTES)
    return false;
  return std::memcmp(copy, data + ENCAPSULATION_BYTES, m_inversionCopyLength) == 0;
}
