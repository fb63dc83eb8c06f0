// Shared by the interface tests: one client ORB per test process with bounded
// call and connect time-outs, a root POA for servants in this process, and
// the recording peer started as a process of its own.
#pragma once

#include "FakeGiopPeer.h"

#include "ifacestubs/VqkStudyFile.h"
#include "platform/Process.h"
#include "platform/testing/TestKit.h"

#include <functional>
#include <string>
#include <vector>

namespace IfaceStubsTest {

// Call (and connect) time-out of the test ORB, in milliseconds. A sanitizer
// build's peer answers its first call several times slower, the more so on a
// loaded machine: there it is longer.
inline const int kCallTimeOutMs = *TestSupport::SanitizerName() ? 6000 : 1500;

CORBA::ORB_ptr orb();                  // owned here; lives until the process ends
PortableServer::POA_ptr rootPoa();     // activated on first use

// Bytes of a marshalled value, for comparing encodings.
template <class T>
std::vector<unsigned char> encode(const T& value) {
  cdrMemoryStream stream(0, true);  // padding zeroed, so two encodings compare
  value >>= stream;
  const unsigned char* begin = static_cast<const unsigned char*>(stream.bufPtr());
  return std::vector<unsigned char>(begin, begin + stream.bufSize());
}

// The recording peer (testing/RecordingPeer.cpp) in a child process.
class PeerProcess {
 public:
  // intercept: the peer records every request with its RecordingInterceptor
  // (and replaces outcomes with its ReplacingInterceptor where asked).
  explicit PeerProcess(bool intercept = false);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  const std::string& brokerIor() const { return iors_[0]; }
  const std::string& studyIor() const { return iors_[1]; }
  const std::string& serviceIor() const { return iors_[2]; }
  const std::string& exportIor() const { return iors_[3]; }
  const std::string& export2Ior() const { return iors_[4]; }
  const std::string& queryIor() const { return iors_[5]; }
  const std::string& workFlowIor() const { return iors_[6]; }

  pid_t pid() const { return process_.Pid(); }
  void kill();      // SIGKILL and reap
  void suspend();   // SIGSTOP: the process keeps its socket but answers nothing
  void resume();

 private:
  Platform::Process process_;
  std::vector<std::string> iors_;
};

// The peer's broker, narrowed (nil when the peer's object is no broker).
VqkStudyFile::VqkStudyBroker_ptr brokerOf(const PeerProcess& peer);

// Sends a request with any operation name and any body to a remote object
// and waits for its reply, whose body is ignored; throws what the reply says.
void sendRaw(CORBA::Object_ptr target, const char* operation, const Bytes& body);
// As above; readReply reads the reply body from the ORB's stream.
void sendRaw(CORBA::Object_ptr target, const char* operation, const Bytes& body,
             const std::function<void(cdrStream&)>& readReply);

// The lines of a record handed out by the recording servants.
std::vector<std::string> recordLines(const Calpeno::StringSeq& record);

// The same reference with an empty type id, so that every type question goes
// to the object itself.
std::string untypedIor(const std::string& ior);

}  // namespace IfaceStubsTest
