// The whole road of a new viewer to a 512 x 512 CT image, both ways: through
// the surrogate host (a fresh host for every round, its start timed) and
// with the module in the viewer's own process. Each round starts a new
// viewer program (sa_bench_viewer, NewViewer.cpp) that creates the
// server-access object, opens the study transport and the provider,
// initialises the image, composes levels 2, 1 and 0 and reads the three
// views from shared memory by their names. The two ways take turns; every
// round's three views must equal the first round's, and level 0 the coded
// samples. Prints the median and range of the viewer's whole run (start to
// exit, measured here) and of its road (main to the last view, measured by
// the viewer), the median time of each step, the ratio surrogate / in
// process of the medians and the load before and after. The machine-wide
// memory manager both ways use is started by the first round and then
// stays; the surrogate host ends at once after each round (no grace), and
// the next round waits until it has gone.
//
//   bench_serveraccess_viewer_road [rounds per way, default 15] [surrogate|inprocess]
//
// With a way named, only that way runs (for counting its processor time
// and page faults under perf stat or callgrind; no ratio is printed).
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/RuntimeFolder.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/TestKit.h"
#include "serveraccess/TavioServerAccess/TavioServerAccess.h"
#include "soloframe/testing/StudyFolderWriter.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace StudyFolderSample;

constexpr const char* kImage = "1.2.840.99.7.1.1";
constexpr int kSide = 512;

// The study folder: one CT series of one 512 x 512 image of 12-bit samples.
void WriteStudy(const std::string& folder) { WriteOneImageStudyFolder(folder, kImage, kSide); }

struct Round {
  double wholeMs = 0;
  double roadMs = 0;
  std::vector<std::pair<std::string, double>> steps;  // ms since the viewer's main at each step's end
};

struct Way {
  const char* name;
  std::vector<Round> rounds;
};

// The host of the class has gone once its socket has.
bool HostListening() {
  const std::string folder = Platform::RuntimeFolder(Platform::RuntimeScope::User);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("com-", 0) == 0 && name.find(".start") == std::string::npos) found = true;
  }
  closedir(dir);
  return found;
}

bool RunViewer(const std::string& viewer, Way& way, const std::string& folder, const std::string& output,
               int partitionDimension) {
  Platform::ProcessSpec spec;
  spec.argv = {viewer,
               way.name,
               folder,
               kStudy,
               kImage,
               std::to_string(kSide),
               std::to_string(kSide),
               std::to_string(partitionDimension),
               TAVIOSERVERACCESS_MODULE,
               output};
  spec.timeoutMs = 60000;
  const auto start = Clock::now();
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  const double wholeMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  double roadMs = 0;
  // The figures follow whatever the viewer's libraries said first (the
  // first to make the machine's runtime folder says so).
  const size_t road = result.output.rfind("road ");
  if (!result.Succeeded() || road == std::string::npos ||
      std::sscanf(result.output.c_str() + road, "road %lf", &roadMs) != 1) {
    std::fprintf(stderr, "%s viewer failed (status %d): %s\n", way.name, result.Status(), result.output.c_str());
    return false;
  }
  Round round{wholeMs, roadMs, {}};
  const size_t at = result.output.find("\nsteps ");
  if (at != std::string::npos) {
    std::istringstream steps(result.output.substr(at + 7));
    std::string step;
    double ms = 0;
    while (steps >> step >> ms) round.steps.emplace_back(step, ms);
  }
  way.rounds.push_back(std::move(round));
  return true;
}

void Summary(const Way& way, double Round::*field, const char* what, double& median) {
  std::vector<double> values;
  for (const Round& round : way.rounds) values.push_back(round.*field);
  std::sort(values.begin(), values.end());
  median = values[values.size() / 2];
  std::printf("%-10s %-6s median %7.2f ms  range %7.2f - %7.2f ms  (%zu rounds)\n", way.name, what, median,
              values.front(), values.back(), values.size());
}

// The machine's load over the last minute, said with every figure.
double Load() {
  double load[3] = {0, 0, 0};
  return getloadavg(load, 3) >= 1 ? load[0] : -1;
}

// The median time of each step since the viewer's main.
void StepSummary(const Way& way) {
  std::printf("%-10s steps (median ms since main):", way.name);
  const auto& first = way.rounds.front().steps;
  for (size_t i = 0; i < first.size(); ++i) {
    std::vector<double> values;
    for (const Round& round : way.rounds)
      if (i < round.steps.size()) values.push_back(round.steps[i].second);
    std::sort(values.begin(), values.end());
    std::printf(" %s %.1f", first[i].first.c_str(), values[values.size() / 2]);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string only = argc > 2 ? argv[2] : "";
  TestSupport::ScopedRuntimeFolders runtimeFolders;
  TestSupport::TempFolder registry("sa-road-registry");
  TestSupport::TempFolder study("sa-road-study");
  TestSupport::ScopedVariable registryRoot("CALPENO_REGISTRY_ROOT", registry.path());
  // A host that ends as soon as its viewer has gone: every round meets a
  // fresh one.
  TestSupport::ScopedVariable grace("CALPENO_SURROGATE_GRACE_MS", "0");
  WriteStudy(study.path());
  if (TavioServerAccessModule::RegisterModule("HKEY_CURRENT_USER\\Software\\Classes", TAVIOSERVERACCESS_MODULE) !=
      Platform::S_OK) {
    std::fprintf(stderr, "the module could not be registered\n");
    return 1;
  }
  const int partitionDimension = CommonCodecMgr::GetPartitionDimension(VqkImageHeader::VERSION_4_0, kSide);
  const std::string viewer = NEW_VIEWER;

  // The expected level 0: the coded samples (the codec is lossless).
  const std::vector<int32_t> samples = Pixels(kSide, kSide, 1);
  std::string reference;
  const double loadBefore = Load();
  Way surrogate{"surrogate", {}}, inProcess{"inprocess", {}};
  for (int round = 0; round < rounds; ++round) {
    Way* order[2] = {&surrogate, &inProcess};
    if (round % 2) std::swap(order[0], order[1]);
    for (Way* way : order) {
      if (!only.empty() && only != way->name) continue;
      // Nothing left running from the round before.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (HostListening() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string output = study / (std::string("views-") + way->name);
      if (!RunViewer(viewer, *way, study.path(), output, partitionDimension)) return 1;
      const std::string views = TestSupport::ReadFile(output);
      if (reference.empty()) {
        reference = views;
        bool equal = views.size() >= samples.size() * 2;
        for (size_t i = 0; equal && i < samples.size(); ++i)
          equal = reinterpret_cast<const int16_t*>(views.data())[i] == samples[i];
        if (!equal) {
          std::fprintf(stderr, "level 0 differs from the coded samples\n");
          return 1;
        }
      } else if (views != reference) {
        std::fprintf(stderr, "round %d: the %s viewer's views differ\n", round, way->name);
        return 1;
      }
    }
  }
  if (!only.empty()) {
    Way& way = only == surrogate.name ? surrogate : inProcess;
    double whole = 0, road = 0;
    Summary(way, &Round::wholeMs, "whole", whole);
    Summary(way, &Round::roadMs, "road", road);
    StepSummary(way);
    std::printf("load %.1f before, %.1f after\n", loadBefore, Load());
    return 0;
  }
  double surrogateWhole = 0, inProcessWhole = 0, surrogateRoad = 0, inProcessRoad = 0;
  Summary(surrogate, &Round::wholeMs, "whole", surrogateWhole);
  Summary(inProcess, &Round::wholeMs, "whole", inProcessWhole);
  Summary(surrogate, &Round::roadMs, "road", surrogateRoad);
  Summary(inProcess, &Round::roadMs, "road", inProcessRoad);
  StepSummary(surrogate);
  StepSummary(inProcess);
  std::printf("surrogate / in process: whole %.2fx, road %.2fx (views of 3 levels equal in every round); "
              "load %.1f before, %.1f after\n",
              surrogateWhole / inProcessWhole, surrogateRoad / inProcessRoad, loadBefore, Load());
  return 0;
}
