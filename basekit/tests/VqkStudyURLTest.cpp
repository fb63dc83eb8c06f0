/*
 * Checks how a vqk URL is parsed, rebuilt, grouped and chosen from a list, and how StackUtils
 * turns a study UID into a folder path. The URL tests work in both directions, from text to
 * getters and from values to text, and the round trips feed the url() of one object to the
 * constructor of another. Located supplies URLs that differ only in type, equivalence value and
 * path for the list functions. The fixed kStamp keeps expected texts the same on each run.
 */
#include "basekit/Base/Ids/VqkStudyURL.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "OSFileTestSupport.h"
#include "basekit/Base/Crash/StackUtils.h"
#include "basekit/OS/OSFile.h"
#include "basekit/OS/OSNetwork.h"
#include "platform/NetworkAdapters.h"

namespace {

// Takes the length along, so a zero byte inside the text would not cut the comparison short.
std::string S(const ACE_CString& s) { return std::string(s.c_str(), s.length()); }

const char kStamp[] = "12/31/2024 23:05:09";

VqkStudyURL Located(uint32_t type, uint64_t equivalence, const char* path) {
  return VqkStudyURL(path, "host", "1.2.3", "", type, equivalence, BDateTime(ACE_CString(kStamp)), false);
}

// Gives the message of the BadlyFormedUrl, or "no exception" so that an accepted text shows up as
// a mismatch. Other exception types pass through and fail the test.
std::string ThrownBy(const std::string& url) {
  try {
    VqkStudyURL parsed{ACE_CString(url.c_str())};
  } catch (const BadlyFormedUrl& e) {
    return e.what();
  }
  return "no exception";
}

TEST(VqkStudyURL, ParsesWithDefaults) {
  // Scheme and key are recognised in upper case and the host is lowered, but url() returns the
  // text exactly as given.
  const VqkStudyURL url(ACE_CString("VQK://Server1?P=a\\b"));
  EXPECT_EQ(S(url.url()), "VQK://Server1?P=a\\b");
  EXPECT_EQ(S(url.host()), "server1");
  EXPECT_EQ(S(url.path()), "a\\b");
  EXPECT_EQ(S(url.GetPath()), "a\\b");
  EXPECT_EQ(url.type(), 4u);
  EXPECT_EQ(S(url.version()), "1.2");
  EXPECT_EQ(url.equivalenceValue(), 0u);
  EXPECT_FALSE(url.goldServerOverride());
  EXPECT_TRUE(url.timestamp().IsValid());  // now
  EXPECT_EQ(S(url.suid()), "");
  EXPECT_EQ(S(url.patientId()), "");
  EXPECT_EQ(S(url.otherParams()), "");
}

TEST(VqkStudyURL, ParsesEveryKnownKeyAndKeepsTheRest) {
  // Long and short spellings are mixed: path and p set the same value, s sets the UID and Version
  // the version. The number after n is 2^64 - 1, the largest a uint64_t holds, and gs=7 shows that
  // the flag is not limited to 1.
  const VqkStudyURL url(ACE_CString(
      "vqk://H?path=/srv/a&s=1.2&Version=1.3&t=270&ts=12/31/2024 23:05:09&n=18446744073709551615&gs=7&pid=P1"
      "&foo=1&Bar=2&p=/srv/b&"));
  EXPECT_EQ(S(url.host()), "h");
  EXPECT_EQ(S(url.path()), "/srv/b");  // a repeated key keeps its last value
  EXPECT_EQ(S(url.suid()), "1.2");
  EXPECT_EQ(S(url.version()), "1.3");
  EXPECT_EQ(url.type(), 270u);
  EXPECT_TRUE(url.timestamp() == BDateTime(ACE_CString(kStamp)));
  EXPECT_EQ(url.equivalenceValue(), 18446744073709551615ull);
  EXPECT_TRUE(url.goldServerOverride());
  EXPECT_EQ(S(url.patientId()), "P1");
  // Unknown pairs keep their order and the case of their keys. The '&' at the very end yields a
  // pair with empty key and value, kept as "&=".
  EXPECT_EQ(S(url.otherParams()), "&foo=1&Bar=2&=");
}

TEST(VqkStudyURL, EmptyHostMeansThisMachine) {
  ACE_CString machine;
  // The expected name comes from the machine itself, so there is nothing to compare when the
  // lookup fails.
  if (Calpeno::GetHostName(machine, true) != 0) GTEST_SKIP() << "this machine's name does not resolve";
  EXPECT_EQ(S(VqkStudyURL(ACE_CString("vqk://?p=x")).host()), S(machine));
}

TEST(VqkStudyURL, OldVersionsAreCutBackToTheStackFolder) {
  // Version 1.0 is raised to 1.1 on reading; a path without a stack folder stays as it is.
  const VqkStudyURL plain(ACE_CString("vqk://h?p=x&v=1.0"));
  EXPECT_EQ(S(plain.version()), "1.1");
  EXPECT_EQ(S(plain.path()), "x");
  // Everything after "Stack" is dropped, here the hash folder 9 and the UID folder.
  const VqkStudyURL stacked(ACE_CString("vqk://h?p=D:\\Stack\\9\\uid&V=1.0"));
  EXPECT_EQ(S(stacked.path()), "D:\\Stack");
  EXPECT_EQ(S(stacked.version()), "1.1");
}

TEST(VqkStudyURL, MalformedTextsAreRefused) {
  // The exact message is compared, so each text has to be stopped by the intended check. An empty
  // p counts as a missing path.
  struct Case {
    const char* url;
    const char* message;
  } cases[] = {
      {"http://h?p=x", "Not a vqk URL specification"},
      {"vqk:/", "Not a vqk URL specification"},
      {"vqk://h", "Missing parameters in vqk URL specification"},
      {"vqk://h:104?p=x", "Port number specification found in vqk URL"},
      {"vqk://h/x?p=y", "Direct pathname found in vqk URL specification"},
      {"vqk://h?t=8", "Missing path specification"},
      {"vqk://h?p=&t=8", "Missing path specification"},
  };
  for (const Case& c : cases) EXPECT_EQ(ThrownBy(c.url), c.message) << c.url;
}

TEST(VqkStudyURL, BuildsTheTextFromValues) {
  // The braces matter: with round brackets this would declare a function named stamp that takes a
  // parameter kStamp.
  const BDateTime stamp{ACE_CString(kStamp)};
  const VqkStudyURL full("/srv/studies/0019/1.2.3", "PACS1", "1.2.3", "P 1", 8, 5, stamp, true);
  EXPECT_EQ(S(full.url()),
            "vqk://pacs1?p=/srv/studies/0019/1.2.3&t=8&v=1.2&ts=12/31/2024 23:05:09&n=5&gs=1&suid=1.2.3&pid=P 1");
  EXPECT_EQ(S(full.allParams()), S(full.url()).substr(std::string("vqk://pacs1?").size()));

  // An empty UID and patient id are left out of the text altogether, an unset date is written as
  // zeros, and "None" is an ordinary path here.
  const VqkStudyURL bare("None", "h", "", "", 2, 0, BDateTime(), false);
  EXPECT_EQ(S(bare.url()), "vqk://h?p=None&t=2&v=1.2&ts=00/00/00 00:00:00&n=0&gs=0");

  EXPECT_THROW(VqkStudyURL("", "h", "", "", 2, 0, stamp, false), BadlyFormedUrl);
}

TEST(VqkStudyURL, ParameterTextIsRebuiltForTheGivenHost) {
  // Unlike the constructor that takes a whole URL, this one writes the text anew: known keys in
  // fixed order, defaults such as t=4 and n=0 filled in, unknown pairs last.
  const VqkStudyURL url(ACE_CString("p=x&suid=1.2&foo=bar&ts=12/31/2024 23:05:09"), ACE_CString("HostA"));
  EXPECT_EQ(S(url.url()), "vqk://hosta?p=x&t=4&v=1.2&ts=12/31/2024 23:05:09&n=0&gs=0&suid=1.2&foo=bar");
}

TEST(VqkStudyURL, HostileValuesRoundTripWithoutAddingParameters) {
  const BDateTime stamp{ACE_CString(kStamp)};
  // Each value carries something that reads as a parameter of its own. Written unescaped, this one
  // would add a second p, and since the last value of a key wins, it would replace the path.
  const char* patient = "x&p=\\\\evil\\share";
  // Holds a literal "%26" as well, which must come back as those three characters and not as '&'.
  const char* path = "/srv/a=b#c%26d&t=1";
  const char* uid = "1.2&gs=1";
  const VqkStudyURL built(path, "h", uid, patient, 4, 9, stamp, false);
  const VqkStudyURL parsed(built.url());
  EXPECT_EQ(S(parsed.path()), path);
  EXPECT_EQ(S(parsed.patientId()), patient);
  EXPECT_EQ(S(parsed.suid()), uid);
  EXPECT_EQ(parsed.type(), 4u);
  EXPECT_FALSE(parsed.goldServerOverride());
  EXPECT_EQ(S(parsed.otherParams()), "");

  // Plain values are written as they are; a value with a stray '%' too.
  const VqkStudyURL plain("D:\\studies\\x y", "h", "1.2.3", "%zz", 4, 0, stamp, false);
  EXPECT_NE(S(plain.url()).find("p=D:\\studies\\x y&"), std::string::npos);
  EXPECT_EQ(S(VqkStudyURL(plain.url()).patientId()), "%zz");
}

TEST(VqkStudyURL, RandomValuesRoundTrip) {
  // Picked one character at a time; the escapes at the end just make '%' and hex digits more
  // frequent, so that texts often look escaped already.
  const std::string alphabet = "ab1.%&=#?/:\\ _-%25%26%3D%3d";
  // A fixed seed gives the same 500 rounds on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short cycles, hence the shift before the
    // modulo. The uint32_t arithmetic wraps around by definition.
    return seed >> 8;
  };
  auto randomText = [&](size_t minimum) {
    std::string out;
    // With minimum 1 the length runs from 1 to 12. Empty texts are kept out because an empty path
    // throws.
    const size_t length = minimum + next() % 12;
    for (size_t i = 0; i < length; ++i) out += alphabet[next() % alphabet.size()];
    return out;
  };
  const BDateTime stamp{ACE_CString(kStamp)};
  for (int round = 0; round < 500; ++round) {
    const std::string path = randomText(1), uid = randomText(1), patient = randomText(1);
    const VqkStudyURL built(path.c_str(), "h", uid.c_str(), patient.c_str(), 8, 3, stamp, true);
    const VqkStudyURL parsed(built.url());
    ASSERT_EQ(S(parsed.path()), path) << built.url().c_str();
    ASSERT_EQ(S(parsed.suid()), uid) << built.url().c_str();
    ASSERT_EQ(S(parsed.patientId()), patient) << built.url().c_str();
    ASSERT_EQ(parsed.type(), 8u);
    ASSERT_EQ(parsed.equivalenceValue(), 3u);
    ASSERT_TRUE(parsed.goldServerOverride());
    ASSERT_EQ(S(parsed.otherParams()), "");
  }
}

TEST(VqkStudyURL, SettersRebuildTheText) {
  VqkStudyURL url = Located(4, 0, "/srv/x");
  url.suid("");
  EXPECT_EQ(S(url.suid()), "1.2.3");  // an empty UID keeps the old one
  url.patientId("P2");
  url.type(16);
  url.equivalenceValue(77);
  // The setter lowers the host just as parsing does.
  url.host("OTHER");
  EXPECT_EQ(S(url.url()), "vqk://other?p=/srv/x&t=16&v=1.2&ts=12/31/2024 23:05:09&n=77&gs=0&suid=1.2.3&pid=P2");

  const std::string before = S(url.url());
  // A refused path must leave both the stored path and the rebuilt text as they were.
  EXPECT_THROW(url.path(""), BadlyFormedUrl);
  EXPECT_EQ(S(url.url()), before);
  EXPECT_EQ(S(url.path()), "/srv/x");

  // Changing the copy must not reach the original.
  VqkStudyURL copy(url);
  copy.path("/srv/y");
  EXPECT_EQ(S(url.path()), "/srv/x");
  url = copy;
  EXPECT_EQ(S(url.url()), S(copy.url()));
}

TEST(VqkStudyURL, ModuleTypeNames) {
  // The whole number is looked up, not its bits: 66 has a name while 64 has none.
  const std::pair<uint32_t, const char*> names[] = {
      {1, "QUORVEL"},      {2, "DICOM_PROCESSING"},  {3, "ZAREZEDIDI_IMAGE_DISTRIBUTION"},
      {4, "CACHE"},        {8, "ARCHIVE"},           {16, "CACHE_FILTER"},
      {32, "ARCHIVE_MIRROR"}, {66, "INTEGRATION"},   {128, "INFRASTRUCTURE"},
      {270, "SINGLE_SERVER_MARDEX"}, {0, "UNSET"},   {64, "UNSET"}};
  for (const auto& entry : names) {
    ACE_CString name;
    VqkStudyURL::convertModuleTypeToString(entry.first, name);
    EXPECT_EQ(S(name), entry.second);
  }
}

TEST(VqkStudyURL, GoldLocationPrefersArchiveThenCacheFilterThenCacheThenProcessing) {
  // Type 270 is 256 + 8 + 4 + 2 and so contains the archive bit 8. It stands before the plain
  // archive in the list and wins, although the cache comes first of all.
  const VqkStudyURL::UrlList urls = {Located(VqkStudyURL::CACHE, 0, "/c"),
                                     Located(VqkStudyURL::SINGLE_SERVER_MARDEX, 0, "/ssm"),
                                     Located(VqkStudyURL::ARCHIVE, 0, "/a")};
  VqkStudyURL out = Located(1, 0, "/untouched");
  ASSERT_TRUE(VqkStudyURL::selectGoldLocation(out, urls));
  EXPECT_EQ(S(out.path()), "/ssm");
  // Two entries have bit 8 set, 270 and 8; the cache's 4 does not.
  EXPECT_EQ(VqkStudyURL::checkForStudyOnModuleType(out, 8, urls), 2u);

  // 66 is 64 + 2, so it qualifies through the processing bit 2 when nothing better is there.
  ASSERT_TRUE(VqkStudyURL::selectGoldLocation(out, {Located(VqkStudyURL::INTEGRATION, 0, "/int")}));
  EXPECT_EQ(S(out.path()), "/int");

  out = Located(1, 0, "/untouched");
  // Type 1 has none of the wanted bits: the answer is false and out keeps its old value.
  EXPECT_FALSE(VqkStudyURL::selectGoldLocation(out, {Located(VqkStudyURL::QUORVEL, 0, "/q")}));
  EXPECT_EQ(S(out.path()), "/untouched");
  EXPECT_EQ(VqkStudyURL::checkForStudyOnModuleType(out, 8, {}), 0u);
}

TEST(VqkStudyURL, MergeConditionGroupsByEquivalenceValue) {
  // The values 5, 0, 5 make two groups, ordered by value and not by place in the list: first 0
  // with /b, then 5 with /a and /c.
  const VqkStudyURL::UrlList urls = {Located(4, 5, "/a"), Located(4, 0, "/b"), Located(4, 5, "/c")};
  std::vector<VqkStudyURL::UrlGroup> groups;
  ASSERT_TRUE(VqkStudyURL::detectMergeCondition(urls, groups));
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(groups[0]->size(), 1u);
  EXPECT_EQ(S((*groups[0])[0].path()), "/b");
  ASSERT_EQ(groups[1]->size(), 2u);
  EXPECT_EQ((*groups[1])[0].equivalenceValue(), 5u);

  // This overload returns one URL per group and drops what the list held before.
  VqkStudyURL::UrlList representatives = {Located(4, 9, "/old")};
  ASSERT_TRUE(VqkStudyURL::detectMergeCondition(representatives, urls));
  ASSERT_EQ(representatives.size(), 2u);
  EXPECT_EQ(S(representatives[0].path()), "/b");
  EXPECT_EQ(representatives[1].equivalenceValue(), 5u);

  groups.clear();
  // Two URLs with the same value form one group, which is still handed out, but a merge condition
  // needs at least two groups.
  EXPECT_FALSE(VqkStudyURL::detectMergeCondition({Located(4, 7, "/a"), Located(4, 7, "/b")}, groups));
  EXPECT_EQ(groups.size(), 1u);
  groups.clear();
  // A single URL can't conflict with anything, and no group is made for it.
  EXPECT_FALSE(VqkStudyURL::detectMergeCondition({Located(4, 7, "/a")}, groups));
  EXPECT_TRUE(groups.empty());
  // The old representatives are cleared even when the answer is false.
  EXPECT_FALSE(VqkStudyURL::detectMergeCondition(representatives, {Located(4, 7, "/a")}));
  EXPECT_TRUE(representatives.empty());
}

TEST(VqkStudyURL, AddressOfTheHost) {
  VqkStudyURL local = Located(4, 0, "/x");
  // A loopback answer names this machine: it is given by an address other
  // machines reach (the platform's host-address rule).
  local.host("localhost");
  EXPECT_EQ(S(local.ipaddress()), Platform::HostIPv4Address("localhost"));
  local.host("192.0.2.7");
  EXPECT_EQ(S(local.ipaddress()), "192.0.2.7");
  // The top-level name "invalid" is reserved and never resolves. The setter accepts the host; the
  // error comes only when the address is asked for.
  local.host("no-such-host.invalid");
  EXPECT_THROW(local.ipaddress(), BadlyFormedUrl);
}

TEST(StackUtils, HashesAndFolderNames) {
  EXPECT_EQ(StackUtils::pjwHash(""), 0u);
  EXPECT_EQ(StackUtils::pjwHash("abc"), 351117u);
  EXPECT_EQ(StackUtils::pjwHash("1.2.3"), 46076381u);
  // The folder is the hash modulo 127, written with four digits: 351117 = 127 * 2764 + 89 gives
  // 0089.
  EXPECT_EQ(S(StackUtils::suidToStackFolder("abc")), "0089");
  EXPECT_EQ(S(StackUtils::suidToStackFolder("1.2.3")), "0019");
  // A long UID drives the hash through its high-nibble folding.
  const ACE_CString longUid("1.2.840.113619.2.55.3.604688119.969.1268071029.320");
  // Folding clears the top four bits of the 32, so the result stays below 2^28.
  EXPECT_LT(StackUtils::pjwHash(longUid), 0x10000000u);

  std::vector<ACE_CString> folders{ACE_CString("kept")};
  StackUtils::getStackHashFolders(folders);
  // The folders are appended: the one kept entry plus 0000 to 0126 makes 128.
  ASSERT_EQ(folders.size(), 128u);
  EXPECT_EQ(S(folders[1]), "0000");
  EXPECT_EQ(S(folders.back()), "0126");
}

TEST(StackUtils, StudyPathsStayBelowTheRoot) {
  EXPECT_EQ(S(StackUtils::generateStudyPath("D:/studies", "1.2.3")), "D:/studies/0019/1.2.3");
  // Backslashes become slashes, and a separator at the end of the root is not doubled.
  EXPECT_EQ(S(StackUtils::generateStudyPath("D:\\studies\\", "1.2.3")), "D:/studies/0019/1.2.3");
  EXPECT_EQ(S(StackUtils::generateStudyPath("", "1.2.3")), "0019/1.2.3");
  // Covers empty parts, characters other than digits and dots, 65 characters, and the word "None".
  // Refusing ".." and separators is what keeps the result below the root.
  const std::string refused[] = {"", "..", "../../etc", "1.2/../../x", "1..2", ".1.2", "1.2.", "1.2.3a",
                                 "1\\2", std::string(65, '1'), "None"};
  for (const std::string& uid : refused) {
    EXPECT_THROW(StackUtils::generateStudyPath("/srv/studies", uid.c_str()), std::invalid_argument) << uid;
  }
  // 64 characters is the longest UID accepted.
  EXPECT_NO_THROW(StackUtils::generateStudyPath("/srv", std::string(64, '1').c_str()));
}

TEST(StackUtils, StudyFolderCreationStackPathsAndMetaFiles) {
  TestSupport::TempFolder tree;
  const ACE_CString study = StackUtils::generateStudyPath(tree.path().c_str(), "1.2.3");
  // Only the parent, the hash folder 0019, is created; the study folder itself is left to the
  // caller.
  EXPECT_TRUE(StackUtils::createStudyPathFolder(study));
  EXPECT_TRUE(Calpeno::isDirectory((tree / "0019").c_str()));
  EXPECT_FALSE(Calpeno::isDirectory(study));
  // A plain file where a folder is needed makes the creation answer false.
  tree.Write("file", "");
  EXPECT_FALSE(StackUtils::createStudyPathFolder((tree / "file/0019/1.2.3").c_str()));

  // The path is cut right behind "Stack", so the 7 goes too; a path without that word comes back
  // whole.
  EXPECT_EQ(S(StackUtils::extractStackPath("D:\\Data\\Stack7\\x")), "D:\\Data\\Stack");
  EXPECT_EQ(S(StackUtils::extractStackPath("/srv/studies/x")), "/srv/studies/x");
  // The meta file lies beside the study folder, not in it.
  EXPECT_EQ(S(StackUtils::getMetaFilePath("/srv/0019/1.2.3")), "/srv/0019/1.2.3.vqk");
}

}  // namespace
