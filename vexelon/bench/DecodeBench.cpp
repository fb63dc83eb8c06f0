// Whole-image decode of coded images beside the lossless decoders people
// compare it with, in one run on the same pixels:
//   - DynamicDecodeMgr on 1 thread and on all threads (the decode pool);
//   - OpenJPEG lossless (reversible 5/3, one tile) through libopenjp2 on
//     1 thread and on all threads;
//   - DCMTK's JPEG-LS lossless decoder (one thread);
//   - OpenJPH (HTJ2K, reversible 5/3, one thread) through libopenjph.
// The decoders take turns within each round. For each: megapixels per
// second, warm (median) and cold (first decode of the process) times, the ratio to our all-threads decode, the coded size
// and the peak memory of a process that holds the coded input
// and decodes it (each decoder runs in its own child process, so the peaks
// do not mix).
// Then, for the synthetic image, whole programs in the same run: the
// example decoding our coded file to a PGM file beside opj_decompress (1 and
// all threads), DCMTK's dcmdjpls and ojph_expand (HTJ2K, reversible) on the
// same pixels, each where installed, taking turns: median wall and processor
// time of 7 runs of each, their ratio to ours and each program's peak
// resident set.
//   bench_decode [DICOM file]   (default: a synthetic 2048 x 2048 12-bit
//                                radiograph-like image, plus the pydicom CT)
//   bench_decode --whole [RUNS [FOLDER]]  the whole programs only (default 7
//                                runs), their files kept in FOLDER if given
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>
#include <dcmtk/oflog/oflog.h>
#include <openjpeg.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "OpenJpegMemory.h"
#include "OpenJphSupport.h"
#include "QuietLogs.h"
#include "WholePrograms.h"
#include "basekit/OS/Processors.h"
#include "platform/testing/Samples.h"
#include "platform/testing/TestKit.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/tests/Codec/CodedImageBuilder.h"

namespace {

struct Pixels {
  std::string name;
  int rows = 0;
  int cols = 0;
  int bits = 12;
  std::vector<uint16_t> values;
};

Pixels Radiograph() {
  Pixels p;
  p.name = "synthetic 2048x2048 12-bit";
  p.rows = p.cols = 2048;
  p.values.resize(2048 * 2048);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 12.0);
  for (int r = 0; r < 2048; ++r)
    for (int c = 0; c < 2048; ++c) {
      const double dx = (c - 1024) / 900.0, dy = (r - 1024) / 1000.0;
      const int body = dx * dx + dy * dy < 1 ? static_cast<int>(2000 * (1 - dx * dx - dy * dy)) : 0;
      p.values[static_cast<size_t>(r) * 2048 + c] =
          static_cast<uint16_t>(std::clamp(300 + body + static_cast<int>(noise(rng)), 0, 4095));
    }
  return p;
}

bool ReadDicom(const std::string& path, Pixels& p) {
  DcmFileFormat file;
  if (file.loadFile(path.c_str()).bad()) return false;
  DcmDataset* d = file.getDataset();
  Uint16 rows = 0, cols = 0, allocated = 0, stored = 0, samples = 1;
  d->findAndGetUint16(DCM_Rows, rows);
  d->findAndGetUint16(DCM_Columns, cols);
  d->findAndGetUint16(DCM_BitsAllocated, allocated);
  d->findAndGetUint16(DCM_BitsStored, stored);
  d->findAndGetUint16(DCM_SamplesPerPixel, samples);
  const Uint16* words = nullptr;
  unsigned long count = 0;
  if (allocated != 16 || samples != 1 || d->findAndGetUint16Array(DCM_PixelData, words, &count).bad() ||
      count < static_cast<unsigned long>(rows) * cols)
    return false;
  p.name = path.substr(path.rfind('/') + 1);
  p.rows = rows;
  p.cols = cols;
  p.bits = 16;  // stored as is: values may use all 16 bits
  p.values.assign(words, words + static_cast<size_t>(rows) * cols);
  return true;
}

// --- our codec ---

std::vector<uint8_t> EncodeOurs(const Pixels& p) {
  CodedImageBuilder::Image image;
  image.rows = p.rows;
  image.cols = p.cols;
  image.samples.assign(p.values.begin(), p.values.end());
  return CodedImageBuilder::Encode(image);
}

// --- OpenJPEG ---

using BenchSupport::MemoryStream;
using BenchSupport::OpenStream;

std::vector<uint8_t> EncodeOpenJpeg(const Pixels& p) {
  return BenchSupport::EncodeLosslessJ2K(
      p.values, p.rows, p.cols, p.bits,
      std::max(1, std::min(6, CommonCodecMgr::NumberOfXformLevels(p.rows, p.cols) + 1)));
}

void DecodeOpenJpeg(const std::vector<uint8_t>& coded, int threads) {
  MemoryStream memory;
  memory.bytes = coded;
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_setup_decoder(codec, &parameters);
  opj_codec_set_threads(codec, threads <= 1 ? 0 : threads);
  opj_stream_t* stream = OpenStream(memory, true);
  opj_image_t* image = nullptr;
  const bool ok = opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) &&
                  opj_end_decompress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) throw std::runtime_error("OpenJPEG decoding failed");
}

// --- DCMTK JPEG-LS ---

DcmDataset JpegLsDataset(const Pixels& p) {
  DcmDataset d;
  d.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(p.rows));
  d.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(p.cols));
  d.putAndInsertUint16(DCM_BitsAllocated, 16);
  d.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(p.bits));
  d.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(p.bits - 1));
  d.putAndInsertUint16(DCM_PixelRepresentation, 0);
  d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
  d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  d.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  d.putAndInsertUint16Array(DCM_PixelData, p.values.data(), static_cast<unsigned long>(p.values.size()));
  DJLSRepresentationParameter lossless(2, OFTrue);
  if (d.chooseRepresentation(EXS_JPEGLSLossless, &lossless).bad() || !d.canWriteXfer(EXS_JPEGLSLossless))
    throw std::runtime_error("JPEG-LS encoding failed");
  d.removeAllButCurrentRepresentations();
  return d;
}

size_t JpegLsSize(DcmDataset& d) {
  DcmElement* element = nullptr;
  if (d.findAndGetElement(DCM_PixelData, element).bad() || !element) return 0;
  return element->getLength(EXS_JPEGLSLossless, EET_ExplicitLength);
}

// --- timing in a child process ---

struct Result {
  double seconds = 0;  // per decode, median of the warm rounds
  double cold = 0;     // the first decode of the child process
  long peakKB = 0;
};

// A field of /proc/self/status in KB.
long StatusKB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long value = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) value = std::atol(line + n + 1);
  std::fclose(f);
  return value;
}

// Runs prepare() and then `rounds` decodes in a child. The first (cold)
// decode's time, the median of the others and the growth of the peak
// resident set over what the child held before it started (the peak is
// reset first) come back through a pipe.
Result Measure(const std::function<std::function<void()>()>& prepare, int rounds) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::vector<double> times;
    malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);  // resets the peak resident set
      std::fclose(f);
    }
    const long before = StatusKB("VmRSS:");
    try {
      std::function<void()> decode = prepare();
      for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        decode();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "  failed: %s\n", e.what());
      times.clear();
    }
    double cold = -1, median = -1;
    if (times.size() >= 2) {
      cold = times[0];
      std::vector<double> warm(times.begin() + 1, times.end());
      std::sort(warm.begin(), warm.end());
      median = warm[warm.size() / 2];
    }
    const long growth = StatusKB("VmHWM:") - before;
    if (write(fds[1], &median, sizeof median) != sizeof median) _exit(1);
    if (write(fds[1], &cold, sizeof cold) != sizeof cold) _exit(1);
    if (write(fds[1], &growth, sizeof growth) != sizeof growth) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Result result;
  if (read(fds[0], &result.seconds, sizeof result.seconds) != sizeof result.seconds) result.seconds = -1;
  if (read(fds[0], &result.cold, sizeof result.cold) != sizeof result.cold) result.cold = -1;
  if (read(fds[0], &result.peakKB, sizeof result.peakKB) != sizeof result.peakKB) result.peakKB = 0;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return result;
}

// The contenders take turns: in each of kTurns rounds every contender runs
// in a child of its own (the first of a round one further each round), a
// cold decode and its share of the warm ones. Per contender: the median of
// the rounds' warm medians, the median cold time and the largest peak.
constexpr int kTurns = 5;

std::vector<Result> TakeTurns(const std::vector<std::function<std::function<void()>()>>& contenders, int decodes) {
  const int perRound = std::max(2, decodes / kTurns + 1);
  std::vector<std::vector<Result>> runs(contenders.size());
  for (int round = 0; round < kTurns; ++round)
    for (size_t turn = 0; turn < contenders.size(); ++turn) {
      const size_t i = (turn + static_cast<size_t>(round)) % contenders.size();
      runs[i].push_back(Measure(contenders[i], perRound));
    }
  std::vector<Result> results;
  for (std::vector<Result>& each : runs) {
    Result result;
    std::vector<double> warm, cold;
    for (const Result& r : each) {
      if (r.seconds <= 0) {
        warm.clear();
        break;
      }
      warm.push_back(r.seconds);
      cold.push_back(r.cold);
      result.peakKB = std::max(result.peakKB, r.peakKB);
    }
    if (!warm.empty()) {
      std::sort(warm.begin(), warm.end());
      std::sort(cold.begin(), cold.end());
      result.seconds = warm[warm.size() / 2];
      result.cold = cold[cold.size() / 2];
    }
    results.push_back(result);
  }
  return results;
}

void Report(const char* name, const Result& r, double pixels, size_t coded, double reference) {
  if (r.seconds <= 0) {
    std::printf("  %-34s failed\n", name);
    return;
  }
  const double mps = pixels / r.seconds / 1e6;
  std::printf("  %-34s %8.1f MP/s  %8.2f ms  %8.2f ms  x%5.2f  %9zu bytes  peak +%7ld KB\n", name, mps,
              r.seconds * 1e3, r.cold * 1e3, reference > 0 ? reference / r.seconds : 0.0, coded, r.peakKB);
}

void Bench(const Pixels& p) {
  const int threads = Calpeno::NumberOfProcessors();
  // One cold decode, then the median of the warm ones (7 for large images).
  const int rounds = p.rows * p.cols >= 1000000 ? 8 : 201;
  const double pixels = static_cast<double>(p.rows) * p.cols;
  std::printf("%s (%d x %d), %d processors\n", p.name.c_str(), p.cols, p.rows, threads);
  const std::vector<uint8_t> ours = EncodeOurs(p);
  const std::vector<uint8_t> j2k = EncodeOpenJpeg(p);
  size_t jlsSize = 0;
  {
    DcmDataset d = JpegLsDataset(p);
    jlsSize = JpegLsSize(d);
  }
  const std::vector<uint8_t> htj2k = BenchSupport::OpenJphEncode(p.values.data(), p.rows, p.cols, p.bits, false);
  {
    std::vector<int32_t> decoded;
    BenchSupport::OpenJphDecode(htj2k, decoded);
    if (!std::equal(decoded.begin(), decoded.end(), p.values.begin(), p.values.end()))
      throw std::runtime_error("OpenJPH did not give the same pixels back");
  }
  const auto oursRun = [&](bool parallel) {
    return [&, parallel] {
      auto mgr = std::make_shared<DynamicDecodeMgr>();
      mgr->SetParallelDecode(parallel);
      return std::function<void()>(
          [mgr, &ours] { mgr->ProcessToCanonicalForm(ours.data(), static_cast<uint32_t>(ours.size())); });
    };
  };
  const std::vector<std::function<std::function<void()>()>> contenders = {
      oursRun(true),
      oursRun(false),
      [&] { return std::function<void()>([&, threads] { DecodeOpenJpeg(j2k, threads); }); },
      [&] { return std::function<void()>([&] { DecodeOpenJpeg(j2k, 1); }); },
      [&] {
        auto source = std::make_shared<DcmDataset>(JpegLsDataset(p));
        return std::function<void()>([source] {
          DcmDataset copy(*source);
          if (copy.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
            throw std::runtime_error("JPEG-LS decoding failed");
        });
      },
      [&] {
        auto decoded = std::make_shared<std::vector<int32_t>>();
        return std::function<void()>([decoded, &htj2k] { BenchSupport::OpenJphDecode(htj2k, *decoded); });
      }};
  const std::vector<Result> results = TakeTurns(contenders, rounds);
  const Result &all = results[0], &one = results[1], &j2kAll = results[2], &j2kOne = results[3], &jls = results[4],
               &ojph = results[5];
  std::printf("  %-34s %11s  %11s  %11s  %6s  %15s  %12s\n", "decoder", "speed", "warm", "cold", "vs us", "coded",
              "memory");
  Report("DynamicDecodeMgr, all threads", all, pixels, ours.size(), all.seconds);
  Report("DynamicDecodeMgr, 1 thread", one, pixels, ours.size(), all.seconds);
  Report("OpenJPEG lossless, all threads", j2kAll, pixels, j2k.size(), all.seconds);
  Report("OpenJPEG lossless, 1 thread", j2kOne, pixels, j2k.size(), all.seconds);
  Report("DCMTK JPEG-LS lossless, 1 thread", jls, pixels, jlsSize, all.seconds);
  Report("OpenJPH HTJ2K reversible, 1 thread", ojph, pixels, htj2k.size(), all.seconds);
  std::printf("  (the decoders took turns over %d rounds, each round in fresh processes; warm: median of the "
              "decodes after the first; cold: the first decode of a fresh process; x: our all-threads warm time over "
              "the decoder's; peak: growth of the resident set while decoding, the coded input already held)\n\n",
              kTurns);
}

// --- whole programs ---

using BenchSupport::Launcher;
using BenchSupport::WriteFile;

void WholePrograms(Launcher& launcher, const Pixels& p, int runs, const std::string& keep) {
  const TestSupport::TempFolder folder("calpeno_bench");
  const std::string& dir = keep.empty() ? folder.path() : keep;
  const std::vector<uint8_t> ours = EncodeOurs(p);
  WriteFile(dir + "/ours.vqk", ours);
  WriteFile(dir + "/image.j2k", EncodeOpenJpeg(p));
  {
    DcmDataset d = JpegLsDataset(p);
    DcmFileFormat file(&d);
    if (file.saveFile((dir + "/jls.dcm").c_str(), EXS_JPEGLSLossless).bad())
      throw std::runtime_error("cannot write the JPEG-LS file");
  }
  std::vector<BenchSupport::Program> programs = {
      {"calpeno_example --decode", {CALPENO_EXAMPLE, "--decode", dir + "/ours.vqk", dir + "/ours.pgm"}, ""}};
  if (launcher.Installed("opj_decompress")) {
    programs.push_back(
        {"opj_decompress, 1 thread", {"opj_decompress", "-i", dir + "/image.j2k", "-o", dir + "/opj.pgm"}, ""});
    programs.push_back({"opj_decompress, all threads",
                        {"opj_decompress", "-threads", "ALL_CPUS", "-i", dir + "/image.j2k", "-o", dir + "/opj.pgm"},
                        ""});
  }
  if (launcher.Installed("dcmdjpls"))
    programs.push_back({"dcmdjpls", {"dcmdjpls", dir + "/jls.dcm", dir + "/jls_out.dcm"}, ""});
  if (launcher.Installed("ojph_expand")) {
    WriteFile(dir + "/image.j2c", BenchSupport::OpenJphEncode(p.values.data(), p.rows, p.cols, p.bits, false));
    programs.push_back({"ojph_expand (HTJ2K)", {"ojph_expand", "-i", dir + "/image.j2c", "-o", dir + "/ojph.pgm"}, ""});
  }
  const std::vector<BenchSupport::ProgramResult> results = BenchSupport::TimePrograms(launcher, programs, runs);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("Whole programs, %s, decode to a file (median of %d runs, load average %.1f); our coded input %zu "
              "bytes, output planes %zu bytes:\n",
              p.name.c_str(), runs, load[0], ours.size(), p.values.size() * sizeof(int32_t));
  BenchSupport::PrintPrograms(results);
  // The example's PGM must hold the pixels (16-bit big-endian after the header).
  const std::string pgm = TestSupport::ReadFile(dir + "/ours.pgm");
  const size_t head = pgm.size() >= p.values.size() * 2 ? pgm.size() - p.values.size() * 2 : pgm.size();
  bool same = head < pgm.size();
  for (size_t i = 0; same && i < p.values.size(); ++i)
    same = (static_cast<uint8_t>(pgm[head + 2 * i]) << 8 | static_cast<uint8_t>(pgm[head + 2 * i + 1])) == p.values[i];
  std::printf("  the example's PGM %s the pixels\n\n", same ? "holds" : "DOES NOT hold");
}

}  // namespace

int main(int argc, char** argv) {
  Launcher launcher;  // first, while this process is small
  BenchSupport::QuietLibraryLogs();
  OFLog::configure(OFLogger::WARN_LOG_LEVEL);
  DJLSDecoderRegistration::registerCodecs();
  DJLSEncoderRegistration::registerCodecs();
  const bool wholeOnly = argc > 1 && std::string(argv[1]) == "--whole";
  try {
    const Pixels radiograph = Radiograph();
    if (wholeOnly) {
      WholePrograms(launcher, radiograph, argc > 2 ? std::max(1, std::atoi(argv[2])) : 7, argc > 3 ? argv[3] : "");
      return 0;
    }
    Bench(radiograph);
    WholePrograms(launcher, radiograph, 7, "");
    Pixels ct;
    const std::string path =
        argc > 1 ? argv[1] : TestSupport::PydicomSample("CT_small.dcm");
    if (ReadDicom(path, ct)) Bench(ct);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_decode: %s\n", e.what());
    return 1;
  }
  return 0;
}
