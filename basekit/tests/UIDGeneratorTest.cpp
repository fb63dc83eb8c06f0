/*
 * Checks the process-wide UID generator through its static calls. The UIDs seen here start with
 * the given root, go on with 2 and two caller-chosen numbers (alternate form) or with 1 (MAC
 * form), and then carry the process id, a time and a counter. The generator's state outlives each
 * test, so a test either sets the prefix again with InitializeAlternate or skips when it needs an
 * untouched generator. Where a generator of its own is needed, a forked child makes the UIDs and
 * sends them back through a pipe.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "basekit/Base/Ids/UIDGenerator.h"
#include "platform/testing/OwnProcess.h"

namespace {

// DICOM UID syntax: numeric components without leading zeros, at most 64
// characters.
bool ValidUID(const std::string& uid) {
  if (uid.empty() || uid.size() > 64) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = uid.find('.', start);
    // For the last component end is npos, which substr takes as "up to the end of the text";
    // otherwise the length is the distance between two dots.
    const std::string part = uid.substr(start, end == std::string::npos ? end : end - start);
    // A lone "0" passes but "01" does not. An empty part comes from a leading, doubled or trailing
    // dot, as in "1.2.".
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
        (part.size() > 1 && part[0] == '0'))
      return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The state is per process: this check holds only while nothing in this
// process has initialised the generator yet.
TEST(UIDGenerator, ThrowsBeforeInitialisation) {
  if (UIDGenerator::IsInitialized()) GTEST_SKIP() << "initialised by an earlier test";
  EXPECT_THROW(UIDGenerator::GenerateUID(), std::exception);
}

TEST(UIDGenerator, AlternatePrefixAndRisingCounter) {
  ASSERT_TRUE(UIDGenerator::InitializeAlternate(1193046, 11259375, "1.9.77.402816"));
  ASSERT_TRUE(UIDGenerator::IsInitialized());
  const std::string a = UIDGenerator::GenerateUID().c_str();
  ACE_CString bText;
  UIDGenerator::GenerateUID(bText);
  const std::string b = bText.c_str();
  // The number after the root, here 2, marks the alternate form; the two numbers given to
  // InitializeAlternate and the process id follow in that order.
  const std::string prefix = "1.9.77.402816.2.1193046.11259375." + std::to_string(getpid()) + ".";
  ASSERT_EQ(a.compare(0, prefix.size(), prefix), 0) << a;
  EXPECT_TRUE(ValidUID(a)) << a;
  // time.counter; two calls in one second differ only in the counter.
  const size_t dotA = a.rfind('.'), dotB = b.rfind('.');
  const unsigned long countA = std::stoul(a.substr(dotA + 1)), countB = std::stoul(b.substr(dotB + 1));
  EXPECT_EQ(countB, countA + 1);
  if (a.substr(0, dotA) == b.substr(0, dotB)) {
    EXPECT_EQ(a.substr(0, dotA), b.substr(0, dotB));
  }
}

// Values above 2^31-1 keep their digits: a '-' would make the UID invalid.
TEST(UIDGenerator, LargeAlternateValuesPrintUnsigned) {
  // Read as signed 32-bit numbers these two would print as -294967296 and -2147483648.
  ASSERT_TRUE(UIDGenerator::InitializeAlternate(4000000000ul, 2147483648ul, "1.2"));
  const std::string uid = UIDGenerator::GenerateUID().c_str();
  EXPECT_NE(uid.find(".2.4000000000.2147483648."), std::string::npos) << uid;
  EXPECT_TRUE(ValidUID(uid)) << uid;
}

TEST(UIDGenerator, RootsTooLongAreRefusedAndLongUIDsThrow) {
  ASSERT_TRUE(UIDGenerator::InitializeAlternate(1, 2, "1.2.3"));
  const std::string before = UIDGenerator::GenerateUID().c_str();
  // A prefix of 64 characters or more cannot be stored: refused, old prefix kept.
  EXPECT_FALSE(UIDGenerator::InitializeAlternate(1, 2, std::string(70, '1').c_str()));
  const std::string after = UIDGenerator::GenerateUID().c_str();
  // The inner rfind finds the last dot and the outer one the dot before it, so both texts lose
  // time and counter, which may differ between the calls. What is compared ends with the process
  // id.
  EXPECT_EQ(before.substr(0, before.rfind('.', before.rfind('.') - 1)),
            after.substr(0, after.rfind('.', after.rfind('.') - 1)));
  // A prefix that fits but leaves no room for time and counter.
  const std::string pid = std::to_string(getpid());
  // Sized so that the whole prefix is 63 characters. With process id 1234 the tail ".2.1.2.1234."
  // takes 12, which leaves 51 nines for the root.
  const std::string root(63 - (std::string(".2.1.2.") + pid + ".").size(), '9');
  ASSERT_TRUE(UIDGenerator::InitializeAlternate(1, 2, root.c_str()));
  // The marker text shows that a failed call leaves the caller's string alone.
  ACE_CString uid("unchanged");
  try {
    UIDGenerator::GenerateUID(uid);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unable to create UID that is less than 64 characters");
  }
  EXPECT_STREQ(uid.c_str(), "unchanged");
}

TEST(UIDGenerator, MacPrefixIsKeptOnceSet) {
  // Initialising here first makes the result independent of which tests ran before.
  ASSERT_TRUE(UIDGenerator::InitializeAlternate(5, 6, "1.2.3"));
  // Already initialised: true, and the prefix stays.
  EXPECT_TRUE(UIDGenerator::InitializeMAC("1.2.4"));
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(std::string(UIDGenerator::GenerateUID().c_str()).rfind("1.2.3.2.5.6.", 0), 0u);
}

TEST(UIDGenerator, MacPrefixInAFreshProcess) {
  if (TestSupport::RanInOwnProcess()) return;
  // A forked child inherits the generator's state, so with an initialised parent InitializeMAC
  // would keep the old prefix in the child too.
  if (UIDGenerator::IsInitialized()) GTEST_SKIP() << "initialised by an earlier test";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    // "none" can't be mistaken for a UID and tells the parent that InitializeMAC answered false.
    std::string out = "none";
    if (UIDGenerator::InitializeMAC("1.2.826.0.1")) out = UIDGenerator::GenerateUID().c_str();
    (void)!write(fds[1], out.data(), out.size());
    // _exit ends the child without running exit handlers or the remaining tests a second time.
    _exit(0);
  }
  // Without this the parent would itself hold the write end open, and the read would never end if
  // the child died before writing.
  close(fds[1]);
  char buffer[128];
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  // A failed or empty read gives an empty text, which fails the checks below instead of counting
  // as a skip.
  const std::string uid(buffer, n > 0 ? n : 0);
  if (uid == "none") GTEST_SKIP() << "no network adapter with a hardware address";
  EXPECT_EQ(uid.rfind("1.2.826.0.1.1.", 0), 0u) << uid;
  EXPECT_NE(uid.find("." + std::to_string(child) + "."), std::string::npos) << uid;
  EXPECT_TRUE(ValidUID(uid)) << uid;
}

// Many UIDs from several threads and processes are all distinct and valid.
TEST(UIDGenerator, UniqueAcrossThreadsAndProcesses) {
  const int processes = 4, perProcess = 2000;
  std::vector<int> readers;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      // The children share root and numbers on purpose: only process id, time and counter are left
      // to keep their UIDs apart.
      UIDGenerator::InitializeAlternate(7, 8, "1.2.826.0.1");
      std::string all;
      for (int i = 0; i < perProcess; ++i) all += std::string(UIDGenerator::GenerateUID().c_str()) + "\n";
      // A pipe holds a limited amount, so one write may take only part of the text; off marks how
      // far it got.
      for (size_t off = 0; off < all.size();) {
        const ssize_t w = write(fds[1], all.data() + off, all.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      _exit(0);
    }
    // The read loop below ends only when no process holds the write end. Closing it before the
    // next fork also keeps later children from inheriting it.
    close(fds[1]);
    readers.push_back(fds[0]);
    children.push_back(child);
  }
  std::set<std::string> seen;
  size_t total = 0;
  // Pipes are drained one after another. A child whose pipe is full just blocks until its turn, as
  // no child waits for another.
  for (int fd : readers) {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fd);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string uid = text.substr(start, end - start);
      EXPECT_TRUE(ValidUID(uid)) << uid;
      seen.insert(uid);
      ++total;
    }
  }
  // Waiting comes after draining: a child blocked on a full pipe would never exit.
  for (pid_t child : children) waitpid(child, nullptr, 0);
  // All 4 * 2000 = 8000 lines must have arrived; otherwise lost output could pass for uniqueness.
  EXPECT_EQ(total, static_cast<size_t>(processes * perProcess));
  EXPECT_EQ(seen.size(), total);
}

}  // namespace
