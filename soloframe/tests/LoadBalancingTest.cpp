// The load-balancing coefficient provider over study transports that fail
// on demand: the order of tries within and across location levels, which
// failures set a transport aside, the start transport of an image (round
// robin, least-used known holder), the reactivation when nothing is left,
// and the image initialisation handed to the pixel data.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ifacestubs/VqkStudyFile.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Transport/LoadBalancing/SALoadBalancingProvider.h"
#include "soloframe/tests/FakeStudyTransport.h"

namespace {

using Location = Configuration::LocationConfiguration;

enum class Outcome { Serve, Communication, Server, Client, ComponentMissing, Standard, Nothing };

// Records every try in a log the test shares and answers as told: each
// transport fails with its outcome, or serves.
class ScriptedTransport : public FakeStudyTransport {
 public:
  ScriptedTransport(const std::string& name, Location::HostLocation location, std::vector<std::string>& tries,
                    std::mutex& triesLock)
      : FakeStudyTransport("1.2.3", name.c_str(), location), name_(name), tries_(tries), triesLock_(triesLock) {}

  std::atomic<Outcome> outcome{Outcome::Serve};
  int32_t coeffBitDepth = 12;
  uint32_t format = 2;
  uint32_t version = 0x40000;
  int16_t rows = 0, cols = 0;
  int32_t partitionDimension = 0;  // as the answer tells it; 0: not told

  void GetCoefficients(unsigned long, Request& request) override {
    Answer();
    if (request.GetNumRequests() > 0) request.GetRequest(0)->SetData(std::vector<uint8_t>(name_.begin(), name_.end()));
  }
  ImageInitResponse* ImageInit(const ACE_CString&, RequestPriority, short) override {
    if (!Answer()) return nullptr;
    auto response = std::make_unique<ImageInitResponse>();
    response->format = format;
    response->version = version;
    response->rows = rows;
    response->cols = cols;
    response->partitionDimension = partitionDimension;
    response->coeffBitDepth = coeffBitDepth;
    response->data.assign(7, 0x5a);
    return response.release();
  }
  MLUTInversionInfo* RetrieveMLUTInversionInfo(const ACE_CString&) override {
    if (!Answer()) return nullptr;
    auto info = std::make_unique<MLUTInversionInfo>();
    info->data.assign(name_.begin(), name_.end());
    return info.release();
  }

 private:
  // False for an answer of nothing; raises the failures.
  bool Answer() {
    {
      std::lock_guard<std::mutex> lock(triesLock_);
      tries_.push_back(name_);
    }
    Framework::ErrorManager& errors = Framework::ErrorManager::Instance();
    switch (outcome.load()) {
      case Outcome::Serve: return true;
      case Outcome::Nothing: return false;
      case Outcome::Communication: errors.CommunicationError("lost " + name_, __FILE__, __LINE__);
      case Outcome::Server: errors.ServerError("refused by " + name_, __FILE__, __LINE__);
      case Outcome::Client: errors.ClientError("client fault at " + name_, __FILE__, __LINE__);
      case Outcome::ComponentMissing: throw VqkStudyFile::ComponentDoesNotExist(1);
      case Outcome::Standard: throw std::runtime_error("bad bytes from " + name_);
    }
    return true;
  }

  std::string name_;
  std::vector<std::string>& tries_;
  std::mutex& triesLock_;
};

class LoadBalancing : public ::testing::Test {
 protected:
  // Adds a transport of that name and location to the provider, in order.
  ScriptedTransport& Add(const std::string& name, Location::HostLocation location) {
    transports_.push_back(std::make_unique<ScriptedTransport>(name, location, tries_, triesLock_));
    provider_.AppendTransport(new SACoeffTransport(transports_.back().get(), true));
    return *transports_.back();
  }
  SACoeffTransport& Entry(size_t i) { return *provider_.GetTransports()[i]; }
  // Runs one coefficient request for the image; the name of the transport
  // that served it.
  std::string Fetch(const std::string& image) {
    Request request;
    request.SetImageKey(image.c_str());
    request.AddRequest(new PartitionRequest(1, true, 0, 0, 0, 0, 64));
    provider_.GetCoefficients(0x40000, request);
    PartitionRequest* block = request.GetRequest(0);
    const uint32_t length = block->GetDataLength();
    const uint8_t* data = block->GetpData(false);
    return std::string(data, data + length);
  }
  std::vector<std::string> TakeTries() {
    std::vector<std::string> tries;
    tries.swap(tries_);
    return tries;
  }

  std::vector<std::string> tries_;
  std::mutex triesLock_;
  std::vector<std::unique_ptr<ScriptedTransport>> transports_;
  SALoadBalancingProvider provider_;
};

// Start index 1 (the first new image): B, then A (B left, 2 mod 2), then C.
TEST_F(LoadBalancing, WithinALevelEveryTransportIsTriedOnceFromTheStartIndex) {
  Add("A", Location::REMOTE).outcome = Outcome::Server;
  Add("B", Location::REMOTE).outcome = Outcome::ComponentMissing;
  Add("C", Location::REMOTE);
  EXPECT_EQ(Fetch("img-1"), "C");
  EXPECT_EQ(TakeTries(), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(provider_.GetLastError(), SACoeffProviderImpl::ERROR_NONE);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(Entry(i).GetActive()) << i;
}

TEST_F(LoadBalancing, LevelsRunFolderLocalRemoteDistantWhateverTheListOrder) {
  Add("distant", Location::DISTANT);
  Add("remote", Location::REMOTE).outcome = Outcome::Server;
  Add("local", Location::LOCAL).outcome = Outcome::Server;
  Add("folder", Location::FILESYSTEM).outcome = Outcome::Server;
  EXPECT_EQ(Fetch("img-1"), "distant");
  EXPECT_EQ(TakeTries(), (std::vector<std::string>{"folder", "local", "remote", "distant"}));
  EXPECT_TRUE(provider_.HasFileSystemTransports());
  transports_[3]->outcome = Outcome::Serve;
  EXPECT_EQ(Fetch("img-2"), "folder");
}

// Which failures set a transport aside, and which count in its error count.
// The second request shows whether the failed transport is tried again.
TEST_F(LoadBalancing, FailuresSkipOrDeactivateByKind) {
  struct Case {
    Outcome outcome;
    bool staysActive;
    int errorCount;
  } cases[] = {
      {Outcome::Server, true, 0},         {Outcome::ComponentMissing, true, 0}, {Outcome::Communication, false, 1},
      {Outcome::Standard, false, 0},      {Outcome::Client, false, 0},         {Outcome::Nothing, true, 0},
  };
  for (const Case& c : cases) {
    SALoadBalancingProvider provider;
    std::vector<std::string> tries;
    std::mutex lock;
    ScriptedTransport failing("L1", Location::LOCAL, tries, lock), serving("L2", Location::LOCAL, tries, lock),
        remote("R", Location::REMOTE, tries, lock);
    failing.outcome = c.outcome;
    provider.AppendTransport(new SACoeffTransport(&failing, true));
    provider.AppendTransport(new SACoeffTransport(&serving, true));
    provider.AppendTransport(new SACoeffTransport(&remote, true));
    // Start index 0 for this image: it is known on L1's host.
    ImageUIDToHostPair hosts;
    hosts.GetMap()["img"] = {{"L1", ""}};
    provider.InitImageUIDToHost(hosts);

    ACE_CString image("img");
    std::unique_ptr<MLUTInversionInfo> info(provider.RetrieveMLUTInversionInfo(image));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info->data.begin(), info->data.end()), "L2") << static_cast<int>(c.outcome);
    EXPECT_EQ(tries, (std::vector<std::string>{"L1", "L2"})) << static_cast<int>(c.outcome);
    EXPECT_EQ(provider.GetTransports()[0]->GetActive(), c.staysActive) << static_cast<int>(c.outcome);
    EXPECT_EQ(failing.GetErrorCount(), c.errorCount) << static_cast<int>(c.outcome);
    EXPECT_EQ(provider.GetLastError(), SACoeffProviderImpl::ERROR_NONE);

    tries.clear();
    info.reset(provider.RetrieveMLUTInversionInfo(image));
    EXPECT_EQ(tries.front(), c.staysActive ? "L1" : "L2") << static_cast<int>(c.outcome);
  }
}

TEST_F(LoadBalancing, ALocalCommunicationFailureFallsThroughToTheRemoteLevel) {
  Add("L", Location::LOCAL).outcome = Outcome::Communication;
  Add("R", Location::REMOTE);
  EXPECT_EQ(Fetch("img-1"), "R");
  EXPECT_FALSE(Entry(0).GetActive());
  EXPECT_EQ(transports_[0]->GetErrorCount(), 1);
  EXPECT_EQ(TakeTries(), (std::vector<std::string>{"L", "R"}));
  EXPECT_EQ(Fetch("img-2"), "R");
  EXPECT_EQ(TakeTries(), (std::vector<std::string>{"R"}));
}

TEST_F(LoadBalancing, NothingLeftReactivatesEveryTransportAndRaisesCommunication) {
  Add("F", Location::FILESYSTEM).outcome = Outcome::Standard;
  Add("L", Location::LOCAL).outcome = Outcome::Communication;
  Add("R1", Location::REMOTE).outcome = Outcome::Server;
  Add("R2", Location::REMOTE).outcome = Outcome::Communication;
  Add("D", Location::DISTANT).outcome = Outcome::ComponentMissing;
  try {
    Fetch("img-1");
    FAIL() << "no transport served, yet the request returned";
  } catch (const Framework::Communication& e) {
    EXPECT_EQ(std::string(e.what()), Framework::MessageText(Framework::MSG_NO_TRANSPORT_LEFT, "img-1"));
  }
  EXPECT_EQ(TakeTries(), (std::vector<std::string>{"F", "L", "R2", "R1", "D"}));
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(Entry(i).GetActive()) << i;
  EXPECT_EQ(provider_.GetLastError(), SACoeffProviderImpl::ERROR_TRANSPORT);

  // Image initialisation fails the same way: by the raise, not -1.
  PixelData pixels;
  auto* params = new PixelInterfaceParams;
  params->imageKey = "img-1";
  EXPECT_THROW(provider_.ImageInit(params, pixels), Framework::Communication);
  delete params;
  EXPECT_EQ(pixels.GetPIParams(), nullptr);
}

TEST_F(LoadBalancing, NewImagesStartOneTransportFurtherEach) {
  Add("R0", Location::REMOTE);
  Add("R1", Location::REMOTE);
  Add("R2", Location::REMOTE);
  EXPECT_EQ(Fetch("img-1"), "R1");
  EXPECT_EQ(Fetch("img-2"), "R2");
  EXPECT_EQ(Fetch("img-3"), "R0");
  EXPECT_EQ(Fetch("img-1"), "R1");  // remembered
}

// Known holders: the first never-used host wins, then the least used, ties
// going to the later host.
TEST_F(LoadBalancing, KnownImagesGoToTheLeastUsedHolder) {
  ScriptedTransport& a = Add("hosta", Location::REMOTE);
  ScriptedTransport& b = Add("hostb", Location::REMOTE);
  Add("hostc", Location::REMOTE);
  a.SetURL("vqk://hosta?p=/stack/0001/1.2.3&t=4");
  b.SetURL("vqk://hostb?p=/stack/0002/1.2.3&t=4");
  ImageUIDToHostPair hosts;
  for (const char* image : {"i1", "i2", "i3", "i4", "i5"})
    hosts.GetMap()[image] = {{"hosta", "/stack/0001/1.2.3"}, {"hostb", "/stack/0002/1.2.3"}};
  provider_.InitImageUIDToHost(hosts);
  EXPECT_EQ(Fetch("i1"), "hosta");
  EXPECT_EQ(Fetch("i2"), "hostb");
  EXPECT_EQ(Fetch("i3"), "hostb");  // 1 each: the later host
  EXPECT_EQ(Fetch("i4"), "hosta");  // hostb used twice

  // A list for an image already known is not taken: i5 stays with A and B
  // (2 each: the later host).
  ImageUIDToHostPair again;
  again.GetMap()["i5"] = {{"hostc", ""}};
  provider_.InitImageUIDToHost(again);
  EXPECT_EQ(Fetch("i5"), "hostb");
}

// The holder is looked up in the whole list, but tried among the active
// transports of its level: it must still be the one tried first.
TEST_F(LoadBalancing, TheKnownHolderIsTriedFirstWithinItsLevel) {
  Add("remote", Location::REMOTE);
  Add("near1", Location::LOCAL);
  ScriptedTransport& holder = Add("near2", Location::LOCAL);
  holder.SetURL("vqk://near2?p=/s/1.2.3&t=4");
  ImageUIDToHostPair hosts;
  hosts.GetMap()["img"] = {{"near2", "/s/1.2.3"}};
  provider_.InitImageUIDToHost(hosts);
  EXPECT_EQ(Fetch("img"), "near2");
  EXPECT_EQ(TakeTries(), (std::vector<std::string>{"near2"}));
}

TEST_F(LoadBalancing, FolderTransportsCanBeReactivatedAlone) {
  Add("F", Location::FILESYSTEM).outcome = Outcome::Communication;
  Add("L", Location::LOCAL).outcome = Outcome::Communication;
  Add("R", Location::REMOTE);
  EXPECT_EQ(Fetch("img"), "R");
  provider_.ActivateFileSystemTransports();
  EXPECT_TRUE(Entry(0).GetActive());
  EXPECT_FALSE(Entry(1).GetActive());
  std::vector<SACoeffTransport*> active;
  provider_.GetActiveTransports(active, Location::REMOTE);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], &Entry(2));
}

// Bytes per pixel are what a view's sample takes (2, or 4 above 16 bits of
// coefficients, after the depth correction); a JPEG image's, the sample of
// its stream. Parameters, response and provider go to the pixel data.
TEST_F(LoadBalancing, ImageInitFillsThePixelData) {
  ScriptedTransport& server = Add("S", Location::LOCAL);
  const struct {
    uint32_t format;
    int32_t depth;
    const char* version;  // the consolidated software version of the server
    int32_t bytesPerPixel;
  } cases[] = {{2, 1, "", 2},  {0, 8, "", 2},  {0, 9, "", 2},  {0, 16, "", 2}, {0, 17, "", 4},
               {0, 32, "", 4}, {0, 16, "4,0,31,0", 4},          {6, 8, "", 1},  {6, 12, "", 2}, {5, 32, "", 4}};
  for (const auto& c : cases) {
    server.format = c.format;
    server.coeffBitDepth = c.depth;
    PixelData pixels;
    auto* params = new PixelInterfaceParams;
    params->imageKey = "img";
    params->consolidatedSWVersion = c.version;
    ASSERT_EQ(provider_.ImageInit(params, pixels), 0);
    EXPECT_EQ(pixels.GetPIParams(), params);
    EXPECT_EQ(pixels.GetProvider(), &provider_);
    EXPECT_EQ(params->bytesPerPixel, c.bytesPerPixel) << c.format << "/" << c.depth << " " << c.version;
    EXPECT_EQ(params->format, static_cast<int32_t>(c.format));
    EXPECT_EQ(params->initImageDataLength, 7);
  }
}

// The partition side is the image's, whatever the caller passed: the
// answer's when it tells one, else the codec's for the version and the
// larger side.
TEST_F(LoadBalancing, ImageInitSetsThePartitionSideTheImageIsCodedIn) {
  ScriptedTransport& server = Add("S", Location::LOCAL);
  const struct {
    uint32_t version;
    int16_t rows, cols;
    int32_t told;
    int32_t side;
  } cases[] = {{0x40000, 512, 768, 0, 16},   {0x40000, 1024, 300, 0, 32}, {0x40000, 2048, 2500, 0, 64},
               {0x30000, 512, 512, 0, 64},   {0x40000, 512, 512, 32, 32}, {0x40000, -32768, 10, 0, 64}};
  for (const auto& c : cases) {
    server.version = c.version;
    server.rows = c.rows;
    server.cols = c.cols;
    server.partitionDimension = c.told;
    for (int32_t passed : {-1, 0, 16, 64, 128, 512}) {
      PixelData pixels;
      auto* params = new PixelInterfaceParams;
      params->imageKey = "img";
      params->partitionDimension = passed;
      ASSERT_EQ(provider_.ImageInit(params, pixels), 0);
      EXPECT_EQ(params->partitionDimension, c.side) << c.version << " " << c.rows << "x" << c.cols << " " << passed;
    }
  }
}

TEST_F(LoadBalancing, UnservedRequestsAreSaidSo) {
  Add("S", Location::LOCAL);
  EXPECT_THROW(provider_.GetImageComponent("img", 0, false), Framework::Client);
  EXPECT_EQ(provider_.GetPart10Header("1", "2"), nullptr);
  EXPECT_EQ(provider_.ImageInit(true, "img", 0), nullptr);
  EXPECT_EQ(provider_.GetStudyUID(), "1.2.3");
}

// Many pixel threads failing and succeeding at once: every request is
// served or raises the one communication error, and the flags, counts and
// last error stay whole (the thread sanitizer build watches the races).
TEST_F(LoadBalancing, ConcurrentRequestsShareTheFlagsSafely) {
  ScriptedTransport& flaky = Add("F", Location::FILESYSTEM);
  ScriptedTransport& local = Add("L", Location::LOCAL);
  Add("R", Location::REMOTE);
  std::atomic<int> served{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          flaky.outcome = i % 2 ? Outcome::Communication : Outcome::Serve;
          local.outcome = i % 3 ? Outcome::Standard : Outcome::Serve;
          provider_.ActivateFileSystemTransports();
        }
        try {
          Fetch("img-" + std::to_string(i % 7));
          ++served;
        } catch (const Framework::Communication&) {
          ++refused;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(served + refused, 1200);
  EXPECT_GT(served.load(), 0);
  EXPECT_TRUE(Entry(2).GetActive());
}

}  // namespace
