// The package-manager client's rules against an in-process service object
// given through its creation hooks: running activities and the events they
// make, lists that are no string arrays, failures as exceptions and logged
// answers, and the activity timer, also while the object dies as it fires.
#include <ace/Reactor.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "installer/TolvaneProductManager/KVXCOMUtil.h"
#include "installer/tests/PackageTestSupport.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/Peer.h"

namespace {

using PackageTestSupport::ClientOverFake;
using PackageTestSupport::EventRecorder;
using PackageTestSupport::FakeService;
using PackageTestSupport::ReactorThread;

struct ReleaseClient {
  void operator()(KVXCOMUtil* client) const { client->Release(); }
};
using ClientPtr = std::unique_ptr<KVXCOMUtil, ReleaseClient>;

class PackageClient : public ::testing::Test {
 protected:
  void SetUp() override {
    catcher_ = std::make_shared<MessageCatcher>();
    client_.reset(new ClientOverFake(&service_));
    client_->Initialize(catcher_);
    recorder_.Observe(client_.get(), 0xF);
  }

  const std::string a_ = "Acme/Lens/1.0/";
  const std::string b_ = "Acme/Filter/2.0/";
  FakeService service_;
  std::shared_ptr<MessageCatcher> catcher_;
  ClientPtr client_;
  EventRecorder recorder_;
};

TEST_F(PackageClient, EventsEndRunningActivitiesByTheirRules) {
  // Cache mode: OnCached ends the activity, after a progress event of 100 %.
  ASSERT_TRUE(client_->StartCache("http://x", a_));
  client_->FireEvent(3, a_);
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"2 " + a_ + " 1 100", "4 " + a_}));
  EXPECT_TRUE(client_->RunningActivities().empty());

  // Register mode: the id stays until OnRegistered, whose count is what is left.
  recorder_.Clear();
  ASSERT_TRUE(client_->StartCacheAndRegister("http://x", a_));
  client_->FireEvent(3, a_);
  EXPECT_EQ(client_->RunningActivities(), std::vector<std::string>{a_});
  client_->FireEvent(5, a_);
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"2 " + a_ + " 1 100", "4 " + a_, "8 0"}));
  EXPECT_TRUE(client_->RunningActivities().empty());

  // Progress with nothing running publishes nothing.
  recorder_.Clear();
  TestSupport::LogCapture log;
  client_->FireEvent(2, a_, 1, 50);
  EXPECT_TRUE(recorder_.Events().empty());
  EXPECT_NE(log.Text().find("KVXCOMUtil::FireEvent No activities and still progress..."), std::string::npos);
  client_->FireEvent(4, a_);
  EXPECT_NE(log.Text().find("KVXCOMUtil::FireEvent Unhandled eventType"), std::string::npos);
}

TEST_F(PackageClient, AnErrorWithoutIdEndsTheOldestActivity) {
  TestSupport::LogCapture log;
  client_->FireEvent(1, "");  // nothing running: nothing removed
  ASSERT_TRUE(client_->StartCache("http://x", a_));
  ASSERT_TRUE(client_->StartCache("http://x", b_));
  ASSERT_TRUE(client_->StartCache("http://x", a_));
  client_->FireEvent(1, "");
  EXPECT_EQ(client_->RunningActivities(), (std::vector<std::string>{b_, a_}));
  client_->FireEvent(1, "Other/Thing/1/");
  EXPECT_EQ(client_->RunningActivities(), (std::vector<std::string>{b_, a_}));
  EXPECT_NE(log.Text().find("KVXCOMUtil::RemoveManifestFromRunningActivities Event received without manifestID"),
            std::string::npos);
  EXPECT_NE(log.Text().find("KVXCOMUtil::RemoveManifestFromRunningActivities Other/Thing/1/ not found"),
            std::string::npos);
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"1 ", "1 ", "1 Other/Thing/1/"}));
}

TEST_F(PackageClient, FailedStartsAreLoggedAndFailedQueriesThrow) {
  service_.startAnswer = Platform::E_FAIL;
  service_.queryAnswer = static_cast<HRESULT>(0x80070002u);
  TestSupport::LogCapture log;
  EXPECT_FALSE(client_->StartCache("http://x", a_));
  EXPECT_FALSE(client_->StartUnregister("http://x", a_));
  EXPECT_TRUE(client_->RunningActivities().empty());
  EXPECT_NE(log.Text().find("KVXCOMUtil::StartCache failed with 0x80004005 for " + a_), std::string::npos);
  EXPECT_NE(log.Text().find("KVXCOMUtil::StartUnregister failed 0x80004005 for " + a_), std::string::npos);

  try {
    client_->GetVersions(true, "http://x", "Acme", "Lens");
    FAIL() << "no exception";
  } catch (const PMException& e) {
    EXPECT_STREQ(e.what(),
                 "KVXCOMUtil::GetVersions failed with hresult: 0x80070002\nAdditional info: Acme/Lens\n");
  }
  try {
    client_->GetPMVersion();
    FAIL() << "no exception";
  } catch (const Framework::Exception& e) {
    EXPECT_STREQ(e.what(), "KVXCOMUtil::GetPMVersion failed with hresult: 0x80070002\n");
  }
  bool cached = true;
  EXPECT_THROW(client_->IsSourceCached("http://x", a_, cached), PMException);
  EXPECT_FALSE(cached);
}

TEST_F(PackageClient, ListsThatAreNoStringArraysLeaveTheirFieldEmpty) {
  service_.lists = {StringArrayVariant::Of({a_, b_}), StringArrayVariant::Of({"plugin", "application"}),
                    StringArrayVariant(), StringArrayVariant::Of({"Lens", "Filter"}),
                    StringArrayVariant::Of({"1.0", "2.0"}), StringArrayVariant::Of({"", ""})};
  service_.lists[2].vt = VT_ARRAY | VT_EMPTY;
  service_.lists[2].dimensions = 1;
  service_.lists[2].items = {"Acme", "Acme"};
  service_.lists[3].dimensions = 2;
  const tagManifestMetaData data = client_->GetManifestIDsDependOn(true, "http://x", "Acme", "Lens", "1.0");
  EXPECT_EQ(data.manifestIds, (std::vector<std::string>{a_, b_}));
  EXPECT_EQ(data.types, (std::vector<std::string>{"plugin", "application"}));
  EXPECT_TRUE(data.vendors.empty());
  EXPECT_TRUE(data.products.empty());
  EXPECT_EQ(data.versions, (std::vector<std::string>{"1.0", "2.0"}));
  EXPECT_EQ(data.upgradeRules, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(service_.calls.back(), "DependOn -1 Acme/Lens/1.0");
  EXPECT_EQ(client_->GetVersions(false, "http://x", "Acme", "Lens"), (std::vector<std::string>{"1.0", "2.0"}));
}

// Two activities on a service that dies: when the timer expires, each gets
// event 1, oldest first, and the list is empty. While the service lives the
// timer only starts again.
TEST_F(PackageClient, ActivitiesOfADeadServiceEndWithErrorsWhenTheTimerExpires) {
  ReactorThread reactor;
  client_->SetActivityTimeout(ACE_Time_Value(0, 50 * 1000));
  ASSERT_TRUE(client_->StartCache("http://x", a_));
  ASSERT_TRUE(client_->StartCache("http://x", b_));
  // Alive: expiries only restart the timer.
  for (int i = 0; i < 3; ++i) catcher_->WaitAndDispatch(5000);
  EXPECT_TRUE(recorder_.Events().empty());
  EXPECT_EQ(client_->RunningActivities().size(), 2u);

  service_.alive = false;
  ASSERT_TRUE(PackageTestSupport::PumpUntil(*catcher_, [&] { return client_->RunningActivities().empty(); }, 10000));
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"1 " + a_, "1 " + b_}));
}

// The timer expires on the reactor's thread while the object goes on this
// one: nothing of the object is used once it is gone (checked under the
// sanitizers).
TEST(PackageClientTimer, ExpiryRacingDestructionUsesNothingFreed) {
  ReactorThread reactor;
  FakeService service;
  for (int round = 0; round < 200; ++round) {
    auto catcher = std::make_shared<MessageCatcher>();
    ClientPtr client(new ClientOverFake(&service));
    client->Initialize(catcher);
    client->SetActivityTimeout(ACE_Time_Value(0, (round % 5) * 100));
    ASSERT_TRUE(client->StartCache("http://x", "Acme/Lens/1.0/"));
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 50));
    client.reset();
    catcher->Dispatch();  // what was posted before the end finds no object
  }
}

}  // namespace
