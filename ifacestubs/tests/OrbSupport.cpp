/*
 * Gives the interface tests their client side: one ORB and one root POA, each made on first use
 * and kept until the process ends, plus a child process that prints the references the tests call.
 * PeerProcess waits for those lines in its constructor, so its reference accessors can be read as
 * soon as it exists, and its suspend, resume and kill steer the child by signals. sendRaw goes
 * below the typed stubs and puts a given body on the wire under a given operation name. An
 * environment registered during static initialisation makes the ORB before the first test.
 */
#include "OrbSupport.h"

#include "ifacestubs/OrbSetup.h"

#include <gtest/gtest.h>

#include <omniORB4/callDescriptor.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace IfaceStubsTest {

CORBA::ORB_ptr orb() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // so threads of one test may call this without a lock.
  static CORBA::ORB_ptr theOrb = [] {
    int argc = 0;
    // The option table below holds pointers into this string, so it must live until initOrb
    // returns.
    const std::string timeout = std::to_string(kCallTimeOutMs);
    // The empty port after the last colon lets the system choose a free one, so test processes
    // running side by side do not collide.
    const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"},
                                {"clientCallTimeOutPeriod", timeout.c_str()},
                                {"clientConnectTimeOutPeriod", timeout.c_str()},
                                {nullptr, nullptr}};
    return IfaceStubs::initOrb(argc, nullptr, options);
  }();
  return theOrb;
}

PortableServer::POA_ptr rootPoa() {
  static PortableServer::POA_ptr poa = [] {
    CORBA::Object_var object = orb()->resolve_initial_references("RootPOA");
    PortableServer::POA_ptr root = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var manager = root->the_POAManager();
    // A POA manager starts in the holding state, where requests are queued; without this call
    // servants in this process would never answer.
    manager->activate();
    return root;
  }();
  return poa;
}

namespace {

Platform::ProcessSpec peerSpec(bool intercept) {
  Platform::ProcessSpec spec;
  spec.argv = {IFACESTUBS_PEER_PROGRAM};
  if (intercept) spec.argv.push_back("--intercept");
  spec.captureStandardError = false;  // omniORB's own messages go to the test's log
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks aside (256 MB by default), which the
  // peer's resident size would count as memory the ORB kept: the tests that
  // measure it see only what is really held.
  spec.setVariables.push_back("ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
#endif
  return spec;
}

}  // namespace

PeerProcess::PeerProcess(bool intercept) : process_(peerSpec(intercept)) {
  // The newlines around the marker make it match a whole line that follows other output. If this
  // throws, ~PeerProcess does not run; only the members already built are destroyed.
  if (!process_.WaitForOutput("\nready\n", 10000)) throw std::runtime_error("peer did not print its references");
  std::string lines = process_.Output();
  size_t start = 0;
  // Line order is the contract: the accessors in the header index iors_ by position.
  for (size_t end; iors_.size() < 7 && (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
    iors_.push_back(lines.substr(start, end - start));
  if (iors_.size() < 7) throw std::runtime_error("peer printed too few references");
}

PeerProcess::~PeerProcess() {
  if (!process_.Running()) return;
  // A stopped process does not act on SIGTERM until it is continued, so a suspended peer is woken
  // first.
  resume();
  process_.Signal(SIGTERM);  // the peer shuts its ORB down
  process_.Finish(2000);
}

VqkStudyFile::VqkStudyBroker_ptr brokerOf(const PeerProcess& peer) {
  CORBA::Object_var object = orb()->string_to_object(peer.brokerIor().c_str());
  return VqkStudyFile::VqkStudyBroker::_narrow(object);
}

namespace {

class RawCall : public omniCallDescriptor {
 public:
  // The operation length counts the terminating NUL: "Ping" is passed as 5.
  RawCall(const char* operation, const Bytes& body, const std::function<void(cdrStream&)>* readReply = nullptr)
      : omniCallDescriptor(nullptr, operation, std::strlen(operation) + 1, 0, nullptr, 0, 0),
        body_(body),
        readReply_(readReply) {}
  void marshalArguments(cdrStream& stream) override {
    // Octets need no alignment, so the body goes out exactly as given.
    if (!body_.empty()) stream.put_octet_array(body_.data(), static_cast<int>(body_.size()));
  }
  void unmarshalReturnedValues(cdrStream& stream) override {
    if (readReply_) {
      (*readReply_)(stream);
      return;
    }
    while (stream.checkInputOverrun(1, 1)) stream.unmarshalOctet();  // the ORB wants the reply read whole
  }

 private:
  // Borrowed, not copied: sendRaw's arguments outlive the call because _invoke returns after the
  // reply.
  const Bytes& body_;
  const std::function<void(cdrStream&)>* readReply_;
};

}  // namespace

void sendRaw(CORBA::Object_ptr target, const char* operation, const Bytes& body) {
  RawCall call(operation, body);
  target->_PR_getobj()->_invoke(call);
}

void sendRaw(CORBA::Object_ptr target, const char* operation, const Bytes& body,
             const std::function<void(cdrStream&)>& readReply) {
  RawCall call(operation, body, &readReply);
  target->_PR_getobj()->_invoke(call);
}

std::vector<std::string> recordLines(const Calpeno::StringSeq& record) {
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < record.length(); ++i) out.emplace_back(record[i].in());
  return out;
}

void PeerProcess::kill() {
  if (!process_.Running()) return;
  process_.Signal(SIGKILL);
  process_.Wait(5000);
}

void PeerProcess::suspend() {
  if (!process_.Running()) return;
  process_.Signal(SIGSTOP);
  // The signal takes effect asynchronously; wait until the process is stopped.
  const std::string stat = "/proc/" + std::to_string(process_.Pid()) + "/stat";
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or parentheses, so the
    // last ") " is sought. In "123 (peer) T 1" it is at index 9, and the state letter is at 11.
    const size_t name = text.rfind(") ");
    if (name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("peer did not stop");
}

void PeerProcess::resume() {
  if (process_.Running()) process_.Signal(SIGCONT);
}

std::string untypedIor(const std::string& ior) {
  const std::string prefix = "IOR:";
  Bytes bytes;
  for (size_t i = prefix.size(); i + 1 < ior.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoul(ior.substr(i, 2), nullptr, 16)));
  const bool little = bytes.at(0) != 0;
  const uint32_t idLength = little ? bytes.at(4) | bytes.at(5) << 8 | bytes.at(6) << 16 | uint32_t(bytes.at(7)) << 24
                                   : bytes.at(7) | bytes.at(6) << 8 | bytes.at(5) << 16 | uint32_t(bytes.at(4)) << 24;
  // The type id starts at byte 8 and is padded to a multiple of 4: a length of 33 ends at 41, so
  // the profiles start at 44.
  const size_t rest = (8 + idLength + 3) & ~size_t(3);
  Bytes untyped(bytes.begin(), bytes.begin() + 4);
  // The new header is 12 bytes, also a multiple of 4, so the copied profiles keep their alignment.
  untyped.insert(untyped.end(), {0, 0, 0, 0, 0, 0, 0, 0});
  untyped[little ? 4 : 7] = 1;  // the empty string: its terminating NUL, then padding
  untyped.insert(untyped.end(), bytes.begin() + rest, bytes.end());
  static const char digits[] = "0123456789abcdef";
  std::string out = prefix;
  for (unsigned char b : untyped) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

}  // namespace IfaceStubsTest

namespace {

// The code-set converters that string marshalling uses exist once an ORB
// does, so the ORB is made before any test runs.
class OrbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { IfaceStubsTest::orb(); }
};

// Registration must precede RUN_ALL_TESTS, which static initialisation ensures; googletest owns
// and deletes the environment.
[[maybe_unused]] ::testing::Environment* const orbEnvironment =
    ::testing::AddGlobalTestEnvironment(new OrbEnvironment);

}  // namespace
