// Encode time and compressed size of the ingest path (DynamicEncodeMgr:
// forward 5/3 and version-3 coder into a coded image) beside OpenJPEG's
// lossless JPEG 2000 (reversible 5/3, one tile), OpenJPH's reversible HTJ2K
// and DCMTK's lossless JPEG-LS on the same pixels:
//  - a real 16-bit CT slice (128 x 128, the CT image of python3-pydicom's
//    test files, kept in vexelon/tests/data);
//  - a 2048 x 2048 radiograph-like 12-bit image (smooth anatomy-like
//    structure, edges, detector noise).
// Each benchmark reports the compressed size in bytes and in bits per pixel.
// Then whole programs on the radiograph: the example's --encode of a PGM file
// beside ojph_compress (reversible), opj_compress (lossless, 1 and all
// threads) and DCMTK's dcmcjpls (lossless) on the same pixels, each where
// installed, taking turns: median wall and processor time of 7 runs, the
// ratio to ours, the coded size and each program's peak resident set.
//   bench_encode [--no-programs] [benchmark options]
#include <benchmark/benchmark.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>
#include <dcmtk/oflog/oflog.h>
#include <openjpeg.h>

#include "OpenJpegMemory.h"
#include "OpenJphSupport.h"
#include "QuietLogs.h"
#include "WholePrograms.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/TestKit.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"

namespace {

// Encodes the same two test images with four encoders in process, then times installed
// command-line programs on the larger one. Image builds and keeps the images, and each benchmark
// picks one by its argument, encodes it in the timing loop and hands the last coded size to
// Report. WholePrograms writes the radiograph to a temporary folder as PGM and DICOM, runs the
// programs on those files and compares the example's output with an in-process encode. The DCMTK
// encoder depends on the static registration object, which has to exist before any JPEG-LS encode.
struct TestImage {
  // bitsStored is the precision declared to the other codecs; the samples take 16 bits each in
  // memory whatever it says.
  int rows = 0, cols = 0, bitsStored = 16;
  bool isSigned = false;
  std::vector<uint16_t> pixels;  // as stored (two's complement when signed)
};

TestImage RealCT() {
  TestImage image;
  image.rows = image.cols = 128;
  image.isSigned = true;
  std::ifstream in(std::string(CALPENO_BENCH_DATA_DIR) + "/CT_small.raw", std::ios::binary);
  std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Exactly 32768 bytes are required, so a truncated file is refused just like an absent one and
  // the loop below can't read past the end.
  if (raw.size() != 128u * 128u * 2u) throw std::runtime_error("CT_small.raw missing");
  image.pixels.resize(128 * 128);
  // Low byte first: the bytes 0x34 0x12 become 0x1234. The sign is left in the bit pattern and
  // applied by the users of the pixels.
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
  return image;
}

TestImage Radiograph() {
  TestImage image;
  image.rows = image.cols = 2048;
  image.bitsStored = 12;
  image.pixels.resize(static_cast<size_t>(2048) * 2048);
  // The fixed seed makes the noise repeat from run to run, so coded sizes from the same build can
  // be compared.
  std::mt19937 rng(4);
  std::normal_distribution<double> noise(0.0, 6.0);
  for (int r = 0; r < 2048; ++r)
    for (int c = 0; c < 2048; ++c) {
      // Both coordinates run from -1 at index 0 to just under 1 at index 2047, with 0 at index
      // 1024.
      const double x = (c - 1024) / 1024.0, y = (r - 1024) / 1024.0;
      double v = 3600;  // direct exposure
      if (x * x / 0.5 + y * y / 0.9 < 1) v = 1800 + 500 * std::cos(3 * x) * std::sin(2 * y);  // body
      // A rib is a band where the sine exceeds 0.85. Along y the bands repeat about every 357 rows
      // and are about 63 rows thick, and the x * x term bends them.
      const double rib = std::sin(18 * y + 2 * x * x);
      if (std::fabs(x) < 0.6 && std::fabs(y) < 0.7 && rib > 0.85) v += 400;  // ribs
      if (std::fabs(x) < 0.06 && std::fabs(y) < 0.9) v += 700;                 // spine
      // At the centre x and y are 0, so the body gives 1800, no rib applies and the spine raises
      // it to 2500 before noise. Without noise the value stays between 1300 and 4000; the clamp
      // keeps noise from leaving the 12-bit range, which would break the declared precision.
      image.pixels[static_cast<size_t>(r) * 2048 + c] =
          static_cast<uint16_t>(std::min(4095.0, std::max(0.0, v + noise(rng))));
    }
  return image;
}

const TestImage& Image(int which) {
  // Both images are built on the first call whichever one is asked for, so CT_small.raw must be
  // present even for a radiograph-only run. Benchmarks call this before their loop, which keeps
  // the building out of the timing.
  static const TestImage ct = RealCT();
  static const TestImage radiograph = Radiograph();
  return which == 0 ? ct : radiograph;
}

void Report(benchmark::State& state, const TestImage& image, size_t bytes) {
  state.counters["bytes"] = static_cast<double>(bytes);
  // For example, 16384 coded bytes for the 128 x 128 slice give 8 bits per pixel.
  state.counters["bits_per_pixel"] = 8.0 * bytes / (static_cast<double>(image.rows) * image.cols);
  // Items are pixels, so the reported rate is pixels per second. The iteration count is final only
  // after the loop, which is why Report is called last.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(image.rows) * image.cols);
}

// Resets `mgr` for the image and puts its samples in the canonical plane.
void Load(DynamicEncodeMgr& mgr, const TestImage& image) {
  mgr.Init(image.rows, image.cols, 1);
  // Fetched after Init, which sets the manager up for this image's dimensions.
  int32_t* plane = mgr.LL(0, 0);
  for (int r = 0; r < image.rows; ++r)
    for (int c = 0; c < image.cols; ++c) {
      const uint16_t v = image.pixels[static_cast<size_t>(r) * image.cols + c];
      // Rows are GetBufCols apart in the plane, which need not equal the image width. A signed
      // sample is widened through int16_t, so 0xFFFF becomes -1 and not 65535.
      plane[static_cast<ptrdiff_t>(r) * mgr.GetBufCols() + c] = image.isSigned ? static_cast<int16_t>(v) : v;
    }
}

void Vexelon(benchmark::State& state) {
  const TestImage& image = Image(static_cast<int>(state.range(0)));
  DynamicEncodeMgr mgr;
  uint32_t length = 0;
  for (auto _ : state) {
    // The plane is filled afresh for each encode, with the clock stopped so that only the
    // transform, the coding and the fetch of the result count.
    state.PauseTiming();
    Load(mgr, image);
    state.ResumeTiming();
    mgr.ProcessFromCanonicalForm();
    mgr.GetProcessedDataToStore(length);
  }
  Report(state, image, length);
}

// --- OpenJPEG: lossless J2K codestream into memory ---


size_t OpenJpegEncode(const TestImage& source) {
  // The whole function is inside the timed loop of OpenJpeg, including the creation of the image
  // and the copying of its samples.
  opj_image_cmptparm_t component{};
  component.dx = component.dy = 1;
  component.w = static_cast<OPJ_UINT32>(source.cols);
  component.h = static_cast<OPJ_UINT32>(source.rows);
  component.prec = static_cast<OPJ_UINT32>(source.bitsStored);
  component.sgnd = source.isSigned ? 1 : 0;
  opj_image_t* image = opj_image_create(1, &component, OPJ_CLRSPC_GRAY);
  // opj_image_create leaves the image extent at zero; without these two lines the codec would see
  // an empty area.
  image->x1 = component.w;
  image->y1 = component.h;
  for (size_t i = 0; i < source.pixels.size(); ++i)
    image->comps[0].data[i] = source.isSigned ? static_cast<int16_t>(source.pixels[i]) : source.pixels[i];
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);  // reversible 5/3, lossless
  // Resolutions are one more than the decompositions: 128 / 8 = 16 gives 1 + 4 = 5, and 2048 / 8 =
  // 256 gives 1 + 8 = 9, capped at 6. The shorter side must be at least 8, or the logarithm is
  // taken of zero.
  parameters.numresolution = std::min(6, 1 + static_cast<int>(std::log2(std::min(source.rows, source.cols) / 8)));
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  BenchSupport::MemoryStream memory;
  opj_stream_t* stream = BenchSupport::OpenStream(memory, false);
  // The calls must run in this order, and the first failure skips the rest. The result is kept in
  // ok so that the stream, codec and image are released before the throw.
  const bool ok = opj_setup_encoder(codec, &parameters, image) && opj_start_compress(codec, image, stream) &&
                  opj_encode(codec, stream) && opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) throw std::runtime_error("OpenJPEG encode failed");
  return memory.bytes.size();
}

void OpenJpeg(benchmark::State& state) {
  const TestImage& image = Image(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) bytes = OpenJpegEncode(image);
  Report(state, image, bytes);
}

// --- OpenJPH: reversible HTJ2K codestream into memory ---

int Decompositions(const TestImage& image) {
  // Gives 4 for the 128-pixel slice and 5 for the radiograph, one less than numresolution in
  // OpenJpegEncode, so both libraries split the image equally often. Change the two formulas
  // together. The same minimum side of 8 applies.
  return std::min(5, static_cast<int>(std::log2(std::min(image.rows, image.cols) / 8)));
}

void OpenJph(benchmark::State& state) {
  const TestImage& image = Image(static_cast<int>(state.range(0)));
  std::vector<uint8_t> coded = BenchSupport::OpenJphEncode(image.pixels.data(), image.rows, image.cols,
                                                           image.bitsStored, image.isSigned, Decompositions(image));
  // A round trip before the clock starts proves the settings lossless for this image; a size from
  // a lossy encode would not be comparable. On a mismatch the benchmark is skipped before its
  // loop.
  std::vector<int32_t> decoded;
  BenchSupport::OpenJphDecode(coded, decoded);
  for (size_t i = 0; i < image.pixels.size(); ++i)
    if (decoded[i] != (image.isSigned ? static_cast<int16_t>(image.pixels[i]) : image.pixels[i])) {
      state.SkipWithError("OpenJPH did not give the same pixels back");
      return;
    }
  for (auto _ : state)
    coded = BenchSupport::OpenJphEncode(image.pixels.data(), image.rows, image.cols, image.bitsStored, image.isSigned,
                                        Decompositions(image));
  Report(state, image, coded.size());
}

// --- DCMTK: lossless JPEG-LS of a dataset holding the pixels ---

// A dataset holding the pixels uncompressed.
void PutPixels(DcmDataset& dataset, const TestImage& image) {
  dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
  dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  dataset.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(image.rows));
  dataset.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(image.cols));
  dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
  dataset.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(image.bitsStored));
  // The high bit is counted from 0, so 12 stored bits in a 16-bit word end at bit 11.
  dataset.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(image.bitsStored - 1));
  dataset.putAndInsertUint16(DCM_PixelRepresentation, image.isSigned ? 1 : 0);
  dataset.putAndInsertUint16Array(DCM_PixelData, image.pixels.data(), static_cast<unsigned long>(image.pixels.size()));
}

size_t JpegLsEncode(const TestImage& image) {
  DcmDataset dataset;
  PutPixels(dataset, image);
  // A permitted deviation of 0 with the lossless process selected. The same parameter is used
  // again below to look up the representation that was made.
  DJLSRepresentationParameter lossless(0, OFTrue);
  if (dataset.chooseRepresentation(EXS_JPEGLSLossless, &lossless).bad())
    throw std::runtime_error("DCMTK JPEG-LS encode failed");
  DcmElement* element = nullptr;
  dataset.findAndGetElement(DCM_PixelData, element);
  DcmPixelSequence* sequence = nullptr;
  // The sequence still belongs to the pixel data element, so it is only read here and must not be
  // deleted or outlive the dataset.
  static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(EXS_JPEGLSLossless, &lossless, sequence);
  size_t bytes = 0;
  for (unsigned long i = 1; sequence && i < sequence->card(); ++i) {  // item 0 is the offset table
    DcmPixelItem* item = nullptr;
    if (sequence->getItem(item, i).good()) bytes += item->getLength();
  }
  return bytes;
}

void DcmtkJpegLs(benchmark::State& state) {
  const TestImage& image = Image(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  // Each iteration also builds a new dataset from the pixels, so that work is part of the measured
  // time.
  for (auto _ : state) bytes = JpegLsEncode(image);
  Report(state, image, bytes);
}

// Argument 0: the real CT slice; 1: the 2048 x 2048 radiograph.
BENCHMARK(Vexelon)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenJpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenJph)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(DcmtkJpegLs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// --- whole programs ---

void WholePrograms(BenchSupport::Launcher& launcher) {
  const int runs = 7;
  const TestImage& image = Image(1);
  // The folder has to live until the end of the function: dir refers to its path, and the
  // example's output is read back in the last step.
  const TestSupport::TempFolder folder("calpeno_bench");
  const std::string& dir = folder.path();
  BenchSupport::WritePgm(dir + "/image.pgm", image.pixels.data(), image.rows, image.cols, image.bitsStored);
  {
    DcmFileFormat file;
    PutPixels(*file.getDataset(), image);
    // DCMTK fills the file's meta header from the dataset's SOP class, which PutPixels does not
    // set.
    file.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    if (file.saveFile((dir + "/image.dcm").c_str(), EXS_LittleEndianExplicit).bad())
      throw std::runtime_error("cannot write " + dir + "/image.dcm");
  }
  // Each entry holds a label, the command line and the file the command writes. Every program has
  // its own output name, so none overwrites another's result.
  std::vector<BenchSupport::Program> programs = {
      {"calpeno_example --encode", {CALPENO_EXAMPLE, "--encode", dir + "/image.pgm", dir + "/ours.vqk"},
       dir + "/ours.vqk"}};
  if (launcher.Installed("ojph_compress"))
    programs.push_back({"ojph_compress (HTJ2K reversible)",
                        {"ojph_compress", "-i", dir + "/image.pgm", "-o", dir + "/image.j2c", "-reversible", "true"},
                        dir + "/image.j2c"});
  if (launcher.Installed("opj_compress")) {
    programs.push_back(
        {"opj_compress, 1 thread", {"opj_compress", "-i", dir + "/image.pgm", "-o", dir + "/image1.j2k"},
         dir + "/image1.j2k"});
    programs.push_back({"opj_compress, all threads",
                        {"opj_compress", "-threads", "ALL_CPUS", "-i", dir + "/image.pgm", "-o", dir + "/image.j2k"},
                        dir + "/image.j2k"});
  }
  if (launcher.Installed("dcmcjpls"))
    programs.push_back(
        {"dcmcjpls (JPEG-LS lossless)", {"dcmcjpls", dir + "/image.dcm", dir + "/jls.dcm"}, dir + "/jls.dcm"});
  const std::vector<BenchSupport::ProgramResult> results = BenchSupport::TimePrograms(launcher, programs, runs);
  std::printf("\nWhole programs, the %d x %d %d-bit radiograph, encode of a file (median of %d runs):\n", image.cols,
              image.rows, image.bitsStored, runs);
  BenchSupport::PrintPrograms(results);
  // The example's file must hold what the encoder gives in process.
  DynamicEncodeMgr mgr;
  // The same pixels the PGM was written from go through the encoder again here, to give the
  // reference for the comparison.
  Load(mgr, image);
  mgr.ProcessFromCanonicalForm();
  uint32_t length = 0;
  const uint8_t* coded = mgr.GetProcessedDataToStore(length);
  const std::string file = TestSupport::ReadFile(dir + "/ours.vqk");
  // The sizes are compared first, so memcmp never runs past the end of a shorter file.
  std::printf("  the example's coded file %s the in-process encode\n\n",
              file.size() == length && std::memcmp(file.data(), coded, length) == 0 ? "equals" : "DIFFERS FROM");
}

// As a static object it registers the encoder before main starts the benchmarks and cleans up
// after main returns, so JpegLsEncode needs no setup of its own.
struct Registration {
  Registration() {
    OFLog::configure(OFLogger::WARN_LOG_LEVEL);
    DJLSEncoderRegistration::registerCodecs();
  }
  ~Registration() { DJLSEncoderRegistration::cleanup(); }
} registration;

}  // namespace

int main(int argc, char** argv) {
  BenchSupport::Launcher launcher;  // first, while this process is small
  BenchSupport::QuietLibraryLogs();
  bool programs = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // The benchmark library would report this option as unrecognised, so it is taken out before
    // the arguments are passed on. The program name at index 0 is always kept.
    if (i > 0 && std::strcmp(argv[i], "--no-programs") == 0)
      programs = false;
    else
      args.push_back(argv[i]);
  }
  // Counted before the null pointer is added: the array ends in null like argv, but the count
  // leaves it out.
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  // Initialize has already removed the options it knows, so anything left besides the program name
  // ends the run before a benchmark or program starts.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  try {
    if (programs) WholePrograms(launcher);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_encode: %s\n", e.what());
    return 1;
  }
  return 0;
}
