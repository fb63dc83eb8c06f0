// Reconstruction of whole images at pixel levels 0 to 3 through the wavelet
// pixel interfaces, beside the codec's own whole-image decode of the same
// coded image, OpenJPEG decoding the same image at the same resolution
// reduction (the library call of opj_decompress -r) and OpenJPH at the same
// reduction (ojph_expand -skip_res).
//
// The first request of an image (its initialisation and level 0), with and
// without the check of its component's bytes against their stored checksum,
// which the folder road makes once per process before anything is decoded.
//
// Ours: an image coded by the codec's encoder is served by the coded image
// component service behind an in-process provider (no network); each
// iteration asks the interface for the whole image at the level
// (ProcessIssueApply: blocks fetched, decoded and the views rebuilt down to
// the level) and for the level's view (ExecuteRequest). The image's
// initialisation (top band into its view) is outside the timing. The views
// live in named shared memory under the real memory budget.
// The codec's own decode: DynamicDecodeMgr over the same coded bytes, on
// the calling thread and on the decode pool (the pixel interface decodes
// the partitions of every level it fetched through one queue of the pool,
// makes the views' sections there meanwhile, and shares each view's
// synthesis with the pool; writing each view into its section is its own).
// OpenJPEG: a lossless one-tile code stream of the same samples, 5 levels,
// decoded on the calling thread with cp_reduce = level.
// OpenJPH: a reversible HTJ2K code stream of the same samples, 5 levels,
// decoded with the finest `level` resolutions skipped.
//
// The contenders take turns (random interleaving of 5 repetitions unless
// the command line says otherwise); the runtime folders made for the run
// are removed at its end.
//
// Arguments: side (512 or 2048 pixels), bits (12: the 16-bit interface; 20:
// the 32-bit interface), level. A 512 x 512 image has 2 transform levels, so
// it runs to level 2. OpenJPH runs the 12-bit images. Run by ./build.sh bench.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "memory/memproxy/MemoryManager.h"
#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkComponent.h"
#include "vexelon/VqkFF/VqkFF.h"
#include "vexelon/bench/OpenJpegMemory.h"
#include "vexelon/bench/OpenJphSupport.h"
#include "soloframe/tests/CodedImageSession.h"
#include "soloframe/tests/FakeStudyTransport.h"

namespace {

using namespace CodedImageSession;

// The runtime folders of the budget, private to this run (removed at its end).
std::string& RuntimeRoot() {
  static std::string root;
  return root;
}

bool MakeRuntimeFolders() {
  std::string root = access("/dev/shm", W_OK) == 0 ? "/dev/shm/calpeno-bench-XXXXXX" : "/tmp/calpeno-bench-XXXXXX";
  if (!mkdtemp(root.data())) return false;
  RuntimeRoot() = root;
  const std::string user = root + "/user";
  if (mkdir(user.c_str(), 0700) != 0) return false;
  setenv("XDG_RUNTIME_DIR", user.c_str(), 1);
  setenv("CALPENO_RUNTIME_DIR", (root + "/machine").c_str(), 1);
  return true;
}

struct Served {
  Image image;
  std::unique_ptr<VexelonComponent> component;
  ImageInitResponse init;
  std::vector<uint8_t> coded;
  BenchSupport::MemoryStream j2k;
  std::vector<uint8_t> htj2k;
};

struct World {
  World() {
    ready = MakeRuntimeFolders() && MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false);
    transport.reset(new FakeStudyTransport("1.2.840.10008.62", "host", Configuration::LocationConfiguration::REMOTE));
    provider.AppendTransport(new SACoeffTransport(transport.get(), true));
  }
  Served& Image(int side, int bits) {
    Served& s = served[{side, bits}];
    if (!s.component) {
      s.image = MakeImage(side, side, 1, bits, 17);
      s.coded = Encode(s.image);
      s.component = study.Store(std::vector<uint8_t>(s.coded));
      std::unique_ptr<ImageInitResponse> init(InitResponse(*s.component, 0));
      s.init = *init;
      s.j2k.bytes = BenchSupport::EncodeLosslessJ2K(s.image.samples, side, side, bits, 6);
      if (bits <= 16) {
        const std::vector<uint16_t> narrow(s.image.samples.begin(), s.image.samples.end());
        s.htj2k = BenchSupport::OpenJphEncode(narrow.data(), side, side, bits, false);
      }
    }
    return s;
  }
  bool ready = false;
  std::unique_ptr<FakeStudyTransport> transport;
  ComponentProvider provider;
  StudyFile study;
  std::map<std::pair<int, int>, Served> served;
};

World& TheWorld() {
  static World* world = new World;  // lives to the end: the budget goes with the process
  return *world;
}

void BM_PixelInterface(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0)), bits = static_cast<int>(state.range(1));
  const int level = static_cast<int>(state.range(2));
  World& world = TheWorld();
  if (!world.ready) {
    state.SkipWithError("no memory budget");
    return;
  }
  Served& served = world.Image(side, bits);
  world.provider.component = served.component.get();
  const int levelSide = (side + (1 << level) - 1) >> level;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<PixelData> data =
        Fill(world.provider, Params(*served.component, bits), new ImageInitResponse(served.init));
    const bool made = data->Initialize() == 0;
    world.provider.blocks.clear();
    state.ResumeTiming();
    if (!made) {
      state.SkipWithError("initialisation failed");
      break;
    }
    auto& pi = static_cast<SAVexelonPixelInterface&>(data->Impl());
    Request request(0, static_cast<int16_t>(side), 0, static_cast<int16_t>(side), static_cast<int16_t>(level), 0);
    pi.ProcessIssueApply(request, nullptr);
    ReconstructionTarget target;
    target.rows = target.cols = target.destinationStride = levelSide;
    target.level = level;
    target.bytesPerSample = 2;
    const int reached = pi.ExecuteRequest(target, nullptr);
    state.PauseTiming();
    SAZoomLevelView* view = pi.GetZoomLevelViewAt(level);
    const bool exact = reached == 0 && view && (level > 0 || [&] {
      const unsigned char* p = view->GetData();
      const int32_t v = pi.GetBytesPerSample() == 2 ? reinterpret_cast<const int16_t*>(p)[5000]
                                                    : reinterpret_cast<const int32_t*>(p)[5000];
      view->UnmapData();
      return v == served.image.samples[5000];
    }());
    data.reset();
    state.ResumeTiming();
    if (!exact) {
      state.SkipWithError("the view is not the image");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * levelSide * levelSide);
}

// An image's first request, as the folder road serves it: the image's
// initialisation (top band into its view) and the whole of level 0, with
// (third argument 1) or without (0) the check of the component's used bytes
// against their stored checksum that comes before anything is decoded from
// them (its answer forgotten before each iteration, so every one reads the
// bytes, as the first request of the image in a process does).
void BM_FirstRequest(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0)), bits = static_cast<int>(state.range(1));
  const bool check = state.range(2) != 0;
  World& world = TheWorld();
  if (!world.ready) {
    state.SkipWithError("no memory budget");
    return;
  }
  Served& served = world.Image(side, bits);
  world.provider.component = served.component.get();
  VqkComponentPtr stored = served.component->GetComponent();
  for (auto _ : state) {
    state.PauseTiming();
    VqkComponent::ForgetDataChecksums();
    world.provider.blocks.clear();
    state.ResumeTiming();
    if (check) {
      uint32_t expected = 0, computed = 0;
      TransactionGuard guard(stored, 0);
      const bool holds = stored->DataChecksumHolds(expected, computed);
      guard.Commit();
      if (!holds) {
        state.SkipWithError("the stored checksum does not hold");
        break;
      }
    }
    std::unique_ptr<PixelData> data =
        Fill(world.provider, Params(*served.component, bits), InitResponse(*served.component, 0));
    if (data->Initialize() != 0) {
      state.SkipWithError("initialisation failed");
      break;
    }
    auto& pi = static_cast<SAVexelonPixelInterface&>(data->Impl());
    Request request(0, static_cast<int16_t>(side), 0, static_cast<int16_t>(side), 0, 0);
    pi.ProcessIssueApply(request, nullptr);
    ReconstructionTarget target;
    target.rows = target.cols = target.destinationStride = side;
    target.bytesPerSample = 2;
    const int reached = pi.ExecuteRequest(target, nullptr);
    state.PauseTiming();
    data.reset();
    state.ResumeTiming();
    if (reached != 0) {
      state.SkipWithError("level 0 was not composed");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * side * side);
  state.counters["component_bytes"] = double(stored->UsedSize());
}

// The check alone: one pass over the component's used bytes.
void BM_ComponentChecksum(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0)), bits = static_cast<int>(state.range(1));
  Served& served = TheWorld().Image(side, bits);
  VqkComponentPtr stored = served.component->GetComponent();
  for (auto _ : state) {
    state.PauseTiming();
    VqkComponent::ForgetDataChecksums();
    state.ResumeTiming();
    uint32_t expected = 0, computed = 0;
    TransactionGuard guard(stored, 0);
    const bool holds = stored->DataChecksumHolds(expected, computed);
    guard.Commit();
    if (!holds) {
      state.SkipWithError("the stored checksum does not hold");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * stored->UsedSize());
}

// The check on a first open of the study file: each turn a copy of the
// study file (a new file, so no mapping of this process reaches it yet) is
// opened and the component read against its checksum, the pass mapping the
// component's pages as it reads them (a fault a page), where
// BM_ComponentChecksum reads pages mapped before. Third argument 0: the
// copy's bytes are in the page cache (a file read before, or just written);
// 1: they are not (flushed and dropped from the cache first), as on the
// first open of a disc's study.
void BM_ComponentChecksumFirstOpen(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0)), bits = static_cast<int>(state.range(1));
  const bool cold = state.range(2) != 0;
  World& world = TheWorld();
  Served& served = world.Image(side, bits);
  const uint64_t id = served.component->GetComponent()->Id();
  const std::string copy = world.study.Path() + ".first-open";
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VqkComponent::ForgetDataChecksums();
    std::filesystem::remove(copy);
    std::filesystem::copy_file(world.study.Path(), copy);
    if (cold) {
      const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
      const bool dropped = fd >= 0 && ::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
      if (fd >= 0) ::close(fd);
      if (!dropped) {
        state.SkipWithError("the copy's pages could not be dropped from the cache");
        break;
      }
    }
    state.ResumeTiming();
    {
      VqkFF file;
      file.Open(copy.c_str(), 0);
      VqkComponentPtr stored = file.OpenComponent(id);
      uint32_t expected = 0, computed = 0;
      TransactionGuard guard(stored, 0);
      const bool holds = stored->DataChecksumHolds(expected, computed);
      guard.Commit();
      bytes = stored->UsedSize();
      if (!holds) {
        state.SkipWithError("the stored checksum does not hold");
        break;
      }
    }
  }
  std::filesystem::remove(copy);
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_OpenJpeg(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0)), bits = static_cast<int>(state.range(1));
  const int level = static_cast<int>(state.range(2));
  Served& served = TheWorld().Image(side, bits);
  const int levelSide = (side + (1 << level) - 1) >> level;
  for (auto _ : state) {
    int32_t sample = 0;
    if (!BenchSupport::DecodeJ2K(served.j2k, level, 0, sample) || (level == 0 && sample != served.image.samples[0])) {
      state.SkipWithError("OpenJPEG decoding failed");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * levelSide * levelSide);
  state.counters["coded_bytes"] = double(served.j2k.bytes.size());
}

// The codec's own decode of the whole coded image on one thread (third
// argument 0) or on the decode pool (1); the same work whatever level the
// interface stops at.
void BM_CodecDecode(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0)), bits = static_cast<int>(state.range(1));
  const bool pool = state.range(2) != 0;
  Served& served = TheWorld().Image(side, bits);
  for (auto _ : state) {
    DynamicDecodeMgr mgr;
    mgr.SetParallelDecode(pool);
    mgr.ProcessToCanonicalForm(served.coded.data(), static_cast<uint32_t>(served.coded.size()));
    const int at = 5000 % (side * side);
    if (mgr.LL(0, 0)[ptrdiff_t(at / side) * mgr.GetBufCols() + at % side] != served.image.samples[at]) {
      state.SkipWithError("the codec's decode is not the image");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * side * side);
}

void BM_OpenJph(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0)), bits = static_cast<int>(state.range(1));
  const int level = static_cast<int>(state.range(2));
  Served& served = TheWorld().Image(side, bits);
  const int levelSide = (side + (1 << level) - 1) >> level;
  for (auto _ : state) {
    ojph::mem_infile in;
    in.open(served.htj2k.data(), served.htj2k.size());
    ojph::codestream codestream;
    codestream.read_headers(&in);
    codestream.restrict_input_resolution(static_cast<ojph::ui32>(level), static_cast<ojph::ui32>(level));
    codestream.create();
    const int rows = static_cast<int>(codestream.access_siz().get_recon_height(0));
    int32_t first = -1;
    for (int r = 0; r < rows; ++r) {
      ojph::ui32 component = 0;
      const ojph::line_buf* line = codestream.pull(component);
      if (r == 0) first = line->i32[0];
    }
    codestream.close();
    if (rows != levelSide || (level == 0 && first != served.image.samples[0])) {
      state.SkipWithError("OpenJPH decoding failed");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * levelSide * levelSide);
  state.counters["coded_bytes"] = double(served.htj2k.size());
}

void Arguments(benchmark::internal::Benchmark* b) {
  for (int side : {512, 2048})
    for (int bits : {12, 20})
      for (int level = 0; level <= (side == 512 ? 2 : 3); ++level) b->Args({side, bits, level});
}

void WholeImages(benchmark::internal::Benchmark* b) {
  for (int side : {512, 2048})
    for (int bits : {12, 20})
      for (int pool : {0, 1}) b->Args({side, bits, pool});
}

void FirstRequests(benchmark::internal::Benchmark* b) {
  for (int side : {512, 2048})
    for (int check : {0, 1}) b->Args({side, 12, check});
}

void TwelveBitArguments(benchmark::internal::Benchmark* b) {
  for (int side : {512, 2048})
    for (int level = 0; level <= (side == 512 ? 2 : 3); ++level) b->Args({side, 12, level});
}

}  // namespace

// The CPU column of these two is the whole process's processor time (every
// thread of the pool), not the calling thread's.
BENCHMARK(BM_PixelInterface)->Apply(Arguments)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstRequest)->Apply(FirstRequests)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComponentChecksum)->Args({2048, 12})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComponentChecksumFirstOpen)->Args({2048, 12, 0})->Args({2048, 12, 1})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecDecode)->Apply(WholeImages)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenJpeg)->Apply(Arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenJph)->Apply(TwelveBitArguments)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Turns by default: every contender's repetitions interleaved with the
  // others', so a change in the machine's load falls on all of them.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; ++i)
    given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0 ||
            std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0;
  if (!given) {
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!RuntimeRoot().empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(RuntimeRoot(), ignored);
  }
  return 0;
}
