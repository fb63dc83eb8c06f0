// DICOM pixel reads beside DCMTK's own API, in this process, on the same
// bytes (whole programs are timed beside whole programs elsewhere, never
// beside a call):
//   - plain pixel read of a 512 x 512 CT and a 2048 x 2048 CR: our reader
//     into the encoder manager's canonical plane against DCMTK's
//     getUint16Array, with the same head start: ours has the attributes
//     from the study document and DCMTK from a DcmFileFormat::loadFile made
//     before the clock starts (the pixel value, beyond DCMTK's read limit,
//     stays in the file until it is asked for), so both time opening the
//     file and reading the pixel data. Ours writes each sample as 4 bytes,
//     the codec's canonical form, into the plane the last encoder manager
//     left; DCMTK hands back the 2-byte cells it read, so ours moves about
//     three times the bytes. Ours is timed as an encoder manager reads (a
//     large plane's blocks shared with the decode pool's threads) and on
//     one thread, like DCMTK;
//   - RLE Lossless: our framing and RLE decoder against DCMTK's RLE decoder
//     (loadFile + chooseRepresentation);
//   - JPEG lossless (process 14, first-order prediction), 12-bit extended
//     and 8-bit baseline: JPGDecoder against DCMTK's IJG decoders;
//   - JPEG 2000 lossless, one code stream per frame: JPGDecoder against
//     libopenjp2 on the same code streams in memory.
// Synthetic radiograph-like series (frames x 1024 x 1024, 12 bits in 16,
// and an 8-bit copy) are written with DCMTK's data library and encoded with
// dcmcrle, dcmcjpeg and opj_compress (not timed). The contenders take turns
// within each round; medians over the rounds, the ratio ours/peer (above 1:
// ours is slower). Every decoded frame is checked against the peer's, so the
// figures are only printed for identical pixels. One thread each, but for
// the plain read's first rows.
//   bench_pixel_decode [frames] [rounds]     (default 32, 5; 0 frames: the
//                                            plain reads only)
#include <ace/Log_Msg.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/oflog/oflog.h>
#include <fcntl.h>
#include <openjpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OpenJpegMemory.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/DICOMFormatReaders.h"
#include "vexelon/Transform/JPGDecoder.h"
#include "vexelon/tests/Pixels/PixelTestSupport.h"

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
void WriteNative(const std::string& path, int frames, int bits, int side = kSide) {
  const size_t pixels = size_t(side) * side;
  std::vector<uint16_t> words(pixels * size_t(frames));
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, bits > 8 ? 10.0 : 1.5);
  const double top = double((1 << bits) - 1);
  for (int f = 0; f < frames; ++f) {
    for (int r = 0; r < side; ++r) {
      for (int c = 0; c < side; ++c) {
        const double dx = (c - side / 2 - 4 * f) / (side * 0.41), dy = (r - side / 2) / (side * 0.46);
        double v = 0.15 + 0.55 * std::exp(-(dx * dx + dy * dy) * 1.6) +
                   0.1 * std::sin(r / 37.0 + f) * std::cos(c / 53.0);
        v = v * top + noise(rng);
        words[size_t(f) * pixels + size_t(r) * side + size_t(c)] =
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
  d->putAndInsertUint16(DCM_Rows, side);
  d->putAndInsertUint16(DCM_Columns, side);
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

// Medians of the contenders' times: `rounds` rounds, every contender once in
// each, the first of a round one further each round.
std::vector<double> TakeTurns(const std::vector<std::function<void()>>& contenders, int rounds) {
  std::vector<std::vector<double>> times(contenders.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t t = 0; t < contenders.size(); ++t) {
      const size_t i = (t + size_t(r)) % contenders.size();
      times[i].push_back(Seconds(contenders[i]));
    }
  std::vector<double> medians;
  for (std::vector<double>& each : times) {
    std::sort(each.begin(), each.end());
    medians.push_back(each[each.size() / 2]);
  }
  return medians;
}

void Report(const char* what, double ours, double theirs, const char* peer, double megapixels, size_t codedBytes) {
  std::printf("%-48s coded %7.2f MB  ours %8.3f ms (%7.1f Mpx/s)  %-26s %8.3f ms  ratio %.2f\n", what,
              double(codedBytes) / 1e6, ours * 1e3, megapixels / ours, peer, theirs * 1e3, ours / theirs);
}

bool Same(const Bytes& a, const Bytes& b, const char* what) {
  if (a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  std::fprintf(stderr, "%s: decoded pixels differ from the peer's\n", what);
  return false;
}

// DCMTK's own read: the file loaded, decoded to explicit VR little endian
// when it is encapsulated, the pixel array asked for. The bytes are copied
// out when `out` is given (not while timed).
void DcmtkPixels(const std::string& path, bool words, Bytes* out) {
  DcmFileFormat file;
  if (file.loadFile(path.c_str()).bad()) {
    std::fprintf(stderr, "DCMTK cannot read %s\n", path.c_str());
    std::exit(1);
  }
  DcmDataset* data = file.getDataset();
  bool ok = data->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good();
  unsigned long count = 0;
  const uint8_t* bytes = nullptr;
  if (ok && words) {
    const Uint16* values = nullptr;
    ok = data->findAndGetUint16Array(DCM_PixelData, values, &count).good();
    bytes = reinterpret_cast<const uint8_t*>(values);
    count *= 2;
  } else if (ok) {
    const Uint8* values = nullptr;
    ok = data->findAndGetUint8Array(DCM_PixelData, values, &count).good();
    bytes = values;
  }
  if (!ok) {
    std::fprintf(stderr, "DCMTK cannot give the pixels of %s\n", path.c_str());
    std::exit(1);
  }
  if (out) out->assign(bytes, bytes + count);
}

// One lossless JPEG 2000 code stream decoded by libopenjp2 from memory into
// 16-bit little-endian samples.
bool OpenJpegDecode(const Bytes& coded, uint8_t* into, size_t samples) {
  BenchSupport::MemoryStream memory;
  memory.bytes = coded;
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_setup_decoder(codec, &parameters);
  opj_stream_t* stream = BenchSupport::OpenStream(memory, true);
  opj_image_t* image = nullptr;
  bool ok = opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) &&
            opj_end_decompress(codec, stream);
  ok = ok && image->numcomps == 1 && size_t(image->comps[0].w) * image->comps[0].h == samples;
  for (size_t i = 0; ok && i < samples; ++i) {
    const uint16_t v = uint16_t(image->comps[0].data[i]);
    into[2 * i] = uint8_t(v);
    into[2 * i + 1] = uint8_t(v >> 8);
  }
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  return ok;
}

// A single-frame monochrome image for the plain read, its attributes as the
// study document holds them.
struct PlainImage {
  std::string what;
  std::string path;
  int rows = 0, columns = 0;
  PixelTest::PixelStudy study;
  size_t pixelStart = 0;
};

void DescribePlain(PlainImage& image) {
  DcmFileFormat file;
  if (file.loadFile(image.path.c_str()).bad()) std::exit(1);
  DcmDataset* d = file.getDataset();
  Uint16 rows = 0, columns = 0, allocated = 0, stored = 0, high = 0, representation = 0;
  d->findAndGetUint16(DCM_Rows, rows);
  d->findAndGetUint16(DCM_Columns, columns);
  d->findAndGetUint16(DCM_BitsAllocated, allocated);
  d->findAndGetUint16(DCM_BitsStored, stored);
  d->findAndGetUint16(DCM_HighBit, high);
  d->findAndGetUint16(DCM_PixelRepresentation, representation);
  image.rows = rows;
  image.columns = columns;
  image.study.Set(0x00280004, "MONOCHROME2").Bits(allocated, stored, high, representation);
  uint32_t length = 0;
  image.pixelStart = PixelDataValue(ReadAll(image.path), length);
}

// Our read: the file opened, an encoder manager for the image, the reader
// the factory picks filling its canonical plane. The plane's samples come
// back as 16-bit little-endian cells when `out` is given (not while timed).
void OurPlainRead(PlainImage& image, Bytes* out, bool oneThread = false) {
  std::FILE* file = std::fopen(image.path.c_str(), "rb");
  DynamicEncodeMgr encoder(image.rows, image.columns, 1);
  encoder.SetParallelEncode(!oneThread);
  std::unique_ptr<DICOMReader> reader =
      FormatReaderFactory::CreateDICOMReader(image.study, &encoder, file, EXPLICIT_LITTLE_ENDIAN);
  bool ok = reader != nullptr;
  if (ok) {
    reader->SetPixelDataStartLocation(int64_t(image.pixelStart));
    std::fseek(file, long(image.pixelStart), SEEK_SET);
    reader->SetFrame(0);
    ok = reader->ReadPixelData() == 1;
  }
  std::fclose(file);
  if (!ok) {
    std::fprintf(stderr, "%s: our reader failed\n", image.what.c_str());
    std::exit(1);
  }
  if (!out) return;
  out->clear();
  const int32_t* plane = reinterpret_cast<const int32_t*>(encoder.GetpCanonicalData());
  for (int r = 0; r < image.rows; ++r)
    for (int c = 0; c < image.columns; ++c) {
      const uint16_t v = uint16_t(plane[int64_t(r) * encoder.GetBufCols() + c]);
      out->push_back(uint8_t(v));
      out->push_back(uint8_t(v >> 8));
    }
}

// DCMTK's file with its attributes parsed (not timed): the pixel value is
// read from the file when PixelsOf asks for it.
std::unique_ptr<DcmFileFormat> ParsedFile(const std::string& path) {
  std::unique_ptr<DcmFileFormat> file(new DcmFileFormat());
  if (file->loadFile(path.c_str()).bad()) {
    std::fprintf(stderr, "DCMTK cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return file;
}

// DCMTK's pixel array of a parsed file, copied out when `out` is given (not
// while timed).
void PixelsOf(DcmFileFormat& file, Bytes* out) {
  const Uint16* values = nullptr;
  unsigned long count = 0;
  if (file.getDataset()->findAndGetUint16Array(DCM_PixelData, values, &count).bad()) {
    std::fprintf(stderr, "DCMTK cannot give the pixels\n");
    std::exit(1);
  }
  if (out) out->assign(reinterpret_cast<const uint8_t*>(values), reinterpret_cast<const uint8_t*>(values + count));
}

// Medians of our read and DCMTK's: `repeat` reads each a turn, `rounds`
// rounds, who goes first changing each round. Each DCMTK file is parsed
// before its read is timed and freed after it, as each of ours releases its
// plane, so both take one image at a time.
std::vector<double> PlainReadTurns(PlainImage& image, int repeat, int rounds, bool oneThread) {
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r)
    for (int turn = 0; turn < 2; ++turn) {
      double total = 0;
      if ((turn + r) % 2 == 0) {
        for (int i = 0; i < repeat; ++i) total += Seconds([&] { OurPlainRead(image, nullptr, oneThread); });
        ours.push_back(total);
      } else {
        for (int i = 0; i < repeat; ++i) {
          std::unique_ptr<DcmFileFormat> file = ParsedFile(image.path);
          total += Seconds([&] { PixelsOf(*file, nullptr); });
        }
        theirs.push_back(total);
      }
    }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  return {ours[ours.size() / 2], theirs[theirs.size() / 2]};
}

// How fast the file's bytes come from the page cache: the best of 20 whole
// reads in 256 KiB preads, in GB/s. A file written in large pieces sits in
// large page-cache folios and copies about twice as fast as one written in
// small pieces.
double PageCacheRate(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  Bytes block(256 * 1024);
  double best = 1e9;
  off_t size = 0;
  for (int i = 0; i < 20; ++i) {
    off_t at = 0;
    best = std::min(best, Seconds([&] {
      for (ssize_t got; (got = pread(fd, block.data(), block.size(), at)) > 0;) at += got;
    }));
    size = at;
  }
  close(fd);
  return double(size) / best / 1e9;
}

// A 512 x 512 CT made from the small sample by tiling its pixels.
void WriteCt512(const std::string& path) {
  DcmFileFormat file;
  if (file.loadFile("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm").bad()) {
    std::fprintf(stderr, "no CT_small.dcm (python3-pydicom)\n");
    std::exit(1);
  }
  DcmDataset* data = file.getDataset();
  const Uint16* pixels = nullptr;
  unsigned long count = 0;
  Uint16 rows = 0, columns = 0;
  data->findAndGetUint16(DCM_Rows, rows);
  data->findAndGetUint16(DCM_Columns, columns);
  if (data->findAndGetUint16Array(DCM_PixelData, pixels, &count).bad() || count < size_t(rows) * columns) std::exit(1);
  std::vector<Uint16> tiled(512 * 512);
  for (size_t y = 0; y < 512; ++y)
    for (size_t x = 0; x < 512; ++x) tiled[y * 512 + x] = pixels[(y % rows) * columns + x % columns];
  data->putAndInsertUint16(DCM_Rows, 512);
  data->putAndInsertUint16(DCM_Columns, 512);
  data->putAndInsertUint16Array(DCM_PixelData, tiled.data(), static_cast<unsigned long>(tiled.size()));
  if (file.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(0, std::atoi(argv[1])) : 32;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // The decoder's per-frame debug lines would be timed too.
  ACE_LOG_MSG->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL, ACE_Log_Msg::PROCESS);
  OFLog::configure(OFLogger::WARN_LOG_LEVEL);
  DcmRLEDecoderRegistration::registerCodecs();
  DJDecoderRegistration::registerCodecs();
  char folderName[] = "/tmp/bench_pixel_decode-XXXXXX";
  if (mkdtemp(folderName) == nullptr) return 1;
  const std::string dir = folderName;
  bool allSame = true;
  double load[3] = {0, 0, 0};
  const int loads = getloadavg(load, 3);
  std::printf("ratio = our time / the peer's (above 1: ours is slower); medians of %d rounds, turns taken; "
              "load average %.2f on %u processors\n",
              rounds, loads >= 1 ? load[0] : -1.0, std::thread::hardware_concurrency());

  {  // Plain pixel reads.
    PlainImage ct, cr, unpacked;
    ct.what = "plain read, CT 512 x 512";
    ct.path = dir + "/ct512.dcm";
    WriteCt512(ct.path);
    cr.what = "plain read, CR 2048 x 2048, one pass";
    cr.path = dir + "/cr2048.dcm";
    WriteNative(cr.path, 1, 12, 2048);
    // The same image as a viewer often finds it: unpacked from a compressed
    // copy by DCMTK's tool, written in its small pieces.
    unpacked.what = "plain read, CR 2048 x 2048, unpacked";
    unpacked.path = dir + "/cr2048-unpacked.dcm";
    Shell("dcmcrle " + cr.path + " " + dir + "/cr2048-rle.dcm && dcmdrle " + dir + "/cr2048-rle.dcm " +
          unpacked.path);
    std::printf("files: \"one pass\" written by one program in one go, \"unpacked\" by dcmdrle; "
                "their page-cache copy (1 thread, 256 KiB preads): one pass %.2f GB/s, unpacked %.2f GB/s\n",
                PageCacheRate(cr.path), PageCacheRate(unpacked.path));
    for (PlainImage* image : {&ct, &cr, &unpacked}) {
      DescribePlain(*image);
      Bytes ours, oursAlone, theirs;
      OurPlainRead(*image, &ours);
      OurPlainRead(*image, &oursAlone, true);
      PixelsOf(*ParsedFile(image->path), &theirs);
      allSame &= Same(ours, theirs, image->what.c_str()) && Same(oursAlone, theirs, image->what.c_str());
      const int repeat = image->rows * image->columns > 1000000 ? 5 : 50;
      for (bool oneThread : {false, true}) {
        const std::vector<double> t = PlainReadTurns(*image, repeat, rounds, oneThread);
        const std::string what = image->what + (oneThread ? ", 1 thread" : "");
        Report(what.c_str(), t[0] / repeat, t[1] / repeat, "DCMTK getUint16Array",
               double(image->rows) * image->columns / 1e6, ReadAll(image->path).size());
      }
    }
  }

  if (frames == 0) {
    Shell("rm -rf " + dir);
    if (!allSame) std::printf("SOME OUTPUTS DIFFER\n");
    return allSame ? 0 : 1;
  }
  const std::string native = dir + "/native.dcm", native8 = dir + "/native8.dcm";
  std::printf("Making %d frames of %d x %d (12 and 8 bits) in %s ...\n", frames, kSide, kSide, dir.c_str());
  WriteNative(native, frames, 12);
  WriteNative(native8, frames, 8);
  Shell("dcmcrle " + native + " " + dir + "/rle.dcm");
  Shell("dcmcjpeg +el " + native + " " + dir + "/lossless.dcm");
  Shell("dcmcjpeg +ee " + native + " " + dir + "/extended.dcm");
  Shell("dcmcjpeg +eb " + native8 + " " + dir + "/baseline.dcm");

  const size_t frame16 = size_t(kSide) * kSide * 2, frame8 = size_t(kSide) * kSide;
  const double megapixels = double(frames) * kSide * kSide / 1e6;

  {  // RLE
    const std::string rle = dir + "/rle.dcm";
    const int64_t itemsStart = ItemsStart(rle);
    Bytes ours, theirs;
    const auto decodeOurs = [&] {
      DecodeFrames(rle, itemsStart, frames,
                   [&](const Bytes& fragment, uint8_t* into) {
                     Bytes plane;
                     if (!DICOMEncapsulated::DecodeRLEFrame(fragment.data(), fragment.size(), kSide, kSide, 1, 2,
                                                            plane))
                       return false;
                     std::memcpy(into, plane.data(), frame16);
                     return true;
                   },
                   frame16, ours);
    };
    decodeOurs();
    DcmtkPixels(rle, true, &theirs);
    allSame &= Same(ours, theirs, "RLE");
    const std::vector<double> t = TakeTurns({decodeOurs, [&] { DcmtkPixels(rle, true, nullptr); }}, rounds);
    Report("RLE 12-bit", t[0], t[1], "DCMTK RLE decoder", megapixels, ReadAll(rle).size());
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
    Bytes ours, theirs;
    const auto decodeOurs = [&] {
      DecodeFrames(c.file, itemsStart, frames,
                   [&](const Bytes& fragment, uint8_t* into) {
                     uint8_t* decoded = nullptr;
                     if (JPGDecoder::GenericDecode(decoded, kSide, kSide, c.bytes, fragment.data(),
                                                   uint32_t(fragment.size()), 8 * c.bytes, 1, false, false) != 0)
                       return false;
                     std::memcpy(into, decoded, frameBytes);
                     delete[] decoded;
                     return true;
                   },
                   frameBytes, ours);
    };
    decodeOurs();
    DcmtkPixels(c.file, c.bytes == 2, &theirs);
    allSame &= Same(ours, theirs, c.what);
    const std::vector<double> t =
        TakeTurns({decodeOurs, [&] { DcmtkPixels(c.file, c.bytes == 2, nullptr); }}, rounds);
    Report(c.what, t[0], t[1], "DCMTK IJG decoder", megapixels, ReadAll(c.file).size());
  }

  {  // JPEG 2000: one lossless code stream per frame, from 16-bit PGM frames.
    const Bytes pixels = NativePixels(native);
    const std::string j2kDir = dir + "/j2k";
    Shell("mkdir -p " + j2kDir);
    std::vector<Bytes> streams;
    size_t coded = 0;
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
      streams.push_back(ReadAll(j2kDir + name));
      coded += streams.back().size();
    }
    Bytes ours(frame16 * size_t(frames)), theirs(frame16 * size_t(frames));
    const auto decodeOurs = [&] {
      for (int f = 0; f < frames; ++f) {
        uint8_t* decoded = nullptr;
        if (JPGDecoder::GenericDecode(decoded, kSide, kSide, 2, streams[size_t(f)].data(),
                                      uint32_t(streams[size_t(f)].size()), 16, 1, false, true) != 0) {
          std::fprintf(stderr, "JPEG 2000 frame %d did not decode\n", f);
          std::exit(1);
        }
        std::memcpy(ours.data() + frame16 * size_t(f), decoded, frame16);
        delete[] decoded;
      }
    };
    const auto decodeTheirs = [&] {
      for (int f = 0; f < frames; ++f)
        if (!OpenJpegDecode(streams[size_t(f)], theirs.data() + frame16 * size_t(f), size_t(kSide) * kSide)) {
          std::fprintf(stderr, "OpenJPEG: frame %d did not decode\n", f);
          std::exit(1);
        }
    };
    decodeOurs();
    decodeTheirs();
    allSame &= Same(ours, theirs, "JPEG 2000") && Same(ours, pixels, "JPEG 2000 (lossless)");
    const std::vector<double> t = TakeTurns({decodeOurs, decodeTheirs}, rounds);
    Report("JPEG 2000 lossless 12-bit", t[0], t[1], "libopenjp2, 1 thread", megapixels, coded);
  }

  Shell("rm -rf " + dir);
  if (!allSame) std::printf("SOME OUTPUTS DIFFER\n");
  return allSame ? 0 : 1;
}
