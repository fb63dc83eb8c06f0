// The CORBA road to a study against study servers in processes of their own
// (testing/CorbaStudyPeer.cpp): ORB set-up, opening with bounded retries,
// the study document, deletion over several servers, storing DICOM objects,
// the network filter of server addresses and SSL with a checked server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <omniORB4/CORBA.h>
#include <omniORB4/omniIOR.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "ifacestubs/Sarnith.h"
#include "ifacestubs/VqkStudyFile.h"
#include "platform/Registry.h"
#include "platform/testing/Certificates.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/OwnProcess.h"
#include "platform/testing/Peer.h"
#include "platform/testing/TestKit.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Framework/Settings.h"
#include "soloframe/Transport/Corba/CorbaExceptionText.h"
#include "soloframe/Transport/Corba/Internals/NetworkEndpointSelector.h"
#include "soloframe/Transport/Corba/SACORBAStudyTransport.h"
#include "soloframe/Transport/Corba/SACORBATransport.h"
#include "vexelon/VqkFF/Crc32.h"

namespace {

using Framework::ByteString;

// A study server process; its broker's reference and record.
class StudyServer {
 public:
  // The peer prints its reference first and "ready" second, so the two lines must be read in this
  // order. Any other second line throws here, before a test can use a server that is not up.
  explicit StudyServer(std::vector<std::string> options = {}) {
    std::vector<std::string> argv{SOLOFRAME_CORBA_PEER};
    argv.insert(argv.end(), options.begin(), options.end());
    peer_ = std::make_unique<TestSupport::Peer>(argv);
    ior_ = peer_->ReadLine(20000);
    if (peer_->ReadLine(20000) != "ready") throw std::runtime_error("the study server did not start");
  }
  const std::string& Ior() const { return ior_; }
  // The reference stays readable after the stop, so a test can go on calling an address where the
  // server no longer answers.
  void Kill() { peer_->Stop(0); }

 private:
  std::unique_ptr<TestSupport::Peer> peer_;
  std::string ior_;
};

// The calls a server's broker and study received, in order (and forgotten).
std::vector<std::string> Record(CORBA::ORB_ptr orb, const std::string& ior) {
  CORBA::Object_var object = orb->string_to_object(ior.c_str());
  VqkStudyFile::VqkStudyBroker_var broker = VqkStudyFile::VqkStudyBroker::_narrow(object);
  // The peer answers getVolumes with the calls it has noted. Reading empties the record, so a
  // later comparison sees only the calls made since.
  Calpeno::StringSeq_var lines = broker->getVolumes(false);
  std::vector<std::string> record;
  for (CORBA::ULong i = 0; i < lines->length(); ++i) record.emplace_back(lines[i].in());
  return record;
}

// A reference to the object of `ior` (its type and key) published at other
// addresses: one profile per address, or (oneProfile) one profile with the
// first address as its own and the rest as alternates.
std::string Readdressed(CORBA::ORB_ptr orb, const std::string& ior,
                        const std::vector<std::pair<std::string, int>>& addresses, bool oneProfile = false) {
  CORBA::Object_var object = orb->string_to_object(ior.c_str());
  // The decoded reference is counted and has to be released below. The type id and the profile
  // body are copied out before that.
  omniIOR* decoded = object->_PR_getobj()->_getIOR();
  const std::string repositoryId = decoded->repositoryID();
  IIOP::ProfileBody body;
  const IOP::TaggedProfileList& profiles = decoded->iopProfiles();
  // The first IIOP profile serves as the template: its object key and components are kept, so the
  // new reference still names the same object on the server.
  for (CORBA::ULong i = 0; i < profiles.length(); ++i)
    if (profiles[i].tag == IOP::TAG_INTERNET_IOP) {
      IIOP::unmarshalProfile(profiles[i], body);
      break;
    }
  decoded->release();
  IOP::MultipleComponentProfile components;
  // Alternate addresses of the original are left out. Otherwise the server's real address could
  // stay in a reference meant to lead elsewhere.
  for (CORBA::ULong i = 0; i < body.components.length(); ++i)
    if (body.components[i].tag != IOP::TAG_ALTERNATE_IIOP_ADDRESS) {
      components.length(components.length() + 1);
      components[components.length() - 1] = body.components[i];
    }
  std::vector<IOP::TaggedProfile> written;
  // With oneProfile the loop ends after its first pass, since `first` jumps to the end. Otherwise
  // each address becomes a profile: two addresses give two profiles.
  for (size_t first = 0; first < addresses.size(); first = oneProfile ? addresses.size() : first + 1) {
    body.address.host = addresses[first].first.c_str();
    body.address.port = static_cast<CORBA::UShort>(addresses[first].second);
    // Set afresh on each pass, because the loop below may have appended alternates to the list.
    body.components = components;
    for (size_t i = first + 1; oneProfile && i < addresses.size(); ++i) {
      // An alternate address is an encapsulation of its own, the host string followed by the port,
      // placed in the component as raw bytes.
      cdrEncapsulationStream data(CORBA::ULong(0), true);
      data.marshalString(addresses[i].first.c_str());
      CORBA::UShort(addresses[i].second) >>= data;
      body.components.length(body.components.length() + 1);
      IOP::TaggedComponent& component = body.components[body.components.length() - 1];
      component.tag = IOP::TAG_ALTERNATE_IIOP_ADDRESS;
      data.setOctetSeq(component.component_data);
    }
    written.emplace_back();
    IIOP::encodeProfile(body, written.back());
  }
  // A reference in text form is "IOR:" and the hex digits of an encapsulation: type id, number of
  // profiles, then the profiles. The order of these writes is the format.
  cdrEncapsulationStream out(CORBA::ULong(0), true);
  out.marshalString(repositoryId.c_str());
  CORBA::ULong(written.size()) >>= out;
  for (const IOP::TaggedProfile& profile : written) profile >>= out;
  static const char hex[] = "0123456789abcdef";
  std::string text = "IOR:";
  const auto* bytes = static_cast<const unsigned char*>(out.bufPtr());
  for (size_t i = 0; i < out.bufSize(); ++i) {
    // High half first, two digits a byte: 0x2a becomes "2a". Dropping a leading zero would shift
    // the digits after it.
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 15];
  }
  return text;
}

// The port of the first address of a reference.
int PortOf(CORBA::ORB_ptr orb, const std::string& ior) {
  CORBA::Object_var object = orb->string_to_object(ior.c_str());
  omniIOR* decoded = object->_PR_getobj()->_getIOR();
  IIOP::ProfileBody body;
  // Profile 0 is taken without a look at its tag, so this suits only references whose first
  // profile is an IIOP one.
  IIOP::unmarshalProfile(decoded->iopProfiles()[0], body);
  decoded->release();
  return body.address.port;
}

// A listening socket on a loopback address outside 127.0.0.0/24, with a
// backlog of `backlog`.
class Listener {
 public:
  Listener(const char* host, int backlog) {
    // The socket does not block, so Connected() can ask for a connection without waiting for one.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The port stays 0, which lets the system choose a free one; getsockname below reads back
    // which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &address.sin_addr);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error(std::string("cannot listen on ") + host);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Whether a connection is waiting to be accepted.
  bool Connected() {
    // Each call takes one waiting connection from the queue. The system completes a connection
    // before it is accepted, so even a caller that sent nothing is noticed.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    held_.push_back(fd);
    return true;
  }
  // Fills the accept queue with connections nobody accepts.
  void Fill(const char* host, int count) {
    for (int i = 0; i < count; ++i) {
      // Not blocking: once the queue is full the connection waits forever.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port_));
      ::inet_pton(AF_INET, host, &address.sin_addr);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      held_.push_back(fd);
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Both ends that may gather here, connections accepted by Connected() and those opened by
  // Fill(), stay open until the listener is destroyed.
  std::vector<int> held_;
};

class CorbaTransportTest : public ::testing::Test {
 protected:
  void StartOrb(bool encryption = false) {
    ASSERT_EQ(0, transport_.Init("127.0.0.1", encryption, true));
  }
  CORBA::ORB_ptr Orb() { return transport_.GetORB(); }

  // Opens the study of `url` through the broker of `ior`.
  std::unique_ptr<SACORBAStudyTransport> Open(const std::string& ior, const std::string& url = kUrl) {
    const VqkStudyURL studyUrl{ACE_CString(url.c_str())};
    auto study = std::make_unique<SACORBAStudyTransport>(studyUrl, &transport_,
                                                        Configuration::LocationConfiguration::REMOTE);
    // Create throws when the study cannot be opened, so a transport returned from here has an open
    // study. Tests choose the peer's behaviour by adding "&doc=..." to the URL.
    study->Create(studyUrl.suid(), studyUrl, "Doe^Jane", "PID7", "ACC9", false, ior.c_str(), false,
                  StudyFileTypes::VIEWING);
    return study;
  }

  static constexpr const char* kUrl = "vqk://127.0.0.1?p=/studies/a&s=1.2.3";
  // Declared before the transport, so the registry root of the test is in place when the transport
  // is built and outlasts it.
  TestSupport::ScopedRegistryRoot registry_;
  SACORBATransport transport_;
};

TEST(CorbaOrbSetUp, TraceLevelOnlyFromOneToTen) {
  // The cases stand on both sides of each bound: 1 and 10 are passed on, while 0 and 11 leave the
  // program name alone.
  const struct {
    uint32_t level;
    std::vector<std::string> arguments;
  } cases[] = {{0, {"calpeno"}},
               {1, {"calpeno", "-ORBtraceLevel", "1"}},
               {10, {"calpeno", "-ORBtraceLevel", "10"}},
               {11, {"calpeno"}}};
  for (const auto& c : cases) EXPECT_EQ(SACORBATransport::OrbArguments(c.level), c.arguments) << c.level;
}

// The hook gives the image time-out to every study-server reference when it
// has whole seconds; never to the archive query, never without an id.
TEST(CorbaOrbSetUp, CallTimeOutHookFollowsTheImageTimeOut) {
  TestSupport::ScopedRegistryRoot registry;
  SACORBATransport transport;
  transport.InitTimeout();
  // Without a setting the time-out is 0 seconds and 10 microseconds. It has no whole second, so
  // the hook below answers zero, which means no time-out.
  EXPECT_EQ(SACORBATransport::ImageTimeout(), ACE_Time_Value(0, 10));
  EXPECT_EQ(SACORBATransport::ImageTimeoutFor(VqkStudyFile::VqkStudyBroker::_PD_repoId), ACE_Time_Value::zero);

  // The new value takes effect only with the next InitTimeout, which reads the registry again.
  ASSERT_TRUE(Platform::Registry::SetDWord(FrameworkSettings::kMachineKey, "ImageTimeout", 2));
  transport.InitTimeout();
  const struct {
    const char* repositoryId;
    ACE_Time_Value timeout;
  } cases[] = {{VqkStudyFile::VqkStudyBroker::_PD_repoId, ACE_Time_Value(2)},
               {VqkStudyFile::VqkStudy::_PD_repoId, ACE_Time_Value(2)},
               {Sarnith::Query::_PD_repoId, ACE_Time_Value::zero},
               {"", ACE_Time_Value::zero},
               {nullptr, ACE_Time_Value::zero}};
  for (const auto& c : cases)
    EXPECT_EQ(SACORBATransport::ImageTimeoutFor(c.repositoryId), c.timeout) << (c.repositoryId ? c.repositoryId : "null");
  // A value beyond the maximum is cut down to it instead of being refused.
  ASSERT_TRUE(Platform::Registry::SetDWord(FrameworkSettings::kMachineKey, "ImageTimeout", 100000));
  transport.InitTimeout();
  EXPECT_EQ(SACORBATransport::ImageTimeout(), ACE_Time_Value(FrameworkSettings::kMaxImageTimeoutSeconds));
  // The time-out is static and would outlive this test, so the setting is removed and read once
  // more.
  ASSERT_TRUE(Platform::Registry::DeleteValue(FrameworkSettings::kMachineKey, "ImageTimeout"));
  transport.InitTimeout();
}

TEST(NetworkEndpointSelector, KeepsTheServersNetworkWhenThereIsAChoiceOfProfiles) {
  NetworkEndpointSelector::SetFilter(0x0A010203, NetworkEndpointSelector::kNetmask24, false);  // 10.1.2.3
  // `profiles` counts profiles, not addresses: the same two addresses both stay with one profile
  // and are cut to one with two. Host names and unix sockets stay, and a list without a match
  // becomes empty.
  const struct {
    std::vector<std::string> published;
    size_t profiles;
    std::vector<std::string> kept;
  } cases[] = {
      {{"giop:tcp:192.168.5.9:1"}, 1, {"giop:tcp:192.168.5.9:1"}},  // a single profile is tried anyway,
      {{"giop:tcp:192.168.5.9:1", "giop:tcp:10.1.2.9:2"}, 1,           // with all its addresses
       {"giop:tcp:192.168.5.9:1", "giop:tcp:10.1.2.9:2"}},
      {{"giop:tcp:192.168.5.9:1", "giop:tcp:10.1.2.9:2"}, 2, {"giop:tcp:10.1.2.9:2"}},
      {{"giop:ssl:10.1.3.9:1", "giop:ssl:10.1.2.200:2"}, 2, {"giop:ssl:10.1.2.200:2"}},
      {{"giop:tcp:192.168.5.9:1", "giop:tcp:172.16.0.1:2"}, 2, {}},
      {{"giop:tcp:0.0.0.0:1", "giop:tcp:192.168.5.9:2"}, 2, {"giop:tcp:0.0.0.0:1"}},  // address 0 is tried
      {{"giop:tcp:server.example:1", "giop:unix:/run/x", "giop:tcp:192.168.5.9:2"}, 3,
       {"giop:tcp:server.example:1", "giop:unix:/run/x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NetworkEndpointSelector::Select(c.published, c.profiles), c.kept) << c.published[0] << " " << c.profiles;
  // A zero network and mask switch the filter off: the list that lost both addresses above now
  // keeps them. This also clears the static filter for the tests that follow.
  NetworkEndpointSelector::SetFilter(0, 0, false);
  EXPECT_EQ(NetworkEndpointSelector::Select(cases[4].published, 2), cases[4].published);
}

TEST_F(CorbaTransportTest, ServerWithoutAnAddressLeavesEveryAddress) {
  ASSERT_EQ(0, transport_.Init("", false, true));
  const std::vector<std::string> published{"giop:tcp:127.0.0.1:1", "giop:tcp:10.9.8.7:2"};
  EXPECT_EQ(NetworkEndpointSelector::Select(published, 2), published);
  ASSERT_EQ(0, transport_.Init("127.0.0.1", false, true));
  // A second Init on the same transport replaces the filter, so only the loopback address in
  // 127.0.0.x is left.
  EXPECT_EQ(NetworkEndpointSelector::Select(published, 2), std::vector<std::string>{published[0]});
}

TEST_F(CorbaTransportTest, OpensTheStudyAndForwardsItsOperations) {
  StudyServer server;
  StartOrb();
  auto study = Open(server.Ior());
  EXPECT_EQ(-123456, study->GetStudyInformation(StudyFileTypes::IMAGE_XMLENTITY_SIZE));
  // The quant level asked for, 3, comes back in the answer, which shows that the argument reached
  // the peer.
  std::unique_ptr<ImageInitResponse> init(study->ImageInit("img-1", REQUEST_PRIORITY_HIGH, 3));
  EXPECT_EQ(512, init->rows);
  EXPECT_EQ(3, init->quantLevel);
  Request request(0, 64, 0, 64, 1, 2);
  request.SetImageKey("img-1");
  request.AddRequest(new PartitionRequest(2, true, 0, 0, 0, 5, 64));
  request.AddRequest(new PartitionRequest(1, false, 1, 2, 5, 9, 64));
  study->GetCoefficients(0x40000, request);
  const auto data = [&request](int i) {
    const uint8_t* bytes = request.GetRequest(i)->GetpData(false);
    return std::string(bytes, bytes + request.GetRequest(i)->GetDataLength());
  };
  // The peer writes into each block what it was asked. "1/2/0/0/0/5" is a whole level (1), level
  // 2, row 0, column 0, from 0 to 5; the second block is a partition of level 1 at row 1, column
  // 2. Answers put in the wrong block would show.
  EXPECT_EQ(data(0), "block 0 1/2/0/0/0/5");
  EXPECT_EQ(data(1), "block 1 0/1/1/2/5/9");
  // One GetCoefficients call counts once, although it held two blocks.
  EXPECT_EQ(1, study->GetNumRequests());
  EXPECT_EQ(1, study->GetNumImageInitRequests());
  const std::vector<std::string> record = Record(Orb(), server.Ior());
  ASSERT_EQ(4u, record.size());
  EXPECT_EQ(record[0], "open:vqk://127.0.0.1?p=/studies/a&s=1.2.3,1.2.3,Doe^Jane,PID7,ACC9,,,Unknown,,,0");
  EXPECT_EQ(record[1], "GetStudyInformation:0");
  // Only the start of the line is compared, since rfind with position 0 is a test for a prefix.
  EXPECT_EQ(record[2].rfind("InitImage:img-1,0,3", 0), 0u) << record[2];
  // 262144 is the 0x40000 given to GetCoefficients, written in decimal.
  EXPECT_EQ(record[3], "GetCoeffs:262144,0,img-1,1/2/0/0/0/5,0/1/1/2/5/9");

  // A component the server does not hold reaches the caller as it is.
  EXPECT_THROW(study->ImageInit("raise:ComponentDoesNotExist", REQUEST_PRIORITY_LOW, 0),
               VqkStudyFile::ComponentDoesNotExist);
}

// A whole component transferred as stored (quality 0) is held against the
// checksum the server keeps of it (the peer's: that of "abc"): one that
// differs is refused as a server error naming the image and both checksums;
// a re-coded transfer has no stored checksum to match.
TEST_F(CorbaTransportTest, AStoredComponentIsHeldAgainstItsChecksum) {
  StudyServer server;
  StartOrb();
  auto study = Open(server.Ior());
  ImageEntity* entity = nullptr;
  study->TransferComponent(1, "img-1", REQUEST_PRIORITY_LOW, 0, entity);
  // The entity belongs to the caller after the call, hence the unique_ptr.
  std::unique_ptr<ImageEntity> sound(entity);
  ASSERT_TRUE(sound);
  EXPECT_EQ(std::string(sound->data.begin(), sound->data.end()), "abc");
  // The damaged component holds "abd" while the stored checksum is that of "abc". The computed
  // half of the text therefore comes from crc32 over "abd".
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "image damaged: the component does not match its stored checksum (stored ca6598d0, computed %08x)",
                Calpeno::crc32("abd", 3));
  try {
    // Reset first, so that the delete below gets either a new entity or null, not the one `sound`
    // already owns.
    entity = nullptr;
    study->TransferComponent(1, "damaged", REQUEST_PRIORITY_LOW, 0, entity);
    delete entity;
    ADD_FAILURE() << "a damaged component was answered";
  } catch (const Framework::Server& e) {
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
  }
  entity = nullptr;
  // With quality 2 the same bytes are accepted, as the transfer counts as re-coded and no checksum
  // is compared.
  study->TransferComponent(1, "damaged", REQUEST_PRIORITY_LOW, 2, entity);
  std::unique_ptr<ImageEntity> recoded(entity);
  ASSERT_TRUE(recoded);
  EXPECT_EQ(std::string(recoded->data.begin(), recoded->data.end()), "abd");
}

TEST_F(CorbaTransportTest, StudyDocumentAndItsErrors) {
  StudyServer server;
  StartOrb();
  {
    auto study = Open(server.Ior());
    ASSERT_TRUE(study->OpenStudyDoc());
    std::optional<Framework::ByteStringArray> names, data;
    ASSERT_TRUE(study->GetMetaData().GetEntityData(names, data));
    // Names and data belong together by position: the first name goes with "<root/>", the second
    // with "<study/>".
    EXPECT_EQ(*names, (Framework::ByteStringArray{ByteString("1.2.3.xml"), ByteString("1.2.3_Study.xml")}));
    EXPECT_EQ(*data, (Framework::ByteStringArray{ByteString("<root/>"), ByteString("<study/>")}));
    // Into a model the CORBA form reads nothing.
    std::vector<StudyDoc::XmlZEntity> entities;
    EXPECT_FALSE(study->OpenStudyDoc(nullptr, entities));
    EXPECT_TRUE(entities.empty());
  }
  {
    auto study = Open(server.Ior(), std::string(kUrl) + "&doc=empty");
    ASSERT_TRUE(study->OpenStudyDoc());
    EXPECT_TRUE(study->GetMetaData().IsValid());
  }
  try {
    Open(server.Ior(), std::string(kUrl) + "&doc=internal")->OpenStudyDoc();
    FAIL() << "no server error";
  } catch (const Framework::Server& e) {
    // The server's own reason is carried into the message, so the user can read why it refused.
    EXPECT_EQ(Framework::MessageText(Framework::MSG_SERVER_INTERNAL_ERROR, "study file locked"), e.Message());
  }
  try {
    Open(server.Ior(), std::string(kUrl) + "&doc=expired")->OpenStudyDoc();
    FAIL() << "no communication error";
  } catch (const Framework::Communication& e) {
    // A CORBA exception without a message of its own in this call ends as a communication failure
    // that still names it.
    EXPECT_NE(std::string(e.what()).find("ExpiredToken"), std::string::npos) << e.what();
  }
  // The study is opened while the server runs, so the failure below comes from the call and not
  // from the opening.
  auto study = Open(server.Ior());
  server.Kill();
  EXPECT_THROW(study->OpenStudyDoc(), Framework::Communication);
  // A forwarded call on the lost server counts as a communication failure.
  EXPECT_THROW(study->GetStudyInformation(StudyFileTypes::IMAGE_XMLENTITY_SIZE), Framework::Communication);
}

TEST_F(CorbaTransportTest, StudyThatCannotBeOpened) {
  StartOrb();
  try {
    Open("IOR:nonsense");
    FAIL() << "opened";
  } catch (const Framework::Server& e) {
    // The text that follows the message may vary, so only its beginning is compared.
    const std::string expected = Framework::MessageText(Framework::MSG_BROKER_NOT_RESOLVED, "MARSHAL");
    EXPECT_EQ(e.Message().rfind(expected, 0), 0u) << e.Message();
  }
  // Without a study, the forwarded operations refuse instead of reaching
  // for an implementation that is not there.
  SACORBAStudyTransport unopened(VqkStudyURL(ACE_CString(kUrl)), &transport_,
                                 Configuration::LocationConfiguration::REMOTE);
  EXPECT_THROW(unopened.GetNumRequests(), Framework::Client);
  EXPECT_THROW(unopened.OpenStudyDoc(), Framework::Client);
  EXPECT_THROW(unopened.GetStudyInformation(StudyFileTypes::IMAGE_XMLENTITY_SIZE), Framework::Client);
  EXPECT_THROW(unopened.DeletePresentationState("ps", nullptr), Framework::Client);
}

TEST_F(CorbaTransportTest, RefusedConnectionIsTriedAboutTwentyTimes) {
  TestSupport::RefusingPort refusing;
  StudyServer server;
  StartOrb();
  // Only the address is changed; the object itself exists. What fails is therefore the connection
  // and nothing after it.
  const std::string ior = Readdressed(Orb(), server.Ior(), {{"127.0.0.1", refusing.Port()}});
  TestSupport::LogCapture log;
  EXPECT_THROW(Open(ior), CORBA::TRANSIENT);
  const std::string text = log.Text();
  size_t retries = 0;
  // Searching on from at + 1 steps past the note just found, so each one is counted once.
  for (size_t at = text.find("will retry"); at != std::string::npos; at = text.find("will retry", at + 1)) ++retries;
  EXPECT_GE(retries, 15u);
  // No retry follows the last attempt, so twenty attempts leave at most 19 notes.
  EXPECT_LE(retries, 19u);
  EXPECT_NE(text.find("caught CORBA Exception:'TRANSIENT"), std::string::npos) << text;
}

TEST_F(CorbaTransportTest, OpenTakingOverTwoSecondsIsTriedTwice) {
  // 2100 lies just above the two seconds after which only one more attempt is made.
  StudyServer server({"--slow-open", "2100"});
  StartOrb();
  TestSupport::LogCapture log;
  EXPECT_THROW(Open(server.Ior()), CORBA::NO_RESPONSE);
  const std::string text = log.Text();
  const size_t first = text.find("will retry");
  ASSERT_NE(first, std::string::npos);
  // Exactly one note means two attempts. A second note would mean that the opening went on as it
  // does for refused connections.
  EXPECT_EQ(text.find("will retry", first + 1), std::string::npos) << text;
}

// With an image time-out, a broker or a study that keeps a call past it
// ends the call with TIMEOUT (the study document's as a communication
// failure naming it); without one the same slow call is waited for.
TEST_F(CorbaTransportTest, CallsPastTheImageTimeOutEndWithTimeOut) {
  StudyServer server, slowBroker({"--slow-open", "10000"});
  // Written before StartOrb, which reads it. Set later, it would leave the calls without a
  // time-out.
  ASSERT_TRUE(Platform::Registry::SetDWord(FrameworkSettings::kMachineKey, "ImageTimeout", 1));
  StartOrb();
  auto study = Open(server.Ior(), std::string(kUrl) + "&doc=slow");
  // The clock starts after the opening, so only the call for the study document is measured.
  const auto start = std::chrono::steady_clock::now();
  try {
    study->OpenStudyDoc();
    FAIL() << "the slow call was waited for";
  } catch (const Framework::Communication& e) {
    EXPECT_NE(std::string(e.what()).find("TIMEOUT"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  // Each attempt of open ends after a second with TIMEOUT (waited for, it
  // would end after ten with the servant's NO_RESPONSE).
  try {
    Open(slowBroker.Ior());
    ADD_FAILURE() << "the slow open was waited for";
  } catch (const CORBA::TIMEOUT&) {
  } catch (const CORBA::Exception& e) {
    // TIMEOUT is itself a CORBA exception, so its handler has to stand before this general one,
    // which would otherwise take it and fail the test.
    ADD_FAILURE() << CorbaExceptionText(e);
  }

  ASSERT_TRUE(Platform::Registry::DeleteValue(FrameworkSettings::kMachineKey, "ImageTimeout"));
  // Starting again reads the registry without the value, which lifts the time-out. The same slow
  // document then arrives.
  StartOrb();
  auto patient = Open(server.Ior(), std::string(kUrl) + "&doc=slow");
  EXPECT_TRUE(patient->OpenStudyDoc());
}

TEST_F(CorbaTransportTest, ConnectionToAFullAcceptQueueTimesOutAfterThreeSeconds) {
  Listener listener("127.0.0.1", 0);
  // On Linux a backlog of 0 leaves room for one finished connection, so four are enough to fill
  // the queue. Later connection attempts then get no answer instead of a refusal.
  listener.Fill("127.0.0.1", 4);
  StudyServer server;
  StartOrb();
  const std::string ior = Readdressed(Orb(), server.Ior(), {{"127.0.0.1", listener.Port()}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Open(ior), CORBA::TIMEOUT);
  // Two attempts, each ended by the connection time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

TEST_F(CorbaTransportTest, AddressesOutsideTheServersNetworkAreNeverConnected) {
  Listener outside("127.0.1.1", 16);
  StudyServer server;
  StartOrb();
  // The outside address stands first and the server's real one second, so the call succeeds only
  // if the filter drops the first and keeps the second.
  const std::string ior = Readdressed(Orb(), server.Ior(),
                                      {{"127.0.1.1", outside.Port()}, {"127.0.0.1", PortOf(Orb(), server.Ior())}});
  auto study = Open(ior);
  EXPECT_EQ(-123456, study->GetStudyInformation(StudyFileTypes::IMAGE_XMLENTITY_SIZE));
  EXPECT_FALSE(outside.Connected());

  // Nothing left: not one connection, TRANSIENT with "no usable profile".
  Listener alsoOutside("127.0.1.2", 16);
  const std::string none =
      Readdressed(Orb(), server.Ior(), {{"127.0.1.1", outside.Port()}, {"127.0.1.2", alsoOutside.Port()}});
  TestSupport::LogCapture log;
  // StoreDICOM reports the failure only as false. The direct call below shows which exception lies
  // behind it.
  EXPECT_FALSE(transport_.StoreDICOM(none.c_str(), reinterpret_cast<const unsigned char*>("x"), 1));
  try {
    CORBA::Object_var object = Orb()->string_to_object(none.c_str());
    VqkStudyFile::VqkStudyBroker_var broker = VqkStudyFile::VqkStudyBroker::_narrow(object);
    broker->Ping();
    FAIL() << "the call went out";
  } catch (const CORBA::TRANSIENT& e) {
    EXPECT_EQ(0x4F4D0002u, e.minor());
    // COMPLETED_NO says that the operation did not run on a server.
    EXPECT_EQ(CORBA::COMPLETED_NO, e.completed());
  }
  EXPECT_NE(log.Text().find("netmask = 255.255.255.0"), std::string::npos) << log.Text();
  EXPECT_FALSE(outside.Connected());
  EXPECT_FALSE(alsoOutside.Connected());

  // A single address is tried whatever its network.
  StudyServer elsewhere({"--endpoint", "giop:tcp:127.0.1.1:"});
  EXPECT_TRUE(transport_.StoreDICOM(elsewhere.Ior().c_str(), reinterpret_cast<const unsigned char*>("DICM"), 4));
}

// With a trace level above 2 the filter says what it read and chose: one
// profile with an address outside the network is left whole, two profiles
// lose the outside one.
TEST_F(CorbaTransportTest, FilterTellsItsChoicesAtTraceLevelThree) {
  ASSERT_TRUE(Platform::Registry::SetDWord(FrameworkSettings::kMachineKey, "CORBADebuggingLevel", 3));
  StudyServer server;
  StartOrb();
  const int port = PortOf(Orb(), server.Ior());
  // Port 1 needs no listener: the outside address is only read and logged, and the filter drops it
  // where there are two profiles.
  const std::vector<std::pair<std::string, int>> addresses{{"127.0.1.1", 1}, {"127.0.0.1", port}};
  const std::string outside = "'giop:tcp:127.0.1.1:1'";
  {
    TestSupport::LogCapture log;
    // The filter runs while the reference is being made, so its notes are in the log before any
    // call goes out.
    CORBA::Object_var single = Orb()->string_to_object(Readdressed(Orb(), server.Ior(), addresses, true).c_str());
    const std::string text = log.Text();
    EXPECT_NE(text.find("select_endpoint: 1 Base Profiles, 0 Forward Profiles"), std::string::npos) << text;
    EXPECT_EQ(text.find("Skipping"), std::string::npos) << text;
  }
  TestSupport::LogCapture log;
  CORBA::Object_var two = Orb()->string_to_object(Readdressed(Orb(), server.Ior(), addresses).c_str());
  const std::string text = log.Text();
  EXPECT_NE(text.find("select_endpoint: 2 Base Profiles, 0 Forward Profiles"), std::string::npos) << text;
  EXPECT_NE(text.find("Endpoint " + outside + " not accessible. Skipping."), std::string::npos) << text;
  EXPECT_NE(text.find("Invoking on endpoint 'giop:tcp:127.0.0.1:" + std::to_string(port) + "'"), std::string::npos)
      << text;
  VqkStudyFile::VqkStudyBroker_var broker = VqkStudyFile::VqkStudyBroker::_narrow(two);
  // The call shows that the endpoint named in the log is also the one that works.
  EXPECT_NO_THROW(broker->Ping());
}

// The texts go in without XML escaping, so a URL with "&", such as kUrl, cannot be used here.
std::string EndPoint(const std::string& connection, const std::string& url) {
  return "<EndPointInfo><vqkconstring>" + connection + "</vqkconstring><url>" + url + "</url></EndPointInfo>";
}

TEST_F(CorbaTransportTest, DeletesTheStudyOnEveryServer) {
  StudyServer first, second;
  StartOrb();
  const std::string both =
      "<StudyInfo>" + EndPoint(first.Ior(), "vqk://one/s") + EndPoint(second.Ior(), "vqk://two/s") + "</StudyInfo>";
  EXPECT_TRUE(transport_.DeleteStudy("1.2.3", both.c_str()));
  // Each server receives the URL of its own entry with the same study UID. Reading the records
  // here also empties them for the next step.
  EXPECT_EQ(Record(Orb(), first.Ior()), std::vector<std::string>{"Delete:vqk://one/s,1.2.3"});
  EXPECT_EQ(Record(Orb(), second.Ior()), std::vector<std::string>{"Delete:vqk://two/s,1.2.3"});

  // A broker that cannot be found stops the deletion; the first stays done.
  const std::string missing = "corbaloc::127.0.0.1:" + std::to_string(PortOf(Orb(), second.Ior())) + "/NoBroker";
  // The second entry has an open port but names an object the server does not have. The third is
  // the second server's valid reference, so its empty record below proves that the deletion
  // stopped.
  const std::string secondMissing =
      "<StudyInfo>" + EndPoint(first.Ior(), "vqk://one/s") + EndPoint(missing, "vqk://two/s") +
      EndPoint(second.Ior(), "vqk://two/s") + "</StudyInfo>";
  EXPECT_FALSE(transport_.DeleteStudy("1.2.4", secondMissing.c_str()));
  EXPECT_EQ(Record(Orb(), first.Ior()), std::vector<std::string>{"Delete:vqk://one/s,1.2.4"});
  EXPECT_TRUE(Record(Orb(), second.Ior()).empty());

  // A server that fails does not keep the others from deleting, and the
  // deletion is not reported as done.
  const std::string failing = "<StudyInfo>" + EndPoint(first.Ior(), "vqk://one/s") +
                              EndPoint(second.Ior(), "vqk://two/s") + "</StudyInfo>";
  EXPECT_FALSE(transport_.DeleteStudy("raise:StudyIsBusy", failing.c_str()));
  first.Kill();
  EXPECT_FALSE(transport_.DeleteStudy("1.2.5", failing.c_str()));
  // The second server still received the deletion after the first was gone. Its refusal of the
  // busy study left no line in the record.
  EXPECT_EQ(Record(Orb(), second.Ior()), std::vector<std::string>{"Delete:vqk://two/s,1.2.5"});

  // Text without a usable server entry gives false, so a deletion that reached nobody is not
  // reported as done.
  for (const char* refused : {"", "<StudyInfo/>", "<Other/>", "not xml"})
    EXPECT_FALSE(transport_.DeleteStudy("1.2.3", refused)) << refused;
}

TEST_F(CorbaTransportTest, StoresDICOMObjects) {
  StudyServer server;
  StartOrb();
  EXPECT_TRUE(transport_.StoreDICOM(server.Ior().c_str(), reinterpret_cast<const unsigned char*>("DICM-x"), 6));
  std::vector<unsigned char> large(3 * 1024 * 1024);
  // The pattern repeats every 251 bytes, a prime, so pieces of a power-of-two size that are lost
  // or swapped break it. The peer reports whether the pattern held over all 3145728 bytes.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<unsigned char>(i % 251);
  EXPECT_TRUE(transport_.StoreDICOM(server.Ior().c_str(), large.data(), static_cast<unsigned>(large.size())));
  EXPECT_EQ(Record(Orb(), server.Ior()), (std::vector<std::string>{"storeDICOM:DICM-x,-1,1",
                                                                   "storeDICOM:3145728 bytes, pattern,-1,1"}));
  // The server's refusal, a broker that is not there and a lost server.
  EXPECT_FALSE(transport_.StoreDICOM(server.Ior().c_str(), reinterpret_cast<const unsigned char*>("REFUSE"), 6));
  EXPECT_FALSE(transport_.StoreDICOM("IOR:nonsense", reinterpret_cast<const unsigned char*>("DICM"), 4));
  // The server is stopped last, because the refusal and the record above need it running.
  server.Kill();
  EXPECT_FALSE(transport_.StoreDICOM(server.Ior().c_str(), reinterpret_cast<const unsigned char*>("DICM"), 4));
}

// A certificate authority, a server certificate it signed and a self-signed
// one.
class TestCertificates {
 public:
  TestCertificates() {
    using TestSupport::MakeCertificate;
    const auto ca = MakeCertificate({"Test CA", "", TestSupport::KeyKind::Rsa2048, true});
    folder_.Write("ca.crt", ca.CertificatePem());
    folder_.Write("server.pem", MakeCertificate({"127.0.0.1"}, &ca).KeyAndCertificatePem());
    folder_.Write("self.pem", MakeCertificate({"127.0.0.1", "", TestSupport::KeyKind::Rsa2048, true}).KeyAndCertificatePem());
  }
  std::string CA() const { return folder_ / "ca.crt"; }
  // Key and certificate in one file, as the server takes them.
  std::string Signed() const { return folder_ / "server.pem"; }
  std::string SelfSigned() const { return folder_ / "self.pem"; }

 private:
  TestSupport::TempFolder folder_;
};

// The ORB initialiser is made once per process with the encryption of its
// first start: this test starts the process's first ORB in a process of its own.
TEST_F(CorbaTransportTest, EncryptedSessionTrustsOnlyServersItsAuthoritySigned) {
  // True means that the test has already run in the other process, so there is nothing left to do
  // in this one.
  if (TestSupport::RanInOwnProcess()) return;
  // Declared before the servers, so that the files they are given by path outlast them.
  TestCertificates certificates;
  StudyServer trusted(
      {"--endpoint", "giop:ssl:127.0.0.1:", "--ssl-key", certificates.Signed(), "--ssl-ca", certificates.CA()});
  // Same options as the first server except for the key file, so a different outcome can come only
  // from the certificate.
  StudyServer untrusted(
      {"--endpoint", "giop:ssl:127.0.0.1:", "--ssl-key", certificates.SelfSigned(), "--ssl-ca", certificates.CA()});
  // The authority has to be in the registry before the ORB starts with encryption, since the start
  // reads it.
  ASSERT_TRUE(Platform::Registry::SetString(FrameworkSettings::kMachineKey, "CORBASSLCertificateAuthority",
                                            certificates.CA()));
  StartOrb(true);
  EXPECT_TRUE(transport_.StoreDICOM(trusted.Ior().c_str(), reinterpret_cast<const unsigned char*>("DICM"), 4));
  EXPECT_FALSE(transport_.StoreDICOM(untrusted.Ior().c_str(), reinterpret_cast<const unsigned char*>("DICM"), 4));
  EXPECT_EQ(Record(Orb(), trusted.Ior()), std::vector<std::string>{"storeDICOM:DICM,-1,1"});
}

}  // namespace
