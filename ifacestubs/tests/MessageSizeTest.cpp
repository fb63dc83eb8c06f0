// Messages far above omniORB's own 2 MiB limit between the test process and
// the recording peer, both started through IfaceStubs::initOrb(); the limit
// follows the setting; and a request that claims more than the limit is
// refused before the servant's ORB buffers it.
#include "OrbSupport.h"

#include "ifacestubs/OrbSetup.h"
#include "ifacestubs/testing/RecordingServants.h"
#include "platform/Registry.h"
#include "platform/testing/ProcessFacts.h"
#include "platform/testing/TestKit.h"

#include <gtest/gtest.h>

#include <omniORB4/omniORB.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace IfaceStubsTest;

namespace {

constexpr CORBA::ULong MiB = 1024 * 1024;

VqkStudyFile::DICOMPart10File patternFile(CORBA::ULong size) {
  VqkStudyFile::DICOMPart10File file;
  file.Data.length(size);
  TestPeer::fillPattern(file.Data.get_buffer(), size);
  return file;
}

class MessageSize : public ::testing::Test {
 protected:
  void start() {
    peer_ = std::make_unique<PeerProcess>();
    broker_ = brokerOf(*peer_);
    ASSERT_FALSE(CORBA::is_nil(broker_));
    // Hundreds of MiB take longer than the test ORB's short call time-out.
    omniORB::setClientCallTimeout(broker_, 120000);
    study_ = broker_->open("vqk://host/1.2.3", "1.2.3", VqkStudyFile::AuditInfo(), VqkStudyFile::UserInfo());
    ASSERT_FALSE(CORBA::is_nil(study_));
    omniORB::setClientCallTimeout(study_, 120000);
    takeRecord();
  }

  std::vector<std::string> takeRecord() {
    Calpeno::StringSeq_var record = broker_->getVolumes(0);
    return recordLines(record.in());
  }

  std::unique_ptr<PeerProcess> peer_;
  VqkStudyFile::VqkStudyBroker_var broker_;
  VqkStudyFile::VqkStudy_var study_;
};

TEST_F(MessageSize, DicomFilesAndComponentsOfHundredsOfMegabytesTravelBothWays) {
  EXPECT_EQ(IfaceStubs::DefaultMaxMessageBytes, IfaceStubs::MaxMessageBytes());
  ASSERT_NO_FATAL_FAILURE(start());
  // Under a sanitizer every byte the pattern is written and checked with is
  // instrumented: 300 MiB both ways takes minutes, and a hundred still half
  // the time-out on a loaded machine. Forty, twenty times the ORB's own
  // default limit, show the same.
  const CORBA::ULong large = *TestSupport::SanitizerName() ? 40 * MiB : 300 * MiB;
  for (const CORBA::ULong size : {8 * MiB, large}) {
    SCOPED_TRACE(size);
    {
      const VqkStudyFile::DICOMPart10File file = patternFile(size);
      EXPECT_EQ(static_cast<CORBA::Long>(size), broker_->storeDICOM(file, 2, 1));
    }
    CORBA::ULong sent = 0, used = 0, allocated = 0;
    VqkStudyFile::ComponentType kind;
    Calpeno::octetSeq_var component = study_->GetComponentByName("pattern", 0, size, sent, kind, used, allocated);
    EXPECT_EQ(std::to_string(size) + " bytes, pattern", TestPeer::patternSummary(component.in()));
    const std::string sizeText = std::to_string(size);
    EXPECT_EQ((std::vector<std::string>{"storeDICOM:" + sizeText + " bytes, pattern,2,1",
                                        "GetComponentByName:pattern,0," + sizeText}),
              takeRecord());
  }
}

TEST_F(MessageSize, TheLimitFollowsTheSettingOnBothSides) {
  ASSERT_TRUE(Platform::Registry::SetDWord(IfaceStubs::CorbaSettingsKey, IfaceStubs::MaxMessageBytesSetting, 4 * MiB));
  EXPECT_EQ(4 * MiB, IfaceStubs::MaxMessageBytes());
  ASSERT_NO_FATAL_FAILURE(start());  // the peer reads the setting at its start
  EXPECT_EQ(static_cast<CORBA::Long>(MiB), broker_->storeDICOM(patternFile(MiB), 0, 0));
  // This process's ORB was started before the setting: the peer refuses.
  EXPECT_THROW(broker_->storeDICOM(patternFile(8 * MiB), 0, 0), CORBA::SystemException);
  CORBA::ULong sent = 0, used = 0, allocated = 0;
  VqkStudyFile::ComponentType kind;
  EXPECT_THROW(Calpeno::octetSeq_var(study_->GetComponentByName("pattern", 0, 8 * MiB, sent, kind, used, allocated)),
               CORBA::SystemException);

  ASSERT_TRUE(Platform::Registry::SetDWord(IfaceStubs::CorbaSettingsKey, IfaceStubs::MaxMessageBytesSetting, 1));
  EXPECT_EQ(IfaceStubs::SmallestMaxMessageBytes, IfaceStubs::MaxMessageBytes());
  ASSERT_TRUE(Platform::Registry::DeleteValue(IfaceStubs::CorbaSettingsKey, IfaceStubs::MaxMessageBytesSetting));
  EXPECT_EQ(IfaceStubs::DefaultMaxMessageBytes, IfaceStubs::MaxMessageBytes());
}

// --- a GIOP 1.2 client written by hand, little-endian ---

using Bytes = std::vector<unsigned char>;

class Cdr {  // alignment counts from the first byte written
 public:
  Cdr& align(size_t n) {
    while (bytes.size() % n) bytes.push_back(0);
    return *this;
  }
  Cdr& octet(unsigned char v) {
    bytes.push_back(v);
    return *this;
  }
  Cdr& ulong(uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
  Cdr& raw(const void* data, size_t n) {
    bytes.insert(bytes.end(), static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + n);
    return *this;
  }
  void setSize() {  // the GIOP header's message size
    const uint32_t size = static_cast<uint32_t>(bytes.size() - 12);
    for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<unsigned char>(size >> (8 * i));
  }
  Bytes bytes;
};

// Host, port and object key of the IIOP profile of a stringified reference.
struct Address {
  std::string host;
  uint16_t port = 0;
  Bytes key;
};

Address addressOf(const std::string& ior) {
  Bytes data;
  for (size_t i = 4; i + 1 < ior.size(); i += 2) data.push_back(static_cast<unsigned char>(std::stoul(ior.substr(i, 2), nullptr, 16)));
  size_t at = 0;
  const auto align = [&](size_t base, size_t n) { at = base + (at - base + n - 1) / n * n; };
  const auto ulong = [&](size_t base) {
    align(base, 4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(data.at(at + i)) << (8 * i);
    at += 4;
    return v;
  };
  at = 1;  // byte order: little-endian
  at += ulong(0);  // type id
  const uint32_t profiles = ulong(0);
  for (uint32_t p = 0; p < profiles; ++p) {
    const uint32_t tag = ulong(0);
    const uint32_t length = ulong(0);
    const size_t end = at + length;
    if (tag == 0) {
      const size_t base = at;
      at += 3;  // byte order, version
      Address address;
      const uint32_t hostLength = ulong(base);
      address.host.assign(reinterpret_cast<const char*>(&data.at(at)), hostLength - 1);
      at += hostLength;
      align(base, 2);
      address.port = static_cast<uint16_t>(data.at(at) | data.at(at + 1) << 8);
      at += 2;
      const uint32_t keyLength = ulong(base);
      address.key.assign(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + keyLength));
      return address;
    }
    at = end;
  }
  throw std::runtime_error("no IIOP profile");
}

// Sends all of it; false once the peer has closed the connection.
bool sendAll(int fd, const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads what arrives within the wait, until the peer stops sending.
Bytes receiveSome(int fd, int waitMs) {
  Bytes got;
  unsigned char buffer[4096];
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, waitMs) > 0; p.revents = 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
    if (got.size() >= 12) break;  // a GIOP header: enough to judge
  }
  for (pollfd p{fd, POLLIN, 0}; got.size() >= 12 && ::poll(&p, 1, 1000) > 0; p.revents = 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

// A connection to the peer's broker on 127.0.0.1 (-1 when it cannot be made).
int connectTo(const Address& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(address.port);
  if (fd < 0 || ::inet_pton(AF_INET, address.host.c_str(), &to.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The first GIOP message that arrives within the wait, or what came of it.
Bytes receiveOneMessage(int fd, int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  Bytes got;
  size_t wanted = 12;
  unsigned char buffer[4096];
  while (got.size() < wanted) {
    const long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, wanted - got.size()), 0);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
    if (got.size() == 12) {
      const bool little = got[6] & 1;
      uint32_t size = 0;
      for (int i = 0; i < 4; ++i) size |= uint32_t(got[little ? 8 + i : 11 - i]) << (8 * i);
      wanted = 12 + std::min<size_t>(size, 1 << 20);
    }
  }
  return got;
}

// First fragments of GIOP 1.2 messages, more fragments announced, whose
// headers end at a count that claims `count` entries: about a hundred bytes.
// A request for Ping claiming service contexts...
Bytes requestClaimingContexts(const Address& address, uint32_t count) {
  Cdr first;
  first.raw("GIOP", 4).octet(1).octet(2).octet(0x03 /* little-endian, more fragments */).octet(0 /* Request */).ulong(0);
  first.ulong(9 /* request id */).octet(3).octet(0).octet(0).octet(0);
  first.octet(0).octet(0);  // KeyAddr
  first.ulong(static_cast<uint32_t>(address.key.size())).raw(address.key.data(), address.key.size());
  first.ulong(5).raw("Ping", 5);
  first.ulong(count);
  first.setSize();
  return first.bytes;
}

// ... and a locate request whose target, a whole reference, claims profiles.
Bytes locateRequestClaimingProfiles(const Address&, uint32_t count) {
  Cdr first;
  first.raw("GIOP", 4).octet(1).octet(2).octet(0x03).octet(3 /* LocateRequest */).ulong(0);
  first.ulong(10 /* request id */);
  first.octet(2).octet(0);  // ReferenceAddr
  first.ulong(0);           // the selected profile
  first.ulong(1).octet(0);  // no type id
  first.ulong(count);
  first.setSize();
  return first.bytes;
}

// Headers of a hundred bytes claiming 117 million entries (3.76 GB as the ORB
// holds them) are refused where the count is read: the servant's memory stays
// bounded, the sender is answered with a GIOP MessageError and the servant
// goes on. Outside sanitizer builds the peer's address space is limited, so
// that a regression fails here instead of taking the memory.
TEST_F(MessageSize, HeadersClaimingMillionsOfEntriesAreRefusedUnread) {
  ASSERT_NO_FATAL_FAILURE(start());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const rlimit limit = {3UL << 30, 3UL << 30};
  ASSERT_EQ(0, ::prlimit(peer_->pid(), RLIMIT_AS, &limit, nullptr));
#endif
  const Address address = addressOf(peer_->brokerIor());
  const struct {
    const char* what;
    Bytes (*make)(const Address&, uint32_t);
  } cases[] = {{"service contexts of a request", requestClaimingContexts},
               {"profiles of a locate request's target", locateRequestClaimingProfiles}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const int fd = connectTo(address);
    ASSERT_GE(fd, 0);
    const long before = TestSupport::ResidentKiB(peer_->pid());
    const Bytes request = test.make(address, 0x06FF0000u);
    EXPECT_LT(request.size(), 128u);
    ASSERT_TRUE(sendAll(fd, request));
    const Bytes answer = receiveOneMessage(fd, 20000);
    const long after = TestSupport::ResidentKiB(peer_->pid());
    ::close(fd);

    EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(0, std::memcmp(answer.data(), "GIOP", 4));
    EXPECT_EQ(6, answer[7]) << "a MessageError: the header itself could not be read";
    EXPECT_TRUE(takeRecord().empty());
    broker_->Ping();  // the servant goes on
    EXPECT_EQ(std::vector<std::string>{"Ping:"}, takeRecord());
  }
}

// A request for storeDICOM whose file claims 2 GB, sent in fragments of 1 MiB
// and ended after 64 MiB. The servant's ORB refuses the request where it
// reads the claim: the fragments that follow are read and dropped, not
// collected, the servant is not called and the answer is MARSHAL.
TEST_F(MessageSize, AFragmentedRequestClaimingTwoGigabytesIsRefusedBeforeItIsBuffered) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Address address = addressOf(peer_->brokerIor());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(address.port);
  ASSERT_EQ(1, ::inet_pton(AF_INET, address.host.c_str(), &to.sin_addr));
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
  const long before = TestSupport::ResidentKiB(peer_->pid());

  const uint32_t requestId = 7;
  const Bytes chunk(MiB, 0xAB);
  Cdr first;
  first.raw("GIOP", 4).octet(1).octet(2).octet(0x03 /* little-endian, more fragments */).octet(0 /* Request */).ulong(0);
  first.ulong(requestId).octet(3).octet(0).octet(0).octet(0);
  first.octet(0).octet(0);  // KeyAddr
  first.ulong(static_cast<uint32_t>(address.key.size())).raw(address.key.data(), address.key.size());
  first.ulong(11).raw("storeDICOM", 11);
  first.ulong(0);  // no service contexts
  first.align(8);
  first.ulong(0x7FFFFFF0u);  // the file's length
  first.raw(chunk.data(), 4096);
  first.setSize();
  bool open = sendAll(fd, first.bytes);
  for (int i = 0; open && i < 64; ++i) {
    Cdr fragment;
    fragment.raw("GIOP", 4).octet(1).octet(2).octet(i < 63 ? 0x03 : 0x01).octet(7 /* Fragment */).ulong(0);
    fragment.ulong(requestId).raw(chunk.data(), chunk.size());
    fragment.setSize();
    open = sendAll(fd, fragment.bytes);
  }
  const Bytes answer = receiveSome(fd, 20000);
  const long after = TestSupport::ResidentKiB(peer_->pid());
  ::close(fd);

  EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
  ASSERT_GE(answer.size(), 20u);
  EXPECT_EQ(1, answer[7]) << "a Reply";
  EXPECT_EQ(2, answer[16]) << "a system exception";
  const std::string text(answer.begin(), answer.end());
  EXPECT_NE(std::string::npos, text.find("IDL:omg.org/CORBA/MARSHAL:1.0"));
  EXPECT_TRUE(takeRecord().empty());
  broker_->Ping();  // the servant goes on
}

}  // namespace
