// The codec at work on a real DICOM image: encode it into a coded image,
// decode that progressively (the LL band first, then level by level, as a
// viewer receives it), check the result is bit-exact, and print sizes and
// the time of each step.
//
//   calpeno_example [DICOM file] [-o CODED]   encode and decode (default: a
//                                            real MR image with two wavelet
//                                            levels); -o writes the coded
//                                            image
//   calpeno_example --decode CODED OUT.pgm   decode a coded image into a
//                                            16-bit PGM (PPM for 3 planes)
//   calpeno_example --encode IN.pgm CODED    encode a binary PGM (PPM: 3
//                                            planes) of 8- or 16-bit samples
//
// DICOM is read through DCMTK (uncompressed, RLE, JPEG and JPEG-LS); of a
// multi-frame image the first frame is coded, and of a palette colour image
// its indices (as grey), not the palette. The first encode and decodes are
// timed cold; the encode and the whole-image decode are timed again warm.
// The progressive decode takes the 16-bit level decoders when the image's
// coefficient bit depth allows it (17 bits at most) and the 32-bit ones
// otherwise.
#include <ace/Log_Msg.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "DicomReader.h"
#include "basekit/OS/Processors.h"
#include "platform/HugePages.h"
#include "platform/Modules.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/LevelDecoder.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"

namespace {

using CalpenoExample::Image;

// The default image: a real MR slice mosaic of dicom3tools' examples (360 x
// 360, 12 bits stored, two wavelet levels); where that package's
// documentation is left out, python3-pydicom's 512 x 512 8-bit test pattern
// (also two levels).
const char* const kDefaultImages[] = {"/usr/share/doc/dicom3tools/examples/0051.dcm",
                                      "/usr/lib/python3/dist-packages/pydicom/data/test_files/image_dfl.dcm"};

std::string DefaultImage() {
  for (const char* path : kDefaultImages)
    if (::access(path, R_OK) == 0) return path;
  return kDefaultImages[0];
}

// The median of `rounds` runs of `step`, in milliseconds.
template <class Step>
double WarmMilliseconds(int rounds, Step step) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double Milliseconds() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// The DICOM reader lives in a module of its own, loaded on the first DICOM
// read, so that a decode does not load DCMTK and the libraries it brings.
Image ReadDicom(const std::string& path) {
  using Reader = void (*)(const char*, Image*);
  static Reader reader = nullptr;
  if (!reader) {
    std::string module, error;
    void* handle = Platform::LoadModuleBeside(reinterpret_cast<const void*>(&ReadDicom),
                                              CALPENO_EXAMPLE_DICOM_MODULE, module, error);
    if (handle) {
      reader = reinterpret_cast<Reader>(::dlsym(handle, "CalpenoExampleReadDicom"));
      if (!reader) error = "no entry point";
    }
    if (!reader) throw std::runtime_error("cannot load the DICOM reader " + module + ": " + error);
  }
  Image image;
  reader(path.c_str(), &image);
  return image;
}

// A byte buffer of fixed size in memory of its own, its pages mapped in one
// call ahead of the first writes rather than by a page fault each. It starts
// on a 2 MiB boundary and asks for huge pages over the whole 2 MiB pages it
// holds, so filling a large one costs a fault per 2 MiB there; its end keeps
// small pages, so it holds no more memory than its length rounded up to a
// page (a buffer rounded up to whole huge pages would hold up to 2 MiB more
// beside the decoder's canonical buffer at the process's peak).
class ByteBuffer {
 public:
  explicit ByteBuffer(size_t size) : size_(size), mapped_(RoundedUp(size, kPage)) {
    // Enough to find an aligned start inside; the rest goes back.
    const size_t reserved = mapped_ + kHugePage - kPage;
    void* at = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(at);
    const uintptr_t aligned = RoundedUp(start, kHugePage);
    if (aligned > start) ::munmap(at, aligned - start);
    if (start + reserved > aligned + mapped_)
      ::munmap(reinterpret_cast<void*>(aligned + mapped_), start + reserved - (aligned + mapped_));
    data_ = reinterpret_cast<uint8_t*>(aligned);
    Platform::AdviseHugePages(data_, mapped_);
    Platform::PrefaultPages(data_, mapped_);
  }
  ~ByteBuffer() { ::munmap(data_, mapped_); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  void shrink(size_t size) { size_ = std::min(size_, size); }

 private:
  static constexpr size_t kPage = size_t{1} << 12;
  static constexpr size_t kHugePage = size_t{1} << 21;
  static size_t RoundedUp(size_t size, size_t unit) { return (std::max<size_t>(size, 1) + unit - 1) / unit * unit; }

  uint8_t* data_ = nullptr;
  size_t size_;
  size_t mapped_;
};

// Reads a whole file. A regular file is read straight into its buffer, in one
// read of its known size; anything else (a pipe, a device), a regular file
// that grew meanwhile and one whose read fails go through a stream, which
// reports the failure.
std::unique_ptr<ByteBuffer> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // One byte beyond the known size, so that the end shows without growing.
    auto bytes = std::make_unique<ByteBuffer>(static_cast<size_t>(info.st_size) + 1);
    size_t used = 0;
    ssize_t got = 0;
    do {
      got = ::read(fd, bytes->data() + used, bytes->size() - used);
      if (got > 0) used += static_cast<size_t>(got);
    } while (used < bytes->size() && (got > 0 || (got < 0 && errno == EINTR)));
    ::close(fd);
    if (got == 0) {
      bytes->shrink(used);
      return bytes;
    }
  } else if (fd >= 0) {
    const bool folder = S_ISDIR(info.st_mode);
    ::close(fd);
    if (folder) throw std::runtime_error("cannot read " + path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  const std::vector<uint8_t> streamed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto bytes = std::make_unique<ByteBuffer>(streamed.size());
  if (!streamed.empty()) std::memcpy(bytes->data(), streamed.data(), streamed.size());
  return bytes;
}

// A file written through write(2); every failure, the final close included,
// is reported as "cannot write".
class OutputFile {
 public:
  explicit OutputFile(const std::string& path)
      : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
    if (fd_ < 0) Fail();
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const uint8_t* data, size_t length) {
    while (length > 0) {
      const ssize_t put = ::write(fd_, data, length);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) Fail();
      data += put;
      length -= static_cast<size_t>(put);
    }
  }
  void Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) Fail();
  }

 private:
  [[noreturn]] void Fail() const { throw std::runtime_error("cannot write " + path_); }

  std::string path_;
  int fd_;
};

void WriteFile(const std::string& path, const uint8_t* data, size_t length) {
  OutputFile out(path);
  out.Write(data, length);
  out.Close();
}

// Decodes a coded image level by level into our own planes, as the pixel
// interfaces do, and runs the inverse transform. T is int32_t or int16_t.
template <class T>
std::vector<T> DecodeProgressively(const std::vector<uint8_t>& coded, int& bufCols) {
  LevelDecoder decoder(coded.data(), coded.size());
  const SubbandLayout& layout = decoder.Layout();
  const VqkImageHeader& h = decoder.Header();
  bufCols = layout.bufCols;
  std::vector<T> buffer(layout.Values(), 0);
  const PlaneSet<T> planes = layout.Planes(buffer.data());
  const int L = layout.levels;
  while (decoder.NextLevel() > 0) {
    Stopwatch watch;
    const int level = decoder.DecodeNext(planes);
    if (level == L + 1) {
      std::printf("  LL band %d x %d (%u bytes): %.2f ms\n", layout.BandRows(L), layout.BandCols(L),
                  h.LLRecordEnd() - h.LLRecordBegin(), watch.Milliseconds());
    } else {
      std::printf("  level %d: %d partitions of %d x %d subbands (%u bytes): %.2f ms\n", level,
                  CommonCodecMgr::NumberOfPartitions(h.m_version, layout.rows, layout.cols, level),
                  layout.BandRows(level), layout.BandCols(level), h.LevelRecordEnd(level) - h.LevelRecordBegin(level),
                  watch.Milliseconds());
    }
  }
  Stopwatch inverse;
  decoder.Synthesize(planes);
  std::printf("  inverse transform of %d plane(s): %.2f ms\n", layout.planes, inverse.Milliseconds());
  return buffer;
}

void SetFormat(DynamicEncodeMgr& encoder, int planes) {
  encoder.SetiFormat(planes == 3 ? CommonCodecMgr::YBR_FULL : CommonCodecMgr::MONOCHROME);
}

// An encoder for an image of `planes` planes (1, or 3 taken as Y, Cb, Cr).
std::unique_ptr<DynamicEncodeMgr> MakeEncoder(int rows, int cols, int planes) {
  auto encoder = std::make_unique<DynamicEncodeMgr>(rows, cols, planes);
  SetFormat(*encoder, planes);
  return encoder;
}

// Where sample (plane, row) of an encoder's canonical buffer starts.
int32_t* CanonicalRow(DynamicEncodeMgr& encoder, int plane, int row) {
  const ptrdiff_t bufCols = encoder.GetBufCols();
  return reinterpret_cast<int32_t*>(encoder.GetpCanonicalData()) +
         plane * static_cast<ptrdiff_t>(encoder.GetBufRows()) * bufCols + row * bufCols;
}

// Runs of the warm timings.
constexpr int kWarmRounds = 5;

int EncodeAndDecode(const std::string& path, const std::string& output) {
  Stopwatch reading;
  const Image image = ReadDicom(path);
  const double readMs = reading.Milliseconds();
  std::printf("Image: %s\n  %d x %d, %d plane(s), %d bits stored, %s\n", path.c_str(), image.rows, image.cols,
              image.planes, image.bitsStored, image.isSigned ? "signed" : "unsigned");
  if (image.frames > 1) std::printf("  frame 1 of %d coded\n", image.frames);
  if (image.palette) std::printf("  palette colour: the indices are coded as grey, the palette is not coded\n");
  std::printf("  read in %.2f ms (cold: loads the DICOM reader)\n", readMs);

  Stopwatch encoding;
  const std::unique_ptr<DynamicEncodeMgr> encoder = MakeEncoder(image.rows, image.cols, image.planes);
  const size_t pixels = static_cast<size_t>(image.rows) * image.cols;
  // The samples into the encoder's planes, then the encode.
  const auto encode = [&] {
    for (int p = 0; p < image.planes; ++p)
      for (int r = 0; r < image.rows; ++r)
        std::memcpy(CanonicalRow(*encoder, p, r), image.samples.data() + p * pixels + r * image.cols,
                    image.cols * sizeof(int32_t));
    encoder->ProcessFromCanonicalForm();
  };
  encode();
  uint32_t codedLength = 0;
  const uint8_t* codedData = encoder->GetProcessedDataToStore(codedLength);
  const std::vector<uint8_t> coded(codedData, codedData + codedLength);
  const double encodeMs = encoding.Milliseconds();
  const size_t rawBytes = pixels * image.planes * ((image.bitsStored + 7) / 8);
  VqkImageHeader header;
  header.ReadFrom(coded.data(), coded.size());
  std::printf("Encoded in %.2f ms (cold: the first encode): %u bytes for %zu bytes of pixels, ratio %.2f:1\n",
              encodeMs, codedLength, rawBytes, static_cast<double>(rawBytes) / codedLength);
  std::printf("  %d wavelet level(s), coefficient bit depth %u\n", header.m_levels, header.m_coeffBitDepth);
  if (!output.empty()) {
    WriteFile(output, coded.data(), coded.size());
    std::printf("  coded image written to %s\n", output.c_str());
  }
  // Each warm round resets the encoder, which keeps its buffers, so that it
  // transforms again; the bytes must come out the same.
  bool exact = true;
  const double warmEncodeMs = WarmMilliseconds(kWarmRounds, [&] {
    encoder->Init(image.rows, image.cols, image.planes);
    SetFormat(*encoder, image.planes);
    encode();
    uint32_t length = 0;
    const uint8_t* data = encoder->GetProcessedDataToStore(length);
    exact = exact && length == codedLength && std::equal(data, data + length, coded.begin());
  });
  std::printf("  encoded again in %.2f ms (warm: median of %d)%s\n", warmEncodeMs, kWarmRounds,
              exact ? "" : ", with other bytes");

  const bool narrow = header.m_coeffBitDepth <= 17;
  std::printf("Progressive decode, %s-bit level decoders (cold: the first decode):\n", narrow ? "16" : "32");
  Stopwatch progressive;
  int stride = 0;
  if (narrow) {
    const std::vector<int16_t> planes = DecodeProgressively<int16_t>(coded, stride);
    const ptrdiff_t planeSize = static_cast<ptrdiff_t>(planes.size()) / image.planes;
    for (int p = 0; p < image.planes && exact; ++p)
      for (size_t i = 0; i < pixels && exact; ++i)
        exact = static_cast<int16_t>(image.samples[p * pixels + i]) ==
                planes[p * planeSize + (i / image.cols) * stride + i % image.cols];
  } else {
    const std::vector<int32_t> planes = DecodeProgressively<int32_t>(coded, stride);
    const ptrdiff_t planeSize = static_cast<ptrdiff_t>(planes.size()) / image.planes;
    for (int p = 0; p < image.planes && exact; ++p)
      for (size_t i = 0; i < pixels && exact; ++i)
        exact = image.samples[p * pixels + i] == planes[p * planeSize + (i / image.cols) * stride + i % image.cols];
  }
  std::printf("  in all %.2f ms\n", progressive.Milliseconds());

  Stopwatch whole;
  DynamicDecodeMgr decoder;
  decoder.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
  const double wholeMs = whole.Milliseconds();
  // Whether the decoder holds the image's samples.
  const auto holdsImage = [&] {
    const int32_t* decoded = reinterpret_cast<const int32_t*>(decoder.GetpCanonicalData());
    const ptrdiff_t decodedDistance = decoder.BufferPlaneOffset();
    for (int p = 0; p < image.planes; ++p)
      for (size_t i = 0; i < pixels; ++i)
        if (image.samples[p * pixels + i] !=
            decoded[p * decodedDistance + (i / image.cols) * decoder.GetBufCols() + i % image.cols])
          return false;
    return true;
  };
  exact = exact && holdsImage();
  const double warmMs = WarmMilliseconds(kWarmRounds, [&] {
    decoder.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
  });
  exact = exact && holdsImage();
  std::printf("Whole-image decode on %d processor(s): %.2f ms (cold: a new decoder and its threads), %.2f ms again "
              "(warm: median of %d, %.1f megapixels/s)\n",
              Calpeno::NumberOfProcessors(), wholeMs, warmMs, kWarmRounds, pixels * image.planes / (warmMs * 1000.0));
  std::printf("Bit-exact: %s\n", exact ? "yes" : "NO");
  return exact ? 0 : 1;
}

int32_t RowMinimum(const int32_t* row, int cols) {
  int32_t minimum = INT32_MAX;
  for (int c = 0; c < cols; ++c) minimum = row[c] < minimum ? row[c] : minimum;
  return minimum;
}

// One row of samples as 16-bit big-endian PGM/PPM samples, minimum added and
// clamped to 65535. The minimum is at most every sample and at most 0, so the
// sum is exact in 32 unsigned bits.
void PgmRow(const int32_t* row, ptrdiff_t distance, int cols, int planes, int32_t minimum, uint8_t* out) {
  const uint32_t offset = 0u - static_cast<uint32_t>(minimum);
  if (planes == 1) {
    for (int c = 0; c < cols; ++c) {
      const uint32_t v = std::min<uint32_t>(65535u, static_cast<uint32_t>(row[c]) + offset);
      const uint16_t bigEndian = static_cast<uint16_t>((v >> 8) | (v << 8));
      std::memcpy(out + 2 * c, &bigEndian, 2);
    }
    return;
  }
  for (int c = 0; c < cols; ++c)
    for (int p = 0; p < planes; ++p) {
      const uint32_t v = std::min<uint32_t>(65535u, static_cast<uint32_t>(row[p * distance + c]) + offset);
      *out++ = static_cast<uint8_t>(v >> 8);
      *out++ = static_cast<uint8_t>(v);
    }
}

int DecodeToPgm(const std::string& path, const std::string& output) {
  std::unique_ptr<ByteBuffer> coded = ReadFile(path);
  Stopwatch timer;
  DynamicDecodeMgr decoder;
  // An empty file is handed over as no data at all, which the decoder reports as such.
  decoder.ProcessToCanonicalForm(coded->size() ? coded->data() : nullptr, static_cast<uint32_t>(coded->size()));
  // The decoder keeps what it needs of the coded image: its memory goes
  // before the samples are written out.
  coded.reset();
  std::printf("Decoded %s in %.2f ms: %d x %d, %d plane(s)\n", path.c_str(), timer.Milliseconds(), decoder.GetRows(),
              decoder.GetCols(), decoder.GetPlanes());
  const int32_t* values = reinterpret_cast<const int32_t*>(decoder.GetpCanonicalData());
  const int rows = decoder.GetRows(), cols = decoder.GetCols(), planes = decoder.GetPlanes();
  const ptrdiff_t stride = decoder.GetBufCols(), distance = decoder.BufferPlaneOffset();
  int32_t minimum = 0;
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r) minimum = std::min(minimum, RowMinimum(values + p * distance + r * stride, cols));
  if (minimum < 0) std::printf("  signed samples: written with %d added\n", -minimum);
  const std::string head = std::string(planes == 3 ? "P6" : "P5") + "\n" + std::to_string(cols) + " " +
                           std::to_string(rows) + "\n65535\n";
  // The samples go out through one reused buffer of about 256 KiB, a band of
  // whole rows at a time, rather than through one buffer of the whole image.
  const size_t rowBytes = static_cast<size_t>(cols) * planes * 2;
  const int bandRows = static_cast<int>(std::max<size_t>(1, (size_t{1} << 18) / std::max<size_t>(1, rowBytes)));
  ByteBuffer band(static_cast<size_t>(std::min(rows, bandRows)) * rowBytes);
  OutputFile out(output);
  out.Write(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  for (int first = 0; first < rows; first += bandRows) {
    const int last = std::min(rows, first + bandRows);
    for (int r = first; r < last; ++r)
      PgmRow(values + r * stride, distance, cols, planes, minimum, band.data() + (r - first) * rowBytes);
    out.Write(band.data(), (last - first) * rowBytes);
  }
  out.Close();
  std::printf("  written to %s\n", output.c_str());
  return 0;
}

// The header of a binary PGM (P5: one plane) or PPM (P6: three planes):
// samples of one byte up to a maximum of 255, of two bytes (big-endian)
// above.
struct PnmHeader {
  int cols = 0;
  int rows = 0;
  int planes = 1;
  int maximum = 0;
  size_t dataOffset = 0;
};

// A header field: a decimal number after blanks and comments ("#" to the end
// of the line); 0 when there is none or it is out of range.
int PnmNumber(const uint8_t* bytes, size_t size, size_t& at) {
  while (at < size && (std::isspace(bytes[at]) || bytes[at] == '#')) {
    if (bytes[at] == '#')
      while (at < size && bytes[at] != '\n') ++at;
    else
      ++at;
  }
  long value = 0;
  const size_t first = at;
  while (at < size && std::isdigit(bytes[at]) && value <= 65535) value = value * 10 + (bytes[at++] - '0');
  return at > first && value <= 65535 ? static_cast<int>(value) : 0;
}

PnmHeader ReadPnmHeader(const std::string& path, const ByteBuffer& file) {
  const uint8_t* bytes = file.data();
  const size_t size = file.size();
  PnmHeader header;
  size_t at = 2;
  const bool pgm = size > 2 && bytes[0] == 'P' && bytes[1] == '5';
  const bool ppm = size > 2 && bytes[0] == 'P' && bytes[1] == '6';
  if (pgm || ppm) {
    header.planes = ppm ? 3 : 1;
    header.cols = PnmNumber(bytes, size, at);
    header.rows = PnmNumber(bytes, size, at);
    header.maximum = PnmNumber(bytes, size, at);
  }
  // One blank ends the header.
  if (header.cols == 0 || header.rows == 0 || header.maximum == 0 || at >= size || !std::isspace(bytes[at]))
    throw std::runtime_error(path + ": not a binary PGM or PPM image");
  header.dataOffset = at + 1;
  const size_t length = static_cast<size_t>(header.rows) * header.cols * header.planes * (header.maximum > 255 ? 2 : 1);
  if (size - header.dataOffset < length) throw std::runtime_error(path + ": pixel data shorter than the image");
  return header;
}

// Bits needed for samples up to `maximum`.
int BitsFor(int maximum) {
  int bits = 1;
  while ((maximum >> bits) != 0) ++bits;
  return bits;
}

// One plane of a row of PGM/PPM samples (`planes` interleaved, big-endian
// when wide) into `row`. The loops for one plane have a fixed step, so that
// they vectorise.
void SamplesToRow(const uint8_t* in, int cols, int planes, bool wide, int32_t* row) {
  if (planes == 1 && wide) {
    for (int c = 0; c < cols; ++c) row[c] = (in[2 * c] << 8) | in[2 * c + 1];
  } else if (planes == 1) {
    for (int c = 0; c < cols; ++c) row[c] = in[c];
  } else {
    const size_t step = static_cast<size_t>(planes) * (wide ? 2 : 1);
    for (int c = 0; c < cols; ++c, in += step) row[c] = wide ? (in[0] << 8) | in[1] : in[0];
  }
}

// Encodes a PGM or PPM file into a coded image. The samples go straight from
// the file into the encoder's planes.
int EncodeFile(const std::string& path, const std::string& output) {
  std::unique_ptr<ByteBuffer> file = ReadFile(path);
  const PnmHeader header = ReadPnmHeader(path, *file);
  Stopwatch timer;
  const std::unique_ptr<DynamicEncodeMgr> encoder = MakeEncoder(header.rows, header.cols, header.planes);
  const uint8_t* data = file->data() + header.dataOffset;
  const bool wide = header.maximum > 255;
  for (int r = 0; r < header.rows; ++r)
    for (int p = 0; p < header.planes; ++p)
      SamplesToRow(data + (static_cast<size_t>(r) * header.cols * header.planes + p) * (wide ? 2 : 1), header.cols,
                   header.planes, wide, CanonicalRow(*encoder, p, r));
  file.reset();
  encoder->ProcessFromCanonicalForm();
  uint32_t length = 0;
  const uint8_t* coded = encoder->GetProcessedDataToStore(length);
  const int bits = BitsFor(header.maximum);
  const size_t rawBytes =
      static_cast<size_t>(header.rows) * header.cols * header.planes * static_cast<size_t>((bits + 7) / 8);
  std::printf("Encoded %s in %.2f ms: %d x %d, %d plane(s), %d bits, %u bytes, ratio %.2f:1\n", path.c_str(),
              timer.Milliseconds(), header.rows, header.cols, header.planes, bits, length,
              static_cast<double>(rawBytes) / length);
  WriteFile(output, coded, length);
  std::printf("  written to %s\n", output.c_str());
  return 0;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [DICOM file] [-o CODED]\n       %s --decode CODED OUT.pgm\n"
               "       %s --encode IN.pgm CODED\n",
               program, program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The libraries' debug lines would drown the report; warnings and errors stay.
  ACE_Log_Msg::instance()->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL | LM_ALERT |
                                             LM_EMERGENCY,
                                         ACE_Log_Msg::PROCESS);
  try {
    std::string input, output;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--decode") {
        if (i + 2 >= argc) return Usage(argv[0]);
        return DecodeToPgm(argv[i + 1], argv[i + 2]);
      }
      if (arg == "--encode") {
        if (i + 2 >= argc) return Usage(argv[0]);
        return EncodeFile(argv[i + 1], argv[i + 2]);
      }
      if (arg == "-o") {
        if (i + 1 >= argc) return Usage(argv[0]);
        output = argv[++i];
      } else if (!arg.empty() && arg[0] == '-') {
        return Usage(argv[0]);
      } else {
        input = arg;
      }
    }
    return EncodeAndDecode(input.empty() ? DefaultImage() : input, output);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "calpeno_example: %s\n", e.what());
    return 1;
  }
}
