// A viewer asking again and again for the whole level 0 of a 2048 x 2048
// image of 12-bit samples from a study folder, beside the codec's own
// decode of the same stored image on the decode pool.
//
// Rounds (the default): one process makes `rounds` requests, each as a
// viewer opening an image does -- a new folder transport, provider and
// pixel data, the image's initialisation, the whole of level 0 composed
// into its view (ProcessIssueApply, then ExecuteRequest) and everything let
// go -- taking turns with the codec's decode of the same image (the study
// file opened, its component's mapped bytes decoded on the pool, the
// manager let go). Each round's view and decode are held equal (outside
// the timing). Prints, for both, the median and 90th percentile of the wall
// time, of the process's processor time (every thread) and of the minor
// page faults a round took, the ratios of the interface to the codec, and
// the load before and after. With a side named, only that side runs (for
// counting its processor time and page faults under perf stat or a
// profiler; no ratio is printed).
//
// First (first [runs]): a fresh process each time, whole programs alike
// (this same program, so the same libraries loaded before main): one makes
// one request from main (memory budget, its host connection, the decode
// pool's threads and all) and exits, the other decodes the image once on
// the pool and exits. They take turns after one untimed run of each (the
// machine's memory host they share is started by then and stays); every
// run's samples must equal the first's. Prints the median and range of the
// whole program (start to exit, measured here) and of the request (from
// main, measured by the program), the ratios and the load. Beside the exact
// request, a lossy first look: the image initialised and level 0 asked at
// each quality named (1 to 7; 3 unless told), which exists to be faster
// than the exact one; its samples are held equal from run to run. With
// another build's program of this bench named (an earlier tree's), its
// exact request is a side too ("before"), run the same way in turn, its
// samples held equal to this tree's.
//
//   bench_level0_requests [rounds, default 20] [interface|codec]
//   bench_level0_requests first [runs per side, default 9] [qualities, e.g. 1,3,7] [earlier program]
//
// Whether a request takes fresh pages from the system depends on what the
// allocator did with the large blocks of the request before: in a process
// whose allocator hands them back between requests, every one comes fresh.
// Run it also with GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 for
// that case (large blocks then always come from and go back to the system).
//
// The runtime folders and the study folder made for the run are removed at
// its end.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/memproxy/MemoryManager.h"
#include "platform/Process.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/TestKit.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/Transport/Folder/SAFSStudyTransport.h"
#include "soloframe/Transport/LoadBalancing/SALoadBalancingProvider.h"
#include "soloframe/testing/StudyFolderWriter.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace StudyFolderSample;

constexpr const char* kImage = "1.2.840.99.7.1.1";
constexpr int kSide = 2048;

// The study folder: one CT series of one kSide x kSide image of 12-bit
// samples.
bool WriteStudy(const std::string& folder) {
  WriteOneImageStudyFolder(folder, kImage, kSide);
  const ACE_CString path = FSStudyTransport::StudyFilePath(kStudy, folder.c_str());
  // Settled, as the folders a viewer opens were written long before: the
  // check of an image's bytes against their stored checksum is then made
  // once per process, and the study file is kept open between transports,
  // as they are there, where a file changed in the last moments is read
  // again at every opening.
  if (WaitUntilSettled(path.c_str())) return true;
  std::fprintf(stderr, "the study file did not settle\n");
  return false;
}

// FNV-1a over 16-bit samples, row by row.
struct Hash {
  uint64_t value = 1469598103934665603ull;
  void Add(int16_t sample) {
    const uint16_t bits = static_cast<uint16_t>(sample);
    value = (value ^ (bits & 0xFF)) * 1099511628211ull;
    value = (value ^ (bits >> 8)) * 1099511628211ull;
  }
};

// Wall time, the process's processor time and its minor faults, summed
// over the stretches between Start and Stop.
class Meter {
 public:
  void Start() {
    wallStart_ = Clock::now();
    Usage(cpuStart_, faultsStart_);
  }
  void Stop() {
    double cpu;
    long faults;
    Usage(cpu, faults);
    wallMs += std::chrono::duration<double, std::milli>(Clock::now() - wallStart_).count();
    cpuMs += cpu - cpuStart_;
    minorFaults += faults - faultsStart_;
  }
  double wallMs = 0, cpuMs = 0;
  long minorFaults = 0;

 private:
  static void Usage(double& cpuMs, long& faults) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    faults = usage.ru_minflt;
  }
  Clock::time_point wallStart_;
  double cpuStart_ = 0;
  long faultsStart_ = 0;
};

// One request as a viewer opening the image makes it, at a quality (0:
// exact); the hash of level 0 as its view holds it is taken with the meter
// stopped. False when any step failed.
bool InterfaceRequest(const std::string& folder, Meter& meter, uint64_t& hash, int quality = 0) {
  meter.Start();
  bool ok = false;
  {
    SAFSStudyTransport transport(kStudy, folder.c_str());
    SALoadBalancingProvider provider;
    provider.AppendTransport(new SACoeffTransport(&transport, true));
    PixelData pixels;
    auto* params = new PixelInterfaceParams;
    params->imageKey = kImage;
    params->rows = params->cols = kSide;
    params->bpp = params->bitsStored = 12;
    params->bitsAllocated = 16;
    params->dataIsUnsigned = true;
    params->pixelMax = 4095;
    params->partitionDimension = -1;
    params->quantLevel = static_cast<int16_t>(quality);
    if (provider.ImageInit(params, pixels) == 0 && pixels.Initialize() == 0) {
      auto& image = dynamic_cast<SAVexelonPixelInterface&>(pixels.Impl());
      Request request;
      image.ProcessIssueApply(request, 0, kSide, 0, kSide, 0, quality);
      ReconstructionTarget target;
      target.rows = target.cols = target.destinationStride = kSide;
      target.level = 0;
      target.quantLevel = quality;
      target.bytesPerSample = 2;
      const int answer = image.ExecuteRequest(target, nullptr);
      ok = quality == 0 ? answer == 0 : answer >= 0 && answer <= quality;
      SAZoomLevelView* view = ok ? image.GetZoomLevelViewAt(0) : nullptr;
      if (view) {
        meter.Stop();
        // A few rows at a time: no large block of the heap is taken or
        // given back between the stretches measured.
        constexpr int kRows = 8;
        int16_t rows[kRows * kSide];
        Hash h;
        for (int r = 0; r < kSide; r += kRows) {
          view->ReadRows(r, kRows, reinterpret_cast<unsigned char*>(rows));
          for (int16_t s : rows) h.Add(s);
        }
        hash = h.value;
        meter.Start();
      }
      ok = ok && view;
    }
  }
  meter.Stop();
  return ok;
}

// The codec's decode of the stored image on the decode pool.
bool CodecDecode(const std::string& folder, Meter& meter, uint64_t& hash) {
  meter.Start();
  {
    VqkFF file;
    file.Open(FSStudyTransport::StudyFilePath(kStudy, folder.c_str()).c_str(), 0);
    VqkComponentPtr component = file.OpenComponent(kImage, VqkComponent::TypeImage);
    DynamicDecodeMgr mgr;
    mgr.SetParallelDecode(true);
    {
      TransactionGuard guard(component, 0);
      mgr.ProcessToCanonicalForm(component->MappedRegion(), static_cast<uint32_t>(component->UsedSize()));
      guard.Commit();
    }
    meter.Stop();
    Hash h;
    for (int r = 0; r < kSide; ++r) {
      const int32_t* row = mgr.LL(0, 0) + ptrdiff_t(r) * mgr.GetBufCols();
      for (int c = 0; c < kSide; ++c) h.Add(static_cast<int16_t>(row[c]));
    }
    hash = h.value;
    meter.Start();
  }
  meter.Stop();
  return true;
}

// The runtime folders on tmpfs where there is one, as the system's are
// (the views' sections live there).
std::string RuntimeBase() { return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"; }

double Load() {
  double load[3] = {0, 0, 0};
  return getloadavg(load, 3) >= 1 ? load[0] : -1;
}

// The nearest-rank percentile (0-100) of the values.
double Percentile(std::vector<double> values, double percent) {
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(percent / 100.0 * values.size() + 0.999999);
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

struct Series {
  std::vector<double> wall, cpu, faults;
  void Add(const Meter& m) {
    wall.push_back(m.wallMs);
    cpu.push_back(m.cpuMs);
    faults.push_back(double(m.minorFaults));
  }
  void Print(const char* name) const {
    std::printf("%-9s wall median %7.1f ms p90 %7.1f ms | cpu median %7.1f ms p90 %7.1f ms | faults median %6.0f "
                "p90 %6.0f max %6.0f\n",
                name, Percentile(wall, 50), Percentile(wall, 90), Percentile(cpu, 50), Percentile(cpu, 90),
                Percentile(faults, 50), Percentile(faults, 90), Percentile(faults, 100));
  }
};

int Rounds(int rounds, const std::string& only) {
  TestSupport::ScopedRuntimeFolders runtimeFolders(RuntimeBase());
  TestSupport::TempFolder study("level0-study");
  if (!WriteStudy(study.path())) return 1;
  if (!MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false)) {
    std::fprintf(stderr, "no memory budget\n");
    return 1;
  }
  const double loadBefore = Load();
  Series interface, codec;
  uint64_t reference = 0;
  bool failed = false;
  for (int round = 0; round < rounds && !failed; ++round) {
    for (int turn = 0; turn < 2 && !failed; ++turn) {
      const bool ours = (turn == 0) == (round % 2 == 0);
      if (!only.empty() && only != (ours ? "interface" : "codec")) continue;
      Meter meter;
      uint64_t hash = 0;
      const bool ok = ours ? InterfaceRequest(study.path(), meter, hash) : CodecDecode(study.path(), meter, hash);
      if (!ok || (reference != 0 && hash != reference)) {
        std::fprintf(stderr, "round %d: the %s's level 0 %s\n", round, ours ? "interface" : "codec",
                     ok ? "differs" : "failed");
        failed = true;
        break;
      }
      reference = hash;
      (ours ? interface : codec).Add(meter);
    }
  }
  MemoryManager::Fini();
  if (failed) return 1;
  if (!only.empty()) {
    (only == "codec" ? codec : interface).Print(only.c_str());
    std::printf("load %.1f before, %.1f after\n", loadBefore, Load());
    return 0;
  }
  std::printf("%d requests of level 0 (%d x %d, 12 bits) through the folder transport, each with a new transport, "
              "provider and pixel data, in turns with the codec's pooled decode; samples equal in every round\n",
              rounds, kSide, kSide);
  interface.Print("interface");
  codec.Print("codec");
  const double codecWall = Percentile(codec.wall, 50), codecCpu = Percentile(codec.cpu, 50);
  std::printf("interface / codec: wall median %.2fx, p90 %.2fx (of the codec's median; %.2fx of its p90), "
              "cpu median %.2fx; load %.1f before, %.1f after\n",
              Percentile(interface.wall, 50) / codecWall, Percentile(interface.wall, 90) / codecWall,
              Percentile(interface.wall, 90) / Percentile(codec.wall, 90), Percentile(interface.cpu, 50) / codecCpu,
              loadBefore, Load());
  return 0;
}

// A side of the first-request runs: "interface" (exact), "q<N>" (the
// interface at quality N) or "codec"; the quality of an interface side.
int SideQuality(const std::string& side) { return side.size() > 1 && side[0] == 'q' ? std::atoi(side.c_str() + 1) : 0; }
bool InterfaceSide(const std::string& side) { return side == "interface" || SideQuality(side) > 0; }

// A fresh process's one request (or decode), from main to its end (the
// check of its samples left out): prints "request <ms> hash <hex>".
int One(const std::string& side, const std::string& folder, Clock::time_point start) {
  Meter meter;
  uint64_t hash = 0;
  bool ok;
  Clock::time_point begun;
  const bool ours = InterfaceSide(side);
  if (ours) {
    if (!MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false)) return 2;
    begun = Clock::now();
    ok = InterfaceRequest(folder, meter, hash, SideQuality(side));
  } else {
    begun = Clock::now();
    ok = CodecDecode(folder, meter, hash);
  }
  // The samples' check is not counted.
  const double ms = std::chrono::duration<double, std::milli>(begun - start).count() + meter.wallMs;
  if (ours) MemoryManager::Fini();
  if (!ok) return 3;
  std::printf("request %.3f hash %016llx\n", ms, static_cast<unsigned long long>(hash));
  return 0;
}

// This program, as it was started (a path: RunProgram looks a bare name up
// in PATH).
std::string& Program() {
  static std::string program;
  return program;
}

struct Run {
  double wholeMs = 0, requestMs = 0;
  std::string hash;
};

// The earlier tree's program of this bench, when named.
std::string& Earlier() {
  static std::string program;
  return program;
}

bool RunOne(const std::string& side, const std::string& folder, Run& run) {
  Platform::ProcessSpec spec;
  spec.argv = side == "before" ? std::vector<std::string>{Earlier(), "--one", "interface", folder}
                               : std::vector<std::string>{Program(), "--one", side, folder};
  spec.timeoutMs = 60000;
  const auto start = Clock::now();
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  run.wholeMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const size_t at = result.output.rfind("request ");
  char hash[32] = {};
  if (!result.Succeeded() || at == std::string::npos ||
      std::sscanf(result.output.c_str() + at, "request %lf hash %31s", &run.requestMs, hash) != 2) {
    std::fprintf(stderr, "the %s program failed (status %d): %s\n", side.c_str(), result.Status(),
                 result.output.c_str());
    return false;
  }
  run.hash = hash;
  return true;
}

// The sides of the first-request runs: the exact request, each lossy
// quality asked, the codec.
std::vector<std::string> Sides(const std::string& qualities) {
  std::vector<std::string> sides{"interface"};
  for (size_t at = 0; at < qualities.size();) {
    const size_t comma = std::min(qualities.find(',', at), qualities.size());
    const int quality = std::atoi(qualities.substr(at, comma - at).c_str());
    if (quality < 1 || quality > 7) throw std::invalid_argument("a quality from 1 to 7: " + qualities);
    sides.push_back("q" + std::to_string(quality));
    at = comma + 1;
  }
  if (!Earlier().empty()) sides.push_back("before");
  sides.push_back("codec");
  return sides;
}

int First(int runs, const std::string& qualities) {
  TestSupport::ScopedRuntimeFolders runtimeFolders(RuntimeBase());
  TestSupport::TempFolder study("level0-study");
  if (!WriteStudy(study.path())) return 1;
  const std::vector<std::string> sides = Sides(qualities);
  const double loadBefore = Load();
  std::vector<std::vector<Run>> all(sides.size());
  std::vector<std::string> reference(sides.size());
  for (int round = -1; round < runs; ++round) {
    // In turns, the order turned about every round.
    for (size_t turn = 0; turn < sides.size(); ++turn) {
      const size_t k = round % 2 == 0 ? turn : sides.size() - 1 - turn;
      Run run;
      if (!RunOne(sides[k], study.path(), run)) return 1;
      if (reference[k].empty()) reference[k] = run.hash;
      if (run.hash != reference[k]) {
        std::fprintf(stderr, "run %d: the %s program's level 0 differs\n", round, sides[k].c_str());
        return 1;
      }
      if (round >= 0) all[k].push_back(run);
    }
  }
  // The exact requests and the codec decode the same samples.
  for (size_t k = 0; k + 1 < sides.size(); ++k)
    if ((k == 0 || sides[k] == "before") && reference[k] != reference.back()) {
      std::fprintf(stderr, "the %s exact level 0 differs from the codec's\n", sides[k].c_str());
      return 1;
    }
  auto column = [](const std::vector<Run>& series, double Run::*field) {
    std::vector<double> values;
    for (const Run& run : series) values.push_back(run.*field);
    return values;
  };
  for (size_t k = 0; k < sides.size(); ++k) {
    const std::vector<double> whole = column(all[k], &Run::wholeMs), request = column(all[k], &Run::requestMs);
    std::printf("%-9s whole median %7.1f ms range %7.1f - %7.1f | request median %7.1f ms range %7.1f - %7.1f "
                "(%zu runs)\n",
                sides[k].c_str(), Percentile(whole, 50), Percentile(whole, 0), Percentile(whole, 100),
                Percentile(request, 50), Percentile(request, 0), Percentile(request, 100), all[k].size());
  }
  const double exactWhole = Percentile(column(all.front(), &Run::wholeMs), 50);
  const double exactRequest = Percentile(column(all.front(), &Run::requestMs), 50);
  for (size_t k = 1; k + 1 < sides.size(); ++k) {
    if (sides[k] == "before") {
      std::printf("exact first request / the earlier tree's, fresh processes: whole %.2fx, from main %.2fx\n",
                  exactWhole / Percentile(column(all[k], &Run::wholeMs), 50),
                  exactRequest / Percentile(column(all[k], &Run::requestMs), 50));
      continue;
    }
    std::printf("lossy first request at quality %s / exact first request, fresh processes: whole %.2fx, from main "
                "%.2fx\n",
                sides[k].c_str() + 1, Percentile(column(all[k], &Run::wholeMs), 50) / exactWhole,
                Percentile(column(all[k], &Run::requestMs), 50) / exactRequest);
  }
  std::printf("first request / first decode, fresh processes: whole %.2fx, from main %.2fx (samples equal in every "
              "run); load %.1f before, %.1f after\n",
              exactWhole / Percentile(column(all.back(), &Run::wholeMs), 50),
              exactRequest / Percentile(column(all.back(), &Run::requestMs), 50), loadBefore, Load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = Clock::now();
  Program() = argv[0];
  if (Program().find('/') == std::string::npos) Program() = "./" + Program();
  try {
    if (argc == 4 && std::strcmp(argv[1], "--one") == 0) return One(argv[2], argv[3], start);
    if (argc > 4) Earlier() = argv[4];
    if (argc > 1 && std::strcmp(argv[1], "first") == 0)
      return First(argc > 2 ? std::max(1, std::atoi(argv[2])) : 9, argc > 3 ? argv[3] : "3");
    return Rounds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20, argc > 2 ? argv[2] : "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
