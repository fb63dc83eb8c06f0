/*
 * Turns a JPEG or JPEG 2000 stream into a new pixel buffer, at full size or thinned out by a
 * scale. The shorter entry points forward to the longest ScaledGenericDecode, which finds where
 * the stream begins and which decoder it needs, checks the caller's geometry, decodes at full size
 * and only then reduces. The pixels stay in a local owner until the last step, so a failure on the
 * way leaves the caller nothing to free. ScaledSize repeats the rounding of the reduction, which
 * lets callers work out the dimensions of the buffer they receive.
 */
#include "vexelon/Transform/JPGDecoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "vexelon/Transform/Internals/JPEGDecoding.h"

using JPGDecoding::Buffer;

namespace {

// Eight skipped words take 16 bytes and the test for a zero start reads four more, so 20 bytes is
// the least that keeps both reads inside the stream.
constexpr uint32_t kShortestStream = 20;
constexpr size_t kSniffedWords = 8;

// Where decoding starts and which decoder the first bytes ask for.
struct StreamStart {
  size_t offset = 0;
  bool jpeg2000 = false;
};

// Only a recognised signature moves the start past leading zeros: 00 00 00 00 FF D8 FF E0 gives
// offset 4. When the first non-zero word begins neither signature, the offset goes back to 0 and
// the caller's flag picks the decoder.
StreamStart Sniff(const uint8_t* stream, bool jpeg2000) {
  static const uint8_t kJPEG2000[] = {0xFF, 0x4F, 0xFF, 0x51};
  static const uint8_t kJPEGWithAPP0[] = {0xFF, 0xD8, 0xFF, 0xE0};
  for (size_t word = 0; word < kSniffedWords; ++word) {
    const uint8_t* at = stream + 2 * word;
    if (at[0] == 0 && at[1] == 0) continue;
    // The stream is at least 20 bytes long, so four bytes follow any of
    // the first eight words.
    if (std::memcmp(at, kJPEG2000, 4) == 0) return {2 * word, true};
    if (std::memcmp(at, kJPEGWithAPP0, 4) == 0) return {2 * word, false};
    return {0, jpeg2000};
  }
  return {2 * kSniffedWords, jpeg2000};
}

// Number of times m can be halved before it reaches 1.
int Halvings(unsigned m) {
  // Rounds down: 5 goes to 2 and then to 1, so k is 2. For m of 0 or 1 the loop does not run and k
  // is 0.
  int k = 0;
  while (m > 1) {
    m /= 2;
    ++k;
  }
  return k;
}

// Reduces a rows x columns image of pixelBytes-byte pixels by m > 1.
Buffer Reduce(const uint8_t* image, uint32_t rows, uint32_t columns, unsigned pixelBytes,
              unsigned m, unsigned samples, unsigned bytesPerSample, const char* path) {
  const int k = Halvings(m);
  // Rounded up in 64 bits, so adding 2^k - 1 cannot wrap. With rows = 10 and m = 3, k is 1 and
  // outRows is 5.
  const uint32_t outRows = uint32_t((uint64_t(rows) + (uint64_t(1) << k) - 1) >> k);
  const uint32_t outColumns = uint32_t((uint64_t(columns) + (uint64_t(1) << k) - 1) >> k);
  const uint64_t length = uint64_t(outRows) * outColumns * pixelBytes;
  char what[240];
  std::snprintf(what, sizeof what,
                "%s: Failed to allocate memory for decoded. Length = %llu, Rows = %u, Cols = %u, "
                "Comps = %u, BytesPerPixel = %u",
                path, static_cast<unsigned long long>(length), outRows, outColumns, samples,
                bytesPerSample);
  Buffer reduced = JPGDecoding::Allocate(length, what);  // zeroed
  // Rounding down keeps the last source row read, (keptRows - 1) * m, inside the image. In the
  // example 10 / 3 keeps 3 rows: 0, 3 and 6 go to output rows 0, 1 and 2, while output rows 3 and
  // 4 stay zero.
  const uint32_t keptRows = std::min(rows / m, outRows);
  const uint32_t keptColumns = std::min(columns / m, outColumns);
  const size_t inStride = size_t(columns) * pixelBytes;
  const size_t outStride = size_t(outColumns) * pixelBytes;
  for (uint32_t i = 0; i < keptRows; ++i) {
    const uint8_t* from = image + size_t(i) * m * inStride;
    uint8_t* to = reduced.get() + i * outStride;
    for (uint32_t j = 0; j < keptColumns; ++j) {
      std::memcpy(to + size_t(j) * pixelBytes, from + size_t(j) * m * pixelBytes, pixelBytes);
    }
  }
  return reduced;
}

// The colour space a Photometric Interpretation declares for a colour JPEG
// stream; Other where it says nothing about one.
JPEGStream::Colour DeclaredColour(const char* interpretation) {
  if (interpretation == nullptr) return JPEGStream::Colour::Other;
  std::string value(interpretation);
  while (!value.empty() && value.back() == ' ') value.pop_back();  // CS padding
  if (value == "RGB") return JPEGStream::Colour::RGB;
  // Compares the first three characters only, so YBR_FULL and YBR_FULL_422 both match; a shorter
  // text simply fails to match.
  if (value.compare(0, 3, "YBR") == 0) return JPEGStream::Colour::YCbCr;
  return JPEGStream::Colour::Other;
}

}  // namespace

int JPGDecoder::GenericDecode(uint8_t*& buffer, int rows, int columns, int bytesPerSample,
                              const uint8_t* stream, uint32_t streamLength, int bitsPerSample,
                              int samplesPerPixel, bool colour, bool jpeg2000) {
  return ScaledGenericDecode(buffer, rows, columns, bytesPerSample, stream, streamLength,
                             bitsPerSample, 1, samplesPerPixel, colour, jpeg2000);
}

int JPGDecoder::ScaledGenericDecode(uint8_t*& buffer, int rows, int columns, int bytesPerSample,
                                    const uint8_t* stream, uint32_t streamLength, int bitsPerSample,
                                    int scale, int samplesPerPixel, bool colour, bool jpeg2000) {
  return ScaledGenericDecode(buffer, rows, columns, bytesPerSample, stream, streamLength,
                             bitsPerSample, scale, samplesPerPixel, colour, jpeg2000, nullptr);
}

int JPGDecoder::ScaledGenericDecode(uint8_t*& buffer, int rows, int columns, int bytesPerSample,
                                    const uint8_t* stream, uint32_t streamLength,
                                    int /*bitsPerSample*/, int scale, int samplesPerPixel,
                                    bool colour, bool jpeg2000,
                                    const char* photometricInterpretation) {
  if (stream == nullptr || streamLength < kShortestStream) {
    buffer = nullptr;
    return -1;
  }
  const StreamStart start = Sniff(stream, jpeg2000);
  const uint8_t* data = stream + start.offset;
  const size_t length = streamLength - start.offset;
  // Catches eight zero words followed by more zeros, and also an unrecognised stream with two
  // leading zero words, for which Sniff answered offset 0.
  if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 0) {
    buffer = nullptr;
    return -1;
  }

  // The sign tests must come before the casts to unsigned below, where -1 would turn into
  // 4294967295. From here on a refusal leaves buffer as the caller passed it.
  if (rows <= 0 || columns <= 0 || (bytesPerSample != 1 && bytesPerSample != 2) ||
      (samplesPerPixel != 1 && samplesPerPixel != 3)) {
    JPEG_LOG(LM_WARNING,
             "JPEGMsgCodec: cannot decode into %d rows, %d columns, %d samples of %d bytes\n",
             rows, columns, samplesPerPixel, bytesPerSample);
    return -1;
  }
  if (samplesPerPixel == 3 && bytesPerSample != 1) {
    JPEG_LOG(LM_WARNING, "JPEGMsgCodec: unexpected bytes per sample %d for a colour image\n",
             bytesPerSample);
    return -1;
  }
  JPGDecoding::Request request;
  request.rows = uint32_t(rows);
  request.columns = uint32_t(columns);
  request.bytesPerSample = unsigned(bytesPerSample);
  request.samples = unsigned(samplesPerPixel);
  request.colour = colour;
  request.declared = DeclaredColour(photometricInterpretation);
  // The limit applies to the full size even when the scale would shrink the result, because
  // decoding happens before the reduction.
  if (request.Bytes() > kMaxDecodedBytes) {
    JPEG_LOG(LM_WARNING, "JPEGMsgCodec: an image of %d x %d x %d x %d bytes is too large\n",
             rows, columns, samplesPerPixel, bytesPerSample);
    return -1;
  }

  Buffer decoded;
  const int result = start.jpeg2000 ? JPGDecoding::DecodeJPEG2000(data, length, request, decoded)
                                    : JPGDecoding::DecodeJPEG(data, length, request, decoded);
  if (result != 0) return -1;

  // Only the low byte counts: 258 reduces by 2, and 256 becomes 0, which means no reduction.
  const unsigned m = unsigned(scale) & 0xFF;
  if (m > 1) {
    // Reduce reads the full-size pixels through a plain pointer; they are replaced only once it
    // has returned.
    decoded = Reduce(decoded.get(), request.rows, request.columns,
                     request.samples * request.bytesPerSample, m, request.samples,
                     request.bytesPerSample, start.jpeg2000 ? "JasperDecode" : "IppDecode");
  }
  buffer = decoded.release();
  return 0;
}

int JPGDecoder::ScaledSize(int size, int scale) {
  const unsigned m = unsigned(scale) & 0xFF;
  if (m <= 1 || size <= 0) return size;
  const int k = Halvings(m);
  // Must round as Reduce does, or callers would misjudge the buffer. Size 513 with scale 4 gives
  // (513 + 3) >> 2 = 129.
  return int((int64_t(size) + (int64_t(1) << k) - 1) >> k);
}
