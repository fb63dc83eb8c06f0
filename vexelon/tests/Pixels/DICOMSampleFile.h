// A real DICOM file as the pixel readers meet it: its pixel attributes in a
// study document (read with DCMTK's dcmdump, a tool we did not write), its
// transfer syntax, where its pixel data begins, and readers and writers run
// over it frame by frame. Native files are first rewritten in explicit VR
// little endian with dcmconv (deflate is the host's business, not the
// readers'), unless the sample is read as stored: explicit VR big endian
// files then reach the readers in their own byte order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/TestKit.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/DICOMFormatReaders.h"
#include "vexelon/Transform/DICOMFormatWriters.h"
#include "vexelon/tests/Pixels/DICOMPixelTestSupport.h"
#include "vexelon/tests/Pixels/PixelTestSupport.h"

namespace PixelTest {

using Bytes = std::vector<uint8_t>;

inline const std::string& Samples() { return PixelTestSupport::kSamples; }

// Runs a DCMTK tool; fails the test when it does not exit with 0.
inline bool Tool(const std::vector<std::string>& argv) {
  const Platform::ProcessResult result = TestSupport::Run(argv, 60000);
  EXPECT_TRUE(result.started && result.exited && result.exitCode == 0)
      << argv[0] << " " << argv.back() << ": " << result.output;
  return result.started && result.exited && result.exitCode == 0;
}

inline TRANSFER_SYNTAX SyntaxOfUid(const std::string& uid) {
  static const std::map<std::string, TRANSFER_SYNTAX> syntaxes = {
      {"1.2.840.10008.1.2", IMPLICIT_LITTLE_ENDIAN},
      {"1.2.840.10008.1.2.1", EXPLICIT_LITTLE_ENDIAN},
      {"1.2.840.10008.1.2.2", EXPLICIT_BIG_ENDIAN},
      {"1.2.840.10008.1.2.1.99", DEFLATED_EXPLICIT_LITTLE_ENDIAN},
      {"1.2.840.10008.1.2.5", RLE},
      {"1.2.840.10008.1.2.4.50", JPEG_BASELINE},
      {"1.2.840.10008.1.2.4.51", JPEG_EXTENDED_2_4},
      {"1.2.840.10008.1.2.4.57", JPEG_LOSSLESS_NON_HIER_14},
      {"1.2.840.10008.1.2.4.70", JPEG_LOSSLESS_HIER_14},
      {"1.2.840.10008.1.2.4.80", JPEG_LS_LOSSLESS},
      {"1.2.840.10008.1.2.4.81", JPEG_LS_LOSSY},
      {"1.2.840.10008.1.2.4.90", JPEG_2000_LOSSLESS_ONLY},
      {"1.2.840.10008.1.2.4.91", JPEG_2000},
  };
  const auto found = syntaxes.find(uid);
  return found == syntaxes.end() ? INVALID_TRANSFER_SYNTAX : found->second;
}

// How a test image is obtained: a pydicom sample as it is, or made from one
// with DCMTK's converters.
enum class Make {
  AsIs,
  YbrFull,          // dcmdjpeg +cn of a YBR_FULL baseline image: native YBR_FULL
  YbrFullRLE,       // that through dcmcrle
  YbrFullLossless,  // that through dcmcjpeg +e1: YCbCr in a lossless JPEG stream
  Palette,          // dcmdrle, then dcmquant +pc 16
  PaletteRLE,       // that through dcmcrle
  RLE,              // dcmcrle
  LosslessJPEG,     // dcmcjpeg +e1 (process 14, selection value 1)
  Monochrome1       // dcmodify: Photometric Interpretation MONOCHROME1
};

inline std::string MakeImage(const std::string& sample, Make make, const TestSupport::TempFolder& work) {
  const std::string source = Samples() + sample;
  const std::string out = work / (std::to_string(int(make)) + "_" + sample);
  switch (make) {
    case Make::AsIs:
      return source;
    case Make::YbrFull:
      Tool({"dcmdjpeg", "+cn", source, out});
      return out;
    case Make::YbrFullRLE:
    case Make::YbrFullLossless:
      Tool({"dcmdjpeg", "+cn", source, out + ".native"});
      if (make == Make::YbrFullRLE)
        Tool({"dcmcrle", out + ".native", out});
      else
        Tool({"dcmcjpeg", "+e1", out + ".native", out});
      return out;
    case Make::Palette:
    case Make::PaletteRLE:
      Tool({"dcmdrle", source, out + ".rgb"});
      Tool({"dcmquant", "+pc", "16", out + ".rgb", make == Make::Palette ? out : out + ".native"});
      if (make == Make::PaletteRLE) Tool({"dcmcrle", out + ".native", out});
      return out;
    case Make::RLE:
      Tool({"dcmcrle", source, out});
      return out;
    case Make::LosslessJPEG:
      // dcmcjpeg reads no RLE: native first.
      Tool({"dcmdrle", source, out + ".native"});
      Tool({"dcmcjpeg", "+e1", out + ".native", out});
      return out;
    case Make::Monochrome1:
      Tool({"dcmconv", source, out});
      Tool({"dcmodify", "-nb", "-q", "-m", "(0028,0004)=MONOCHROME1", out});
      return out;
  }
  return source;
}

class DicomSample {
 public:
  // Reads `path`; native files go through dcmconv into `work` first, but
  // for explicit VR big endian ones read `asStored`.
  DicomSample(const std::string& path, const TestSupport::TempFolder& work, bool asStored = false) {
    std::map<uint32_t, std::string> values = Dump(path);
    syntax_ = SyntaxOfUid(values[0x00020010]);
    bool lossless = true;
    file_ = path;
    const bool keep = asStored && syntax_ == EXPLICIT_BIG_ENDIAN;
    if (!keep && !DICOMReader::TSisEncapsulated(syntax_, lossless) && syntax_ != JPEG_LS_LOSSLESS &&
        syntax_ != JPEG_LS_LOSSY && syntax_ != EXPLICIT_LITTLE_ENDIAN) {
      file_ = work / ("explicit_" + std::to_string(counter_++) + ".dcm");
      Tool({"dcmconv", "+te", path, file_});
      values = Dump(file_);
      syntax_ = SyntaxOfUid(values[0x00020010]);
    }
    bytes_ = TestSupport::ReadFileBytes(file_);
    uint32_t length = 0;
    pixelStart_ = PixelTestSupport::PixelDataValue(bytes_, length, keep);
    pixelLength_ = length;
    rows_ = std::stoi(values[0x00280010]);
    columns_ = std::stoi(values[0x00280011]);
    frames_ = values.count(0x00280008) ? std::stoi(values[0x00280008]) : 1;
    samples_ = values.count(0x00280002) ? std::stoi(values[0x00280002]) : 1;
    bitsAllocated_ = std::stoi(values[0x00280100]);
    for (const auto& [tag, value] : values) {
      if (tag >> 16 == 0x0002 || tag == 0x00280010 || tag == 0x00280011) continue;
      if (tag >= 0x00281201 && tag <= 0x00281203) {
        study_.SetWords(tag, Words(value));
      } else if (tag >= 0x00281101 && tag <= 0x00281103) {
        study_.SetMulti(tag, Split(value));
      } else {
        study_.Set(tag, value);
      }
    }
  }

  // Drops the last `count` bytes of the file as read (a cut copy).
  void Cut(size_t count) { bytes_.resize(bytes_.size() - count); }
  // Appends `count` zero bytes after the data set (a larger file).
  void Pad(size_t count) { bytes_.resize(bytes_.size() + count, 0); }

  PixelStudy& study() { return study_; }
  TRANSFER_SYNTAX syntax() const { return syntax_; }
  const std::string& file() const { return file_; }
  const Bytes& bytes() const { return bytes_; }
  size_t pixelStart() const { return pixelStart_; }
  uint32_t pixelLength() const { return pixelLength_; }
  int rows() const { return rows_; }
  int columns() const { return columns_; }
  int frames() const { return frames_; }
  int samples() const { return samples_; }
  int bitsAllocated() const { return bitsAllocated_; }
  // Bytes of one native frame (cells of at least 8 bits).
  size_t FrameBytes() const { return size_t(rows_) * columns_ * samples_ * ((bitsAllocated_ + 7) / 8); }

  // The study document's values of the attributes the pixel conversion uses.
  static std::map<uint32_t, std::string> Dump(const std::string& path) {
    std::vector<std::string> argv = {"dcmdump", "-q", "+L", "-Un", "-M"};
    for (const char* tag : {"0002,0010", "0028,0002", "0028,0004", "0028,0006", "0028,0008",
                            "0028,0010", "0028,0011", "0028,0100", "0028,0101", "0028,0102",
                            "0028,0103", "0028,1101", "0028,1102", "0028,1103", "0028,1201",
                            "0028,1202", "0028,1203"}) {
      argv.push_back("+P");
      argv.push_back(tag);
    }
    argv.push_back(path);
    std::istringstream lines(TestSupport::OutputOf(argv));
    std::map<uint32_t, std::string> values;
    std::string line;
    while (std::getline(lines, line)) {
      unsigned group = 0, element = 0;
      if (std::sscanf(line.c_str(), "(%4x,%4x)", &group, &element) != 2) continue;
      std::string value = line.substr(15);
      const size_t hash = value.rfind('#');
      if (hash != std::string::npos) value = value.substr(0, hash);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      if (!value.empty() && (value.front() == '[' || value.front() == '=')) {
        value = value.front() == '[' ? value.substr(1, value.size() - 2) : value.substr(1);
      }
      const uint32_t tag = (group << 16) | element;
      if (!values.count(tag)) values[tag] = value;  // the first (top-level) one
    }
    return values;
  }

 private:
  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, '\\')) parts.push_back(part);
    return parts;
  }
  static std::vector<uint16_t> Words(const std::string& text) {
    std::vector<uint16_t> words;
    for (const std::string& part : Split(text)) words.push_back(uint16_t(std::stoul(part, nullptr, 16)));
    return words;
  }

  static inline int counter_ = 0;
  PixelStudy study_;
  TRANSFER_SYNTAX syntax_ = INVALID_TRANSFER_SYNTAX;
  std::string file_;
  Bytes bytes_;
  size_t pixelStart_ = 0;
  uint32_t pixelLength_ = 0;
  int rows_ = 0, columns_ = 0, frames_ = 1, samples_ = 1, bitsAllocated_ = 0;
};

// One frame read into an encoder manager.
struct ReadFrame {
  int result = -1;
  std::unique_ptr<DynamicEncodeMgr> encoder;
};

// Reads every frame of a sample with the reader the factory picks: for each
// frame the encoder manager that holds it (result -1 when refused).
inline std::vector<ReadFrame> ReadFrames(DicomSample& sample) {
  std::vector<ReadFrame> frames;
  PixelTestSupport::MemoryFile file(sample.bytes());
  const int planes = sample.samples() == 3 || sample.study().Get(0x00280004) == "PALETTE COLOR" ? 3 : 1;
  std::unique_ptr<DynamicEncodeMgr> first(new DynamicEncodeMgr(sample.rows(), sample.columns(), planes));
  std::unique_ptr<DICOMReader> reader =
      FormatReaderFactory::CreateDICOMReader(sample.study(), first.get(), file.file, sample.syntax());
  if (!reader) return frames;
  reader->SetPixelDataStartLocation(int64_t(sample.pixelStart()));
  bool lossless = true;
  const bool native = !DICOMReader::TSisEncapsulated(sample.syntax(), lossless);
  for (int f = 0; f < sample.frames(); ++f) {
    ReadFrame frame;
    frame.encoder = f == 0 ? std::move(first)
                           : std::unique_ptr<DynamicEncodeMgr>(
                                 new DynamicEncodeMgr(sample.rows(), sample.columns(), planes));
    reader->SetEM(frame.encoder.get());
    if (native) std::fseek(file.file, long(sample.pixelStart() + f * sample.FrameBytes()), SEEK_SET);
    reader->SetFrame(f);
    frame.result = reader->ReadPixelData();
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The decoder-side twin of what a reader left in an encoder manager: the
// canonical planes (or the kept stream) as the codec would hand them back.
inline std::unique_ptr<CanonicalFrame> AsDecoded(EncodeMgr& encoder) {
  std::unique_ptr<CanonicalFrame> frame(
      new CanonicalFrame(encoder.GetRows(), encoder.GetCols(), encoder.GetiFormat()));
  const int32_t* canonical = reinterpret_cast<const int32_t*>(encoder.GetpCanonicalData());
  const int planes = CommonCodecMgr::PlanesFromFormat(encoder.GetiFormat());
  for (int p = 0; p < planes && encoder.GetiFormat() <= CommonCodecMgr::YBR_FROM_RGB; ++p)
    for (int r = 0; r < encoder.GetRows(); ++r)
      for (int c = 0; c < encoder.GetCols(); ++c)
        frame->At(p, r, c) = canonical[p * encoder.BufferPlaneOffset() + int64_t(r) * encoder.GetBufCols() + c];
  if (encoder.GetiFormat() > CommonCodecMgr::YBR_FROM_RGB) {
    const uint32_t length = encoder.GetpbdataLengthInBytes();
    frame->CreatepbData(length, length);
    std::copy(encoder.Getpbdata(), encoder.Getpbdata() + length, frame->Getpbdata());
  }
  return frame;
}

// Canonical plane p of a read frame, row by row without the buffer padding.
inline std::vector<int32_t> PlaneOf(EncodeMgr& encoder, int p) {
  std::vector<int32_t> values;
  const int32_t* canonical = reinterpret_cast<const int32_t*>(encoder.GetpCanonicalData());
  for (int r = 0; r < encoder.GetRows(); ++r)
    for (int c = 0; c < encoder.GetCols(); ++c)
      values.push_back(canonical[p * encoder.BufferPlaneOffset() + int64_t(r) * encoder.GetBufCols() + c]);
  return values;
}

}  // namespace PixelTest
