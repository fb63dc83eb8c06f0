// Allocations and frees per second of 1 MiB buffers through the memory
// budget (private MemoryAllocation, shared SharedMemoryAllocation), beside
// what the same sizes cost without it: new[]/delete[] and a POSIX shared
// memory object created, sized, mapped, touched and removed. The budget's
// runtime folders are a temporary folder of this run, and the budget is
// started once (Init) around all of them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "memory/memproxy/MemoryAllocation.h"
#include "platform/testing/ScopedRuntimeFolders.h"

namespace {

constexpr uint32_t kSize = 1u << 20;

void PrivateThroughTheBudget(benchmark::State& state) {
  for (auto _ : state) {
    MemoryAllocation allocation(kSize, nullptr);
    static_cast<char*>(allocation.GetAllocation())[0] = 1;
    allocation.UnlockAllocation();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PrivateThroughTheBudget);

void PlainNew(benchmark::State& state) {
  for (auto _ : state) {
    char* buffer = new char[kSize];
    buffer[0] = 1;
    benchmark::DoNotOptimize(buffer);
    delete[] buffer;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainNew);

void SharedThroughTheBudget(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    SharedMemoryAllocation allocation("bench" + std::to_string(i++ % 8), kSize);
    static_cast<char*>(allocation.GetAllocation())[0] = 1;
    allocation.UnlockAllocation();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SharedThroughTheBudget);

void PlainSharedMemory(benchmark::State& state) {
  const std::string name = "/calpeno-bench-" + std::to_string(getpid());
  for (auto _ : state) {
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || posix_fallocate(fd, 0, kSize) != 0) {
      state.SkipWithError("shm_open");
      break;
    }
    char* map = static_cast<char*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    map[0] = 1;
    munmap(map, kSize);
    close(fd);
    shm_unlink(name.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainSharedMemory);

}  // namespace

int main(int argc, char** argv) {
  TestSupport::ScopedRuntimeFolders folders;
  if (folders.Root().empty()) return 1;
  if (!MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  MemoryManager::Fini();
  return 0;
}
