#include "vexelon/Transform/DICOMFormatReaders.h"

#include <ace/Log_Priority.h>

#include <cstring>

#include "platform/Log.h"

namespace DICOMEncapsulated {

namespace {

constexpr size_t kRLEHeaderBytes = 64;
constexpr uint32_t kMaxRLESegments = 15;

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool Seek(std::FILE* file, int64_t position) {
  return position >= 0 && fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool ReadExact(std::FILE* file, void* into, size_t bytes) {
  return bytes == 0 || std::fread(into, 1, bytes, file) == bytes;
}

// Reads an item header; false on a short read.
bool ReadHeader(std::FILE* file, uint32_t& tag, uint32_t& length) {
  uint8_t header[8];
  if (!ReadExact(file, header, sizeof header)) return false;
  tag = Le32(header);
  length = Le32(header + 4);
  return true;
}

int64_t FileSize(std::FILE* file) {
  const off_t here = ftello(file);
  if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(file);
  if (fseeko(file, here, SEEK_SET) != 0) return -1;
  return end;
}

// Segment s's [begin, end) inside the fragment, or false when the header is
// malformed or s is not one of its segments.
bool SegmentBounds(const uint8_t* fragment, size_t length, int segment, size_t& begin,
                   size_t& end) {
  const int count = RLESegmentCount(fragment, length);
  if (count < 0 || segment < 0 || segment >= count) return false;
  begin = Le32(fragment + 4 + 4 * segment);
  end = segment + 1 < count ? Le32(fragment + 8 + 4 * segment) : length;
  return true;
}

}  // namespace

int ReadFrameFragment(std::FILE* file, EncapsulatedCursor& cursor, std::vector<uint8_t>& fragment) {
  const int64_t fileSize = FileSize(file);
  if (fileSize < 0 || !Seek(file, cursor.pixelDataStart)) return -1;
  uint32_t tag = 0;
  uint32_t length = 0;
  if (!cursor.noOffsetTable) {
    if (!ReadHeader(file, tag, length) || tag != kItemTag) return -1;
    const int64_t tableEnd = cursor.pixelDataStart + 8 + int64_t(length);
    if (length % 4 != 0 || tableEnd > fileSize) return -1;
    if (length == 0) {
      cursor.noOffsetTable = true;
    } else {
      // A frame beyond the table has no fragment of its own.
      if (uint64_t(cursor.frame) >= length / 4) return -1;
      std::vector<uint8_t> table(length);
      if (!ReadExact(file, table.data(), length)) return -1;
      if (!Seek(file, tableEnd + int64_t(Le32(table.data() + 4 * cursor.frame)))) return -1;
    }
  }
  const off_t headerAt = ftello(file);
  if (headerAt < 0 || !ReadHeader(file, tag, length) || tag != kItemTag) return -1;
  const int64_t fragmentEnd = int64_t(headerAt) + 8 + int64_t(length);
  if (fragmentEnd > fileSize) return -1;
  if (cursor.multiFrame && cursor.noOffsetTable) cursor.pixelDataStart = fragmentEnd;
  fragment.resize(length);
  return ReadExact(file, fragment.data(), length) ? 1 : -1;
}

int RLESegmentCount(const uint8_t* fragment, size_t length) {
  if (fragment == nullptr || length < kRLEHeaderBytes) return -1;
  const uint32_t count = Le32(fragment);
  if (count > kMaxRLESegments) return -1;
  size_t previous = kRLEHeaderBytes;
  for (uint32_t s = 0; s < count; ++s) {
    const uint32_t offset = Le32(fragment + 4 + 4 * s);
    if (offset < previous || offset > length) return -1;
    previous = offset;
  }
  return int(count);
}

bool DecodeRLESegment(const uint8_t* fragment, size_t length, int segment, uint8_t* out,
                      size_t count, size_t stride) {
  size_t in = 0;
  size_t end = 0;
  if (!SegmentBounds(fragment, length, segment, in, end)) return false;
  size_t produced = 0;
  while (produced < count) {
    if (in >= end) return false;  // the segment ran out before the frame did
    const int8_t control = static_cast<int8_t>(fragment[in++]);
    if (control >= 0) {
      const size_t literal = size_t(control) + 1;
      if (literal > end - in) return false;
      const size_t take = literal < count - produced ? literal : count - produced;
      for (size_t i = 0; i < take; ++i) out[(produced + i) * stride] = fragment[in + i];
      produced += take;
      in += literal;
    } else if (control != -128) {
      if (in >= end) return false;
      const uint8_t value = fragment[in++];
      const size_t run = size_t(1 - int(control));
      const size_t take = run < count - produced ? run : count - produced;
      for (size_t i = 0; i < take; ++i) out[(produced + i) * stride] = value;
      produced += take;
    }
  }
  return true;
}

bool DecodeRLEFrame(const uint8_t* fragment, size_t length, uint32_t rows, uint32_t columns,
                    unsigned samplesPerPixel, unsigned bytesPerSample, std::vector<uint8_t>& out) {
  if (bytesPerSample == 0 || samplesPerPixel == 0) return false;
  const int count = RLESegmentCount(fragment, length);
  if (count < 0 || unsigned(count) != samplesPerPixel * bytesPerSample) return false;
  const size_t pixels = size_t(rows) * columns;
  out.assign(pixels * samplesPerPixel * bytesPerSample, 0);
  for (int s = 0; s < count; ++s) {
    const unsigned plane = unsigned(s) / bytesPerSample;
    const unsigned significance = unsigned(s) % bytesPerSample;  // 0 = most significant byte
    uint8_t* first = out.data() + plane * pixels * bytesPerSample + (bytesPerSample - 1 - significance);
    if (!DecodeRLESegment(fragment, length, s, first, pixels, bytesPerSample)) return false;
  }
  return true;
}

int ReadSinglePlaneRLEData(const std::vector<uint8_t>& fragment, uint32_t rows, uint32_t columns,
                           unsigned roundedDepth, std::vector<uint8_t>& out) {
  const int count = RLESegmentCount(fragment.data(), fragment.size());
  const size_t pixels = size_t(rows) * columns;
  if (roundedDepth == 8) {
    if (count != 1) {
      CALPENO_LOG_ID(2070, LM_WARNING,
                     "DICOMReader::ReadSinglePlaneRLEData: Unexpected segment number in RLE Header "
                     "for single plane (char) data %d\n", count);
      return -1;
    }
    out.assign(pixels, 0);
    return DecodeRLESegment(fragment.data(), fragment.size(), 0, out.data(), pixels, 1) ? 1 : -1;
  }
  if (count != 2) {
    CALPENO_LOG_ID(2070, LM_WARNING,
                   "DICOMReader::ReadSinglePlaneRLEData: Unexpected segment number in RLE Header "
                   "for single plane (short) data %d\n", count);
    return -1;
  }
  std::vector<uint8_t> high(pixels);
  std::vector<uint8_t> low(pixels);
  if (!DecodeRLESegment(fragment.data(), fragment.size(), 0, high.data(), pixels, 1) ||
      !DecodeRLESegment(fragment.data(), fragment.size(), 1, low.data(), pixels, 1)) {
    return -1;
  }
  out.assign(pixels * 2, 0);
  for (size_t i = 0; i < pixels; ++i) {
    const uint16_t value = uint16_t((high[i] << 8) | low[i]);
    std::memcpy(out.data() + 2 * i, &value, 2);
  }
  return 1;
}

int Read444RLEData(const std::vector<uint8_t>& fragment, uint32_t rows, uint32_t columns,
                   std::vector<uint8_t>& out) {
  const int count = RLESegmentCount(fragment.data(), fragment.size());
  if (count != 3) {
    CALPENO_LOG_ID(2072, LM_WARNING,
                   "DICOMReader::Read444RLEData: Unexpected segment number in RLE Header for 444 "
                   "data %d\n", count);
    return -1;
  }
  return DecodeRLEFrame(fragment.data(), fragment.size(), rows, columns, 3, 1, out) ? 1 : -1;
}

int Read422RLEData(const std::vector<uint8_t>& fragment, uint32_t rows, uint32_t columns,
                   std::vector<uint8_t>& out) {
  const int count = RLESegmentCount(fragment.data(), fragment.size());
  if (count != 3) {
    CALPENO_LOG_ID(2074, LM_WARNING,
                   "DICOMReader::Read422RLEData: Unexpected segment number in RLE Header for 422 "
                   "data %d\n", count);
    return -1;
  }
  const size_t luma = size_t(rows) * columns;
  const size_t chroma = luma / 2;
  out.assign(luma + 2 * chroma, 0);
  const uint8_t* data = fragment.data();
  const size_t size = fragment.size();
  const bool ok = DecodeRLESegment(data, size, 0, out.data(), luma, 1) &&
                  DecodeRLESegment(data, size, 1, out.data() + luma, chroma, 1) &&
                  DecodeRLESegment(data, size, 2, out.data() + luma + chroma, chroma, 1);
  return ok ? 1 : -1;
}

}  // namespace DICOMEncapsulated
