// The platform's servers and process watching on descriptors above 1024,
// where a select()-based wait would write past its descriptor set: every
// descriptor below 1025 is taken first, so each socket, pipe and pidfd made
// afterwards lies above it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "platform/LocalCall.h"
#include "platform/Process.h"
#include "platform/testing/ScopedRuntimeFolders.h"

namespace {

using Bytes = Platform::LocalCallConnection::Bytes;

// Takes every free descriptor up to 1024 for the life of the object, with a
// descriptor limit raised to make room; Fits() is false where the hard
// limit does not allow it.
class LowDescriptorsTaken {
 public:
  LowDescriptorsTaken() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < 1200) return;
    raised.rlim_cur = raised.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(raised.rlim_max, 4096);
    if (raised.rlim_cur < saved_.rlim_cur) raised.rlim_cur = saved_.rlim_cur;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (fd > 1024) {
        ::close(fd);
        fits_ = true;
        return;
      }
      taken_.push_back(fd);
    }
  }
  ~LowDescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool Fits() const { return fits_; }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool fits_ = false;
};

TEST(HighDescriptorTest, LocalCallsAndWatchedProcessesWorkAbove1024) {
  TestSupport::ScopedRuntimeFolders folders;
  LowDescriptorsTaken low;
  if (!low.Fits()) GTEST_SKIP() << "the descriptor limit does not reach past 1024";

  Platform::LocalCallServer server(Platform::RuntimeScope::User, "high",
                                   [](const Platform::PeerCredentials&, Platform::LocalCallServer::Handlers& h) {
                                     h.onRequest = [](uint16_t, const Bytes& payload) {
                                       Bytes answer = payload;
                                       answer.push_back('!');
                                       return answer;
                                     };
                                     return true;
                                   });
  auto client = Platform::ConnectLocalCall(Platform::RuntimeScope::User, "high", nullptr, nullptr);
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) {
    Bytes response;
    ASSERT_TRUE(client->Call(1, Bytes{'h', 'i'}, response, 10000));
    EXPECT_EQ(std::string(response.begin(), response.end()), "hi!");
  }

  Platform::ProcessSpec spec;
  spec.argv = {"sh", "-c", "echo ready; sleep 30"};
  Platform::Process process(spec);
  EXPECT_GT(process.PidFd(), 1024);
  EXPECT_TRUE(process.WaitForOutput("ready\n", 10000));
  process.Signal(SIGKILL);
  EXPECT_TRUE(process.Wait(10000));
  EXPECT_EQ(process.Finish(0).signal, SIGKILL);
}

}  // namespace
