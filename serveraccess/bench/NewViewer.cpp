// The new viewer of the viewer-road bench (ViewerRoadBench.cpp starts it once
// per round): a process that opens one image of a study folder the way a
// viewer does -- study transport, coefficient provider, its initialisation,
// the image's pixel object, levels 2, 1 and 0 composed, then each level's
// view read from shared memory by its name -- and writes the three views'
// pixels to a file for the bench to compare.
//
//   sa_bench_viewer surrogate|inprocess <study folder> <study UID> <image key>
//                   <rows> <cols> <partition dimension> <module> <output file>
//
// "surrogate" creates the server-access object through the bridge, in its
// surrogate host; "inprocess" loads the module into this process and asks
// its class factory, as the host itself does. Prints "road <ms>": from the
// start of main to the last view read, and "steps" with the time since the
// start of main at the end of each step. Exit code 0, or the step that failed.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "memory/memproxy/MemoryAllocation.h"
#include "memory/memproxy/MemoryManager.h"
#include "platform/Automation.h"
#include "platform/LocalObjects.h"
#include "serveraccess/objbridge/ServerAccessInterfaces.h"
#include "serveraccess/objbridge/objbridge.h"
#include "soloframe/Framework/ZLViewName.h"

using namespace TavioServerAccessLib;
using Platform::S_OK;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLevels = 3;

// Milliseconds since the start of main at the end of each step.
struct Steps {
  Clock::time_point start;
  std::string text;
  void Mark(const char* step) {
    char line[64];
    std::snprintf(line, sizeof line, " %s %.2f", step,
                  std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    text += line;
  }
};

// The object from the module loaded here, through its own class factory.
HRESULT CreateInProcess(const char* modulePath, IServerAccess** access) {
  void* module = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
  if (!module) return Platform::E_FAIL;
  auto getClassObject = reinterpret_cast<Platform::DllGetClassObjectFunction>(dlsym(module, "DllGetClassObject"));
  if (!getClassObject) return Platform::E_FAIL;
  Platform::ComPtr<Platform::IClassFactory> factory;
  const HRESULT got = getClassObject(CLSID_ServerAccess, Platform::IID_IClassFactory,
                                     reinterpret_cast<void**>(factory.Receive()));
  if (got != S_OK || !factory) return Platform::E_FAIL;
  return factory->CreateInstance(nullptr, IID_IServerAccess, reinterpret_cast<void**>(access));
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = Clock::now();
  Steps steps{start, {}};
  if (argc != 10) return 100;
  const bool inProcess = std::strcmp(argv[1], "inprocess") == 0;
  const std::string folder = argv[2], study = argv[3], image = argv[4];
  const int rows = std::atoi(argv[5]), cols = std::atoi(argv[6]);

  Platform::ComPtr<IServerAccess> access;
  const HRESULT created = inProcess ? CreateInProcess(argv[8], access.Receive())
                                    : CoCreateInstanceServerAccess(reinterpret_cast<void**>(access.Receive()));
  if (created != S_OK || !access) return 1;
  steps.Mark("object");
  Platform::ComPtr<ISAStudyTransport> transport;
  if (access->CreateStudyTransport(study, folder, TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0, 0,
                                   transport.Receive()) != S_OK)
    return 2;
  steps.Mark("transport");
  Platform::ComPtr<ISACoeffProvider> provider;
  if (access->CreateCoeffProvider(study, provider.Receive()) != S_OK) return 3;
  if (provider->Initialize({folder + "/" + study}) != S_OK) return 4;
  steps.Mark("provider");
  PIXELINTERFACEATTRIB attributes;
  attributes.bstrImageKey = image;
  attributes.nRows = rows;
  attributes.nCols = cols;
  attributes.nBpp = attributes.nBitsStored = 12;
  attributes.nBitsAllocated = 16;
  attributes.bDataIsUnsigned = 1;
  attributes.nPixelMax = 4095;
  attributes.nPartitionDimension = std::atoi(argv[7]);
  Platform::ComPtr<IPixelData> pixels;
  if (provider->InitImage(&attributes, pixels.Receive()) != S_OK) return 5;
  int32_t version = 0;
  if (pixels->Initialize(&version) != S_OK) return 6;
  steps.Mark("init");
  for (int level = kLevels - 1; level >= 0; --level) {
    SAREQUEST request;
    request.nRows = static_cast<int16_t>(rows);
    request.nCols = static_cast<int16_t>(cols);
    request.nLevel = static_cast<int16_t>(level);
    request.bstrImageKey = image;
    RECONSTRUCTIONTARGET target;
    target.nRows = (rows + (1 << level) - 1) >> level;
    target.nCols = (cols + (1 << level) - 1) >> level;
    target.nPixelLevel = level;
    target.sBytesPerSample = 2;
    int32_t maxQuantLevel = 0, fullyComposed = 0;
    if (pixels->ProcessIssueApply(&request) != S_OK ||
        pixels->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed) != S_OK)
      return 7;
    steps.Mark(("level" + std::to_string(level)).c_str());
  }

  // The views, by name. In process the module's budget is this process's
  // already (Init then answers false); beside a host the viewer has its own.
  const bool ownBudget = MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false);
  steps.Mark("budget");
  std::vector<char> views;
  for (int level = 0; level < kLevels; ++level) {
    const size_t count = static_cast<size_t>((rows + (1 << level) - 1) >> level) * ((cols + (1 << level) - 1) >> level);
    ReadOnlySharedMemoryAllocation view(ZLViewName::Generate(study.c_str(), image.c_str(), static_cast<int16_t>(level)),
                                        static_cast<uint32_t>(count * 2));
    const char* shared = static_cast<const char*>(view.GetAllocation());
    if (!shared) return 8;
    views.insert(views.end(), shared, shared + count * 2);
    view.UnlockAllocation();
  }
  const double roadMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  steps.Mark("views");

  pixels = nullptr;
  provider = nullptr;
  transport = nullptr;
  access = nullptr;
  if (ownBudget) MemoryManager::Fini();
  std::ofstream out(argv[9], std::ios::binary | std::ios::trunc);
  out.write(views.data(), static_cast<std::streamsize>(views.size()));
  if (!out.flush()) return 9;
  std::printf("road %.3f\nsteps%s\n", roadMs, steps.text.c_str());
  return 0;
}
