// The server-access object, its coefficient providers and pixel-data objects
// inside one process, over a study folder: sharing through the registries,
// the road of an image's pixels into a view in shared memory, what the
// object refuses from a viewer (configurations, sizes, levels, regions, calls
// before Initialize, foreign processes), and the end of the host when its
// last registered process has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "memory/memproxy/MemoryAllocation.h"
#include "platform/Automation.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/Peer.h"
#include "platform/testing/TestKit.h"
#include "serveraccess/TavioServerAccess/SACoeffProvider.h"
#include "serveraccess/TavioServerAccess/SAPixelData.h"
#include "serveraccess/TavioServerAccess/ServerAccess.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/SAPixelInterface.h"
#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/Framework/ZLViewName.h"
#include "soloframe/Transport/LoadBalancing/SALoadBalancingProvider.h"
#include "soloframe/testing/DamagedStudyFolder.h"
#include "soloframe/testing/StudyFolderWriter.h"

using namespace TavioServerAccessLib;
using namespace StudyFolderSample;
using Platform::E_FAIL;
using Platform::E_INVALIDARG;
using Platform::S_OK;

namespace {

// The object with the host's end recorded instead of done.
class TestServerAccess : public ServerAccess {
 public:
  std::atomic<int> ends{0};

 protected:
  void EndProcess() override { ++ends; }
};

// What a viewer tells of an image of the sample study.
PIXELINTERFACEATTRIB Attributes(int image) {
  PIXELINTERFACEATTRIB a;
  a.bstrImageKey = kImages[image];
  a.nRows = kRows[image];
  a.nCols = kCols[image];
  a.nBpp = 12;
  a.nBitsStored = 12;
  a.nBitsAllocated = 16;
  a.bDataIsUnsigned = 1;
  a.nPixelMax = 4095;
  a.nPartitionDimension =
      CommonCodecMgr::GetPartitionDimension(VqkImageHeader::VERSION_4_0, std::max(kRows[image], kCols[image]));
  return a;
}

const char* const kOtherStudy = "1.2.840.99.8";

class ServerAccessObject : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteStudyFolder(folder_.path());
    // A second study in the same folder.
    std::filesystem::copy_file(folder_.path() + "/" + kStudy + ".vqk", folder_.path() + "/" + kOtherStudy + ".vqk");
    ASSERT_EQ(access_.FinalConstructSA(), S_OK);
  }

  HRESULT Transport(ISAStudyTransport** out, const std::string& uid = kStudy) {
    return access_.CreateStudyTransport(uid, folder_.path(), TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0, 0, out);
  }
  std::string Key() const { return folder_.path() + "/" + kStudy; }

  // Transport, provider and an initialised pixel object of an image.
  void OpenImage(Platform::ComPtr<ISAStudyTransport>& transport, Platform::ComPtr<ISACoeffProvider>& provider,
                 Platform::ComPtr<IPixelData>& pixels, int image = 0) {
    ASSERT_EQ(Transport(transport.Receive()), S_OK);
    ASSERT_EQ(access_.CreateCoeffProvider(kStudy, provider.Receive()), S_OK);
    ASSERT_EQ(provider->Initialize({Key()}), S_OK);
    PIXELINTERFACEATTRIB attributes = Attributes(image);
    ASSERT_EQ(provider->InitImage(&attributes, pixels.Receive()), S_OK);
    int32_t version = 0;
    ASSERT_EQ(pixels->Initialize(&version), S_OK);
  }

  TestSupport::TempFolder folder_{"sa-object"};
  TestServerAccess access_;
};

TEST_F(ServerAccessObject, StudyKeysAndStudyUIDsNameSharedObjects) {
  Platform::ComPtr<ISAStudyTransport> first, again, otherStudy;
  ASSERT_EQ(Transport(first.Receive()), S_OK);
  ASSERT_EQ(Transport(again.Receive()), S_OK);
  EXPECT_EQ(first.get(), again.get());
  // A folder's transports are keyed by the folder and the study UID.
  ASSERT_EQ(Transport(otherStudy.Receive(), kOtherStudy), S_OK);
  EXPECT_NE(first.get(), otherStudy.get());
  std::string url;
  ASSERT_EQ(first->GetURL(&url), S_OK);
  EXPECT_EQ(url, Key());

  Platform::ComPtr<ISACoeffProvider> provider, sameProvider, otherProvider;
  ASSERT_EQ(access_.CreateCoeffProvider(kStudy, provider.Receive()), S_OK);
  ASSERT_EQ(access_.CreateCoeffProvider(kStudy, sameProvider.Receive()), S_OK);
  ASSERT_EQ(access_.CreateCoeffProvider(kOtherStudy, otherProvider.Receive()), S_OK);
  // Each viewer has its own face of the study's one provider.
  const auto study = [](const Platform::ComPtr<ISACoeffProvider>& face) {
    return static_cast<SAViewerCoeffProvider*>(face.get())->GetStudyProvider();
  };
  EXPECT_NE(provider.get(), sameProvider.get());
  EXPECT_EQ(study(provider), study(sameProvider));
  EXPECT_NE(study(provider), study(otherProvider));

  // A key named twice, or again later, gives one coefficient transport; an
  // unknown key is skipped and said so.
  EXPECT_EQ(provider->Initialize({Key(), Key()}), S_OK);
  EXPECT_EQ(provider->Initialize({Key(), std::string("/nowhere/1.2"), std::nullopt}), E_INVALIDARG);
  EXPECT_EQ(static_cast<SAViewerCoeffProvider*>(provider.get())->GetLocationProvider()->GetTransports().size(), 1u);

  int16_t quality = 0;
  EXPECT_EQ(provider->SetDefaultQualityFactor(-1), S_OK);
  EXPECT_EQ(sameProvider->GetDefaultQualityFactor(&quality), S_OK);
  EXPECT_EQ(quality, -1);
}

// An image opened twice is one object, initialised against its study once;
// its full-resolution view, read by its name, is the source image.
TEST_F(ServerAccessObject, AnImageIsInitialisedOnceAndItsViewHoldsTheSourcePixels) {
  Platform::ComPtr<ISAStudyTransport> transport;
  Platform::ComPtr<ISACoeffProvider> provider;
  Platform::ComPtr<IPixelData> pixels, again;
  OpenImage(transport, provider, pixels);
  PIXELINTERFACEATTRIB attributes = Attributes(0);
  ASSERT_EQ(provider->InitImage(&attributes, again.Receive()), S_OK);
  EXPECT_EQ(pixels.get(), again.get());
  EXPECT_EQ(attributes.nBytesPerPixel, 2);
  int32_t requests = 0;
  ASSERT_EQ(transport->GetNumImageInitRequests(&requests), S_OK);
  EXPECT_EQ(requests, 1);

  SAREQUEST request;
  request.nRows = static_cast<int16_t>(kRows[0]);
  request.nCols = static_cast<int16_t>(kCols[0]);
  request.bstrImageKey = kImages[0];
  ASSERT_EQ(pixels->ProcessIssueApply(&request), S_OK);
  RECONSTRUCTIONTARGET target;
  target.nRows = kRows[0];
  target.nCols = kCols[0];
  target.sBytesPerSample = 2;
  const auto fields = [](const RECONSTRUCTIONTARGET& t) {
    return std::make_tuple(t.nr0, t.nRows, t.nc0, t.nCols, t.nPixelLevel, t.nQuantLevel, t.sBytesPerSample,
                           t.bDataIsAssigned, t.bDisableImageProcessing);
  };
  const auto sent = fields(target);
  int32_t maxQuantLevel = -2, fullyComposed = -1;
  ASSERT_EQ(pixels->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed), S_OK);
  EXPECT_EQ(fields(target), sent);  // the caller's record stays as it was
  EXPECT_EQ(fullyComposed, 1);
  EXPECT_EQ(maxQuantLevel, 0);

  const size_t count = static_cast<size_t>(kRows[0]) * kCols[0];
  ReadOnlySharedMemoryAllocation view(ZLViewName::Generate(kStudy, kImages[0], 0), static_cast<uint32_t>(count * 2));
  const int16_t* shared = static_cast<const int16_t*>(view.GetAllocation());
  ASSERT_NE(shared, nullptr);
  const std::vector<int32_t> source = Pixels(kRows[0], kCols[0], 1);
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(shared[i], source[i]) << "pixel " << i;
  view.UnlockAllocation();
}

// A view whose section the memory budget cannot give (here the name of the
// section it composes in is held by another process at a smaller size) is
// no view: the viewer's calls fail and the log says why, never S_OK over a
// missing image. Once the name is free the same calls succeed.
TEST_F(ServerAccessObject, AViewTheBudgetCannotGiveFailsTheViewersCallsAndSaysWhy) {
  if (TestSupport::ChildRole() == "holder") {
    SharedMemoryAllocation held(std::getenv("HELD_NAME"), 4096);
    ASSERT_TRUE(held.IsAllocated());
    std::printf("held\n");
    std::fflush(stdout);
    const std::string release = std::getenv("RELEASE_FILE");
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return access(release.c_str(), F_OK) == 0; }, 60000));
    held.UnlockAllocation();
    return;
  }
  Platform::ComPtr<ISAStudyTransport> transport;
  Platform::ComPtr<ISACoeffProvider> provider;
  Platform::ComPtr<IPixelData> pixels;
  OpenImage(transport, provider, pixels);
  auto& image =
      dynamic_cast<SAVexelonPixelInterface&>(static_cast<SAPixelData*>(pixels.get())->GetPixelData().Impl());
  TestSupport::TempFolder signals("sa-holder");
  const std::string release = signals.path() + "/release";
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  Platform::Process holder = TestSupport::StartChildRole(
      std::string(test->test_suite_name()) + "." + test->name(), "holder",
      {"RELEASE_FILE=" + release, "HELD_NAME=" + SAZoomLevelView::OwnSectionName(image, 0)});
  ASSERT_TRUE(holder.WaitForOutput("held", 30000)) << holder.Output();

  SAREQUEST request;
  request.nRows = static_cast<int16_t>(kRows[0]);
  request.nCols = static_cast<int16_t>(kCols[0]);
  request.bstrImageKey = kImages[0];
  RECONSTRUCTIONTARGET target;
  target.nRows = kRows[0];
  target.nCols = kCols[0];
  target.sBytesPerSample = 2;
  int32_t maxQuantLevel = 0, fullyComposed = 0;
  {
    TestSupport::LogCapture log;
    EXPECT_EQ(pixels->ProcessIssueApply(&request), E_FAIL);
    EXPECT_EQ(pixels->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed), E_FAIL);
    const std::string why = "holds 4096 bytes, fewer than the " + std::to_string(kRows[0] * kCols[0] * 2) + " asked";
    EXPECT_TRUE(log.Contains(why)) << log.Text();
    EXPECT_TRUE(log.Contains("level 0 has no view")) << log.Text();
  }
  std::ofstream(release).put('x');
  EXPECT_TRUE(holder.Finish(30000).Succeeded()) << holder.Output();

  EXPECT_EQ(pixels->ProcessIssueApply(&request), S_OK);
  EXPECT_EQ(pixels->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed), S_OK);
  EXPECT_EQ(fullyComposed, 1);
}

// What the pixel interface cannot do reaches the viewer as a failure, never
// as S_OK over a black view: an image whose partition side is not the one
// it is coded in (what a server's wrong PartitionSize leaves behind) fails
// ProcessIssueApply and ExecuteRequest at every level, says why, leaves
// the outputs and no level fully composed; a region whose coefficients
// were never fetched fails ExecuteRequest until they are.
TEST_F(ServerAccessObject, FailuresOfThePixelInterfaceFailTheViewersCalls) {
  Platform::ComPtr<ISAStudyTransport> transport;
  Platform::ComPtr<ISACoeffProvider> provider;
  Platform::ComPtr<IPixelData> pixels;
  ASSERT_EQ(Transport(transport.Receive()), S_OK);
  ASSERT_EQ(access_.CreateCoeffProvider(kStudy, provider.Receive()), S_OK);
  ASSERT_EQ(provider->Initialize({Key()}), S_OK);
  PIXELINTERFACEATTRIB attributes = Attributes(0);
  ASSERT_EQ(provider->InitImage(&attributes, pixels.Receive()), S_OK);
  PixelData& data = static_cast<SAPixelData*>(pixels.get())->GetPixelData();
  data.GetPIParams()->partitionDimension /= 2;
  int32_t version = 0;
  ASSERT_EQ(pixels->Initialize(&version), S_OK);
  const int levels = data.Impl().GetXformLevels();
  ASSERT_GE(levels, 1);
  for (int level = levels - 1; level >= 0; --level) {
    SCOPED_TRACE("level " + std::to_string(level));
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
    int32_t maxQuantLevel = -7, fullyComposed = -7;
    TestSupport::LogCapture log;
    EXPECT_EQ(pixels->ProcessIssueApply(&request), E_FAIL);
    EXPECT_EQ(pixels->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed), E_FAIL);
    EXPECT_EQ(maxQuantLevel, -7);
    EXPECT_EQ(fullyComposed, -7);
    EXPECT_TRUE(log.ContainsAt(LM_ERROR, "could not be reconstructed: Cannot decode this server response"))
        << log.Text();
    EXPECT_FALSE(data.Impl().GetFullyComposedAt(static_cast<short>(level)));
  }
  int16_t corrupted = 0;
  std::string why;
  EXPECT_EQ(pixels->Corrupted(&corrupted, &why), S_OK);
  EXPECT_EQ(corrupted, 1);

  // A sound image: a level asked before its blocks fails, then succeeds.
  Platform::ComPtr<IPixelData> sound;
  PIXELINTERFACEATTRIB other = Attributes(1);
  ASSERT_EQ(provider->InitImage(&other, sound.Receive()), S_OK);
  ASSERT_EQ(sound->Initialize(&version), S_OK);
  RECONSTRUCTIONTARGET target;
  target.nRows = kRows[1];
  target.nCols = kCols[1];
  target.sBytesPerSample = 2;
  int32_t maxQuantLevel = 0, fullyComposed = 0;
  SAREQUEST corner;
  corner.nRows = corner.nCols = 8;
  corner.bstrImageKey = kImages[1];
  ASSERT_EQ(sound->ProcessIssueApply(&corner), S_OK);
  EXPECT_EQ(sound->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed), E_FAIL);
  SAREQUEST whole;
  whole.nRows = static_cast<int16_t>(kRows[1]);
  whole.nCols = static_cast<int16_t>(kCols[1]);
  whole.bstrImageKey = kImages[1];
  ASSERT_EQ(sound->ProcessIssueApply(&whole), S_OK);
  EXPECT_EQ(sound->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed), S_OK);
  EXPECT_EQ(fullyComposed, 1);
}

// A region given at full resolution is divided by its level: (200, 50,
// 160, 20) at level 1 is rows 100-124 and columns 80-89 of level 1 (150 by
// 130), which lie inside it, so coefficients are fetched; undivided the
// region would lie outside the level and nothing would be.
TEST_F(ServerAccessObject, ARegionIsDividedByItsLevel) {
  Platform::ComPtr<ISAStudyTransport> transport;
  Platform::ComPtr<ISACoeffProvider> provider;
  Platform::ComPtr<IPixelData> pixels;
  OpenImage(transport, provider, pixels);
  ASSERT_EQ(static_cast<SAPixelData*>(pixels.get())->GetPixelData().Impl().GetXformLevels(), 2);
  int32_t before = 0, after = 0;
  ASSERT_EQ(transport->GetNumRequests(&before), S_OK);
  SAREQUEST request;
  request.nFromRow = 200;
  request.nRows = 50;
  request.nFromCol = 160;
  request.nCols = 20;
  request.nLevel = 1;
  request.bstrImageKey = kImages[0];
  ASSERT_EQ(pixels->ProcessIssueApply(&request), S_OK);
  ASSERT_EQ(transport->GetNumRequests(&after), S_OK);
  EXPECT_EQ(after, before + 1);
  RECONSTRUCTIONTARGET target;
  target.nr0 = 100;
  target.nRows = 25;
  target.nc0 = 80;
  target.nCols = 10;
  target.nPixelLevel = 1;
  target.sBytesPerSample = 2;
  int32_t maxQuantLevel = 0, fullyComposed = 0;
  EXPECT_EQ(pixels->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed), S_OK);
}

// Levels and regions come from viewers: outside the image they are refused
// before anything is shifted, mapped or written, and the object lives on.
TEST_F(ServerAccessObject, LevelsAndRegionsOutsideTheImageAreRefused) {
  Platform::ComPtr<ISAStudyTransport> transport;
  Platform::ComPtr<ISACoeffProvider> provider;
  Platform::ComPtr<IPixelData> pixels;
  OpenImage(transport, provider, pixels);
  int levelRows = kRows[0], levelCols = kCols[0];
  struct Case {
    int32_t r0, rows, c0, cols, level;
  };
  const int top = 64;  // past any level of the image
  for (const Case& c :
       {Case{0, 10, 0, 10, -1}, Case{0, 10, 0, 10, top}, Case{0, 10, 0, 10, 1 << 20}, Case{-1, 10, 0, 10, 0},
        Case{0, 10, -5, 10, 0}, Case{0, 0, 0, 10, 0}, Case{0, 10, 0, -3, 0}, Case{levelRows - 5, 10, 0, 10, 0},
        Case{0, 10, levelCols, 1, 0}, Case{INT32_MAX, 2, 0, 10, 0}, Case{0, levelRows, 0, levelCols, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.r0 << "," << c.rows << "," << c.c0 << "," << c.cols << " @" << c.level);
    RECONSTRUCTIONTARGET target;
    target.nr0 = c.r0;
    target.nRows = c.rows;
    target.nc0 = c.c0;
    target.nCols = c.cols;
    target.nPixelLevel = c.level;
    target.sBytesPerSample = 2;
    int32_t maxQuantLevel = 0, fullyComposed = 0;
    EXPECT_EQ(pixels->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed), E_FAIL);
    if (c.level < 0 || c.level >= top || c.r0 < 0 || c.c0 < 0 || c.rows < 0 || c.cols < 0) {
      SAREQUEST request;
      request.nFromRow = static_cast<int16_t>(std::max(-1, std::min(c.r0, 100)));
      request.nRows = static_cast<int16_t>(std::max(-1, std::min(c.rows, 100)));
      request.nFromCol = static_cast<int16_t>(std::max(-5, std::min(c.c0, 100)));
      request.nCols = static_cast<int16_t>(std::max(-3, std::min(c.cols, 100)));
      request.nLevel = static_cast<int16_t>(std::min(c.level, 1000));
      request.bstrImageKey = kImages[0];
      EXPECT_EQ(pixels->ProcessIssueApply(&request), E_FAIL);
    }
  }
  int16_t level = -1;
  EXPECT_EQ(pixels->GetCurrentQuantLevel(&level), S_OK);
}

// Before Initialize there is no pixel interface: every method but
// Initialize refuses.
TEST_F(ServerAccessObject, APixelObjectRefusesEverythingBeforeInitialize) {
  Platform::ComPtr<ISAStudyTransport> transport;
  Platform::ComPtr<ISACoeffProvider> provider;
  Platform::ComPtr<IPixelData> pixels;
  ASSERT_EQ(Transport(transport.Receive()), S_OK);
  ASSERT_EQ(access_.CreateCoeffProvider(kStudy, provider.Receive()), S_OK);
  ASSERT_EQ(provider->Initialize({Key()}), S_OK);
  PIXELINTERFACEATTRIB attributes = Attributes(1);
  ASSERT_EQ(provider->InitImage(&attributes, pixels.Receive()), S_OK);
  int16_t level = 0;
  std::string text;
  float ratio = 0;
  int32_t a = 0, b = 0;
  SAREQUEST request;
  RECONSTRUCTIONTARGET target;
  target.nRows = target.nCols = 1;
  EXPECT_EQ(pixels->GetCurrentQuantLevel(&level), E_FAIL);
  EXPECT_EQ(pixels->GetDefaultQuantLevel(&level), E_FAIL);
  EXPECT_EQ(pixels->Decache(), E_FAIL);
  EXPECT_EQ(pixels->Lossy(&level), E_FAIL);
  EXPECT_EQ(pixels->Corrupted(&level, &text), E_FAIL);
  EXPECT_EQ(pixels->GetCompressionRatio(&ratio), E_FAIL);
  EXPECT_EQ(pixels->ProcessIssueApply(&request), E_FAIL);
  EXPECT_EQ(pixels->ExecuteRequest(&target, &a, &b), E_FAIL);
  EXPECT_EQ(pixels->GetExpectedMinMax(&a, &b), E_FAIL);
  ASSERT_EQ(pixels->Initialize(&a), S_OK);
  EXPECT_EQ(pixels->Corrupted(&level, &text), S_OK);
  EXPECT_EQ(level, 0);
}

// A viewer may let go of the provider before its images: they keep it.
TEST_F(ServerAccessObject, PixelObjectsKeepTheirProviderAndTransports) {
  Platform::ComPtr<ISAStudyTransport> transport;
  Platform::ComPtr<ISACoeffProvider> provider;
  Platform::ComPtr<IPixelData> pixels;
  OpenImage(transport, provider, pixels);
  transport = nullptr;
  provider = nullptr;
  SAREQUEST request;
  request.nRows = 40;
  request.nCols = 40;
  request.nLevel = 1;
  request.bstrImageKey = kImages[0];
  EXPECT_EQ(pixels->ProcessIssueApply(&request), S_OK);
  // The provider is still the study's: asked again, it is the same one,
  // and its image is still open from the folder a viewer names again.
  Platform::ComPtr<ISACoeffProvider> again;
  ASSERT_EQ(access_.CreateCoeffProvider(kStudy, again.Receive()), S_OK);
  ASSERT_EQ(again->Initialize({Key()}), S_OK);
  PIXELINTERFACEATTRIB attributes = Attributes(0);
  Platform::ComPtr<IPixelData> same;
  ASSERT_EQ(again->InitImage(&attributes, same.Receive()), S_OK);
  EXPECT_EQ(same.get(), pixels.get());
}

// A study file copied to `to`, one byte of image 0's coded bytes changed and
// the checksum the file stores with it kept (the stale one a damaged copy
// keeps).
void CopyWithAByteChanged(const std::string& from, const std::string& to) {
  const std::string source = from + "/" + kStudy + ".vqk", copy = to + "/" + kStudy + ".vqk";
  std::filesystem::copy_file(source, copy);
  uint64_t at = 0;
  {
    VqkFF file;
    file.Open(source.c_str(), 0);
    VqkComponentPtr component = file.OpenComponent(kImages[0], VqkComponent::TypeImage);
    at = component->Id() + static_cast<uint64_t>(component->UsedSize()) / 2;
  }
  std::fstream bytes(copy, std::ios::in | std::ios::out | std::ios::binary);
  bytes.seekg(static_cast<std::streamoff>(at));
  const char byte = static_cast<char>(bytes.get() ^ 0x10);
  bytes.seekp(static_cast<std::streamoff>(at));
  bytes.put(byte);
  ASSERT_TRUE(bytes.good());
}

// A second viewer's folder beside the one the study's provider reads: each
// viewer is served from its own folder, through an object of its own
// location (a byte-identical copy, other images), or told its copy's damage
// (a byte changed under a kept checksum), never handed the held folder's
// object; the first viewer is served on.
TEST_F(ServerAccessObject, AViewerOfAnotherCopyIsServedFromItsOwnFolder) {
  Platform::ComPtr<ISAStudyTransport> transport;
  Platform::ComPtr<ISACoeffProvider> provider;
  Platform::ComPtr<IPixelData> held;
  OpenImage(transport, provider, held);
  const struct {
    const char* name;
    std::function<void(const std::string&)> write;
    bool sound;
  } copies[] = {
      {"a byte-identical copy",
       [this](const std::string& to) {
         std::filesystem::copy_file(folder_.path() + "/" + kStudy + ".vqk", to + "/" + kStudy + ".vqk");
       },
       true},
      {"a byte changed, its stored checksum kept",
       [this](const std::string& to) { CopyWithAByteChanged(folder_.path(), to); }, false},
      {"other images", [](const std::string& to) { WriteOneImageStudyFolder(to, kImages[0], kRows[0], 2); }, true},
  };
  // Every copy stays while the provider may read it.
  std::vector<std::unique_ptr<TestSupport::TempFolder>> folders;
  for (const auto& copy : copies) {
    SCOPED_TRACE(copy.name);
    const TestSupport::TempFolder& folder = *folders.emplace_back(std::make_unique<TestSupport::TempFolder>("sa-copy"));
    copy.write(folder.path());
    Platform::ComPtr<ISAStudyTransport> itsTransport;
    Platform::ComPtr<ISACoeffProvider> itsProvider;
    ASSERT_EQ(access_.CreateStudyTransport(kStudy, folder.path(), TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0, 0,
                                           itsTransport.Receive()),
              S_OK);
    ASSERT_EQ(access_.CreateCoeffProvider(kStudy, itsProvider.Receive()), S_OK);
    PIXELINTERFACEATTRIB attributes = Attributes(0);
    Platform::ComPtr<IPixelData> pixels;
    EXPECT_EQ(itsProvider->Initialize({folder.path() + "/" + kStudy}), S_OK);
    ASSERT_EQ(itsProvider->InitImage(&attributes, pixels.Receive()), S_OK);
    EXPECT_NE(pixels.get(), held.get());
    int32_t itsTransportInits = 0;
    ASSERT_EQ(itsTransport->GetNumImageInitRequests(&itsTransportInits), S_OK);
    EXPECT_EQ(itsTransportInits, 1);
    int32_t version = 0;
    int16_t corrupted = -1;
    std::string why;
    if (copy.sound) {
      ASSERT_EQ(pixels->Initialize(&version), S_OK);
      ASSERT_EQ(pixels->Corrupted(&corrupted, &why), S_OK);
      EXPECT_EQ(corrupted, 0) << why;
    } else if (pixels->Initialize(&version) == S_OK) {
      ASSERT_EQ(pixels->Corrupted(&corrupted, &why), S_OK);
      EXPECT_EQ(corrupted, 1);
    }
    // The first viewer is served on: its image, and the study's other one.
    PIXELINTERFACEATTRIB first = Attributes(0), other = Attributes(1);
    Platform::ComPtr<IPixelData> same, next;
    EXPECT_EQ(provider->InitImage(&first, same.Receive()), S_OK);
    EXPECT_EQ(same.get(), held.get());
    EXPECT_EQ(provider->InitImage(&other, next.Receive()), S_OK);
    int16_t quality = 0;
    EXPECT_EQ(provider->GetDefaultQualityFactor(&quality), S_OK);
  }
}

// Viewers open and drop the same study and image at once: a lookup in a
// registry never hands out an object whose last reference is going, and
// every object is gone (and unregistered) once the last viewer has let go.
TEST_F(ServerAccessObject, ObjectsOpenedAndDroppedAtOnceAreSharedUntilTheLastGoes) {
  std::atomic<int> failures{0};
  std::vector<std::thread> viewers;
  for (int t = 0; t < 4; ++t)
    viewers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        Platform::ComPtr<ISAStudyTransport> transport;
        Platform::ComPtr<ISACoeffProvider> provider;
        Platform::ComPtr<IPixelData> pixels;
        PIXELINTERFACEATTRIB attributes = Attributes(0);
        if (Transport(transport.Receive()) != S_OK || access_.CreateCoeffProvider(kStudy, provider.Receive()) != S_OK ||
            provider->Initialize({Key()}) != S_OK || provider->InitImage(&attributes, pixels.Receive()) != S_OK)
          ++failures;
        else if (attributes.nBytesPerPixel != 2)
          ++failures;
      }
    });
  for (std::thread& viewer : viewers) viewer.join();
  EXPECT_EQ(failures, 0);
  // All gone: the next viewer makes new objects and initialises the image
  // again, through a new transport.
  Platform::ComPtr<ISAStudyTransport> transport;
  Platform::ComPtr<ISACoeffProvider> provider;
  Platform::ComPtr<IPixelData> pixels;
  OpenImage(transport, provider, pixels);
  int32_t requests = 0;
  ASSERT_EQ(transport->GetNumImageInitRequests(&requests), S_OK);
  EXPECT_EQ(requests, 1);
}

TEST_F(ServerAccessObject, ARejectedConfigurationLeavesTheErrorTextAlone) {
  for (const char* xml :
       {"", "<TVSAConfiguration>", "<Other/>", "<TVSAConfiguration><Option34>maybe</Option34></TVSAConfiguration>",
        "<TVSAConfiguration><UserName>a</UserName><UserName>b</UserName></TVSAConfiguration>"}) {
    std::string error = "untouched";
    EXPECT_EQ(access_.Initialize(xml, &error), E_FAIL) << xml;
    EXPECT_EQ(error, "untouched") << xml;
  }
}

// Storage and deletion need the session's transport; a size beyond the
// bytes sent is refused before anything is copied.
TEST_F(ServerAccessObject, StorageAndDeletionBeforeASession) {
  const std::string bytes("DICM\0\x01", 6);
  EXPECT_EQ(access_.StoreDICOM("key", bytes, 6, 0), E_FAIL);
  EXPECT_EQ(access_.StoreDICOM("key", bytes, 7, 0), E_INVALIDARG);
  EXPECT_EQ(access_.StoreDICOM("key", std::nullopt, 1, 0), E_INVALIDARG);
  EXPECT_EQ(access_.DeleteStudy(kStudy, "key"), E_FAIL);
}

// Registered processes are watched; a process that is not this user's, or
// not there, is not kept; the last one's end ends the host, not before.
TEST_F(ServerAccessObject, TheHostEndsWithItsLastRegisteredProcess) {
  Platform::ProcessSpec sleeper;
  sleeper.argv = {"sleep", "60"};
  Platform::Process first(sleeper), second(sleeper);
  EXPECT_EQ(access_.RegisterProcess(first.Pid()), S_OK);
  EXPECT_EQ(access_.RegisterProcess(first.Pid()), S_OK);
  EXPECT_EQ(access_.RegisterProcess(second.Pid()), S_OK);
  if (geteuid() != 0) {
    EXPECT_EQ(access_.RegisterProcess(1), E_INVALIDARG);  // init: another user's
  }
  Platform::ProcessSpec quick;
  quick.argv = {"true"};
  Platform::Process ended(quick);
  ASSERT_TRUE(ended.Wait(10000));
  EXPECT_EQ(access_.RegisterProcess(ended.Pid()), E_INVALIDARG);
  EXPECT_EQ(access_.RegisterProcess(-7), E_INVALIDARG);
  EXPECT_EQ(access_.RegisteredProcesses(), 2u);

  ::kill(first.Pid(), SIGKILL);
  ASSERT_TRUE(first.Wait(10000));
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return access_.RegisteredProcesses() == 1; }, 10000));
  EXPECT_EQ(access_.ends, 0);
  ::kill(second.Pid(), SIGKILL);
  ASSERT_TRUE(second.Wait(10000));
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return access_.ends == 1; }, 10000));
  EXPECT_EQ(access_.RegisteredProcesses(), 0u);
}

// A study file damaged by single bits in the coarsest band and in each
// detail record of a monochrome, an RGB and a palette image, its stored
// checksum stale, through the module: every level is the undamaged one,
// read by its name, or refused with E_FAIL, not fully composed, and
// Corrupted answers 1 naming the image.
TEST_F(ServerAccessObject, DamagedImagesAreRefusedNeverShownWrong) {
  namespace Damage = DamagedStudyFolder;
  const std::vector<Damage::Picture> pictures = Damage::Pictures();
  TestSupport::TempFolder pristine("sa-damage");
  Damage::WriteStudy(pristine.path(), pictures);
  // Each level of a picture as the viewer reads it; empty when refused.
  const auto show = [&](const std::string& folder, const Damage::Picture& picture, std::string& why) {
    std::vector<std::vector<int16_t>> levels;
    Platform::ComPtr<ISAStudyTransport> transport;
    Platform::ComPtr<ISACoeffProvider> provider;
    Platform::ComPtr<IPixelData> pixels;
    EXPECT_EQ(access_.CreateStudyTransport(Damage::kStudy, folder, TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0, 0,
                                           transport.Receive()),
              S_OK);
    EXPECT_EQ(access_.CreateCoeffProvider(Damage::kStudy, provider.Receive()), S_OK);
    EXPECT_EQ(provider->Initialize({folder + "/" + Damage::kStudy}), S_OK);
    PIXELINTERFACEATTRIB attributes;
    attributes.bstrImageKey = picture.key;
    attributes.nRows = picture.rows;
    attributes.nCols = picture.cols;
    attributes.nBpp = attributes.nBitsStored = picture.bits;
    attributes.nBitsAllocated = picture.bits > 8 ? 16 : 8;
    attributes.bDataIsUnsigned = 1;
    attributes.nPartitionDimension = -1;
    EXPECT_EQ(provider->InitImage(&attributes, pixels.Receive()), S_OK);
    int32_t version = 0;
    EXPECT_EQ(pixels->Initialize(&version), S_OK);
    const int top = static_cast<SAPixelData*>(pixels.get())->GetPixelData().Impl().GetXformLevels();
    levels.resize(size_t(top) + 1);
    bool refused = false;
    for (int level = top; level >= 0; --level) {
      SAREQUEST request;
      request.bstrImageKey = picture.key;
      request.nRows = static_cast<int16_t>(picture.rows);
      request.nCols = static_cast<int16_t>(picture.cols);
      request.nLevel = static_cast<int16_t>(level);
      RECONSTRUCTIONTARGET target;
      target.nRows = (picture.rows + (1 << level) - 1) >> level;
      target.nCols = (picture.cols + (1 << level) - 1) >> level;
      target.nPixelLevel = level;
      target.sBytesPerSample = 2;
      int32_t maxQuantLevel = -1, fullyComposed = -1;
      const HRESULT issued = pixels->ProcessIssueApply(&request);
      const HRESULT executed = pixels->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed);
      if (issued != S_OK || executed != S_OK) {
        EXPECT_TRUE(issued == E_FAIL || executed == E_FAIL);
        EXPECT_NE(fullyComposed, 1) << "level " << level << " refused but marked whole";
        refused = true;
        continue;
      }
      EXPECT_EQ(fullyComposed, 1);
      const size_t count = size_t(picture.planes) * target.nRows * target.nCols;
      ReadOnlySharedMemoryAllocation view(ZLViewName::Generate(Damage::kStudy, picture.key, static_cast<int16_t>(level)),
                                          static_cast<uint32_t>(count * 2));
      const int16_t* shared = static_cast<const int16_t*>(view.GetAllocation());
      EXPECT_NE(shared, nullptr);
      if (shared) levels[size_t(level)].assign(shared, shared + count);
      view.UnlockAllocation();
    }
    int16_t corrupted = 0;
    EXPECT_EQ(pixels->Corrupted(&corrupted, &why), S_OK);
    EXPECT_EQ(corrupted != 0, refused) << why;
    if (refused) {
      EXPECT_NE(why.find(picture.key), std::string::npos) << why;
    }
    return levels;
  };
  std::vector<std::vector<std::vector<int16_t>>> undamaged;
  for (const Damage::Picture& picture : pictures) {
    std::string why;
    undamaged.push_back(show(pristine.path(), picture, why));
    for (const auto& level : undamaged.back()) ASSERT_FALSE(level.empty()) << picture.kind << ": " << why;
  }
  for (const Damage::Flip& flip : Damage::Flips(pristine.path(), pictures, 1, 64)) {
    SCOPED_TRACE(flip.Name(pictures));
    TestSupport::TempFolder folder("sa-damage-case");
    Damage::WriteDamaged(pristine.path(), folder.path(), flip);
    std::string why;
    const auto shown = show(folder.path(), pictures[size_t(flip.picture)], why);
    const auto& expected = undamaged[size_t(flip.picture)];
    ASSERT_EQ(shown.size(), expected.size());
    for (size_t level = 0; level < shown.size(); ++level) {
      if (!shown[level].empty()) {
        EXPECT_TRUE(shown[level] == expected[level]) << "level " << level << " differs, answered with S_OK";
      }
    }
  }
}

}  // namespace
