// Block requests answered per second by the coded image component service
// for a 2048 x 2048 coded image in a study file: whole detail levels and
// single partitions as stored, partitions re-quantised, beside the raw pread
// of the same byte ranges from the study file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vexelon/tests/Codec/CodedImageBuilder.h"
#include "QuietLogs.h"
#include "vexelon/Transform/VexelonComponent.h"
#include "vexelon/VqkFF/ComponentDirectory.h"
#include "vexelon/VqkFF/TransactionGuard.h"

namespace {

// Times ProcessRequest on one shared coded image and sets it beside plain reads of the file that
// stores it. The fixture encodes a random image, writes it into a component of a temporary study
// file and opens that file a second time through a descriptor. Run sends one BlockRequestEx over
// and over, while PreadRange sends one only to learn how many bytes to read. Shared builds the
// fixture on first use, and the benchmarks then work on that same image and descriptor.
struct Fixture {
  std::string path;
  ComponentDirectory dir;
  VqkComponentPtr component;
  std::unique_ptr<VexelonComponent> image;
  int fd = -1;
  Fixture() {
    char folder[] = "/tmp/component-bench-XXXXXX";
    path = std::string(mkdtemp(folder)) + "/b.vqk";
    CodedImageBuilder::Options options;
    CodedImageBuilder::AddEndMark(options.taggedFields);
    std::vector<uint8_t> bytes = CodedImageBuilder::Encode(CodedImageBuilder::RandomImage(2048, 2048, 1, 12, 1), options);
    VqkImageHeader h;
    // The CRC is recomputed on the header read back from the encoded bytes and written over them
    // in place, so this has to happen before the bytes are stored.
    h.ReadFrom(bytes.data(), bytes.size());
    h.UpdateHeaderCRC();
    h.WriteTo(bytes.data());
    dir.Open(path.c_str(), 0x102);
    component = dir.Create("image", VqkComponent::TypeImage, static_cast<long>(bytes.size()), false);
    {
      // The guard's scope closes before the VexelonComponent is built on this component, so the
      // write is committed by then.
      TransactionGuard guard(component, 0);
      component->SeekAbsolute(0);
      component->Write(bytes.data(), static_cast<long>(bytes.size()));
      component->UsedSize(static_cast<long>(bytes.size()));
      guard.Commit();
    }
    image.reset(new VexelonComponent(component));
    fd = open(path.c_str(), O_RDONLY);
  }
  ~Fixture() {
    // Teardown runs from user to owner: the image goes before the component handle, and the handle
    // before the directory closes. The file is removed before its folder because rmdir takes only
    // an empty one.
    close(fd);
    image.reset();
    component = VqkComponentPtr();
    dir.Close();
    std::remove(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
};

Fixture& Shared() {
  // Initialisation of a local static is thread-safe, so the four-thread benchmarks can enter here
  // together and still share one fixture.
  static Fixture fixture;
  return fixture;
}

BlockRequestEx Block(bool full, int level, int row, int col, int from, int to) {
  BlockRequestEx b;
  b.FullLevel = full;
  b.CoeffLevel = static_cast<int16_t>(level);
  b.RowPartitionNumber = static_cast<int16_t>(row);
  b.ColPartitionNumber = static_cast<int16_t>(col);
  b.FromQuant = static_cast<int16_t>(from);
  b.ToQuant = static_cast<int16_t>(to);
  return b;
}

void Run(benchmark::State& state, const BlockRequestEx& block) {
  Fixture& f = Shared();
  CoefficientRequestEx request;
  request.Requests.push_back(block);
  CoefficientResponseEx response;
  // One response slot for the one request, sized outside the loop and reused by each iteration.
  response.Responses.resize(1);
  size_t bytes = 0;
  for (auto _ : state) {
    if (f.image->ProcessRequest(request, response, 0) != 0) state.SkipWithError("refused");
    bytes += response.Responses[0].Length();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void WholeFinestLevel(benchmark::State& state) { Run(state, Block(true, 1, 0, 0, 0, 0)); }
void StoredPartition(benchmark::State& state) { Run(state, Block(false, 1, 3, 5, 0, 0)); }
void QuantisedPartition(benchmark::State& state) { Run(state, Block(false, 1, 3, 5, 0, 8)); }
void LowPassRefinement(benchmark::State& state) { Run(state, Block(false, 0, 0, 1, 8, 2)); }

// The same byte ranges read straight from the file.
void PreadRange(benchmark::State& state, bool wholeLevel) {
  Fixture& f = Shared();
  CoefficientRequestEx request;
  request.Requests.push_back(wholeLevel ? Block(true, 1, 0, 0, 0, 0) : Block(false, 1, 3, 5, 0, 0));
  CoefficientResponseEx response;
  response.Responses.resize(1);
  // Untimed: it supplies the length, so the read loop moves as many bytes as the service answered
  // with.
  f.image->ProcessRequest(request, response, 0);
  const size_t length = response.Responses[0].Length();
  const off_t offset = static_cast<off_t>(f.component->Id() + f.image->Header().m_levelOffsets[1]);
  std::vector<uint8_t> buffer(length);
  for (auto _ : state) {
    if (pread(f.fd, buffer.data(), length, offset) != static_cast<ssize_t>(length)) state.SkipWithError("pread");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
void PreadWholeLevel(benchmark::State& state) { PreadRange(state, true); }
void PreadPartition(benchmark::State& state) { PreadRange(state, false); }

}  // namespace

BENCHMARK(WholeFinestLevel);
BENCHMARK(PreadWholeLevel);
BENCHMARK(StoredPartition);
BENCHMARK(PreadPartition);
BENCHMARK(QuantisedPartition);
BENCHMARK(LowPassRefinement);
BENCHMARK(StoredPartition)->Threads(4);
BENCHMARK(QuantisedPartition)->Threads(4);

int main(int argc, char** argv) {
  BenchSupport::QuietLibraryLogs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
