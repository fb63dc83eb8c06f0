// The server-access module as viewer processes use it: the real module in the
// real surrogate host, each viewer a child process of this test that opens
// the sample study folder, reads an image's views from shared memory by
// their names, sends levels and regions outside the image, and registers
// itself. The host ends when the last registered viewer has ended (killed
// included), not before.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "memory/memproxy/MemoryAllocation.h"
#include "memory/memproxy/MemoryManager.h"
#include "platform/Automation.h"
#include "platform/LocalObjects.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/TestKit.h"
#include "serveraccess/TavioServerAccess/ServerAccess.h"
#include "serveraccess/TavioServerAccess/TavioServerAccess.h"
#include "serveraccess/objbridge/ServerAccessInterfaces.h"
#include "serveraccess/objbridge/objbridge.h"
#include "soloframe/Framework/ZLViewName.h"
#include "soloframe/testing/DamagedStudyFolder.h"
#include "soloframe/testing/StudyFolderWriter.h"

using namespace TavioServerAccessLib;
using namespace StudyFolderSample;
using Platform::E_FAIL;
using Platform::S_OK;

namespace {

constexpr const char* kUserClasses = "HKEY_CURRENT_USER\\Software\\Classes";

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// What a viewer knows of image 0 of the sample study (12-bit unsigned
// samples) when it opens it at `rows` x `cols`.
PIXELINTERFACEATTRIB SampleImageAttributes(int rows, int cols, int partitionDimension) {
  PIXELINTERFACEATTRIB attributes;
  attributes.bstrImageKey = kImages[0];
  attributes.nRows = rows;
  attributes.nCols = cols;
  attributes.nBpp = attributes.nBitsStored = 12;
  attributes.nBitsAllocated = 16;
  attributes.bDataIsUnsigned = 1;
  attributes.nPixelMax = 4095;
  attributes.nPartitionDimension = partitionDimension;
  return attributes;
}

// A viewer: the study folder of SA_STUDY_FOLDER, image 0 composed from its
// coarsest level to full resolution, its full-resolution view compared with
// the source, refusals of what lies outside the image, the quality factor
// set to SA_QUALITY when given, then registered and held until killed.
CALPENO_CHILD_ROLE(Viewer, "viewer") {
  alarm(120);
  const std::string folder = std::getenv("SA_STUDY_FOLDER");
  Platform::ComPtr<IServerAccess> access;
  Platform::ComPtr<ISAStudyTransport> transport;
  Platform::ComPtr<ISACoeffProvider> provider;
  Platform::ComPtr<IPixelData> pixels;
  if (CoCreateInstanceServerAccess(reinterpret_cast<void**>(access.Receive())) != S_OK) _exit(1);
  if (access->CreateStudyTransport(kStudy, folder, TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0, 0,
                                   transport.Receive()) != S_OK)
    _exit(2);
  if (access->CreateCoeffProvider(kStudy, provider.Receive()) != S_OK) _exit(3);
  if (provider->Initialize({folder + "/" + kStudy}) != S_OK) _exit(4);
  PIXELINTERFACEATTRIB attributes = SampleImageAttributes(
      kRows[0], kCols[0],
      CommonCodecMgr::GetPartitionDimension(VqkImageHeader::VERSION_4_0, std::max(kRows[0], kCols[0])));
  if (provider->InitImage(&attributes, pixels.Receive()) != S_OK) _exit(5);
  int32_t version = 0;
  if (pixels->Initialize(&version) != S_OK) _exit(6);
  for (int level = 2; level >= 0; --level) {
    SAREQUEST request;
    request.nRows = static_cast<int16_t>(kRows[0]);
    request.nCols = static_cast<int16_t>(kCols[0]);
    request.nLevel = static_cast<int16_t>(level);
    request.bstrImageKey = kImages[0];
    RECONSTRUCTIONTARGET target;
    target.nRows = (kRows[0] + (1 << level) - 1) >> level;
    target.nCols = (kCols[0] + (1 << level) - 1) >> level;
    target.nPixelLevel = level;
    target.sBytesPerSample = 2;
    int32_t maxQuantLevel = 0, fullyComposed = 0;
    if (pixels->ProcessIssueApply(&request) != S_OK ||
        pixels->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed) != S_OK)
      _exit(7);
  }

  if (!MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false)) _exit(8);
  {
    const size_t count = static_cast<size_t>(kRows[0]) * kCols[0];
    ReadOnlySharedMemoryAllocation view(ZLViewName::Generate(kStudy, kImages[0], 0), static_cast<uint32_t>(count * 2));
    const int16_t* shared = static_cast<const int16_t*>(view.GetAllocation());
    const std::vector<int32_t> source = Pixels(kRows[0], kCols[0], 1);
    bool equal = shared != nullptr;
    for (size_t i = 0; equal && i < count; ++i) equal = shared[i] == source[i];
    if (shared) view.UnlockAllocation();
    Say(equal ? "pixels equal" : "pixels differ");
  }

  // Outside the image: refused, and the host answers on.
  RECONSTRUCTIONTARGET outside;
  outside.nRows = outside.nCols = 10;
  outside.nPixelLevel = 99;
  int32_t maxQuantLevel = 0, fullyComposed = 0;
  const HRESULT level = pixels->ExecuteRequest(&outside, &maxQuantLevel, &fullyComposed);
  outside.nPixelLevel = 0;
  outside.nr0 = kRows[0] - 1;
  const HRESULT region = pixels->ExecuteRequest(&outside, &maxQuantLevel, &fullyComposed);
  SAREQUEST negative;
  negative.nLevel = -1;
  negative.nRows = negative.nCols = 10;
  negative.bstrImageKey = kImages[0];
  const HRESULT shift = pixels->ProcessIssueApply(&negative);
  int16_t current = 0;
  const HRESULT after = pixels->GetCurrentQuantLevel(&current);
  Say(level == E_FAIL && region == E_FAIL && shift == E_FAIL && after == S_OK ? "refusals ok" : "refusals wrong");

  if (const char* quality = std::getenv("SA_QUALITY"))
    provider->SetDefaultQualityFactor(static_cast<int16_t>(std::atoi(quality)));
  int16_t quality = 0;
  provider->GetDefaultQualityFactor(&quality);
  Say("quality " + std::to_string(quality));
  int32_t imageInits = -1;
  transport->GetNumImageInitRequests(&imageInits);
  Say("image-inits " + std::to_string(imageInits));
  if (access->RegisterProcess(getpid()) != S_OK) _exit(9);
  Say("ready");
  for (;;) pause();
}

// A launcher: registers the process SA_REGISTER_PID for it and holds its
// connection until killed.
CALPENO_CHILD_ROLE(Registrar, "registrar") {
  alarm(120);
  Platform::ComPtr<IServerAccess> access;
  if (CoCreateInstanceServerAccess(reinterpret_cast<void**>(access.Receive())) != S_OK) _exit(1);
  if (access->RegisterProcess(std::atoi(std::getenv("SA_REGISTER_PID"))) != S_OK) _exit(2);
  Say("ready");
  for (;;) pause();
}

// A viewer of the damaged-study sample in SA_STUDY_FOLDER: its RGB image
// (whose second and third planes no level sum covers) asked exactly at full
// resolution, the view read by its name; says "level 0 <answer> samples
// <hash of every plane, or none> corrupted <0|1> (<why>)" and ends, its
// objects released.
CALPENO_CHILD_ROLE(DamageViewer, "damage-viewer") {
  alarm(120);
  namespace Damage = DamagedStudyFolder;
  const std::string folder = std::getenv("SA_STUDY_FOLDER");
  const Damage::Picture picture = Damage::Pictures()[1];
  std::string line;
  {
    Platform::ComPtr<IServerAccess> access;
    Platform::ComPtr<ISAStudyTransport> transport;
    Platform::ComPtr<ISACoeffProvider> provider;
    Platform::ComPtr<IPixelData> pixels;
    if (CoCreateInstanceServerAccess(reinterpret_cast<void**>(access.Receive())) != S_OK) _exit(1);
    if (access->CreateStudyTransport(Damage::kStudy, folder, TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0, 0,
                                     transport.Receive()) != S_OK)
      _exit(2);
    if (access->CreateCoeffProvider(Damage::kStudy, provider.Receive()) != S_OK) _exit(3);
    if (provider->Initialize({folder + "/" + Damage::kStudy}) != S_OK) _exit(4);
    PIXELINTERFACEATTRIB attributes;
    attributes.bstrImageKey = picture.key;
    attributes.nRows = picture.rows;
    attributes.nCols = picture.cols;
    attributes.nBpp = attributes.nBitsStored = picture.bits;
    attributes.nBitsAllocated = 8;
    attributes.bDataIsUnsigned = 1;
    attributes.nPartitionDimension = -1;
    if (provider->InitImage(&attributes, pixels.Receive()) != S_OK) _exit(5);
    int32_t version = 0;
    if (pixels->Initialize(&version) != S_OK) _exit(6);
    SAREQUEST request;
    request.bstrImageKey = picture.key;
    request.nRows = static_cast<int16_t>(picture.rows);
    request.nCols = static_cast<int16_t>(picture.cols);
    request.nLevel = 0;
    RECONSTRUCTIONTARGET target;
    target.nRows = picture.rows;
    target.nCols = picture.cols;
    target.nPixelLevel = 0;
    target.sBytesPerSample = 2;
    int32_t maxQuantLevel = -1, fullyComposed = -1;
    const bool answered = pixels->ProcessIssueApply(&request) == S_OK &&
                          pixels->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed) == S_OK;
    std::string shown = "none";
    if (answered) {
      if (!MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false)) _exit(8);
      const size_t count = size_t(picture.planes) * picture.rows * picture.cols;
      ReadOnlySharedMemoryAllocation view(ZLViewName::Generate(Damage::kStudy, picture.key, 0),
                                          static_cast<uint32_t>(count * 2));
      const uint8_t* shared = static_cast<const uint8_t*>(view.GetAllocation());
      if (!shared) _exit(9);
      uint64_t hash = 14695981039346656037ull;
      for (size_t i = 0; i < count * 2; ++i) hash = (hash ^ shared[i]) * 1099511628211ull;
      view.UnlockAllocation();
      shown = std::to_string(hash);
    }
    int16_t corrupted = -1;
    std::string why;
    pixels->Corrupted(&corrupted, &why);
    line = std::string("level 0 ") + (answered ? "S_OK" : "E_FAIL") + " samples " + shown + " corrupted " +
           std::to_string(corrupted) + " (" + why + ")";
  }
  Say(line);
  _exit(0);
}

// How a viewer opens its study: the folders its provider is given (the
// first one's transport is the viewer's; more are further locations of the
// study), and whether it goes on to open the image when Initialize fails
// (as the interface's callers go on after a partial failure).
struct Opening {
  std::vector<std::string> folders;
  bool goOn = false;
};

// One ask of a viewer of image 0 (`rows` x `cols`) through its pixel-data
// object: the whole level at a quality, then the level read by the name
// GetPixelDataSectionName gives. Its line: "<level>:<quality>
// <S_OK|E_FAIL> q<answer> whole<flag> samples <hash of the section's bytes,
// or none>".
std::string AskOnce(IPixelData* pixels, int rows, int cols, int level, int quality) {
  SAREQUEST request;
  request.nRows = static_cast<int16_t>(rows);
  request.nCols = static_cast<int16_t>(cols);
  request.nLevel = static_cast<int16_t>(level);
  request.nDesiredQuantLevel = static_cast<int16_t>(quality);
  request.bstrImageKey = kImages[0];
  RECONSTRUCTIONTARGET target;
  target.nRows = (rows + (1 << level) - 1) >> level;
  target.nCols = (cols + (1 << level) - 1) >> level;
  target.nPixelLevel = level;
  target.nQuantLevel = quality;
  target.sBytesPerSample = 2;
  int32_t answer = -1, whole = -1;
  const bool answered =
      pixels->ProcessIssueApply(&request) == S_OK && pixels->ExecuteRequest(&target, &answer, &whole) == S_OK;
  std::string shown = "none";
  char name[256];
  if (answered && GetPixelDataSectionName(pixels, level, name, sizeof name) == S_OK) {
    const size_t bytes = size_t(target.nRows) * target.nCols * 2;
    try {
      ReadOnlySharedMemoryAllocation view(name, static_cast<uint32_t>(bytes));
      if (const uint8_t* samples = static_cast<const uint8_t*>(view.GetAllocation())) {
        uint64_t hash = 14695981039346656037ull;
        for (size_t i = 0; i < bytes; ++i) hash = (hash ^ samples[i]) * 1099511628211ull;
        view.UnlockAllocation();
        shown = std::to_string(hash);
      }
    } catch (const std::exception&) {
      // No section by that name: nothing to read.
    }
  }
  return std::to_string(level) + ":" + std::to_string(quality) + " " + (answered ? "S_OK" : "E_FAIL") + " q" +
         std::to_string(answer) + " whole" + std::to_string(whole) + " samples " + shown;
}

// A viewer's asks of image 0 of the sample study in `opening`'s folders (of
// `rows` x `cols` samples; its first response at the first ask's quality),
// each "<level>:<quality>" in order, through `access` (the
// host's object through the bridge, or one in process): after each answer
// the level is read by the name GetPixelDataSectionName gives. One line an
// ask: "<level>:<quality> <S_OK|E_FAIL> q<answer> whole<flag> samples <hash
// of the section's bytes, or none>". A failed Initialize gives "no
// provider" alone, or, going on, "initialize failed" before the rest; an
// image not opened ends the lines with "no image".
template <class Access>
std::vector<std::string> AskAndRead(Access& access, const Opening& opening, int rows, int cols,
                                    const std::vector<std::pair<int, int>>& asks,
                                    Platform::ComPtr<IPixelData>& pixels) {
  std::vector<std::string> lines;
  std::vector<Platform::ComPtr<ISAStudyTransport>> transports(opening.folders.size());
  VariantArray keys;
  Platform::ComPtr<ISACoeffProvider> provider;
  for (size_t i = 0; i < opening.folders.size(); ++i) {
    if (access.CreateStudyTransport(kStudy, opening.folders[i], TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0, 0,
                                    transports[i].Receive()) != S_OK)
      return {"no transport"};
    keys.push_back(opening.folders[i] + "/" + kStudy);
  }
  if (access.CreateCoeffProvider(kStudy, provider.Receive()) != S_OK) return {"no provider"};
  if (provider->Initialize(keys) != S_OK) {
    if (!opening.goOn) return {"no provider"};
    lines.push_back("initialize failed");
  }
  PIXELINTERFACEATTRIB attributes = SampleImageAttributes(rows, cols, -1);
  // The first response at the first ask's quality.
  attributes.nQuantLevel = static_cast<int16_t>(asks.empty() ? 0 : asks.front().second);
  int32_t version = 0;
  if (provider->InitImage(&attributes, pixels.Receive()) != S_OK || pixels->Initialize(&version) != S_OK) {
    lines.push_back("no image");
    return lines;
  }
  for (const auto& [level, quality] : asks) lines.push_back(AskOnce(pixels.get(), rows, cols, level, quality));
  return lines;
}

// "2:3,1:3,0:3" as (level, quality) pairs.
std::vector<std::pair<int, int>> ParseAsks(const std::string& text) {
  std::vector<std::pair<int, int>> asks;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(',', at), text.size());
    const std::string ask = text.substr(at, end - at);
    asks.push_back({std::atoi(ask.c_str()), std::atoi(ask.substr(ask.find(':') + 1).c_str())});
    at = end + 1;
  }
  return asks;
}

// A viewer through the bridge: image 0 of the study in SA_STUDY_FOLDER (its
// provider also given SA_SECOND_FOLDER when set, and going on after a failed
// Initialize when SA_GO_ON is set), of SA_ROWS x SA_COLS samples, asked as
// SA_ASKS says (AskAndRead), each answer's line said; then registered, "ready", and held until killed.
CALPENO_CHILD_ROLE(SectionViewer, "section-viewer") {
  alarm(120);
  if (!MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false)) _exit(8);
  Platform::ComPtr<IServerAccess> access;
  if (CoCreateInstanceServerAccess(reinterpret_cast<void**>(access.Receive())) != S_OK) _exit(1);
  Platform::ComPtr<IPixelData> pixels;
  Opening opening{{std::getenv("SA_STUDY_FOLDER")}, std::getenv("SA_GO_ON") != nullptr};
  if (const char* second = std::getenv("SA_SECOND_FOLDER")) opening.folders.push_back(second);
  for (const std::string& line : AskAndRead(*access, opening, std::atoi(std::getenv("SA_ROWS")),
                                            std::atoi(std::getenv("SA_COLS")), ParseAsks(std::getenv("SA_ASKS")),
                                            pixels))
    Say(line);
  if (access->RegisterProcess(getpid()) != S_OK) _exit(9);
  Say("ready");
  for (;;) pause();
}

// A viewer through the bridge that holds image 0 of the study in
// SA_STUDY_FOLDER (SA_ROWS x SA_COLS) and asks for it again at each step the
// test gives (a line on its standard input): its asks (SA_ASKS, AskOnce) at
// opening are said as step 0, those at step n after "step <n> ", each step
// ending with "stepped <n>"; "ready" once it is registered. Ends at the end
// of its input.
CALPENO_CHILD_ROLE(SteppingViewer, "stepping-viewer") {
  alarm(300);
  if (!MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false)) _exit(8);
  Platform::ComPtr<IServerAccess> access;
  if (CoCreateInstanceServerAccess(reinterpret_cast<void**>(access.Receive())) != S_OK) _exit(1);
  Platform::ComPtr<IPixelData> pixels;
  const int rows = std::atoi(std::getenv("SA_ROWS")), cols = std::atoi(std::getenv("SA_COLS"));
  const std::vector<std::pair<int, int>> asks = ParseAsks(std::getenv("SA_ASKS"));
  for (const std::string& line : AskAndRead(*access, {{std::getenv("SA_STUDY_FOLDER")}}, rows, cols, asks, pixels))
    Say("step 0 " + line);
  Say("stepped 0");
  if (access->RegisterProcess(getpid()) != S_OK) _exit(9);
  Say("ready");
  for (int step = 1;; ++step) {
    char c = 0;
    ssize_t n = 0;
    while ((n = ::read(0, &c, 1)) == 1 && c != '\n') {
    }
    if (n != 1) _exit(0);
    for (const auto& [level, quality] : asks)
      Say("step " + std::to_string(step) + " " +
          (pixels ? AskOnce(pixels.get(), rows, cols, level, quality) : std::string("no image")));
    Say("stepped " + std::to_string(step));
  }
}

// Waits for the next line of standard input (or its end): the test's word
// for a brief viewer's next step.
void AwaitStep() {
  char c = 0;
  while (::read(0, &c, 1) == 1 && c != '\n') {
  }
}

// A viewer that comes and goes, one step at a time as the test says (a line
// on its standard input): activates the host and says "activated"; at the
// first step calls it, registers and says "ready"; at the second calls it
// once more and exits. The exit code names what the host refused.
CALPENO_CHILD_ROLE(BriefViewer, "brief-viewer") {
  alarm(60);
  Platform::ComPtr<IServerAccess> access;
  if (CoCreateInstanceServerAccess(reinterpret_cast<void**>(access.Receive())) != S_OK) _exit(1);
  Say("activated");
  AwaitStep();
  if (access->DeleteStudy(kStudy, "key") != E_FAIL) _exit(2);  // answered: no CORBA session
  if (access->RegisterProcess(getpid()) != S_OK) _exit(3);
  Say("ready");
  AwaitStep();
  if (access->DeleteStudy(kStudy, "key") != E_FAIL) _exit(4);
  _exit(0);
}

// A brief viewer (or another role that takes steps from its standard input)
// and the pipe to its standard input; one that still runs when the object
// goes is killed.
class BriefViewer {
 public:
  explicit BriefViewer(const char* role = "brief-viewer", const std::vector<std::string>& variables = {})
      : process_(Start(steps_, role, variables)) {}
  ~BriefViewer() { ::close(steps_); }
  BriefViewer(const BriefViewer&) = delete;
  BriefViewer& operator=(const BriefViewer&) = delete;

  // Lets it take its next step.
  void Step() { EXPECT_EQ(::write(steps_, "\n", 1), 1); }
  Platform::Process& process() { return process_; }

 private:
  static Platform::Process Start(int& steps, const char* role, const std::vector<std::string>& variables) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    Platform::ProcessSpec spec = TestSupport::RoleSpec(role, variables);
    spec.standardInput = ends[0];
    steps = ends[1];
    try {
      Platform::Process process(spec);
      ::close(ends[0]);
      return process;
    } catch (...) {
      ::close(ends[0]);
      ::close(ends[1]);
      steps = -1;
      throw;
    }
  }

  int steps_ = -1;
  Platform::Process process_;
};

// The real module registered as the class; runtime folders of the test's
// own, so its host is the test's; a grace period long enough that only the
// last-viewer rule ends the host while the test runs.
class ServerAccessViewers : public ::testing::Test {
 protected:
  ServerAccessViewers()
      : folderVariable_("SA_STUDY_FOLDER", study_.path().c_str()),
        graceVariable_("CALPENO_SURROGATE_GRACE_MS", "600000") {
    WriteStudyFolder(study_.path());
    EXPECT_EQ(TavioServerAccessModule::RegisterModule(kUserClasses, TAVIOSERVERACCESS_MODULE), S_OK);
  }
  ~ServerAccessViewers() override {
    for (std::optional<Platform::Process>* viewer : {&first_, &second_})
      if (*viewer && (*viewer)->Running()) {
        ::kill((*viewer)->Pid(), SIGKILL);
        (*viewer)->Wait(10000);
      }
  }

  static void StartViewer(std::optional<Platform::Process>& viewer, const std::vector<std::string>& variables = {},
                          const char* role = "viewer") {
    viewer.emplace(TestSupport::StartRole(role, variables));
    EXPECT_TRUE(viewer->WaitForOutput("ready", 60000)) << viewer->Output();
  }
  static void Kill(std::optional<Platform::Process>& viewer) {
    ::kill(viewer->Pid(), SIGKILL);
    ASSERT_TRUE(viewer->Wait(10000));
  }

  TestSupport::ScopedRegistryRoot registry_;
  TestSupport::ScopedRuntimeFolders runtimeFolders_;
  TestSupport::TempFolder study_{"sa-viewers"};
  TestSupport::ScopedVariable folderVariable_;
  TestSupport::ScopedVariable graceVariable_;
  std::optional<Platform::Process> first_, second_;
};

// The second viewer finds the first one's study transport (its image was
// initialised once, through it), provider (its quality factor) and pixel
// object (no second initialisation), and reads the same view.
TEST_F(ServerAccessViewers, TwoViewerProcessesShareTheStudyItsProviderAndItsImages) {
  StartViewer(first_, {"SA_QUALITY=7"});
  StartViewer(second_);
  for (std::optional<Platform::Process>* viewer : {&first_, &second_}) {
    const std::string& output = (*viewer)->Output();
    EXPECT_NE(output.find("pixels equal"), std::string::npos) << output;
    EXPECT_NE(output.find("refusals ok"), std::string::npos) << output;
    EXPECT_NE(output.find("image-inits 1\n"), std::string::npos) << output;
    EXPECT_NE(output.find("quality 7\n"), std::string::npos) << output;
  }
}

// The test's own connection stands for a viewer that never registered: it
// sees the host answer while a registered viewer lives, and lose the host
// once the last registered viewer has been killed.
TEST_F(ServerAccessViewers, TheHostEndsAfterTheLastRegisteredViewerIsKilled) {
  StartViewer(first_);
  StartViewer(second_);
  Platform::ComPtr<IServerAccess> access;
  ASSERT_EQ(CoCreateInstanceServerAccess(reinterpret_cast<void**>(access.Receive())), S_OK);
  Kill(first_);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(access->DeleteStudy(kStudy, "key"), E_FAIL);  // answered: no CORBA session
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Kill(second_);
  HRESULT answer = E_FAIL;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answer != Platform::RPC_E_DISCONNECTED && std::chrono::steady_clock::now() < deadline) {
    answer = access->DeleteStudy(kStudy, "key");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer, Platform::RPC_E_DISCONNECTED);
}

// A client that has activated the host but not yet registered keeps it
// for a moment after the last registered viewer has gone, and once it has
// registered, for good.
TEST_F(ServerAccessViewers, AViewerThatHasJustActivatedTheHostMayStillRegister) {
  BriefViewer viewer;
  viewer.Step();
  ASSERT_TRUE(viewer.process().WaitForOutput("ready", 60000)) << viewer.process().Output();
  Platform::ComPtr<IServerAccess> access;
  ASSERT_EQ(CoCreateInstanceServerAccess(reinterpret_cast<void**>(access.Receive())), S_OK);
  ::kill(viewer.process().Pid(), SIGKILL);
  ASSERT_TRUE(viewer.process().Wait(10000));
  const auto killed = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(access->DeleteStudy(kStudy, "key"), E_FAIL);  // answered: no CORBA session
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(access->RegisterProcess(getpid()), S_OK);
  // Past the moment the unregistered client's wait would have run out.
  std::this_thread::sleep_until(killed + std::chrono::milliseconds(3500));
  EXPECT_EQ(access->DeleteStudy(kStudy, "key"), E_FAIL);
}

// Viewers that open and close one after another all reach the host, none
// cut off by the end of the one before it. In odd cycles the one before ends
// after the next has activated the host and before its first call, so the
// host sees its last registered viewer go while the next has not yet
// registered; in even cycles the one before is told to end as the next
// starts, and the next meets that host or a new one.
TEST_F(ServerAccessViewers, ViewersInQuickSuccessionAllReachTheHost) {
  std::unique_ptr<BriefViewer> previous;
  const auto end = [&previous](int cycle) {
    const Platform::ProcessResult ended = previous->process().Finish(30000);
    EXPECT_EQ(ended.Status(), 0) << "cycle " << cycle << ": " << ended.output;
  };
  for (int cycle = 0; cycle < 10; ++cycle) {
    auto next = std::make_unique<BriefViewer>();
    if (previous && cycle % 2 == 1) {
      ASSERT_TRUE(next->process().WaitForOutput("activated", 30000))
          << "cycle " << cycle << ": " << next->process().Finish(10000).output;
      previous->Step();
      end(cycle - 1);
      next->Step();
    } else if (previous) {
      previous->Step();
      next->Step();
      end(cycle - 1);
    } else {
      next->Step();
    }
    if (!next->process().WaitForOutput("ready", 30000))
      FAIL() << "cycle " << cycle << ": exit " << next->process().Finish(10000).Status() << " "
             << next->process().Output();
    previous = std::move(next);
  }
  previous->Step();
  end(9);
}

// A process registered by a launcher and then by itself stays registered
// when the launcher's connection closes: the test process registers after
// the launcher has registered it, and its host answers on once the launcher
// has been killed.
TEST_F(ServerAccessViewers, AProcessThatRegisteredItselfOutlivesTheLauncherThatRegisteredItFirst) {
  StartViewer(first_, {"SA_REGISTER_PID=" + std::to_string(getpid())}, "registrar");
  Platform::ComPtr<IServerAccess> access;
  ASSERT_EQ(CoCreateInstanceServerAccess(reinterpret_cast<void**>(access.Receive())), S_OK);
  ASSERT_EQ(access->RegisterProcess(getpid()), S_OK);
  Kill(first_);
  // The launcher's end reaches the host within moments; the host answers
  // on for seconds after it.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(access->DeleteStudy(kStudy, "key"), E_FAIL);  // answered: no CORBA session
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A study file whose bytes change in place while its inode and times stay
// (a second, damaged disc of the same image in the same drive; here a bit
// of a detail record of the RGB image flipped and the modification time put
// back) is read again by the host that every viewer shares: the next
// viewer's image is refused as corrupt, never shown from the answer the
// host kept for the old bytes (several of these flips change only planes
// that no level sum covers). The host lives on between the viewers (this
// process is registered), and the file has settled before the first one.
TEST_F(ServerAccessViewers, BytesChangedInPlaceAreReadAgainForTheNextViewer) {
  namespace Damage = DamagedStudyFolder;
  TestSupport::TempFolder damaged("sa-in-place");
  TestSupport::ScopedVariable folder("SA_STUDY_FOLDER", damaged.path().c_str());
  const std::vector<Damage::Picture> pictures = Damage::Pictures();
  Damage::WriteStudy(damaged.path(), pictures);
  const std::string path = Damage::StudyFile(damaged.path());
  const auto written = std::filesystem::last_write_time(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Platform::ComPtr<IServerAccess> access;
  ASSERT_EQ(CoCreateInstanceServerAccess(reinterpret_cast<void**>(access.Receive())), S_OK);
  ASSERT_EQ(access->RegisterProcess(getpid()), S_OK);
  const auto view = [] {
    const Platform::ProcessResult ended = TestSupport::RunRole("damage-viewer");
    EXPECT_EQ(ended.Status(), 0) << ended.output;
    return ended.output;
  };
  const std::string sound = view();
  const size_t at = sound.find("level 0 S_OK samples ");
  ASSERT_NE(at, std::string::npos) << sound;
  const std::string soundSamples = sound.substr(at, sound.find(" corrupted", at) - at);
  const auto flipInPlace = [&](const Damage::Flip& flip) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(flip.fileOffset));
    const int byte = file.get();
    file.seekp(static_cast<std::streamoff>(flip.fileOffset));
    file.put(static_cast<char>(byte ^ (1 << flip.bit)));
    file.close();
    std::filesystem::last_write_time(path, written);
  };
  int flips = 0;
  for (const Damage::Flip& flip : Damage::Flips(damaged.path(), pictures, 6, 138)) {
    if (flip.picture != 1 || flip.record == "coarsest band") continue;
    SCOPED_TRACE(flip.Name(pictures));
    ++flips;
    flipInPlace(flip);
    ASSERT_EQ(std::filesystem::last_write_time(path), written);
    const std::string shown = view();
    EXPECT_NE(shown.find("level 0 E_FAIL samples none corrupted 1"), std::string::npos) << shown;
    // Never other samples answered as sound.
    EXPECT_TRUE(shown.find("S_OK") == std::string::npos || shown.find(soundSamples) != std::string::npos) << shown;
    flipInPlace(flip);  // sound again, for the next flip
  }
  EXPECT_GE(flips, 6);
}

// The in-process server-access object, for the answers the bridge's must
// equal; the host's end left undone.
class InProcessServerAccess : public ServerAccess {
 protected:
  void EndProcess() override {}
};

// What a viewer is answered it can read: a level answered lossy (quant
// level 3) lives in a section of the host's own, and the name the bridge
// gives for it shows the samples the same asks give in process, as does the
// image's name once the exact pass has made every level exact.
TEST_F(ServerAccessViewers, AModuleViewerReadsWhatItIsAnsweredLossyOrExact) {
  const std::string asks = "2:3,1:3,0:3,2:0,1:0,0:0";
  StartViewer(first_, {"SA_ROWS=" + std::to_string(kRows[0]), "SA_COLS=" + std::to_string(kCols[0]), "SA_ASKS=" + asks},
              "section-viewer");
  InProcessServerAccess local;
  ASSERT_EQ(local.FinalConstructSA(), S_OK);
  Platform::ComPtr<IPixelData> pixels;
  const std::vector<std::string> expected =
      AskAndRead(local, {{study_.path()}}, kRows[0], kCols[0], ParseAsks(asks), pixels);
  ASSERT_EQ(expected.size(), 6u) << expected.front();
  EXPECT_NE(expected[2].find("S_OK q3 whole1 samples "), std::string::npos) << expected[2];
  EXPECT_NE(expected[5].find("S_OK q0 whole1 samples "), std::string::npos) << expected[5];
  // A level outside the image has no section; a name longer than the
  // room given is not cut.
  char name[256] = "x";
  EXPECT_EQ(GetPixelDataSectionName(pixels.get(), 99, name, sizeof name), E_FAIL);
  EXPECT_EQ(GetPixelDataSectionName(pixels.get(), 0, name, 8), Platform::E_INVALIDARG);
  EXPECT_EQ(name[0], '\0');
  for (const std::string& line : expected) {
    EXPECT_EQ(line.find("none"), std::string::npos) << line;
    EXPECT_NE(first_->Output().find(line + "\n"), std::string::npos) << line << "\n" << first_->Output();
  }
}

// Module viewers in one host over folders of one study UID, each folder
// another copy (other samples of the same size, or another size) or a link
// to the first: every viewer of the study shares the host's one provider of
// it, and each is shown its own folder's samples, as the same asks show in
// process over that folder alone, whichever viewer came first; a viewer of
// the same study file through a link is shown the same samples.
TEST_F(ServerAccessViewers, ModuleViewersOfCopiesOfAHeldStudyAreEachShownTheirOwnFolder) {
  const std::string asks = "1:3,0:0";
  TestSupport::TempFolder held("sa-held"), sameSize("sa-same-size"), otherSize("sa-other-size");
  WriteOneImageStudyFolder(held.path(), kImages[0], 300, 1);
  WriteOneImageStudyFolder(sameSize.path(), kImages[0], 300, 2);
  WriteOneImageStudyFolder(otherSize.path(), kImages[0], 260, 1);
  const std::string link = otherSize.path() + "/link";
  std::filesystem::create_directory_symlink(held.path(), link);
  InProcessServerAccess local;
  ASSERT_EQ(local.FinalConstructSA(), S_OK);
  std::optional<Platform::Process> third, linked;
  const struct {
    std::optional<Platform::Process>* viewer;
    std::string folder;
    int side;
  } viewers[] = {{&first_, held.path(), 300}, {&second_, sameSize.path(), 300}, {&third, otherSize.path(), 260},
                 {&linked, link, 300}};
  std::vector<std::string> samples;
  for (const auto& v : viewers) {
    SCOPED_TRACE(v.folder);
    StartViewer(*v.viewer,
                {"SA_STUDY_FOLDER=" + v.folder, "SA_ROWS=" + std::to_string(v.side),
                 "SA_COLS=" + std::to_string(v.side), "SA_ASKS=" + asks},
                "section-viewer");
    Platform::ComPtr<IPixelData> pixels;
    const std::vector<std::string> own = AskAndRead(local, {{v.folder}}, v.side, v.side, ParseAsks(asks), pixels);
    ASSERT_EQ(own.size(), 2u) << own.front();
    const std::string& output = (*v.viewer)->Output();
    for (const std::string& line : own) {
      EXPECT_EQ(line.find("none"), std::string::npos) << line;
      EXPECT_NE(output.find(line + "\n"), std::string::npos) << line << "\n" << output;
    }
    samples.push_back(own.back().substr(own.back().rfind(' ') + 1));
  }
  // Three copies, three exact images; the link shows the first one's.
  EXPECT_NE(samples[0], samples[1]);
  EXPECT_NE(samples[0], samples[2]);
  EXPECT_EQ(samples[0], samples[3]);
  Kill(third);
  Kill(linked);
}

// A second module viewer beside one that holds the study from a folder,
// over a copy of the study: as its own folder, or as a second location its
// provider is given beside the held folder; going on after a failed
// Initialize. Every answer with success shows the samples the same asks
// show in process over one of the viewer's own folders alone: a viewer of a
// copy alone is shown the copy (other samples are served, a byte changed
// under its kept checksum is refused as damage), never the held folder's
// unless the copy's images are the held ones. A viewer of the held folder
// after them is served as before.
TEST_F(ServerAccessViewers, ASecondViewerOfACopyIsShownItsOwnFoldersSamplesNeverAnotherCopys) {
  const std::string asks = "1:3,0:0";
  TestSupport::TempFolder held("sa-held"), identical("sa-identical"), other("sa-other"), changed("sa-changed");
  WriteOneImageStudyFolder(held.path(), kImages[0], 300, 1);
  const std::string heldFile = held.path() + "/" + kStudy + ".vqk";
  std::filesystem::copy_file(heldFile, identical.path() + "/" + kStudy + ".vqk");
  std::filesystem::last_write_time(identical.path() + "/" + kStudy + ".vqk",
                                   std::filesystem::last_write_time(heldFile));
  WriteOneImageStudyFolder(other.path(), kImages[0], 300, 2);
  {
    // One byte of the coded image changed, its stored checksum kept.
    std::filesystem::copy_file(heldFile, changed.path() + "/" + kStudy + ".vqk");
    VqkFF file;
    file.Open(heldFile.c_str(), 0);
    VqkComponentPtr component = file.OpenComponent(kImages[0], VqkComponent::TypeImage);
    std::fstream bytes(changed.path() + "/" + kStudy + ".vqk", std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>(component->Id() + static_cast<uint64_t>(component->UsedSize()) / 2);
    bytes.seekg(at);
    const char byte = static_cast<char>(bytes.get() ^ 0x10);
    bytes.seekp(at);
    bytes.put(byte);
    ASSERT_TRUE(bytes.good());
  }
  // What each folder alone shows in process, before any viewer holds one.
  const auto own = [&asks](const std::string& folder) {
    InProcessServerAccess local;
    EXPECT_EQ(local.FinalConstructSA(), S_OK);
    Platform::ComPtr<IPixelData> pixels;
    return AskAndRead(local, {{folder}}, 300, 300, ParseAsks(asks), pixels);
  };
  const std::vector<std::string> heldLines = own(held.path());
  ASSERT_EQ(heldLines.size(), 2u) << heldLines.front();
  const struct {
    const char* name;
    std::string folder;
    bool served;
  } copies[] = {{"other samples", other.path(), true},
                {"a byte changed under its kept checksum", changed.path(), false},
                {"byte-identical", identical.path(), true}};
  // A viewer's line for each ask, "" for an ask it did not reach.
  const auto answers = [&asks](const std::string& output) {
    std::vector<std::string> lines;
    for (const auto& [level, quality] : ParseAsks(asks)) {
      const size_t at = output.find(std::to_string(level) + ":" + std::to_string(quality) + " ");
      lines.push_back(at == std::string::npos ? "" : output.substr(at, output.find('\n', at) - at));
    }
    return lines;
  };
  std::map<std::string, std::vector<std::string>> alone;
  for (const auto& copy : copies) {
    std::string text;
    for (const std::string& line : own(copy.folder)) text += line + "\n";
    alone[copy.folder] = answers(text);
  }

  const auto start = [&asks](std::optional<Platform::Process>& viewer, const std::vector<std::string>& more) {
    std::vector<std::string> variables = {"SA_ROWS=300", "SA_COLS=300", "SA_ASKS=" + asks, "SA_GO_ON=1"};
    variables.insert(variables.end(), more.begin(), more.end());
    StartViewer(viewer, variables, "section-viewer");
  };
  const auto samples = [](const std::string& line) { return line.substr(line.rfind(' ') + 1); };
  start(first_, {"SA_STUDY_FOLDER=" + held.path()});
  EXPECT_EQ(answers(first_->Output()), heldLines) << first_->Output();
  // The shared image as a viewer of the held folder now finds it (exact
  // once the first viewer's exact ask made it so).
  start(second_, {"SA_STUDY_FOLDER=" + held.path()});
  const std::vector<std::string> shared = answers(second_->Output());
  std::vector<std::string> heldSamples;
  for (const std::string& line : heldLines) heldSamples.push_back(samples(line));
  for (const std::string& line : shared) heldSamples.push_back(samples(line));
  for (const auto& copy : copies)
    for (const bool secondLocation : {false, true}) {
      SCOPED_TRACE(std::string(copy.name) + (secondLocation ? ", a second location" : ", its own folder"));
      std::optional<Platform::Process> viewer;
      start(viewer, secondLocation ? std::vector<std::string>{"SA_STUDY_FOLDER=" + held.path(),
                                                               "SA_SECOND_FOLDER=" + copy.folder}
                                   : std::vector<std::string>{"SA_STUDY_FOLDER=" + copy.folder});
      const std::string output = viewer->Output();
      const std::vector<std::string> lines = answers(output);
      int served = 0;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(" S_OK ") == std::string::npos) continue;
        ++served;
        const bool itsCopys = samples(lines[i]) == samples(alone[copy.folder][i]);
        const bool heldOnes = std::count(heldSamples.begin(), heldSamples.end(), samples(lines[i])) > 0;
        if (secondLocation) {
          EXPECT_TRUE(itsCopys || heldOnes) << output;
        } else {
          EXPECT_EQ(lines[i], alone[copy.folder][i]) << output;
        }
      }
      if (!secondLocation) {
        EXPECT_EQ(served, copy.served ? 2 : 0) << output;
        EXPECT_EQ(output.find("initialize failed"), std::string::npos) << output;
      }
      Kill(viewer);
    }
  std::optional<Platform::Process> after;
  start(after, {"SA_STUDY_FOLDER=" + held.path()});
  EXPECT_EQ(answers(after->Output()), shared) << after->Output();
  Kill(after);
}

// Two locations of one study in the host: a folder and a copy of it (cp
// -a), viewers of each holding image 0 and asking for every level exactly
// again at each step; then another version copied over the copy, then over
// the folder. Every answer with success is the level whole of the version
// the asking viewer's own folder holds now, or of the one it was bound to;
// a viewer that opens the image after a change is shown its folder's
// version at every level.
TEST_F(ServerAccessViewers, EachModuleViewerIsShownItsOwnFoldersVersionWhateverTheOtherLocationBecomes) {
  const std::string asks = "2:0,1:0,0:0";
  const std::vector<std::pair<int, int>> parsed = ParseAsks(asks);
  TestSupport::TempFolder local("sa-local"), copy("sa-copy"), versions("sa-second");
  WriteOneImageStudyFolder(local.path(), kImages[0], 300, 1);
  WriteOneImageStudyFolder(versions.path(), kImages[0], 300, 2);
  const std::string file = std::string("/") + kStudy + ".vqk";
  ASSERT_TRUE(TestSupport::Run({"cp", "-a", local.path() + file, copy.path() + "/"}).Succeeded());
  const auto samples = [](const std::string& line) { return line.substr(line.rfind(' ') + 1); };
  // Each version's samples at each ask, as a viewer of that version alone
  // is shown them in process.
  std::vector<std::string> shownOf[3];
  {
    TestSupport::TempFolder first("sa-first");
    WriteOneImageStudyFolder(first.path(), kImages[0], 300, 1);
    InProcessServerAccess alone;
    ASSERT_EQ(alone.FinalConstructSA(), S_OK);
    for (const int version : {1, 2}) {
      Platform::ComPtr<IPixelData> pixels;
      const std::vector<std::string> lines =
          AskAndRead(alone, {{version == 1 ? first.path() : versions.path()}}, 300, 300, parsed, pixels);
      ASSERT_EQ(lines.size(), parsed.size()) << lines.front();
      for (const std::string& line : lines) {
        ASSERT_NE(line.find(" S_OK q0 whole1 "), std::string::npos) << line;
        shownOf[version].push_back(samples(line));
      }
    }
    for (size_t i = 0; i < parsed.size(); ++i) ASSERT_NE(shownOf[1][i], shownOf[2][i]);
  }
  const std::string folders[] = {local.path(), copy.path()};
  int current[] = {1, 1};  // the version each folder holds
  struct Held {
    std::unique_ptr<BriefViewer> viewer;
    int folder;
    int bound;
    int steps;
  };
  std::vector<Held> held;
  // The version a viewer's line of ask i at `step` shows: -1 for no
  // success, 0 for neither version.
  const auto shown = [&](Held& viewer, int step, size_t i) {
    const std::string& output = viewer.viewer->process().Output();
    const std::string prefix = "step " + std::to_string(step) + " " + std::to_string(parsed[i].first) + ":" +
                               std::to_string(parsed[i].second) + " ";
    const size_t at = output.find(prefix);
    if (at == std::string::npos) return -1;
    const std::string line = output.substr(at, output.find('\n', at) - at);
    if (line.find(" S_OK ") == std::string::npos) return -1;
    return samples(line) == shownOf[1][i] ? 1 : samples(line) == shownOf[2][i] ? 2 : 0;
  };
  const auto open = [&](int folder) {
    auto viewer = std::make_unique<BriefViewer>(
        "stepping-viewer", std::vector<std::string>{"SA_STUDY_FOLDER=" + folders[folder], "SA_ROWS=300",
                                                    "SA_COLS=300", "SA_ASKS=" + asks});
    ASSERT_TRUE(viewer->process().WaitForOutput("ready", 60000)) << viewer->process().Output();
    held.push_back({std::move(viewer), folder, current[folder], 0});
    for (size_t i = 0; i < parsed.size(); ++i)
      EXPECT_EQ(shown(held.back(), 0, i), current[folder])
          << "a new viewer of " << folders[folder] << ", ask " << i << "\n" << held.back().viewer->process().Output();
  };
  const auto stepAll = [&](const char* when) {
    for (Held& viewer : held) viewer.viewer->Step();
    for (Held& viewer : held) {
      const int step = ++viewer.steps;
      ASSERT_TRUE(viewer.viewer->process().WaitForOutput("stepped " + std::to_string(step), 60000))
          << viewer.viewer->process().Output();
      for (size_t i = 0; i < parsed.size(); ++i) {
        const int version = shown(viewer, step, i);
        if (version < 0) continue;
        EXPECT_TRUE(version == current[viewer.folder] || version == viewer.bound)
            << when << ": a viewer of " << folders[viewer.folder] << " (bound to version " << viewer.bound
            << ", its folder at " << current[viewer.folder] << ") was shown " << version << " at ask " << i;
      }
    }
  };
  open(0);
  open(1);
  stepAll("before any change");
  for (const int changed : {1, 0}) {
    const std::string path = folders[changed] + file;
    TestSupport::WaitPastLastChange(path);
    ASSERT_TRUE(TestSupport::Run({"cp", versions.path() + file, path}).Succeeded());
    current[changed] = 2;
    stepAll(changed == 1 ? "the copy changed" : "both changed");
    open(0);
    open(1);
    stepAll(changed == 1 ? "the copy changed, new viewers open" : "both changed, new viewers open");
  }
}

}  // namespace
