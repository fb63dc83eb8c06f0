// Viewers of one process while a second location of a large study opens: a
// study folder of 1,500 images (each 12-bit, 128 x 128 by default) is held
// by viewer A, which opens one image after another (InitImage, each image
// initialised from the folder's file); viewer B opens another study, a new
// viewer each time (CreateCoeffProvider, Initialize). Both run for a while
// alone, then again while a third viewer opens copies of A's study one after
// another, each a location of its own (cp -a of A's folder: the same bytes,
// the most a comparison of the two files would have to read; the study
// transport, the provider, Initialize and a first InitImage). Prints the
// median, the 99th percentile and the longest InitImage of A and Initialize
// of B, alone and beside the openings, and how long each opening took. The
// goal: the 99th percentiles beside the openings within 50 ms of those
// alone. Everything runs in this process, over the module's objects.
//
//   bench_serveraccess_second_location [images, default 1500] [side, default 128] [seconds per phase, default 4]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/TestKit.h"
#include "serveraccess/TavioServerAccess/ServerAccess.h"
#include "soloframe/testing/StudyFolderWriter.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace StudyFolderSample;
using namespace TavioServerAccessLib;
using Platform::S_OK;

const char* const kOtherStudy = "1.2.840.99.8";

class BenchServerAccess : public ServerAccess {
 protected:
  void EndProcess() override {}
};

std::string ImageName(int i) { return std::string(kSeries) + ".1" + std::to_string(i); }

// The study folder: `count` images of `side` x `side` samples under their
// own UIDs (one coded image stored again and again), the study document
// naming them all.
void WriteLargeStudy(const std::string& folder, int count, int side) {
  const ACE_CString path = FSStudyTransport::StudyFilePath(kStudy, folder.c_str());
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(ImageName(i));
  std::vector<std::pair<const char*, int>> images;
  for (const std::string& name : names) images.push_back({name.c_str(), side});
  WriteStudyDocument(path, images);
  const std::vector<uint8_t> coded = Encode(Pixels(side, side, 1), side, side);
  VqkFF file;
  file.Open(path.c_str(), 2);
  for (const std::string& name : names) Store(file, name.c_str(), VqkComponent::TypeImage, coded);
}

PIXELINTERFACEATTRIB Attributes(const std::string& key, int side) {
  PIXELINTERFACEATTRIB a;
  a.bstrImageKey = key;
  a.nRows = a.nCols = side;
  a.nBpp = a.nBitsStored = 12;
  a.nBitsAllocated = 16;
  a.bDataIsUnsigned = 1;
  a.nPixelMax = 4095;
  a.nPartitionDimension = -1;
  return a;
}

struct Figures {
  double median = 0, p99 = 0, longest = 0;
  size_t count = 0;
};

Figures Summarise(std::vector<double> ms) {
  Figures f;
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.count = ms.size();
  f.median = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.longest = ms.back();
  return f;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Load() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 1500;
  const int side = argc > 2 ? std::max(16, std::atoi(argv[2])) : 128;
  const double seconds = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 4.0;
  TestSupport::ScopedRuntimeFolders runtimeFolders;
  TestSupport::TempFolder registry("sa-second-registry");
  TestSupport::ScopedVariable registryRoot("CALPENO_REGISTRY_ROOT", registry.path());
  TestSupport::TempFolder held("sa-second-held"), other("sa-second-other");
  WriteLargeStudy(held.path(), count, side);
  const std::string heldFile = held.path() + "/" + kStudy + ".vqk";
  std::filesystem::copy_file(heldFile, other.path() + "/" + kOtherStudy + ".vqk");
  // The copies the third viewer opens, one location each.
  std::vector<std::unique_ptr<TestSupport::TempFolder>> copies;
  for (int i = 0; i < 6; ++i) {
    copies.push_back(std::make_unique<TestSupport::TempFolder>("sa-second-copy"));
    if (!TestSupport::Run({"cp", "-a", heldFile, copies.back()->path() + "/"}).Succeeded()) {
      std::fprintf(stderr, "the study could not be copied\n");
      return 1;
    }
  }
  std::printf("study: %d images of %d x %d, %.1f MB; load %.1f\n", count, side, side,
              static_cast<double>(std::filesystem::file_size(heldFile)) / 1e6, Load());

  BenchServerAccess access;
  if (access.FinalConstructSA() != S_OK) return 1;
  Platform::ComPtr<ISAStudyTransport> heldTransport, otherTransport;
  Platform::ComPtr<ISACoeffProvider> viewerA;
  if (access.CreateStudyTransport(kStudy, held.path(), TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0, 0,
                                  heldTransport.Receive()) != S_OK ||
      access.CreateStudyTransport(kOtherStudy, other.path(), TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0, 0,
                                  otherTransport.Receive()) != S_OK ||
      access.CreateCoeffProvider(kStudy, viewerA.Receive()) != S_OK ||
      viewerA->Initialize({held.path() + "/" + kStudy}) != S_OK) {
    std::fprintf(stderr, "viewer A could not open the study\n");
    return 1;
  }

  int nextImage = 0;
  std::atomic<bool> failed{false};
  // Set while a second location opens: the calls that overlap one are
  // counted apart as well.
  std::atomic<bool> opening{false};
  // One phase: A and B for `seconds`, with `opening` beside them when given.
  const auto phase = [&](const char* name, const std::function<void()>& openings) {
    std::vector<double> initImage, initialize, initImageOverlapping, initializeOverlapping;
    std::atomic<bool> stop{false};
    std::thread a([&] {
      while (!stop) {
        PIXELINTERFACEATTRIB attributes = Attributes(ImageName(nextImage++ % count), side);
        Platform::ComPtr<IPixelData> pixels;
        const bool before = opening;
        const auto start = Clock::now();
        if (viewerA->InitImage(&attributes, pixels.Receive()) != S_OK) failed = true;
        initImage.push_back(Since(start));
        if (before || opening) initImageOverlapping.push_back(initImage.back());
      }
    });
    std::thread b([&] {
      while (!stop) {
        Platform::ComPtr<ISACoeffProvider> viewerB;
        const bool before = opening;
        const auto start = Clock::now();
        if (access.CreateCoeffProvider(kOtherStudy, viewerB.Receive()) != S_OK ||
            viewerB->Initialize({other.path() + "/" + kOtherStudy}) != S_OK)
          failed = true;
        initialize.push_back(Since(start));
        if (before || opening) initializeOverlapping.push_back(initialize.back());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (openings) openings();
    while (Since(start) < seconds * 1000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    a.join();
    b.join();
    const Figures fa = Summarise(initImage), fb = Summarise(initialize);
    std::printf("%-26s A InitImage   n %6zu  median %7.3f ms  p99 %7.3f ms  longest %8.3f ms\n", name, fa.count,
                fa.median, fa.p99, fa.longest);
    std::printf("%-26s B Initialize  n %6zu  median %7.3f ms  p99 %7.3f ms  longest %8.3f ms\n", name, fb.count,
                fb.median, fb.p99, fb.longest);
    if (openings) {
      const Figures oa = Summarise(initImageOverlapping), ob = Summarise(initializeOverlapping);
      std::printf("%-26s A InitImage   n %6zu  median %7.3f ms  p99 %7.3f ms  longest %8.3f ms\n",
                  "  of them during openings", oa.count, oa.median, oa.p99, oa.longest);
      std::printf("%-26s B Initialize  n %6zu  median %7.3f ms  p99 %7.3f ms  longest %8.3f ms\n",
                  "  of them during openings", ob.count, ob.median, ob.p99, ob.longest);
      return std::make_pair(oa, ob);
    }
    return std::make_pair(fa, fb);
  };

  const auto alone = phase("alone", nullptr);
  std::vector<double> openings;
  std::vector<Platform::ComPtr<ISAStudyTransport>> copyTransports;
  std::vector<Platform::ComPtr<ISACoeffProvider>> copyViewers;
  std::vector<Platform::ComPtr<IPixelData>> copyImages;
  const auto beside = phase("beside second locations", [&] {
    for (const auto& copy : copies) {
      opening = true;
      const auto start = Clock::now();
      copyTransports.emplace_back();
      copyViewers.emplace_back();
      copyImages.emplace_back();
      PIXELINTERFACEATTRIB attributes = Attributes(ImageName(count - 1), side);
      if (access.CreateStudyTransport(kStudy, copy->path(), TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0, 0,
                                      copyTransports.back().Receive()) != S_OK ||
          access.CreateCoeffProvider(kStudy, copyViewers.back().Receive()) != S_OK ||
          copyViewers.back()->Initialize({copy->path() + "/" + kStudy}) != S_OK ||
          copyViewers.back()->InitImage(&attributes, copyImages.back().Receive()) != S_OK)
        failed = true;
      openings.push_back(Since(start));
      opening = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const Figures open = Summarise(openings);
  std::printf("second locations opened: %zu, median %.3f ms, longest %.3f ms; load %.1f\n", open.count, open.median,
              open.longest, Load());
  const double slowerA = beside.first.p99 - alone.first.p99, slowerB = beside.second.p99 - alone.second.p99;
  std::printf("p99 during openings - alone: A InitImage %+.3f ms, B Initialize %+.3f ms: %s\n", slowerA, slowerB,
              slowerA <= 50 && slowerB <= 50 ? "within 50 ms" : "MISSED (more than 50 ms)");
  if (failed) {
    std::fprintf(stderr, "a call failed\n");
    return 1;
  }
  return 0;
}
