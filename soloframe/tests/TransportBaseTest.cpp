// The study transport base apart from its header cache: metadata, error
// count, throughput, the ancillary component of its stored form, and the
// coefficient transport entries.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "basekit/iostreams/OutputZMemStream.h"
#include "soloframe/Transport/SACoeffTransport.h"
#include "soloframe/tests/FakeStudyTransport.h"
#include "vexelon/StudyDoc/AncillaryComponent.h"
#include "xml/SOS/Element.h"
#include "xml/SOS/XmlUtils.h"

namespace {

using Location = Configuration::LocationConfiguration;
using Framework::ByteString;

// The location given at construction decides the kind of transport: FILESYSTEM counts as local,
// DISTANT as server. The URL starts empty, while the host starts as the second constructor
// argument, and both can be replaced without touching the study UID.
TEST(StudyTransportBase, IdentityAndPlace) {
  FakeStudyTransport folder("1.2", "/studies/1.2", Location::FILESYSTEM);
  EXPECT_EQ(folder.GetLocation(), Location::FILESYSTEM);
  EXPECT_FALSE(folder.IsServerTransport());
  EXPECT_TRUE(folder.IsLocalTransport());
  EXPECT_EQ(folder.GetURL(), "");
  folder.SetURL("key-7");
  folder.SetHost("/elsewhere");
  EXPECT_EQ(folder.GetURL(), "key-7");
  EXPECT_EQ(folder.GetHost(), "/elsewhere");
  EXPECT_EQ(folder.GetStudyUID(), "1.2");
  FakeStudyTransport server("1.2", "pacs", Location::DISTANT);
  EXPECT_TRUE(server.IsServerTransport());
  EXPECT_FALSE(server.IsLocalTransport());
  Stats::PerformanceStatistics* stats = server.GetpPerformanceStat();
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->Name(), "ImagePullThroughput");
  EXPECT_EQ(stats->Unit(), "KBytes/Sec");
}

// Both arrays must be built for the metadata to count; a null name stays
// apart from an empty one; Clear makes it invalid again.
TEST(StudyTransportBase, MetaDataArrays) {
  FakeStudyTransport transport("1.2", "pacs", Location::LOCAL);
  SAStudyTransportBase::MetaData& meta = transport.GetMetaData();
  EXPECT_FALSE(meta.IsValid());
  std::optional<Framework::ByteStringArray> names, data;
  // The call succeeds even when nothing has been built and leaves both optionals empty, so a true
  // result alone does not mean there are arrays to read.
  ASSERT_TRUE(meta.GetEntityData(names, data));
  EXPECT_FALSE(names.has_value() || data.has_value());

  const ByteString entityNames[] = {std::string("doc.xml"), std::nullopt, std::string()};
  // The explicit length 3 is needed because the first byte is zero: built from the bare literal,
  // the string would stop there and be empty. The size check below shows that entity data is
  // carried by length.
  const ByteString entityData[] = {std::string("\x00\x01\xff", 3), std::string(), std::string("z")};
  // A negative count, or a null array with a positive count, is refused and leaves the metadata
  // invalid.
  EXPECT_FALSE(meta.Init(entityNames, entityData, -1));
  EXPECT_FALSE(meta.Init(nullptr, entityData, 3));
  EXPECT_FALSE(meta.IsValid());
  ASSERT_TRUE(meta.Init(entityNames, entityData, 3));
  EXPECT_TRUE(meta.IsValid());
  ASSERT_TRUE(meta.GetEntityData(names, data));
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ((*names)[0], std::string("doc.xml"));
  EXPECT_FALSE((*names)[1].has_value());
  EXPECT_TRUE((*names)[2].has_value());
  EXPECT_EQ((*data)[0]->size(), 3u);
  meta.Clear();
  EXPECT_FALSE(meta.IsValid());
  // Null arrays are accepted here because the count is zero; the result is valid but empty, which
  // differs from the cleared state just before.
  ASSERT_TRUE(meta.Init(nullptr, nullptr, 0));  // a study without entities
  EXPECT_TRUE(meta.IsValid());
}

// Many threads count failures and flip entries' flags at once: no count is
// lost (and ThreadSanitizer sees no race).
TEST(StudyTransportBase, ErrorCountAndActiveFlagsFromManyThreads) {
  FakeStudyTransport transport("1.2", "pacs", Location::REMOTE);
  SACoeffTransport entry(&transport, true);
  const int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  // The index t is captured by value because the loop goes on changing it while earlier threads
  // run; the rest is shared by reference.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        transport.IncrementErrorCount();
        // Adding t makes neighbouring threads write opposite values in the same round. The flag's
        // last value depends on scheduling, so it is not checked.
        entry.SetActive((i + t) % 2 == 0);
        (void)entry.GetActive();
      }
    });
  // Joining comes before the count is read, so that all 8 * 20000 = 160000 increments are in, and
  // before the captured locals go out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(transport.GetErrorCount(), kThreads * kRounds);
}

// Samples become whole numbers before they are counted: 10.9 gives 10, -5 and NaN give 0, and 1e30
// gives 20000. Odd samples are thus still counted rather than dropped, and the mean is 20010 / 4 =
// 5002.5.
TEST(StudyTransportBase, ThroughputIsTruncatedAndHeldToItsRange) {
  FakeStudyTransport transport("1.2", "pacs", Location::REMOTE);
  transport.AddValueToPerformanceStats(10.9f);
  transport.AddValueToPerformanceStats(-5.0f);
  transport.AddValueToPerformanceStats(std::numeric_limits<float>::quiet_NaN());
  transport.AddValueToPerformanceStats(1e30f);  // held to the figure's ceiling
  Stats::PerformanceStatistics* stats = transport.GetpPerformanceStat();
  EXPECT_EQ(stats->Count(), 4u);
  EXPECT_EQ(stats->Maximum(), 20000u);
  EXPECT_DOUBLE_EQ(stats->Mean(), (10.0 + 0 + 0 + 20000) / 4);
  // The reset empties the same statistics object, so the pointer fetched earlier still serves for
  // the check after it.
  transport.ResetPerformanceStats();
  EXPECT_EQ(stats->Count(), 0u);
}

// Builds the stored form that ToAncillaryComponent reads: the component's element tree, streamed
// by key through the compressing memory stream. The flush must come before Data and CurPos are
// read, or pending output could be left out. The string is made with an explicit length because
// the bytes may include zeros, and it copies them before the stream goes away.
std::string StoredComponent(const StudyDoc::AncillaryComponent& component) {
  Calpeno::auto_ptr<SOS::Element> tree = component.writeSOS();
  OutputZMemStream out(1024, 0, nullptr, 9);
  SOS::XmlUtils::streamOut(*tree, out, SOS::XmlUtils::BY_KEY);
  out.Flush();
  return std::string(reinterpret_cast<const char*>(out.Data()), out.CurPos());
}

// Round trip of a component through its stored form, with a counter of 17 to show that the value
// came from the bytes, followed by input that must be refused.
TEST(StudyTransportBase, AncillaryComponentOfItsStoredForm) {
  FakeStudyTransport transport("1.2", "pacs", Location::REMOTE);
  StudyDoc::AncillaryComponent original;
  original.SetCounter(17);
  const std::string stored = StoredComponent(original);
  auto component = transport.ToAncillaryComponent(reinterpret_cast<const unsigned char*>(stored.data()),
                                                   static_cast<int>(stored.size()));
  EXPECT_EQ(component->GetCounter(), 17u);
  EXPECT_EQ(component->GetVersion(), StudyDoc::AncillaryComponent::CURRENT_VERSION);

  std::string damaged = stored;
  // XOR with a nonzero value always alters the byte, so the copy is sure to differ from the stored
  // form whatever was there.
  damaged[damaged.size() / 2] ^= 0x5A;
  // Damaged or shortened content may raise any exception type; only a bad argument, a negative
  // size or a null pointer, is held to std::invalid_argument.
  EXPECT_ANY_THROW(transport.ToAncillaryComponent(reinterpret_cast<const unsigned char*>(damaged.data()),
                                                  static_cast<int>(damaged.size())));
  // The bytes themselves are intact here, but the size leaves out the last three, so a truncated
  // form has to be noticed too.
  EXPECT_ANY_THROW(transport.ToAncillaryComponent(reinterpret_cast<const unsigned char*>(stored.data()),
                                                  static_cast<int>(stored.size()) - 3));
  EXPECT_THROW(transport.ToAncillaryComponent(reinterpret_cast<const unsigned char*>(stored.data()), -1),
               std::invalid_argument);
  EXPECT_THROW(transport.ToAncillaryComponent(nullptr, 8), std::invalid_argument);
  // Patient aliases are not kept by a transport.
  StudyDoc::PatientAliasPtr alias;
  EXPECT_FALSE(transport.AddPatientAlias(alias));
  EXPECT_FALSE(transport.IsPatientAliasExist(alias));
}

// An entry without a transport answers location 0 and empty host and URL instead of failing.
// Equality takes in the active flag, the location and the transport, so changing one of them on a
// copy is enough to make it differ.
TEST(CoeffTransport, EntriesCompareByLocationFlagAndTransport) {
  SACoeffTransport none;
  EXPECT_EQ(none.GetLocation(), 0);
  EXPECT_TRUE(none.GetActive());
  EXPECT_EQ(none.GetpTransport(), nullptr);
  EXPECT_EQ(none.GetHost(), "");
  EXPECT_EQ(none.GetURL(), "");
  EXPECT_EQ(SACoeffTransport(nullptr, false).GetLocation(), 0);

  FakeStudyTransport folder("1.2", "/studies/1.2", Location::FILESYSTEM);
  folder.SetURL("key");
  SACoeffTransport entry(&folder, true);
  EXPECT_EQ(entry.GetLocation(), Location::FILESYSTEM);
  EXPECT_EQ(entry.GetHost(), "/studies/1.2");
  EXPECT_EQ(entry.GetURL(), "key");
  SACoeffTransport copy(entry);
  EXPECT_TRUE(copy == entry);
  copy.SetActive(false);
  EXPECT_TRUE(copy != entry);
  // Assignment brings the flag back to true along with the rest, so the copy matches again before
  // the next change.
  copy = entry;
  EXPECT_TRUE(copy == entry);
  FakeStudyTransport server("1.2", "pacs", Location::REMOTE);
  // Only the transport pointer changes here: flag and location still equal those of the entry, so
  // the inequality checked below can come only from the transport.
  copy.SetpTransport(&server);
  EXPECT_EQ(copy.GetLocation(), Location::FILESYSTEM);  // the location stays
  EXPECT_TRUE(copy != entry);
}

}  // namespace
