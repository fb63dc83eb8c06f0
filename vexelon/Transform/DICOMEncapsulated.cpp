#include "vexelon/Transform/DICOMEncapsulated.h"

#include <ace/Log_Priority.h>

#include "basekit/Base/ByteReader.h"
#include "platform/Log.h"

namespace DICOMEncapsulated {

namespace {

constexpr size_t kRLEHeaderBytes = 64;
constexpr uint32_t kMaxRLESegments = 15;

using Calpeno::LittleEndian::Load32;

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
  tag = Load32(header);
  length = Load32(header + 4);
  return true;
}

// Segment s's [begin, end) inside the fragment, or false when the header is
// malformed or s is not one of its segments.
bool SegmentBounds(const uint8_t* fragment, size_t length, int segment, size_t& begin,
                   size_t& end) {
  const int count = RLESegmentCount(fragment, length);
  if (count < 0 || segment < 0 || segment >= count) return false;
  begin = Load32(fragment + 4 + 4 * segment);
  end = segment + 1 < count ? Load32(fragment + 8 + 4 * segment) : length;
  return true;
}

}  // namespace

int64_t FileSize(std::FILE* file) {
  const off_t here = ftello(file);
  if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(file);
  if (fseeko(file, here, SEEK_SET) != 0) return -1;
  return end;
}

namespace {

// Framing steps 1 and 2: seeks to the pixel data start and, unless the
// cursor knows the table is empty, reads the Basic Offset Table and jumps to
// the frame's offset. nextFrameAt receives where the next frame begins when
// the table says so, else -1.
int LocateFrame(std::FILE* file, EncapsulatedCursor& cursor, int64_t fileSize,
                int64_t& nextFrameAt, int64_t* pastEnd) {
  nextFrameAt = -1;
  // A frame the image does not have.
  const uint32_t frames = cursor.multiFrame ? cursor.frames : 1;
  if (frames != 0 && cursor.frame >= frames) return -1;
  if (fileSize < 0 || !Seek(file, cursor.pixelDataStart)) return -1;
  if (cursor.noOffsetTable) return 1;
  uint32_t tag = 0;
  uint32_t length = 0;
  if (!ReadHeader(file, tag, length) || tag != kItemTag) return -1;
  const int64_t tableEnd = cursor.pixelDataStart + 8 + int64_t(length);
  if (tableEnd > fileSize) {
    if (pastEnd) *pastEnd = tableEnd;
    return -1;
  }
  if (length % 4 != 0) return -1;
  if (length == 0) {
    // From now on the frames are found without a table: start after it, so
    // that a later call does not take the empty table for a fragment.
    cursor.noOffsetTable = true;
    cursor.pixelDataStart = tableEnd;
    return 1;
  }
  // A frame beyond the table has no fragment of its own.
  const uint64_t entries = length / 4;
  if (uint64_t(cursor.frame) >= entries) return -1;
  std::vector<uint8_t> table(length);
  if (!ReadExact(file, table.data(), length)) return -1;
  const int64_t frameAt = tableEnd + int64_t(Load32(table.data() + 4 * cursor.frame));
  if (uint64_t(cursor.frame) + 1 < entries) {
    nextFrameAt = tableEnd + int64_t(Load32(table.data() + 4 * (cursor.frame + 1)));
    if (nextFrameAt <= frameAt) return -1;  // a frame must hold at least one item
  }
  if (frameAt > fileSize) {
    if (pastEnd) *pastEnd = frameAt;
    return -1;
  }
  return Seek(file, frameAt) ? 1 : -1;
}

// Reads the item header at the file position and, when it is an item that
// ends within the file, appends its data to `into`. end receives the position
// after the item. 1, or -1.
int AppendItem(std::FILE* file, int64_t fileSize, std::vector<uint8_t>& into, int64_t& end,
               int64_t* pastEnd) {
  const off_t headerAt = ftello(file);
  uint32_t tag = 0;
  uint32_t length = 0;
  if (headerAt < 0 || !ReadHeader(file, tag, length) || tag != kItemTag) return -1;
  end = int64_t(headerAt) + 8 + int64_t(length);
  if (end > fileSize) {
    if (pastEnd) *pastEnd = end;
    return -1;
  }
  if (uint64_t(into.size()) + length > kMaxStreamLength) return -1;
  const size_t at = into.size();
  into.resize(at + length);
  return ReadExact(file, into.data() + at, length) ? 1 : -1;
}

// Whether a fragment's data opens a JPEG (FF D8) or JPEG 2000 (FF 4F FF 51)
// codestream.
bool StartsCodestream(const uint8_t* data, size_t length) {
  if (length >= 2 && data[0] == 0xFF && data[1] == 0xD8) return true;
  return length >= 4 && data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF && data[3] == 0x51;
}

// Whether the stream ends with the end marker FF D9 of both codestreams,
// allowing the one pad byte that keeps an item's length even.
bool EndsCodestream(const std::vector<uint8_t>& stream) {
  const size_t n = stream.size();
  if (n >= 2 && stream[n - 2] == 0xFF && stream[n - 1] == 0xD9) return true;
  return n >= 3 && stream[n - 1] == 0x00 && stream[n - 3] == 0xFF && stream[n - 2] == 0xD9;
}

// Gathers one frame's fragments from the file position when no offset table
// says where frames begin. end receives the position after the last one.
int WalkFrame(std::FILE* file, int64_t fileSize, std::vector<uint8_t>& stream, int64_t& end,
              int64_t* pastEnd) {
  bool any = false;
  for (;;) {
    const off_t at = ftello(file);
    uint32_t tag = 0;
    uint32_t length = 0;
    if (at < 0 || !ReadHeader(file, tag, length)) return -1;
    if (tag == kSequenceDelimiter) break;
    if (tag != kItemTag) return -1;
    if (any) {
      uint8_t opening[4] = {0, 0, 0, 0};
      const size_t peek = length < 4 ? length : 4;
      if (int64_t(at) + 8 + int64_t(peek) > fileSize || !ReadExact(file, opening, peek)) return -1;
      if (StartsCodestream(opening, peek)) break;
    }
    if (!Seek(file, at) || AppendItem(file, fileSize, stream, end, pastEnd) != 1) return -1;
    any = true;
    if (EndsCodestream(stream)) break;
  }
  return any ? 1 : -1;
}

}  // namespace

int ReadFrameFragment(std::FILE* file, EncapsulatedCursor& cursor, std::vector<uint8_t>& fragment) {
  const int64_t fileSize = FileSize(file);
  int64_t nextFrameAt = -1;
  int64_t end = 0;
  if (LocateFrame(file, cursor, fileSize, nextFrameAt, nullptr) != 1) return -1;
  fragment.clear();
  if (AppendItem(file, fileSize, fragment, end, nullptr) != 1) return -1;
  if (cursor.multiFrame && cursor.noOffsetTable) cursor.pixelDataStart = end;
  return 1;
}

int ReadFrameStream(std::FILE* file, EncapsulatedCursor& cursor, std::vector<uint8_t>& stream,
                    int64_t& end, int64_t* pastEnd) {
  const int64_t fileSize = FileSize(file);
  int64_t nextFrameAt = -1;
  stream.clear();
  if (LocateFrame(file, cursor, fileSize, nextFrameAt, pastEnd) != 1) return -1;
  if (cursor.noOffsetTable && cursor.multiFrame && cursor.frames != 1) {
    // Without a table the codestream tells where a frame ends: after the
    // fragment that ends with its end marker, or before a fragment that
    // starts the next codestream.
    if (WalkFrame(file, fileSize, stream, end, pastEnd) != 1) return -1;
    cursor.pixelDataStart = end;
    return 1;
  }
  bool any = false;
  for (;;) {
    const off_t at = ftello(file);
    if (at < 0) return -1;
    if (nextFrameAt >= 0 && at >= nextFrameAt) {
      if (at > nextFrameAt) return -1;  // a fragment runs into the next frame
      break;
    }
    uint32_t tag = 0;
    uint32_t length = 0;
    if (!ReadHeader(file, tag, length)) return -1;
    if (tag == kSequenceDelimiter) {
      if (nextFrameAt >= 0) return -1;  // the table promised another frame
      break;
    }
    if (!Seek(file, at) || AppendItem(file, fileSize, stream, end, pastEnd) != 1) return -1;
    any = true;
  }
  return any ? 1 : -1;
}

int RLESegmentCount(const uint8_t* fragment, size_t length) {
  if (fragment == nullptr || length < kRLEHeaderBytes) return -1;
  const uint32_t count = Load32(fragment);
  if (count > kMaxRLESegments) return -1;
  size_t previous = kRLEHeaderBytes;
  for (uint32_t s = 0; s < count; ++s) {
    const uint32_t offset = Load32(fragment + 4 + 4 * s);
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

int DecodeSinglePlaneRLE(const uint8_t* fragment, size_t length, uint32_t rows, uint32_t columns,
                         unsigned roundedDepth, uint8_t* out) {
  const int count = RLESegmentCount(fragment, length);
  const size_t pixels = size_t(rows) * columns;
  if (roundedDepth == 8) {
    if (count != 1) {
      CALPENO_LOG_ID(2070, LM_WARNING,
                     "DICOMReader::ReadSinglePlaneRLEData: Unexpected segment number in RLE Header "
                     "for single plane (char) data %d\n", count);
      return -1;
    }
    return DecodeRLESegment(fragment, length, 0, out, pixels, 1) ? 1 : -1;
  }
  if (count != 2) {
    CALPENO_LOG_ID(2070, LM_WARNING,
                   "DICOMReader::ReadSinglePlaneRLEData: Unexpected segment number in RLE Header "
                   "for single plane (short) data %d\n", count);
    return -1;
  }
  // Segment 0 holds the high bytes, segment 1 the low bytes; each lands in
  // its half of the host's 16-bit value.
  const uint16_t probe = 1;
  const bool littleEndianHost = *reinterpret_cast<const uint8_t*>(&probe) == 1;
  uint8_t* high = out + (littleEndianHost ? 1 : 0);
  uint8_t* low = out + (littleEndianHost ? 0 : 1);
  const bool ok = DecodeRLESegment(fragment, length, 0, high, pixels, 2) &&
                  DecodeRLESegment(fragment, length, 1, low, pixels, 2);
  return ok ? 1 : -1;
}

namespace {

// Decodes the three segments of a colour frame, one after another, into
// consecutive planes of the given sizes; `routine` and `layout` name the
// reader and its data in the warning about a wrong segment count.
int DecodeThreePlanes(const uint8_t* fragment, size_t length, const size_t (&sizes)[3],
                      uint8_t* out, int messageId, const char* routine, const char* layout) {
  const int count = RLESegmentCount(fragment, length);
  if (count != 3) {
    CALPENO_LOG_ID(messageId, LM_WARNING,
                   "DICOMReader::%s: Unexpected segment number in RLE Header for %s data %d\n",
                   routine, layout, count);
    return -1;
  }
  for (int s = 0; s < 3; ++s) {
    if (!DecodeRLESegment(fragment, length, s, out, sizes[s], 1)) return -1;
    out += sizes[s];
  }
  return 1;
}

}  // namespace

int Decode444RLE(const uint8_t* fragment, size_t length, uint32_t rows, uint32_t columns,
                 uint8_t* out) {
  const size_t plane = size_t(rows) * columns;
  const size_t sizes[3] = {plane, plane, plane};
  return DecodeThreePlanes(fragment, length, sizes, out, 2072, "Read444RLEData", "444");
}

int Decode422RLE(const uint8_t* fragment, size_t length, uint32_t rows, uint32_t columns,
                 uint8_t* out) {
  const size_t luma = size_t(rows) * columns;
  const size_t sizes[3] = {luma, luma / 2, luma / 2};
  return DecodeThreePlanes(fragment, length, sizes, out, 2074, "Read422RLEData", "422");
}

}  // namespace DICOMEncapsulated
