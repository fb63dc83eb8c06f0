// Viewers that hold images of a study while its study file changes under
// them: another version of the study copied over it, or a writer of another
// process rewriting the images in place and committing. The versions differ
// where no level sum sees it (a colour image whose Cb and Cr planes differ
// under the same Y plane) and where it does (a monochrome image mirrored).
// Viewers in process (the load-balancing provider over the folder's
// transport) and through the module's objects ask for every level exactly,
// before and after the change: every answer with success shows one version
// of the level whole (the first version's exact level or the second's),
// never a mix of the two; a viewer that initialises the image again is
// served the new version exactly, never joined to the first version's
// levels that another viewer still holds under the image's name.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/testing/ChildRoles.h"
#include "platform/testing/TestKit.h"
#include "serveraccess/TavioServerAccess/SACoeffProvider.h"
#include "serveraccess/TavioServerAccess/SAPixelData.h"
#include "serveraccess/TavioServerAccess/ServerAccess.h"
#include "memory/memproxy/MemoryAllocation.h"
#include "platform/testing/Samples.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/SAJPEGPixelInterface.h"
#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/Transport/Folder/SAFSStudyTransport.h"
#include "soloframe/Transport/LoadBalancing/SALoadBalancingProvider.h"
#include "soloframe/Transport/SACoeffTransport.h"
#include "soloframe/testing/DamagedStudyFolder.h"
#include "soloframe/testing/PixelCorpus.h"
#include "soloframe/testing/ViewSamples.h"
#include "vexelon/Transform/VqkImageHeader.h"

using namespace TavioServerAccessLib;
using Platform::S_OK;

namespace {

namespace Change = DamagedStudyFolder;

// Two versions of a colour image (YBR_FULL) sharing their Y plane, and of a
// monochrome image, the second mirrored left to right.
std::vector<Change::Picture> VersionPictures(bool second) {
  std::vector<Change::Picture> pictures = {
      {"1.2.840.99.9.3.1", "colour", 520, 600, 3, CommonCodecMgr::YBR_FULL, 8, {}},
      {"1.2.840.99.9.3.2", "monochrome", 600, 520, 1, CommonCodecMgr::MONOCHROME, 12, {}},
  };
  for (Change::Picture& p : pictures) {
    p.samples.resize(size_t(p.planes) * p.rows * p.cols);
    for (int plane = 0; plane < p.planes; ++plane)
      for (int r = 0; r < p.rows; ++r)
        for (int c = 0; c < p.cols; ++c) {
          int32_t& s = p.samples[(size_t(plane) * p.rows + r) * p.cols + c];
          if (p.planes == 3) {
            const int k = plane == 0 || !second ? 1 : 7;
            s = (r * 3 * (plane + 1) + c * 5 * k + (r * c) % 13) % 256;
          } else {
            const int cc = second ? p.cols - 1 - c : c;
            s = (r * 29 + cc * 17 + (r * cc) % 31) % 4096;
          }
        }
  }
  return pictures;
}

// The study file of one version, each image with room for the other's
// bytes (a writer rewrites it in place).
void WriteVersion(const std::string& folder, bool second) {
  VqkFF file;
  file.Open(Change::StudyFile(folder).c_str(), 0x102);
  for (const Change::Picture& p : VersionPictures(second)) {
    const std::vector<uint8_t> bytes = Change::Coded(p);
    VqkComponentPtr component =
        file.CreateComponent(p.key, VqkComponent::TypeImage, static_cast<long>(bytes.size() * 2), false);
    TransactionGuard guard(component, 1);
    component->SeekAbsolute(0);
    component->Write(bytes.data(), static_cast<long>(bytes.size()));
    component->UsedSize(static_cast<long>(bytes.size()));
    guard.Commit();
  }
}

// A writer in a process of its own: rewrites every image of the study file
// in place with the second version's bytes, under the file's lock, and
// commits.
CALPENO_CHILD_ROLE_CHECKED(RewriteSecondVersion, "rewrite-second-version") {
  const char* path = std::getenv("CALPENO_TEST_STUDY_FILE");
  ASSERT_TRUE(path);
  VqkFF file;
  file.Open(path, 2);
  for (const Change::Picture& p : VersionPictures(true)) {
    const std::vector<uint8_t> bytes = Change::Coded(p);
    VqkComponentPtr image = file.OpenComponent(p.key, VqkComponent::TypeImage);
    ASSERT_LE(static_cast<long>(bytes.size()), image->AllocatedSize());
    TransactionGuard guard(image, 1);
    image->SeekAbsolute(0);
    image->Write(bytes.data(), static_cast<long>(bytes.size()));
    image->UsedSize(static_cast<long>(bytes.size()));
    guard.Commit();
  }
}

class ChangeServerAccess : public ServerAccess {
 protected:
  void EndProcess() override {}
};

// A version's picture as the pixel corpus's image, whose bands it analyses.
PixelCorpus::Image ImageOf(const Change::Picture& p) {
  PixelCorpus::Image i;
  i.rows = p.rows;
  i.cols = p.cols;
  i.planes = p.planes;
  i.samples = p.samples;
  return i;
}

// A viewer of one image on one road: opened (initialised) on the study in
// a folder, asked for whole levels exactly.
class ChangeViewer {
 public:
  virtual ~ChangeViewer() = default;
  // Whether the level was answered with success (and whole); a JPEG-kept
  // image answers level 0, its stream.
  virtual bool Ask(int level) = 0;
  virtual SAPixelInterface& Image() = 0;
  SAVexelonPixelInterface& Pixels() { return dynamic_cast<SAVexelonPixelInterface&>(Image()); }

  // The stream a JPEG-kept image's section holds.
  std::string Stream() {
    auto& jpeg = dynamic_cast<SAJPEGPixelInterface&>(Image());
    SharedMemoryAllocation* section = jpeg.GetSection();
    if (!section) return {};
    std::string bytes(static_cast<size_t>(jpeg.GetStreamLength()), '\0');
    return section->Read(0, bytes.data(), static_cast<uint32_t>(bytes.size())) ? bytes : std::string();
  }

  std::vector<int32_t> Samples(int level) { return PixelCorpus::ViewSamples(Pixels().GetZoomLevelViewAt(level)); }
};

// In process: the load-balancing provider over the folder's transport.
class InProcessChangeViewer : public ChangeViewer {
 public:
  InProcessChangeViewer(const std::string& folder, const Change::Picture& picture)
      : transport_(Change::kStudy, folder.c_str()) {
    provider_.AppendTransport(new SACoeffTransport(&transport_, true));
    auto* params = new PixelInterfaceParams;
    params->imageKey = picture.key;
    params->rows = picture.rows;
    params->cols = picture.cols;
    params->partitionDimension = -1;
    opened_ = provider_.ImageInit(params, pixels_) == 0 && pixels_.Initialize() == 0;
  }
  ~InProcessChangeViewer() override { provider_.ClearTransports(); }
  bool Opened() const { return opened_; }
  SAPixelInterface& Image() override { return pixels_.Impl(); }
  bool Ask(int level) override {
    ACE_CString why;
    if (Image().Static()) return level == 0 && !Image().Corrupted(why);
    SAVexelonPixelInterface& pi = Pixels();
    int rows = pi.GetRows(), cols = pi.GetCols();
    pi.GetSizeAtLevel(rows, cols, level);
    Request request;
    if (pi.ProcessIssueApply(request, 0, rows, 0, cols, level, 0) < 0) return false;
    ReconstructionTarget target;
    target.rows = rows;
    target.cols = cols;
    target.level = level;
    target.quantLevel = 0;
    target.bytesPerSample = 2;
    target.destinationStride = cols;
    return pi.ExecuteRequest(target, nullptr) >= 0 && pi.GetFullyComposedAt(static_cast<short>(level));
  }

 private:
  SAFSStudyTransport transport_;
  SALoadBalancingProvider provider_;
  PixelData pixels_;
  bool opened_ = false;
};

// Through the module's objects: study transport, provider, InitImage and
// the pixel-data object.
class ModuleChangeViewer : public ChangeViewer {
 public:
  ModuleChangeViewer(ServerAccess& access, const std::string& folder, const Change::Picture& picture) {
    key_ = picture.key;
    rows_ = picture.rows;
    cols_ = picture.cols;
    opened_ = access.CreateStudyTransport(Change::kStudy, folder, TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0,
                                          0, transport_.Receive()) == S_OK &&
              access.CreateCoeffProvider(Change::kStudy, provider_.Receive()) == S_OK &&
              provider_->Initialize({folder + "/" + Change::kStudy}) == S_OK;
    if (!opened_) return;
    PIXELINTERFACEATTRIB attributes;
    attributes.bstrImageKey = key_;
    attributes.nRows = rows_;
    attributes.nCols = cols_;
    attributes.nBpp = attributes.nBitsStored = picture.bits;
    attributes.nBitsAllocated = picture.bits > 8 ? 16 : 8;
    attributes.bDataIsUnsigned = 1;
    attributes.nPartitionDimension = -1;
    attributes.nQuantLevel = 0;
    int32_t version = 0;
    opened_ = provider_->InitImage(&attributes, pixels_.Receive()) == S_OK && pixels_->Initialize(&version) == S_OK;
  }
  bool Opened() const { return opened_; }
  SAPixelInterface& Image() override { return Object().GetPixelData().Impl(); }
  SAPixelData& Object() { return *static_cast<SAPixelData*>(pixels_.get()); }
  // A request of the whole level at a quality, as the viewer sends it.
  HRESULT Request(int level) {
    SAREQUEST request;
    request.bstrImageKey = key_;
    request.nRows = static_cast<int16_t>(rows_);
    request.nCols = static_cast<int16_t>(cols_);
    request.nLevel = static_cast<int16_t>(level);
    return pixels_->ProcessIssueApply(&request);
  }
  bool Ask(int level) override {
    SAREQUEST request;
    request.bstrImageKey = key_;
    request.nRows = static_cast<int16_t>(rows_);
    request.nCols = static_cast<int16_t>(cols_);
    request.nLevel = static_cast<int16_t>(level);
    RECONSTRUCTIONTARGET target;
    target.nRows = (rows_ + (1 << level) - 1) >> level;
    target.nCols = (cols_ + (1 << level) - 1) >> level;
    target.nPixelLevel = level;
    target.sBytesPerSample = 2;
    int32_t maxQuantLevel = -1, fullyComposed = -1;
    return pixels_->ProcessIssueApply(&request) == S_OK &&
           pixels_->ExecuteRequest(&target, &maxQuantLevel, &fullyComposed) == S_OK && fullyComposed == 1 &&
           maxQuantLevel == 0;
  }

 private:
  std::string key_;
  int rows_ = 0, cols_ = 0;
  Platform::ComPtr<ISAStudyTransport> transport_;
  Platform::ComPtr<ISACoeffProvider> provider_;
  Platform::ComPtr<IPixelData> pixels_;
  bool opened_ = false;
};

class ServerAccessImageChange : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(access_.FinalConstructSA(), S_OK); }

  std::unique_ptr<ChangeViewer> Open(bool module, const std::string& folder, const Change::Picture& picture) {
    if (module) {
      auto viewer = std::make_unique<ModuleChangeViewer>(access_, folder, picture);
      return viewer->Opened() ? std::move(viewer) : nullptr;
    }
    auto viewer = std::make_unique<InProcessChangeViewer>(folder, picture);
    return viewer->Opened() ? std::move(viewer) : nullptr;
  }

  ChangeServerAccess access_;
};

// Which version a level shows whole: 1 or 2, 0 for neither (a mix).
int VersionShown(const std::vector<int32_t>& shown, int bytesPerSample, int level, const PixelCorpus::Bands& first,
                 const PixelCorpus::Bands& second) {
  if (PixelCorpus::ExactMismatches(shown, bytesPerSample, first, level) == 0) return 1;
  if (PixelCorpus::ExactMismatches(shown, bytesPerSample, second, level) == 0) return 2;
  return 0;
}

TEST_F(ServerAccessImageChange, EveryAnswerAfterTheImageChangedIsOfOneVersion) {
  TestSupport::TempFolder versions("change-second");
  WriteVersion(versions.path(), true);
  const std::string secondFile = Change::StudyFile(versions.path());
  const std::vector<Change::Picture> first = VersionPictures(false), second = VersionPictures(true);
  for (const bool module : {false, true})
    for (const char* change : {"copied over", "rewritten in place"})
      for (size_t image = 0; image < first.size(); ++image) {
        SCOPED_TRACE(std::string(module ? "through the module, " : "in process, ") + change + ", " +
                     first[image].kind);
        TestSupport::TempFolder folder("change-held");
        WriteVersion(folder.path(), false);
        const std::string path = Change::StudyFile(folder.path());
        std::unique_ptr<ChangeViewer> viewer = Open(module, folder.path(), first[image]);
        ASSERT_TRUE(viewer);
        const int levels = viewer->Pixels().GetXformLevels();
        const int width = viewer->Pixels().GetBytesPerSample();
        ASSERT_GE(levels, 3);
        std::vector<PixelCorpus::Bands> bandsFirst, bandsSecond;
        for (int l = 0; l <= levels; ++l) {
          bandsFirst.push_back(PixelCorpus::Analyse(ImageOf(first[image]), l));
          bandsSecond.push_back(PixelCorpus::Analyse(ImageOf(second[image]), l));
        }
        // The coarse levels of the first version, exact.
        for (int l = levels - 1; l >= 1; --l) {
          ASSERT_TRUE(viewer->Ask(l)) << "level " << l;
          ASSERT_EQ(VersionShown(viewer->Samples(l), width, l, bandsFirst[size_t(l)], bandsSecond[size_t(l)]), 1);
        }
        TestSupport::WaitPastLastChange(path);
        if (std::string(change) == "copied over") {
          ASSERT_TRUE(TestSupport::Run({"cp", secondFile, path}).Succeeded());
        } else {
          const Platform::ProcessResult writer =
              TestSupport::RunRole("rewrite-second-version", {"CALPENO_TEST_STUDY_FILE=" + path});
          ASSERT_TRUE(writer.Succeeded()) << writer.output;
        }
        // Every level, finest first, twice: whatever is answered with
        // success is one version's level, whole.
        int answered = 0;
        for (int round = 0; round < 2; ++round)
          for (int l = 0; l <= levels; ++l) {
            if (!viewer->Ask(l)) continue;
            ++answered;
            EXPECT_NE(VersionShown(viewer->Samples(l), width, l, bandsFirst[size_t(l)], bandsSecond[size_t(l)]), 0)
                << "level " << l << " in round " << round << " answered a mix of the two versions";
          }
        ACE_CString why;
        EXPECT_FALSE(viewer->Pixels().Corrupted(why)) << why.c_str() << " (" << answered << " answered)";
        // Initialised again, the image is the second version, in sections
        // of its own beside the first version's levels the first viewer
        // still holds under the image's name.
        std::unique_ptr<ChangeViewer> again = Open(module, folder.path(), second[image]);
        ASSERT_TRUE(again);
        for (int l = levels; l >= 0; --l) {
          ASSERT_TRUE(again->Ask(l)) << "level " << l;
          EXPECT_EQ(VersionShown(again->Samples(l), width, l, bandsFirst[size_t(l)], bandsSecond[size_t(l)]), 2)
              << "level " << l;
        }
        EXPECT_EQ(VersionShown(viewer->Samples(1), width, 1, bandsFirst[1], bandsSecond[1]), 1);
      }
}

const char* const kJpegKey = "1.2.840.99.9.3.3";

// The JPEG stream of a pydicom sample: version 1 and 2 of the kept image.
std::string JpegStream(bool second) {
  const std::string file = TestSupport::ReadFile(
      TestSupport::PydicomSample(second ? "SC_jpeg_no_color_transform_2.dcm" : "SC_jpeg_no_color_transform.dcm"));
  const size_t start = file.find("\xFF\xD8\xFF"), end = file.rfind("\xFF\xD9");
  if (start == std::string::npos || end == std::string::npos || end < start)
    throw std::runtime_error("no JPEG stream in the sample");
  return file.substr(start, end + 2 - start);
}

// A study file of both versions' wavelet images and a JPEG-kept colour
// image (its header, the stream's length, the stream).
void WriteLocationVersion(const std::string& folder, bool second) {
  WriteVersion(folder, second);
  const std::string stream = JpegStream(second);
  std::vector<uint8_t> bytes(108, 0);
  const auto n = static_cast<uint32_t>(stream.size());
  for (int i = 0; i < 4; ++i) bytes[104 + i] = static_cast<uint8_t>(n >> (8 * i));
  bytes.insert(bytes.end(), stream.begin(), stream.end());
  VqkImageHeader header;
  header.m_imageFormat = 5;
  header.m_rows = 256;
  header.m_cols = 256;
  header.m_levels = 0;
  header.m_levelOffsets[0] = static_cast<uint32_t>(bytes.size());
  header.m_sampledSum = VqkImageHeader::SampledSum(bytes.data(), bytes.size());
  header.UpdateHeaderCRC();
  header.WriteTo(bytes.data());
  VqkFF file;
  file.Open(Change::StudyFile(folder).c_str(), 2);
  VqkComponentPtr component = file.CreateComponent(kJpegKey, VqkComponent::TypeImage, static_cast<long>(bytes.size()),
                                                   false);
  TransactionGuard guard(component, 1);
  component->SeekAbsolute(0);
  component->Write(bytes.data(), static_cast<long>(bytes.size()));
  component->UsedSize(static_cast<long>(bytes.size()));
  guard.Commit();
}

// Two locations of one study: a local folder and a copy of it (cp -a), each
// with viewers open, wavelet-coded and JPEG-kept images alike; then another
// version copied over the copy, then over the local folder. Every answer
// with success is the version of the image the asking viewer's own folder
// holds now, or the one its view was bound to, whole; a viewer opened after
// a change is shown its folder's version at every level.
TEST_F(ServerAccessImageChange, EachViewerIsShownItsOwnFoldersVersionWhateverTheOtherLocationBecomes) {
  TestSupport::TempFolder versions("locations-second");
  WriteLocationVersion(versions.path(), true);
  const std::string secondFile = Change::StudyFile(versions.path());
  std::vector<Change::Picture> first = VersionPictures(false), second = VersionPictures(true);
  first.push_back({kJpegKey, "JPEG-kept", 256, 256, 3, CommonCodecMgr::YBR_FULL, 8, {}});
  second.push_back(first.back());
  const std::string streams[] = {JpegStream(false), JpegStream(true)};
  for (const bool module : {false, true})
    for (size_t image = 0; image < first.size(); ++image) {
      SCOPED_TRACE(std::string(module ? "through the module, " : "in process, ") + first[image].kind);
      const bool jpeg = first[image].key == std::string(kJpegKey);
      std::vector<PixelCorpus::Bands> bandsFirst, bandsSecond;
      int levels = 0;
      if (!jpeg) {
        const std::unique_ptr<ChangeViewer> probe = Open(false, versions.path(), second[image]);
        ASSERT_TRUE(probe);
        levels = probe->Pixels().GetXformLevels();
        ASSERT_GE(levels, 3);
      }
      if (!jpeg)
        for (int l = 0; l <= levels; ++l) {
          bandsFirst.push_back(PixelCorpus::Analyse(ImageOf(first[image]), l));
          bandsSecond.push_back(PixelCorpus::Analyse(ImageOf(second[image]), l));
        }
      // The version a viewer is shown at a level: -1 for no success, 0 for
      // neither version whole.
      const auto shown = [&](ChangeViewer& viewer, int level) {
        if (!viewer.Ask(level)) return -1;
        if (jpeg) {
          const std::string stream = viewer.Stream();
          return stream == streams[0] ? 1 : stream == streams[1] ? 2 : 0;
        }
        return VersionShown(viewer.Samples(level), viewer.Pixels().GetBytesPerSample(), level,
                            bandsFirst[size_t(level)], bandsSecond[size_t(level)]);
      };
      TestSupport::TempFolder local("locations-local"), copy("locations-copy");
      WriteLocationVersion(local.path(), false);
      ASSERT_TRUE(TestSupport::Run({"cp", "-a", Change::StudyFile(local.path()), copy.path() + "/"}).Succeeded());
      const std::string folders[] = {local.path(), copy.path()};
      int current[] = {1, 1};  // the version each folder holds
      struct Held {
        std::unique_ptr<ChangeViewer> viewer;
        int folder;
        int bound;
      };
      std::vector<Held> viewers;
      // A viewer opened now: shown its folder's version at every level.
      const auto open = [&](int folder) {
        std::unique_ptr<ChangeViewer> viewer = Open(module, folders[folder], first[image]);
        ASSERT_TRUE(viewer) << folders[folder];
        if (!jpeg) {
          ASSERT_EQ(viewer->Pixels().GetXformLevels(), levels);
        }
        for (int l = levels; l >= 0; --l)
          EXPECT_EQ(shown(*viewer, l), current[folder]) << "a new viewer of " << folders[folder] << ", level " << l;
        viewers.push_back({std::move(viewer), folder, current[folder]});
      };
      // Every held viewer, every level, finest first, twice: a success is
      // its folder's version now, or the one it was bound to.
      const auto askAll = [&](const char* when) {
        for (int round = 0; round < 2; ++round)
          for (Held& held : viewers)
            for (int l = 0; l <= levels; ++l) {
              const int version = shown(*held.viewer, l);
              if (version < 0) continue;
              EXPECT_TRUE(version == current[held.folder] || version == held.bound)
                  << when << ": a viewer of " << folders[held.folder] << " (bound to version " << held.bound
                  << ", its folder at " << current[held.folder] << ") was shown " << version << " at level " << l;
            }
      };
      open(0);
      open(1);
      askAll("before any change");
      for (const int changed : {1, 0}) {
        const std::string path = Change::StudyFile(folders[changed]);
        TestSupport::WaitPastLastChange(path);
        ASSERT_TRUE(TestSupport::Run({"cp", secondFile, path}).Succeeded());
        current[changed] = 2;
        askAll(changed == 1 ? "the copy changed" : "both changed");
        open(0);
        open(1);
        askAll(changed == 1 ? "the copy changed, new viewers open" : "both changed, new viewers open");
      }
    }
}

// The first request that fails after the study file was copied over (the
// folder refuses the image's blocks: its file changed since the image was
// read) fails the viewer's call, and the object leaves the registry at
// once: the next viewer of the image gets an object of its own, of the
// version the file holds now.
TEST_F(ServerAccessImageChange, TheFirstFailedRequestTakesTheObjectOutOfTheRegistry) {
  TestSupport::TempFolder versions("change-second"), folder("change-held");
  WriteVersion(versions.path(), true);
  WriteVersion(folder.path(), false);
  const Change::Picture picture = VersionPictures(false)[1];
  auto viewer = std::make_unique<ModuleChangeViewer>(access_, folder.path(), picture);
  ASSERT_TRUE(viewer->Opened());
  const int levels = viewer->Pixels().GetXformLevels();
  ASSERT_TRUE(viewer->Ask(levels - 1));
  ASSERT_NE(viewer->Object().GetCallback(), nullptr);
  const std::string path = Change::StudyFile(folder.path());
  TestSupport::WaitPastLastChange(path);
  ASSERT_TRUE(TestSupport::Run({"cp", Change::StudyFile(versions.path()), path}).Succeeded());
  EXPECT_EQ(viewer->Request(0), Platform::E_FAIL);
  EXPECT_EQ(viewer->Object().GetCallback(), nullptr);
  ModuleChangeViewer again(access_, folder.path(), VersionPictures(true)[1]);
  ASSERT_TRUE(again.Opened());
  EXPECT_NE(&again.Object(), &viewer->Object());
}

}  // namespace
