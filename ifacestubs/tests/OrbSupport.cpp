#include "OrbSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace IfaceStubsTest {

CORBA::ORB_ptr orb() {
  static CORBA::ORB_ptr theOrb = [] {
    int argc = 0;
    const std::string timeout = std::to_string(kCallTimeOutMs);
    const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"},
                                {"clientCallTimeOutPeriod", timeout.c_str()},
                                {"clientConnectTimeOutPeriod", timeout.c_str()},
                                {nullptr, nullptr}};
    return CORBA::ORB_init(argc, nullptr, "omniORB4", options);
  }();
  return theOrb;
}

PortableServer::POA_ptr rootPoa() {
  static PortableServer::POA_ptr poa = [] {
    CORBA::Object_var object = orb()->resolve_initial_references("RootPOA");
    PortableServer::POA_ptr root = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var manager = root->the_POAManager();
    manager->activate();
    return root;
  }();
  return poa;
}

namespace {

// Reads lines from fd until count lines arrived or the deadline passed.
std::vector<std::string> readLines(int fd, size_t count, std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  std::string current;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (lines.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("peer did not print its references in time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) throw std::runtime_error("peer ended before printing its references");
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        lines.push_back(current);
        current.clear();
      } else {
        current += buffer[i];
      }
    }
  }
  return lines;
}

}  // namespace

PeerProcess::PeerProcess(bool intercept) {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(fromChild[1], STDOUT_FILENO);
    ::execl(IFACESTUBS_PEER_PROGRAM, IFACESTUBS_PEER_PROGRAM, intercept ? "--intercept" : nullptr,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  stdinFd_ = toChild[1];
  try {
    iors_ = readLines(fromChild[0], 3, std::chrono::seconds(10));
  } catch (...) {
    ::close(fromChild[0]);
    kill();
    throw;
  }
  ::close(fromChild[0]);
}

PeerProcess::~PeerProcess() {
  if (pid_ <= 0) return;
  resume();
  ::close(stdinFd_);  // the peer shuts its ORB down when its input closes
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill();
}

VqkStudyFile::VqkStudyBroker_ptr brokerOf(const PeerProcess& peer) {
  CORBA::Object_var object = orb()->string_to_object(peer.brokerIor().c_str());
  return VqkStudyFile::VqkStudyBroker::_narrow(object);
}

std::vector<std::string> recordLines(const Calpeno::StringSeq& record) {
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < record.length(); ++i) out.emplace_back(record[i].in());
  return out;
}

void PeerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
  pid_ = -1;
}

void PeerProcess::suspend() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // The signal takes effect asynchronously; wait until the process is stopped.
  for (int i = 0; i < 200; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("peer did not stop");
}

void PeerProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace IfaceStubsTest

namespace {

// The code-set converters that string marshalling uses exist once an ORB
// does, so the ORB is made before any test runs.
class OrbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { IfaceStubsTest::orb(); }
};

[[maybe_unused]] ::testing::Environment* const orbEnvironment =
    ::testing::AddGlobalTestEnvironment(new OrbEnvironment);

}  // namespace
