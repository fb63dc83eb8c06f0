// The registry of study-transport objects: keys, registration, the entry
// going with the object's final release, and look-ups racing final releases
// (run under ThreadSanitizer by ./build.sh tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "serveraccess/TavioServerAccess/StudyTransportManager.h"
#include "serveraccess/TavioServerAccess/tests/ScriptedStudyTransport.h"

namespace {

// A new object over a scripted transport; the caller holds one reference.
SAStudyTransport* NewObject(bool* destroyed = nullptr) {
  auto* object = new SAStudyTransport;
  object->Attach(std::make_unique<ScriptedStudyTransport>("1.2.3", destroyed));
  return object;
}

TEST(StudyTransportManager, KeysAreExactAndHeldOnce) {
  StudyTransportManager registry;
  SAStudyTransport* lower = NewObject();
  SAStudyTransport* upper = NewObject();
  SAStudyTransport* again = NewObject();
  ASSERT_TRUE(registry.Add("vqk://h?p=/study", lower));
  ASSERT_TRUE(registry.Add("vqk://H?p=/study", upper));  // letter case makes another key
  EXPECT_STREQ(lower->GetTransport()->GetURL().c_str(), "vqk://h?p=/study");
  EXPECT_EQ(lower->GetCallback(), &registry);

  EXPECT_FALSE(registry.Add("vqk://h?p=/study", again));
  EXPECT_EQ(again->GetCallback(), nullptr);
  EXPECT_STREQ(again->GetTransport()->GetURL().c_str(), "");

  SAStudyTransport* found = registry.Find("vqk://h?p=/study");
  EXPECT_EQ(found, lower);
  EXPECT_EQ(registry.Find("vqk://H?p=/study"), upper);
  EXPECT_EQ(registry.Find("vqk://h?p=/other"), nullptr);
  found->Release();  // the reference Find took
  upper->Release();  // the one the second Find took
  for (SAStudyTransport* object : {lower, upper, again}) object->Release();
  EXPECT_EQ(registry.Find("vqk://h?p=/study"), nullptr);
  EXPECT_EQ(registry.Find("vqk://H?p=/study"), nullptr);
}

TEST(StudyTransportManager, FinalReleaseRemovesOnlyItsOwnEntry) {
  StudyTransportManager registry;
  bool destroyed = false;
  SAStudyTransport* first = NewObject(&destroyed);
  ASSERT_TRUE(registry.Add("key", first));
  first->AddRef();
  first->Release();
  EXPECT_FALSE(destroyed);
  ASSERT_NE(registry.Find("key"), nullptr);
  first->Release();
  first->Release();
  EXPECT_TRUE(destroyed);

  // A new request for the key makes and registers a new object.
  SAStudyTransport* second = NewObject();
  ASSERT_TRUE(registry.Add("key", second));
  // An object whose key names another object, or nothing, changes nothing.
  SAStudyTransport* stranger = NewObject();
  stranger->GetTransport()->SetURL("key");
  EXPECT_FALSE(registry.OnRelease(stranger));
  stranger->GetTransport()->SetURL("gone");
  EXPECT_FALSE(registry.OnRelease(stranger));
  SAStudyTransport* found = registry.Find("key");
  EXPECT_EQ(found, second);
  found->Release();
  stranger->Release();
  second->Release();
}

TEST(StudyTransportManager, ObjectsOutliveTheirRegistry) {
  bool destroyed = false;
  SAStudyTransport* object = NewObject(&destroyed);
  {
    StudyTransportManager registry;
    ASSERT_TRUE(registry.Add("key", object));
  }
  EXPECT_EQ(object->GetCallback(), nullptr);
  object->Release();
  EXPECT_TRUE(destroyed);
}

// Viewers look a study up while others drop their last reference to it: a
// look-up gives a live object with a reference of its own, or none, and
// every object is destroyed exactly once.
TEST(StudyTransportManager, LookUpsRaceFinalReleases) {
  StudyTransportManager registry;
  std::atomic<int> destroyedCount{0};
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> finders;
  std::atomic<int> found{0};
  for (int i = 0; i < 3; ++i) {
    finders.emplace_back([&] {
      while (!stop) {
        if (SAStudyTransport* object = registry.Find("study")) {
          int32_t requests = 0;
          EXPECT_EQ(object->GetNumRequests(&requests), Platform::S_OK);
          EXPECT_EQ(requests, 7);
          ++found;
          object->Release();
        }
      }
    });
  }
  std::vector<std::unique_ptr<bool>> flags;
  for (int round = 0; round < kRounds; ++round) {
    flags.push_back(std::make_unique<bool>(false));
    SAStudyTransport* object = NewObject(flags.back().get());
    // A creator registers its object when the key is free; otherwise it
    // drops its object, as the server-access object does.
    if (!registry.Add("study", object)) {
      object->Release();
      continue;
    }
    object->Release();  // the creator's reference: the final release unless a finder holds one
  }
  stop = true;
  for (std::thread& finder : finders) finder.join();
  for (const auto& flag : flags) destroyedCount += *flag ? 1 : 0;
  EXPECT_EQ(destroyedCount, kRounds);
  EXPECT_EQ(registry.Find("study"), nullptr);
}

}  // namespace
