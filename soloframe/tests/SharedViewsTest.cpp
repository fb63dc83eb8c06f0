// Several viewers of one image: two or three pixel-data objects in one
// process (two viewports), or viewers in two processes, all under the same
// study UID and image key, so their views have one shared name. Each asks
// for its own qualities and reads its own copy of the study (one of them
// possibly damaged). Every answer of each viewer must be what a fresh viewer
// of its own copy, alone, answers for the same requests (samples, quality
// and wholeness alike), the last exact pass of a sound viewer gives the
// exact levels, and the image's shared name only ever holds exact levels.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "memory/memproxy/MemoryAllocation.h"
#include "memory/memproxy/MemoryManager.h"
#include "platform/DurabilitySeam.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/Samples.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/SAJPEGPixelInterface.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/CoeffEngine/SAszVexelonPixelInterface.h"
#include "soloframe/Framework/ZLViewName.h"
#include "soloframe/tests/ImageViewer.h"

// Named: the suite's files are compiled together.
namespace shared_views {

using namespace CodedImageSession;

const wchar_t kProgId[] = L"QEN.ProcessMemoryManager.4.3";
const char kStudyUID[] = "1.2.840.10008.62";
const char kSharedKey[] = "img-shared";

// 12 bits, 520 x 600: three levels, lossy steps above 1 at the finest ones.
const PixelCorpus::CorpusImage& TestImage() { return PixelCorpus::Corpus()[1]; }

const std::vector<uint8_t>& SoundCoded() {
  static const std::vector<uint8_t> bytes = Encode(PixelCorpus::Samples(TestImage()));
  return bytes;
}

// The coded image with one bit of its finest detail record flipped, counted
// from the record's end (its stored level sums stay those of the sound
// image, as a copy damaged on its way leaves them).
std::vector<uint8_t> FlippedCopy(uint32_t fromEnd) {
  std::vector<uint8_t> bytes = SoundCoded();
  VqkImageHeader header;
  if (!header.ReadFrom(bytes.data(), bytes.size())) throw std::runtime_error("no header");
  bytes.at(header.LevelRecordEnd(1) - 1 - fromEnd) ^= 0x01;
  return bytes;
}

// The damaged copy: the first such flip that still decodes into other
// samples, which the finest level's sum refuses (the damage a viewer finds
// only by its check).
std::vector<uint8_t> CodedCopy(bool damaged);

// One viewer's view of a level after a request.
struct Answer {
  int reached = -1;       // ExecuteRequest's answer
  int held = -1;          // GetMaxQuantLevelAt
  bool whole = false;     // GetFullyComposedAt
  std::vector<int32_t> samples;  // when reached >= 0
  bool operator==(const Answer& o) const {
    return reached == o.reached && held == o.held && whole == o.whole && samples == o.samples;
  }
};

std::string Describe(const Answer& a) {
  return "reached " + std::to_string(a.reached) + ", holds " + std::to_string(a.held) + ", whole " +
         std::to_string(a.whole) + ", " + std::to_string(a.samples.size()) + " samples";
}

// One pixel-data object of the image over a component, with a provider of
// its own.
class Viewer : public ImageViewer {
 public:
  Viewer(VexelonComponent& component, FakeStudyTransport& transport, int initQuality, const std::string& key,
         int bits = TestImage().bits)
      : ImageViewer(component, transport, bits, initQuality, 0, key) {}

  int Levels() { return Pixels().GetXformLevels(); }

  // The whole level at a quality, as a viewer asks for it.
  Answer Ask(int level, int quality) {
    Answer a;
    a.reached = Compose(level, quality);
    SAVexelonPixelInterface& pi = Pixels();
    a.held = pi.GetMaxQuantLevelAt(static_cast<short>(level));
    a.whole = pi.GetFullyComposedAt(static_cast<short>(level));
    if (a.reached >= 0) a.samples = Samples(level);
    return a;
  }
};

// A level under the image's shared name, as another process reads it; empty
// when nothing is there.
std::vector<int32_t> SharedSamples(int level) {
  const PixelCorpus::CorpusImage& c = TestImage();
  const int rows = (c.rows + (1 << level) - 1) >> level, cols = (c.cols + (1 << level) - 1) >> level;
  const size_t n = size_t(rows) * cols;
  try {
    ReadOnlySharedMemoryAllocation section(ZLViewName::Generate(kStudyUID, kSharedKey, static_cast<int16_t>(level)),
                                           static_cast<uint32_t>(n * 2));
    const int16_t* data = static_cast<const int16_t*>(section.GetAllocation());
    if (!data) return {};
    std::vector<int32_t> out(data, data + n);
    section.UnlockAllocation();
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

int ExactMismatches(const std::vector<int32_t>& samples, int level) {
  return PixelCorpus::ExactMismatches(samples, 2, Analyse(PixelCorpus::Samples(TestImage()), level), level);
}

std::vector<uint8_t> CodedCopy(bool damaged) {
  if (!damaged) return SoundCoded();
  static const std::vector<uint8_t> caught = [] {
    FakeStudyTransport transport(kStudyUID, "host", Configuration::LocationConfiguration::REMOTE);
    for (uint32_t fromEnd = 16; fromEnd < 4000; fromEnd += 61) {
      StudyFile file;
      std::unique_ptr<VexelonComponent> component = file.Store(FlippedCopy(fromEnd));
      Viewer probe(*component, transport, 0, "img-probe-" + std::to_string(fromEnd));
      for (int l = probe.Levels(); l >= 1; --l) probe.Ask(l, 0);
      // Refused by the sum, over samples that are not the level's.
      if (probe.Ask(0, 0).reached < 0 &&
          probe.Damage().find("SAZoomLevelView failed checksum for level 0") != std::string::npos &&
          ExactMismatches(probe.Samples(0), 0) > 0)
        return FlippedCopy(fromEnd);
    }
    throw std::runtime_error("no flip of the finest record is caught by its level's sum alone");
  }();
  return caught;
}

// One viewer's requests: a first response's quality, then (level, quality)
// asks, ended by an exact pass over every level, coarsest first.
struct Sequence {
  int initQuality = 0;
  std::vector<std::pair<int, int>> asks;
  bool endsExact = true;  // the last asks are the exact pass
};

Sequence RandomSequence(std::mt19937& random, int levels, int asks) {
  Sequence s;
  s.initQuality = static_cast<int>(random() % (PixelCorpus::kLossiestQuality + 1));
  for (int i = 0; i < asks; ++i)
    s.asks.push_back({static_cast<int>(random() % (levels + 1)),
                      static_cast<int>(random() % (PixelCorpus::kLossiestQuality + 1))});
  for (int l = levels; l >= 0; --l) s.asks.push_back({l, 0});
  return s;
}

// A copy of the study: its own study file holding the coded image.
struct Copy {
  explicit Copy(bool damagedCopy) : damaged(damagedCopy), component(file.Store(CodedCopy(damagedCopy))) {}
  bool damaged;
  StudyFile file;
  std::unique_ptr<VexelonComponent> component;
};

// The answers a fresh viewer of the copy gives alone (an image key of its
// own, so that it shares nothing).
std::vector<Answer> AloneAnswers(Copy& copy, FakeStudyTransport& transport, const Sequence& s, const std::string& key) {
  Viewer alone(*copy.component, transport, s.initQuality, key);
  std::vector<Answer> answers;
  for (const auto& [level, quality] : s.asks) answers.push_back(alone.Ask(level, quality));
  return answers;
}

// Whatever shares the name, a level answered has the quality the view
// holds (both calls alike) and is whole; exact samples are answered exact;
// a sound viewer's last pass is the exact image; and the shared name holds
// an exact level or nothing.
void ExpectAnswerHolds(const Answer& a, int level, bool sound, bool lastPass) {
  if (a.reached < 0) {
    EXPECT_FALSE(sound) << "a sound copy's level refused";
    return;
  }
  EXPECT_EQ(a.reached, a.held) << "ExecuteRequest and GetMaxQuantLevelAt disagree";
  EXPECT_TRUE(a.whole);
  if (sound && ExactMismatches(a.samples, level) == 0) {
    EXPECT_EQ(a.reached, 0) << "exact samples answered lossy";
  }
  if (sound && lastPass) {
    EXPECT_EQ(ExactMismatches(a.samples, level), 0) << Describe(a);
  }
  // A reader by name after a sound copy's exact answer finds the whole
  // exact level there (every copy here holds the same samples at every level
  // it answers exact; a damaged copy's image, once refused, puts nothing
  // there).
  const std::vector<int32_t> shared = SharedSamples(level);
  if (sound && a.reached == 0) {
    EXPECT_FALSE(shared.empty()) << "an exact level answered is not under the shared name";
  }
  if (!shared.empty()) {
    EXPECT_EQ(ExactMismatches(shared, level), 0) << "the shared name holds other samples";
  }
}

// The viewers of the copies, each with its sequence, take turns (one ask
// each in turn) under the shared key; every answer must equal the one its
// viewer gives alone.
void RunInTurns(std::vector<Copy*> copies, FakeStudyTransport& transport, const std::vector<Sequence>& sequences,
                const std::string& aloneKeyPrefix) {
  std::vector<std::vector<Answer>> alone;
  for (size_t v = 0; v < copies.size(); ++v)
    alone.push_back(AloneAnswers(*copies[v], transport, sequences[v], aloneKeyPrefix + std::to_string(v)));
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (size_t v = 0; v < copies.size(); ++v) {
    viewers.push_back(std::make_unique<Viewer>(*copies[v]->component, transport, sequences[v].initQuality, kSharedKey));
    ASSERT_TRUE(viewers.back()->Initialised());
  }
  std::vector<size_t> next(copies.size(), 0);
  for (bool more = true; more;) {
    more = false;
    for (size_t v = 0; v < copies.size(); ++v) {
      const Sequence& s = sequences[v];
      if (next[v] >= s.asks.size()) continue;
      more = true;
      const size_t k = next[v]++;
      const auto [level, quality] = s.asks[k];
      SCOPED_TRACE("viewer " + std::to_string(v) + (copies[v]->damaged ? " (damaged copy)" : "") + ", ask " +
                   std::to_string(k) + ": level " + std::to_string(level) + " at " + std::to_string(quality));
      const Answer a = viewers[v]->Ask(level, quality);
      EXPECT_TRUE(a == alone[v][k]) << "shared: " << Describe(a) << "; alone: " << Describe(alone[v][k]);
      const bool lastPass = s.endsExact && k + size_t(viewers[v]->Levels()) + 1 >= s.asks.size();
      ExpectAnswerHolds(a, level, !copies[v]->damaged, lastPass);
    }
  }
}

class SharedViews : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MemoryManager::Init(kProgId, false));
    transport_ = std::make_unique<FakeStudyTransport>(kStudyUID, "host", Configuration::LocationConfiguration::REMOTE);
  }
  void TearDown() override { MemoryManager::Fini(); }

  TestSupport::ScopedRuntimeFolders folders_;
  std::unique_ptr<FakeStudyTransport> transport_;
};

// A viewer that composed every level exactly keeps them as it composed
// them while a second one of the same image asks for a lossy quality (its
// first response, every level): both answer as each would alone, and the
// shared name holds the exact levels.
TEST_F(SharedViews, AViewerAtAnotherQualityLeavesAnothersExactLevelsExact) {
  Copy sound(false);
  const int levels = 3;
  Sequence exact{0, {}, true}, lossy{3, {}, false};
  for (int l = levels; l >= 0; --l) exact.asks.push_back({l, 0});
  for (int l = levels; l >= 0; --l) lossy.asks.push_back({l, 3});
  Viewer first(*sound.component, *transport_, 0, kSharedKey);
  ASSERT_EQ(first.Levels(), levels);
  for (const auto& [level, quality] : exact.asks) ASSERT_EQ(first.Ask(level, quality).reached, 0);
  RunInTurns({&sound}, *transport_, {lossy}, "img-lossy-alone-");
  for (int l = levels; l >= 0; --l) {
    const Answer a = first.Ask(l, 0);
    EXPECT_EQ(a.reached, 0) << "level " << l;
    EXPECT_EQ(ExactMismatches(a.samples, l), 0) << "level " << l;
    EXPECT_EQ(ExactMismatches(SharedSamples(l), l), 0) << "level " << l;
  }
  EXPECT_EQ(first.Damage(), "");
}

// A viewer of a copy damaged before it was stored refuses its finest level
// by that level's check; a viewer of a sound copy of the same study, before
// or after it, keeps its exact levels, and the shared name never holds the
// refused one.
TEST_F(SharedViews, ALevelRefusedByItsCheckNeverReachesAnotherViewer) {
  Copy sound(false), damaged(true);
  for (bool damagedFirst : {true, false}) {
    SCOPED_TRACE(damagedFirst ? "the damaged copy's viewer first" : "the sound copy's viewer first");
    Viewer good(*sound.component, *transport_, 0, kSharedKey);
    Viewer bad(*damaged.component, *transport_, 0, kSharedKey);
    const int levels = good.Levels();
    auto exactPass = [&](Viewer& v) {
      std::vector<Answer> answers;
      for (int l = levels; l >= 0; --l) answers.push_back(v.Ask(l, 0));
      return answers;
    };
    std::vector<Answer> goodAnswers, badAnswers;
    if (damagedFirst) badAnswers = exactPass(bad);
    goodAnswers = exactPass(good);
    if (!damagedFirst) badAnswers = exactPass(bad);
    // The fixture holds: the damaged copy's finest level is refused.
    ASSERT_LT(badAnswers.back().reached, 0);
    EXPECT_NE(bad.Damage().find("SAZoomLevelView failed checksum for level 0"), std::string::npos) << bad.Damage();
    for (int l = levels; l >= 0; --l) {
      const Answer a = good.Ask(l, 0);
      EXPECT_EQ(a.reached, 0) << "level " << l;
      EXPECT_EQ(ExactMismatches(a.samples, l), 0) << "level " << l;
      EXPECT_EQ(ExactMismatches(SharedSamples(l), l), 0) << "level " << l;
    }
    EXPECT_EQ(good.Damage(), "");
  }
}

// Whatever quality a level was asked at first, once it has been asked
// exactly it is answered exact, and ExecuteRequest and GetMaxQuantLevelAt
// answer alike at every step: the finest level first at a lossy quality,
// then every level exactly, twice; and a first response at the lossiest
// quality with every level at each quality, better and better.
TEST_F(SharedViews, EveryAnswerIsTheQualityTheViewHoldsAndExactOnceItsSamplesAre) {
  struct Case {
    const char* what;
    Image image;
    int bits;
    bool everyQuality;  // also every level at each quality, better and better
  };
  // The 2048 x 2048 image has bands whose steps do not grow with the
  // quant level.
  const Case cases[] = {
      {"12-bit 2048x2048", MakeImage(2048, 2048, 1, 12, 3), 12, false},
      {"16-bit 512x512", PixelCorpus::Samples(PixelCorpus::Corpus()[3]), 16, true},
      {"8-bit 100x90", MakeImage(100, 90, 1, 8, 5), 8, true},
  };
  int keys = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StudyFile file;
    std::unique_ptr<VexelonComponent> component = file.Store(Encode(c.image));
    int width = 2;
    auto mismatches = [&](const std::vector<int32_t>& samples, int level) {
      return PixelCorpus::ExactMismatches(samples, width, Analyse(c.image, level), level);
    };
    auto expectAlike = [&](const Answer& a) {
      EXPECT_GE(a.reached, 0);
      EXPECT_EQ(a.reached, a.held) << "ExecuteRequest and GetMaxQuantLevelAt disagree";
      EXPECT_TRUE(a.whole);
    };
    const std::vector<std::pair<int, int>> firstLooks =
        c.everyQuality ? std::vector<std::pair<int, int>>{{0, 3}, {3, 3}, {0, 7}, {7, 7}}
                       : std::vector<std::pair<int, int>>{{0, 7}};
    for (const auto& [first, lossy] : firstLooks) {
      SCOPED_TRACE("first response at " + std::to_string(first) + ", the finest level first at " +
                   std::to_string(lossy));
      Viewer v(*component, *transport_, first, "img-refined-" + std::to_string(++keys), c.bits);
      const int levels = v.Levels();
      width = v.Pixels().GetBytesPerSample();
      expectAlike(v.Ask(0, lossy));
      for (int pass = 0; pass < 2; ++pass)
        for (int l = levels; l >= 0; --l) {
          SCOPED_TRACE("pass " + std::to_string(pass) + ", level " + std::to_string(l));
          const Answer a = v.Ask(l, 0);
          expectAlike(a);
          EXPECT_EQ(a.reached, 0);
          EXPECT_EQ(mismatches(a.samples, l), 0);
        }
    }
    if (!c.everyQuality) continue;
    Viewer v(*component, *transport_, PixelCorpus::kLossiestQuality, "img-better-" + std::to_string(++keys), c.bits);
    const int levels = v.Levels();
    for (int q = PixelCorpus::kLossiestQuality; q >= 0; --q)
      for (int l = levels; l >= 0; --l) {
        SCOPED_TRACE("level " + std::to_string(l) + " at " + std::to_string(q));
        const Answer a = v.Ask(l, q);
        expectAlike(a);
        if (mismatches(a.samples, l) == 0) {
          EXPECT_EQ(a.reached, 0) << "exact samples answered lossy";
        }
      }
  }
}

// The property, in one process: two and three viewers of the image, each
// at its own random qualities and levels, one of them over a damaged copy
// in some rounds. Under a sanitizer (its instrumented decode many times
// slower) one round of each kind: two viewers, one damaged; three, sound.
TEST_F(SharedViews, ViewersInOneProcessEachAnswerAsAloneOverTheirOwnCopy) {
  Copy sound(false), other(false), damaged(true);
  std::mt19937 random(145);
  const bool lighter = *TestSupport::SanitizerName();
  for (int round = 0; round < 6; ++round) {
    if (lighter && round != 1 && round != 3) continue;
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Copy*> copies = {&sound, round % 2 ? &damaged : &other};
    if (round >= 3) copies.push_back(&sound);
    std::vector<Sequence> sequences;
    for (size_t v = 0; v < copies.size(); ++v) sequences.push_back(RandomSequence(random, 3, 10));
    RunInTurns(copies, *transport_, sequences, "img-alone-" + std::to_string(round) + "-");
  }
}

// The property across processes: the viewer of another process (its own
// copy of the study, damaged in the first run) asks at its random qualities
// and levels while this one asks at its own, both under the shared name,
// several times over (twice under a sanitizer, whose instrumented decode
// is many times slower); each checks its answers against its own alone.
const int kProcessRounds = *TestSupport::SanitizerName() ? 2 : 4;

void ViewerRounds(bool damaged, unsigned seed, const std::string& alonePrefix) {
  FakeStudyTransport transport(kStudyUID, "host", Configuration::LocationConfiguration::REMOTE);
  Copy copy(damaged);
  std::mt19937 random(seed);
  for (int round = 0; round < kProcessRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunInTurns({&copy}, transport, {RandomSequence(random, 3, 12)}, alonePrefix + std::to_string(round) + "-");
  }
}

CALPENO_CHILD_ROLE_CHECKED(SharedViewViewer, "shared-view-viewer") {
  ASSERT_TRUE(MemoryManager::Init(kProgId, false));
  const char* damaged = std::getenv("CALPENO_TEST_DAMAGED_COPY");
  ViewerRounds(damaged && std::string(damaged) == "1", 77, "img-child-alone-");
  MemoryManager::Fini();
}

TEST_F(SharedViews, ViewersInTwoProcessesEachAnswerAsAloneOverTheirOwnCopy) {
  for (bool damagedChild : {true, false}) {
    SCOPED_TRACE(damagedChild ? "the other process's copy damaged" : "both copies sound");
    Platform::Process other = TestSupport::StartRole(
        "shared-view-viewer", {std::string("CALPENO_TEST_DAMAGED_COPY=") + (damagedChild ? "1" : "0")});
    ViewerRounds(false, damagedChild ? 5 : 6, "img-parent-alone-");
    const Platform::ProcessResult result = other.Finish(120000);
    EXPECT_TRUE(result.Succeeded()) << result.output;
  }
}

// A publisher of the image's levels stopped or killed in the middle of its
// work: while it is composing level 0 (between two writes of its rows) or
// just before its level 0 goes under the shared name. A reader by name
// meanwhile finds no part of that level there, and a second process's
// viewer of the same copy answers every level exact, puts each under the
// name whole for a reader after its answer, and never takes the stalled or
// dead publisher's bytes for another copy's. A stopped publisher then goes
// on and answers exact too.
CALPENO_CHILD_ROLE_CHECKED(SharedViewPublisher, "shared-view-publisher") {
  ASSERT_TRUE(MemoryManager::Init(kProgId, false));
  {
    FakeStudyTransport transport(kStudyUID, "host", Configuration::LocationConfiguration::REMOTE);
    Copy copy(false);
    Viewer v(*copy.component, transport, 0, kSharedKey);
    for (int l = v.Levels(); l >= 1; --l) ASSERT_EQ(v.Ask(l, 0).reached, 0);
    const std::string point = std::getenv("CALPENO_TEST_SEAM_POINT");
    if (std::string(std::getenv("CALPENO_TEST_SEAM_PAUSE")) == "1")
      Platform::DurabilitySeam::PauseAt(point.c_str(), 1);
    else
      Platform::DurabilitySeam::StopAt(point.c_str(), 1);
    const Answer a = v.Ask(0, 0);
    Platform::DurabilitySeam::Disarm();
    EXPECT_EQ(a.reached, 0);
    EXPECT_EQ(ExactMismatches(a.samples, 0), 0);
  }
  MemoryManager::Fini();
}

// Waits until the process has stopped (true) or ended (false).
bool WaitStopped(Platform::Process& process) {
  for (;;) {
    const std::string stat = TestSupport::ReadFile(TestSupport::ProcessFile(process.Pid(), "stat"));
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') return true;
    if (process.Wait(10)) return false;
  }
}

TEST_F(SharedViews, ALevelIsUnderTheSharedNameWholeOrNotAtAllWhateverBecomesOfItsPublisher) {
  struct Case {
    const char* what;
    const char* point;
    bool paused;  // stopped there (else ended there)
    bool killed;  // then killed (else continued)
  };
  const Case cases[] = {
      {"stopped while it writes level 0, then continued", "SAZoomLevelView.rowsWritten", true, false},
      {"stopped as level 0 goes under the name, then continued", "SAZoomLevelView.publishing", true, false},
      {"stopped as level 0 goes under the name, then killed", "SAZoomLevelView.publishing", true, true},
      {"ended while it writes level 0", "SAZoomLevelView.rowsWritten", false, true},
  };
  Copy sound(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Platform::Process publisher =
        TestSupport::StartRole("shared-view-publisher", {std::string("CALPENO_TEST_SEAM_POINT=") + c.point,
                                                        std::string("CALPENO_TEST_SEAM_PAUSE=") + (c.paused ? "1" : "0")});
    if (c.paused) {
      ASSERT_TRUE(WaitStopped(publisher)) << publisher.Output();
    } else {
      ASSERT_TRUE(publisher.Wait(120000));
    }
    // A reader by name that opens level 0 now, and keeps it open.
    const int levels = 3;
    const PixelCorpus::CorpusImage& image = TestImage();
    std::unique_ptr<ReadOnlySharedMemoryAllocation> early;
    try {
      early = std::make_unique<ReadOnlySharedMemoryAllocation>(
          ZLViewName::Generate(kStudyUID, kSharedKey, 0), static_cast<uint32_t>(image.rows * image.cols * 2));
    } catch (const std::exception&) {
    }
    EXPECT_EQ(early, nullptr) << "a level under the name while its publisher is stopped before it is whole";
    for (int l = 0; l <= levels; ++l) {
      const std::vector<int32_t> found = SharedSamples(l);
      if (!found.empty()) {
        EXPECT_EQ(ExactMismatches(found, l), 0) << "level " << l << " under the name";
      }
    }
    if (c.killed && c.paused) publisher.Signal(SIGKILL);
    {
      TestSupport::LogCapture log;
      Viewer v(*sound.component, *transport_, 0, kSharedKey);
      ASSERT_EQ(v.Levels(), levels);
      for (int l = levels; l >= 0; --l) {
        SCOPED_TRACE("level " + std::to_string(l));
        const Answer a = v.Ask(l, 0);
        ASSERT_EQ(a.reached, 0);
        EXPECT_EQ(ExactMismatches(a.samples, l), 0);
        const std::vector<int32_t> shared = SharedSamples(l);
        ASSERT_FALSE(shared.empty());
        EXPECT_EQ(ExactMismatches(shared, l), 0);
      }
      EXPECT_FALSE(log.Contains("another copy")) << log.Text();
      early.reset();
      if (!c.killed) publisher.Signal(SIGCONT);
      const Platform::ProcessResult result = publisher.Finish(120000);
      if (c.killed) {
        EXPECT_FALSE(result.Succeeded());
      } else {
        EXPECT_TRUE(result.Succeeded()) << result.output;
      }
    }
  }
}

// JPEG-kept images: viewers in two processes over copies of one image whose
// streams differ (a damaged copy: 8 bits flipped before storing, so that
// nothing but the picture shows it; another picture under the same UIDs, of
// a shorter or longer stream) or are the same. The first holder's stream
// goes under the image's name; every holder's section keeps its own stream
// all along, and each image opens.
std::string JpegStream(const std::string& sample, bool damaged) {
  const std::string file = TestSupport::ReadFile(TestSupport::PydicomSample(sample));
  const size_t start = file.find("\xFF\xD8\xFF"), end = file.rfind("\xFF\xD9");
  if (start == std::string::npos || end == std::string::npos || end < start)
    throw std::runtime_error("no JPEG stream in " + sample);
  std::string stream = file.substr(start, end + 2 - start);
  if (damaged) stream[stream.size() * 2 / 3] ^= '\xFF';
  return stream;
}

class JpegViewer {
 public:
  JpegViewer(FakeStudyTransport& transport, const std::string& stream, uint32_t format) {
    provider_.AppendTransport(new SACoeffTransport(&transport, true));
    PixelInterfaceParams params;
    params.imageKey = kSharedKey;
    params.rows = params.cols = 256;
    params.bpp = 8;
    params.bitsAllocated = 8;
    auto* response = new ImageInitResponse;
    response->format = format;
    response->version = 0x40000;
    const uint32_t n = static_cast<uint32_t>(stream.size());
    response->data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                      static_cast<uint8_t>(n >> 24)};
    response->data.insert(response->data.end(), stream.begin(), stream.end());
    data_ = Fill(provider_, params, response);
    opened_ = data_->Initialize() == 0;
  }
  ~JpegViewer() {
    data_.reset();
    provider_.ClearTransports();
  }
  bool Opened() const { return opened_; }
  // The stream the image's section holds.
  std::string Stream() {
    if (!opened_) return {};
    auto& pi = dynamic_cast<SAJPEGPixelInterface&>(data_->Impl());
    SharedMemoryAllocation* section = pi.GetSection();
    if (!section) return {};
    std::string bytes(static_cast<size_t>(pi.GetStreamLength()), '\0');
    return section->Read(0, bytes.data(), static_cast<uint32_t>(bytes.size())) ? bytes : std::string();
  }

 private:
  ComponentProvider provider_;
  std::unique_ptr<PixelData> data_;
  bool opened_ = false;
};

// The stream under the image's name, whole, as a reader by name finds it.
std::string SharedStream() {
  try {
    const std::string name = SAJPEGPixelInterface::SectionName(kStudyUID, kSharedKey);
    const uint64_t size = ReadOnlySharedMemoryAllocation(name, 1).SectionBytes();
    ReadOnlySharedMemoryAllocation section(name, static_cast<uint32_t>(size));
    std::string bytes(static_cast<size_t>(size), '\0');
    return section.Read(0, bytes.data(), static_cast<uint32_t>(bytes.size())) ? bytes : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

struct JpegCopy {
  const char* sample;
  bool damaged;
  uint32_t format;
  std::string Stream() const { return JpegStream(sample, damaged); }
};

JpegCopy CopyFromEnvironment() {
  return {std::getenv("CALPENO_TEST_JPEG_SAMPLE"), std::string(std::getenv("CALPENO_TEST_JPEG_DAMAGED")) == "1",
          static_cast<uint32_t>(std::atoi(std::getenv("CALPENO_TEST_JPEG_FORMAT")))};
}

CALPENO_CHILD_ROLE_CHECKED(JpegHolder, "jpeg-holder") {
  ASSERT_TRUE(MemoryManager::Init(kProgId, false));
  {
    FakeStudyTransport transport(kStudyUID, "host", Configuration::LocationConfiguration::REMOTE);
    const JpegCopy copy = CopyFromEnvironment();
    JpegViewer v(transport, copy.Stream(), copy.format);
    ASSERT_TRUE(v.Opened());
    EXPECT_TRUE(v.Stream() == copy.Stream()) << "the first holder's stream";
    std::printf("holding\n");
    std::fflush(stdout);
    // Until the other process is done with its own copy.
    const std::string done = std::getenv("CALPENO_TEST_JPEG_DONE");
    while (access(done.c_str(), F_OK) != 0) usleep(10000);
    EXPECT_TRUE(v.Stream() == copy.Stream()) << "the first holder's stream, after the second holder's";
  }
  MemoryManager::Fini();
}

TEST_F(SharedViews, JpegViewersInTwoProcessesEachShowTheirOwnCopysStream) {
  const char* const kColour = "SC_jpeg_no_color_transform.dcm";
  const char* const kColourOther = "SC_jpeg_no_color_transform_2.dcm";  // a shorter stream
  const char* const kGrey = "JPEG-lossy.dcm";
  struct Case {
    JpegCopy held, opened;
  };
  const Case cases[] = {
      {{kColour, false, 5}, {kColour, true, 5}},
      {{kColour, true, 5}, {kColour, false, 5}},
      {{kColour, false, 5}, {kColourOther, false, 5}},
      {{kColourOther, false, 5}, {kColour, false, 5}},
      {{kGrey, false, 6}, {kGrey, true, 6}},
      {{kGrey, false, 6}, {kGrey, false, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("held: ") + c.held.sample + (c.held.damaged ? " damaged" : "") + ", then " +
                 c.opened.sample + (c.opened.damaged ? " damaged" : ""));
    TestSupport::TempFolder folder("jpeg-holder");
    const std::string done = folder / "done";
    Platform::Process holder = TestSupport::StartRole(
        "jpeg-holder", {std::string("CALPENO_TEST_JPEG_SAMPLE=") + c.held.sample,
                        std::string("CALPENO_TEST_JPEG_DAMAGED=") + (c.held.damaged ? "1" : "0"),
                        "CALPENO_TEST_JPEG_FORMAT=" + std::to_string(c.held.format), "CALPENO_TEST_JPEG_DONE=" + done});
    ASSERT_TRUE(holder.WaitForOutput("holding", 120000)) << holder.Output();
    {
      // This process's viewer of the other copy; once the first holder has
      // looked at its stream again, a third one, of the held copy.
      JpegViewer opened(*transport_, c.opened.Stream(), c.opened.format);
      EXPECT_TRUE(opened.Opened());
      EXPECT_TRUE(opened.Stream() == c.opened.Stream()) << "the second holder's stream";
      EXPECT_TRUE(SharedStream() == c.held.Stream()) << "the stream under the name is the first holder's";
      folder.Write("done", "");
      const Platform::ProcessResult result = holder.Finish(120000);
      EXPECT_TRUE(result.Succeeded()) << result.output;
      JpegViewer again(*transport_, c.held.Stream(), c.held.format);
      EXPECT_TRUE(again.Opened());
      EXPECT_TRUE(again.Stream() == c.held.Stream()) << "a third holder's stream";
      EXPECT_TRUE(opened.Stream() == c.opened.Stream()) << "the second holder's stream, after the third's";
    }
  }
}

}  // namespace shared_views
