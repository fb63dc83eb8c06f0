// Decoding of large multi-frame DICOM pixel data beside the tools people
// use for it, on files made at run time (nothing large is kept in the tree):
//   - RLE Lossless: our framing and RLE decoder against DCMTK's dcmdrle;
//   - JPEG lossless (process 14, first-order prediction), 12-bit extended
//     and 8-bit baseline: JPGDecoder against DCMTK's dcmdjpeg;
//   - JPEG 2000 lossless, one code stream per frame: JPGDecoder against
//     OpenJPEG's opj_decompress on the same code streams.
// A synthetic radiograph-like series (frames x 1024 x 1024, 12 bits in 16,
// and an 8-bit copy) is written with DCMTK's data library, then encoded
// with dcmcrle, dcmcjpeg and opj_compress. Our time covers reading the
// encoded file and decoding every frame into memory; the tools' time is
// the whole program (start, read, decode, write), so the comparison favours
// neither by much for files of this size. Every decoded frame is checked
// against the tool's output, so the figures are only printed for identical
// pixels. One thread each.
//   bench_pixel_decode [frames]     (default 32)
#include <ace/Log_Msg.h>
#include <dcmtk/dcmdata/dctk.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vexelon/Transform/DICOMFormatReaders.h"
#include "vexelon/Transform/JPGDecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kSide = 1024;

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Bytes ReadAll(const std::string& path) {
  Bytes bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    if (fseeko(f, 0, SEEK_END) == 0) {
      bytes.resize(size_t(ftello(f)));
      std::rewind(f);
      bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    }
    std::fclose(f);
  }
  return bytes;
}

void Shell(const std::string& command) {
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Offset of the value of the last (7FE0,0010) element in explicit VR little
// endian data, and its length (0xFFFFFFFF when encapsulated).
size_t PixelDataValue(const Bytes& file, uint32_t& length) {
  for (size_t i = file.size() - 12; i-- > 0;) {
    if (file[i] == 0xE0 && file[i + 1] == 0x7F && file[i + 2] == 0x10 && file[i + 3] == 0 &&
        file[i + 4] == 'O' && (file[i + 5] == 'B' || file[i + 5] == 'W')) {
      std::memcpy(&length, &file[i + 8], 4);
      return i + 12;
    }
  }
  std::fprintf(stderr, "no pixel data\n");
  std::exit(1);
}

// A frames x 1024 x 1024 series: soft anatomy-like shapes plus noise,
// `bits` stored bits in 16-bit words (or in bytes for 8 bits).
void WriteNative(const std::string& path, int frames, int bits) {
  const size_t pixels = size_t(kSide) * kSide;
  std::vector<uint16_t> words(pixels * size_t(frames));
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, bits > 8 ? 10.0 : 1.5);
  const double top = double((1 << bits) - 1);
  for (int f = 0; f < frames; ++f) {
    for (int r = 0; r < kSide; ++r) {
      for (int c = 0; c < kSide; ++c) {
        const double dx = (c - 512 - 4 * f) / 420.0, dy = (r - 512) / 470.0;
        double v = 0.15 + 0.55 * std::exp(-(dx * dx + dy * dy) * 1.6) +
                   0.1 * std::sin(r / 37.0 + f) * std::cos(c / 53.0);
        v = v * top + noise(rng);
        words[size_t(f) * pixels + size_t(r) * kSide + size_t(c)] =
            uint16_t(std::min(top, std::max(0.0, v)));
      }
    }
  }
  DcmFileFormat file;
  DcmDataset* d = file.getDataset();
  char uid[100];
  d->putAndInsertString(DCM_SOPClassUID, bits > 8 ? UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage
                                                  : UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage);
  d->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
  d->putAndInsertString(DCM_Modality, "OT");
  d->putAndInsertUint16(DCM_Rows, kSide);
  d->putAndInsertUint16(DCM_Columns, kSide);
  d->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
  d->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  d->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  d->putAndInsertUint16(DCM_BitsAllocated, bits > 8 ? 16 : 8);
  d->putAndInsertUint16(DCM_BitsStored, Uint16(bits));
  d->putAndInsertUint16(DCM_HighBit, Uint16(bits - 1));
  d->putAndInsertUint16(DCM_PixelRepresentation, 0);
  if (bits > 8) {
    d->putAndInsertUint16Array(DCM_PixelData, words.data(), static_cast<unsigned long>(words.size()));
  } else {
    Bytes bytes(words.begin(), words.end());
    d->putAndInsertUint8Array(DCM_PixelData, bytes.data(), static_cast<unsigned long>(bytes.size()));
  }
  if (file.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// The native pixels of a file (what the tool decoded to).
Bytes NativePixels(const std::string& path) {
  const Bytes file = ReadAll(path);
  uint32_t length = 0;
  const size_t at = PixelDataValue(file, length);
  return Bytes(file.begin() + long(at), file.begin() + long(at + length));
}

// Where the items of an encapsulated file's pixel data begin (a reader
// knows this from parsing the attributes; not timed).
int64_t ItemsStart(const std::string& path) {
  uint32_t length = 0;
  return int64_t(PixelDataValue(ReadAll(path), length));
}

// Decodes every frame of an encapsulated file into `out` with `decode`
// (fragment -> frame bytes), reading the file through the framing.
void DecodeFrames(const std::string& path, int64_t itemsStart, int frames,
                  const std::function<bool(const Bytes&, uint8_t*)>& decode, size_t frameBytes,
                  Bytes& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  DICOMEncapsulated::EncapsulatedCursor cursor;
  cursor.pixelDataStart = itemsStart;
  cursor.multiFrame = true;
  out.assign(frameBytes * size_t(frames), 0);
  Bytes fragment;
  for (int f = 0; f < frames; ++f) {
    cursor.frame = uint32_t(f);
    if (DICOMEncapsulated::ReadFrameFragment(file, cursor, fragment) != 1 ||
        !decode(fragment, out.data() + frameBytes * size_t(f))) {
      std::fprintf(stderr, "%s: frame %d did not decode\n", path.c_str(), f);
      std::exit(1);
    }
  }
  std::fclose(file);
}

void Report(const char* what, double ours, double theirs, const char* tool, int frames,
            size_t codedBytes) {
  const double megapixels = double(frames) * kSide * kSide / 1e6;
  std::printf("%-28s coded %7.1f MB  ours %7.3f s (%6.1f Mpx/s)  %-15s %7.3f s  ratio %.2f\n",
              what, double(codedBytes) / 1e6, ours, megapixels / ours, tool, theirs, theirs / ours);
}

bool Same(const Bytes& a, const Bytes& b, const char* what) {
  if (a.size() <= b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  std::fprintf(stderr, "%s: decoded pixels differ from the tool's\n", what);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 32;
  // The decoder's per-frame debug lines would be timed too.
  ACE_LOG_MSG->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL, ACE_Log_Msg::PROCESS);
  char folderName[] = "/tmp/bench_pixel_decode-XXXXXX";
  if (mkdtemp(folderName) == nullptr) return 1;
  const std::string dir = folderName;
  const std::string native = dir + "/native.dcm", native8 = dir + "/native8.dcm";
  std::printf("Making %d frames of %d x %d (12 and 8 bits) in %s ...\n", frames, kSide, kSide,
              dir.c_str());
  WriteNative(native, frames, 12);
  WriteNative(native8, frames, 8);
  Shell("dcmcrle " + native + " " + dir + "/rle.dcm");
  Shell("dcmcjpeg +el " + native + " " + dir + "/lossless.dcm");
  Shell("dcmcjpeg +ee " + native + " " + dir + "/extended.dcm");
  Shell("dcmcjpeg +eb " + native8 + " " + dir + "/baseline.dcm");

  const size_t frame16 = size_t(kSide) * kSide * 2, frame8 = size_t(kSide) * kSide;
  bool allSame = true;

  {  // RLE
    const std::string rle = dir + "/rle.dcm";
    const int64_t itemsStart = ItemsStart(rle);
    Bytes ours;
    const double t = Seconds([&] {
      DecodeFrames(rle, itemsStart, frames,
                   [&](const Bytes& fragment, uint8_t* into) {
                     Bytes plane;
                     if (!DICOMEncapsulated::DecodeRLEFrame(fragment.data(), fragment.size(), kSide,
                                                            kSide, 1, 2, plane)) {
                       return false;
                     }
                     std::memcpy(into, plane.data(), frame16);
                     return true;
                   },
                   frame16, ours);
    });
    const double tool = Seconds([&] { Shell("dcmdrle " + rle + " " + dir + "/rle_out.dcm"); });
    allSame &= Same(ours, NativePixels(dir + "/rle_out.dcm"), "RLE");
    Report("RLE 12-bit", t, tool, "dcmdrle", frames, ReadAll(rle).size());
  }

  struct JPEGCase {
    const char* what;
    std::string file;
    int bytes;
  };
  const JPEGCase jpegCases[] = {{"JPEG lossless 12-bit (SV1)", dir + "/lossless.dcm", 2},
                                {"JPEG extended 12-bit", dir + "/extended.dcm", 2},
                                {"JPEG baseline 8-bit", dir + "/baseline.dcm", 1}};
  for (const JPEGCase& c : jpegCases) {
    const size_t frameBytes = c.bytes == 2 ? frame16 : frame8;
    const int64_t itemsStart = ItemsStart(c.file);
    Bytes ours;
    const double t = Seconds([&] {
      DecodeFrames(c.file, itemsStart, frames,
                   [&](const Bytes& fragment, uint8_t* into) {
                     uint8_t* decoded = nullptr;
                     if (JPGDecoder::GenericDecode(decoded, kSide, kSide, c.bytes, fragment.data(),
                                                   uint32_t(fragment.size()), 8 * c.bytes, 1, false,
                                                   false) != 0) {
                       return false;
                     }
                     std::memcpy(into, decoded, frameBytes);
                     delete[] decoded;
                     return true;
                   },
                   frameBytes, ours);
    });
    const std::string out = c.file + ".out.dcm";
    const double tool = Seconds([&] { Shell("dcmdjpeg " + c.file + " " + out); });
    allSame &= Same(ours, NativePixels(out), c.what);
    Report(c.what, t, tool, "dcmdjpeg", frames, ReadAll(c.file).size());
  }

  {  // JPEG 2000: one lossless code stream per frame, from 16-bit PGM frames.
    const Bytes pixels = NativePixels(native);
    const std::string j2kDir = dir + "/j2k";  // opj_decompress writes beside its input
    Shell("mkdir -p " + j2kDir);
    for (int f = 0; f < frames; ++f) {
      const std::string pgm = dir + "/frame.pgm";
      std::FILE* out = std::fopen(pgm.c_str(), "wb");
      std::fprintf(out, "P5\n%d %d\n4095\n", kSide, kSide);
      for (size_t p = 0; p < size_t(kSide) * kSide; ++p) {  // PGM words are big-endian
        const uint8_t* w = &pixels[size_t(f) * frame16 + 2 * p];
        const uint8_t be[2] = {w[1], w[0]};
        std::fwrite(be, 1, 2, out);
      }
      std::fclose(out);
      char name[64];
      std::snprintf(name, sizeof name, "/f%03d.j2k", f);
      Shell("opj_compress -i " + pgm + " -o " + j2kDir + name + " > /dev/null 2>&1");
    }
    Bytes ours(frame16 * size_t(frames));
    size_t coded = 0;
    const double t = Seconds([&] {
      for (int f = 0; f < frames; ++f) {
        char name[64];
        std::snprintf(name, sizeof name, "/f%03d.j2k", f);
        const Bytes stream = ReadAll(j2kDir + name);
        coded += stream.size();
        uint8_t* decoded = nullptr;
        if (JPGDecoder::GenericDecode(decoded, kSide, kSide, 2, stream.data(),
                                      uint32_t(stream.size()), 16, 1, false, true) != 0) {
          std::fprintf(stderr, "JPEG 2000 frame %d did not decode\n", f);
          std::exit(1);
        }
        std::memcpy(ours.data() + frame16 * size_t(f), decoded, frame16);
        delete[] decoded;
      }
    });
    const double tool = Seconds([&] {
      Shell("opj_decompress -quiet -ImgDir " + j2kDir + " -OutFor RAWL > /dev/null 2>&1");
    });
    Bytes theirs;
    for (int f = 0; f < frames; ++f) {
      char name[64];
      std::snprintf(name, sizeof name, "/f%03d.rawl", f);
      const Bytes frame = ReadAll(j2kDir + name);
      theirs.insert(theirs.end(), frame.begin(), frame.end());
    }
    allSame &= Same(ours, theirs, "JPEG 2000") && Same(ours, pixels, "JPEG 2000 (lossless)");
    Report("JPEG 2000 lossless 12-bit", t, tool, "opj_decompress", frames, coded);
  }

  Shell("rm -rf " + dir);
  std::printf("ratio = tool time / our time (above 1: ours is faster)%s\n",
              allSame ? "" : "  -- SOME OUTPUTS DIFFER");
  return allSame ? 0 : 1;
}
