#include "soloframe/Framework/ZLViewName.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "platform/testing/TestKit.h"

namespace {

bool SafeName(const std::string& name) {
  static const std::regex safe("[A-Za-z0-9._-]+");
  return std::regex_match(name, safe) && name.size() <= 128 && name != "." && name != "..";
}

ACE_CString Bytes(const std::string& text) { return ACE_CString(text.data(), text.size()); }

TEST(ZLViewName, ReadableForPlainUidsAndKeys) {
  EXPECT_EQ(ZLViewName("1.2.840.10008.5", "1.3.6.1-7", 3).Name(), "zlv_1.2.840.10008.5_1.3.6.1-7_3");
  EXPECT_EQ(ZLViewName::Generate("1.2", "key-JPEG", 0), "zlv_1.2_key-JPEG_0");
  EXPECT_EQ(ZLViewName::Generate("1.2", "k", -1), "zlv_1.2_k_-1");
}

// Server-supplied UIDs and keys never make a path or an unsafe name, and two
// different triples (even those that read alike when joined) never share one.
TEST(ZLViewName, HostileUidsGiveSafeDistinctNames) {
  struct Triple {
    std::string uid, key;
    int16_t level;
  };
  const Triple triples[] = {
      {"../../etc/passwd", "k", 0},
      {"/dev/shm/x", "k", 0},
      {"1.2", "a/b", 0},
      {".", ".", 0},
      {"..", "..", 0},
      {"", "", 0},
      {"", "", 1},
      {"1_2", "3", 0},
      {"1", "2_3", 0},
      {"1", "2", 0},
      {std::string("1\0" "2", 3), "k", 0},
      {"1", "k", 0},
      {"\xff\xfe", "k", 0},
      {std::string(200, '7'), "k", 0},
      {std::string(201, '7'), "k", 0},
      {"1.2", std::string(5000, 'x'), 0},
      {"1 2", "k", 0},
      {"1%2F2", "k", 0},
      {"1.2", "k", 32767},
      {"1.2", "k", -32768},
  };
  std::set<std::string> names;
  for (const Triple& t : triples) {
    const std::string name = ZLViewName::Generate(Bytes(t.uid), Bytes(t.key), t.level);
    EXPECT_TRUE(SafeName(name)) << name;
    EXPECT_TRUE(names.insert(name).second) << "shared: " << name;
  }
}

// The hashed form is a fixed function of the three values: another process
// (another build, another run) gives exactly this name.
TEST(ZLViewName, SameNameInAnotherProcess) {
  const ACE_CString uid("1.2/../3");
  const ACE_CString key("img\\7");
  const std::string test = "ZLViewName.SameNameInAnotherProcess";
  if (TestSupport::ChildRole() == "name") {
    std::printf("name=%s\n", ZLViewName::Generate(uid, key, 2).c_str());
    return;
  }
  const std::string here = ZLViewName::Generate(uid, key, 2);
  EXPECT_EQ(here.rfind("zlvh_", 0), 0u);
  EXPECT_EQ(here.size(), 5u + 64u);
  const Platform::ProcessResult child = TestSupport::RunChildRole(test, "name");
  ASSERT_TRUE(child.Succeeded()) << child.output;
  EXPECT_NE(child.output.find("name=" + here + "\n"), std::string::npos) << child.output;
  // Pinned against Python's hashlib over the length-prefixed fields: a
  // change of the scheme would part the names of two builds.
  EXPECT_EQ(here, "zlvh_1829242cdacc6cb4be9e55b80e8b1eb1f96c53e5f10e6bbd4f130699d857a20c");
}

}  // namespace
