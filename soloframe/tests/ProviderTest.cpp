// The coefficient provider base: its transport list and what it owns.
#include <gtest/gtest.h>

#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/tests/FakeStudyTransport.h"
#include "soloframe/tests/TestProvider.h"

namespace {

using Location = Configuration::LocationConfiguration;

// Destroying a provider deletes its entries but leaves every study
// transport alive; its study UID is its first transport's.
TEST(CoeffProvider, DestroyingItKeepsItsTransports) {
  bool firstGone = false, secondGone = false;
  FakeStudyTransport first("1.2.840.1", "a", Location::LOCAL, &firstGone);
  FakeStudyTransport second("1.2.840.1", "b", Location::REMOTE, &secondGone);
  {
    TestProvider provider;
    EXPECT_EQ(provider.GetDefaultQualityFactor(), 0);
    provider.SetDefaultQualityFactor(4);
    EXPECT_EQ(provider.GetDefaultQualityFactor(), 4);
    provider.AppendTransport(new SACoeffTransport(&first, true));
    provider.AppendTransport(new SACoeffTransport(&second, false));
    ASSERT_EQ(provider.GetTransports().size(), 2u);
    EXPECT_EQ(provider.GetStudyUID(), "1.2.840.1");
    {
      std::lock_guard<std::recursive_mutex> outer(provider.GetTransportMutex());
      provider.AppendTransport(new SACoeffTransport(&second, true));  // the lock is re-entered
    }
    EXPECT_EQ(provider.GetTransports().size(), 3u);
    provider.ClearTransports();
    EXPECT_TRUE(provider.GetTransports().empty());
    provider.Init({new SACoeffTransport(&second, true), new SACoeffTransport(&first, true)});
    EXPECT_EQ(provider.GetTransports()[0]->GetHost(), "b");
  }
  EXPECT_FALSE(firstGone);
  EXPECT_FALSE(secondGone);
  EXPECT_EQ(first.GetStudyUID(), "1.2.840.1");  // still usable
}

// A provider without a transport names no study: asking is a client error,
// not an empty UID that every such provider would share.
TEST(CoeffProvider, StudyUidOfAnEmptyProviderIsAClientError) {
  TestProvider provider;
  EXPECT_THROW(provider.GetStudyUID(), Framework::Client);
  provider.AppendTransport(new SACoeffTransport());
  EXPECT_THROW(provider.GetStudyUID(), Framework::Client);
}

}  // namespace
