// The servant side: servant type tests, dispatch of request names, requests
// that cannot be decoded, the interception points around each upcall, null
// results, and collocated calls.
#include "FakeGiopPeer.h"
#include "OrbSupport.h"

#include "ifacestubs/Interception/RequestInterception.h"
#include "ifacestubs/testing/RecordingServants.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace IfaceStubsTest;

namespace {

// Puts a module path into repository id form, so "Pingable" becomes "IDL:", the prefix, then
// "/Pingable:1.0". The case of the path is kept, which the lower-case row in the table below
// relies on.
std::string repositoryId(const char* path) {
  return std::string("IDL:") + CALPENO_IDL_PREFIX + "/" + path + ":1.0";
}

// The servants live in this process and are asked directly, with no request involved. The broker
// gets a nil study because nothing here opens one. An id has to match as a whole and in its case;
// the broker also answers for Service and Pingable, which the study refuses.
TEST(Servants, IsAAnswersExactlyTheirOwnIds) {
  TestPeer::Recorder recorder;
  TestPeer::RecordingStudy study(recorder);
  TestPeer::RecordingBroker broker(recorder, VqkStudyFile::VqkStudy::_nil());
  const std::string studyId = repositoryId("VqkStudyFile/VqkStudy");
  struct Case {
    std::string id;
    bool study;
    bool broker;
  };
  // The near misses each catch a different loose comparison: one character too many would pass a
  // prefix test, one too few would pass a comparison over the shorter length, and the lower-case
  // path would pass one that ignores case.
  const Case cases[] = {
      {studyId, true, false},
      {"IDL:omg.org/CORBA/Object:1.0", true, true},
      {repositoryId("VqkStudyFile/VqkStudyBroker"), false, true},
      {repositoryId("Calpeno/Service"), false, true},
      {repositoryId("Pingable"), false, true},
      {studyId + "x", false, false},
      {studyId.substr(0, studyId.size() - 1), false, false},
      {repositoryId("vqkstudyfile/vqkstudy"), false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Both servants are asked about each id, so a row for one interface also checks that the other
    // servant refuses it.
    EXPECT_EQ(c.study, study._is_a(c.id.c_str()));
    EXPECT_EQ(c.broker, broker._is_a(c.id.c_str()));
  }
  // The view of a broker servant as its Pingable base, and none as a study.
  EXPECT_NE(nullptr, static_cast<omniServant&>(broker)._ptrToInterface(Pingable::_PD_repoId));
  EXPECT_EQ(nullptr, static_cast<omniServant&>(broker)._ptrToInterface(VqkStudyFile::VqkStudy::_PD_repoId));
}

// Runs each test against a peer whose interceptors and servants write into one record. A test
// makes its calls and then compares what takeRecord brings back, so the order of the lines shows
// the order of the steps inside the peer.
class ServerSide : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so the tests can use broker_
  // without a nil check. The open call leaves lines of its own, hence the drain at the end:
  // without it the tests that expect an empty record would find those lines.
  void SetUp() override {
    broker_ = brokerOf(peer_);
    ASSERT_FALSE(CORBA::is_nil(broker_));
    study_ = broker_->open("u", "s", VqkStudyFile::AuditInfo(), VqkStudyFile::UserInfo());
    takeRecord();
  }
  // getVolumes is the channel that fetches the peer's record. Fetching empties it, so a test sees
  // what happened since the previous take, and the fetch itself leaves no line even with
  // interceptors on.
  std::vector<std::string> takeRecord() {
    Calpeno::StringSeq_var record = broker_->getVolumes(0);
    return recordLines(record.in());
  }

  // The flag turns on the peer's recording interceptors. The peer is declared before the
  // references, so these are released before it is destroyed.
  PeerProcess peer_{true};
  VqkStudyFile::VqkStudyBroker_var broker_;
  VqkStudyFile::VqkStudy_var study_;
};

// Names are matched exactly and per interface: getVolumes and Ping belong to the broker, so the
// study refuses them, while initimage and INITIMAGE differ from InitImage in case alone.
TEST_F(ServerSide, UnknownOrCaseDifferingOperationIsBadOperation) {
  for (const char* name : {"getVolumes", "initimage", "INITIMAGE", "_component", "Ping"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(sendRaw(study_, name, {}), CORBA::BAD_OPERATION);
  }
  // The reverse direction: GetSize is an operation of the study, so the broker has to refuse it.
  EXPECT_THROW(sendRaw(broker_, "GetSize", {}), CORBA::BAD_OPERATION);
  // A request that gets as far as receive_request leaves a line, so an empty record shows that the
  // refusal came before the interceptors and not just before the servant.
  EXPECT_TRUE(takeRecord().empty());
}

// _interface is a name the server recognizes, so it is answered with INTF_REPOS and not with the
// BAD_OPERATION of an unknown name.
TEST_F(ServerSide, InterfaceWithoutARepositoryIsIntfRepos) {
  EXPECT_THROW(sendRaw(study_, "_interface", {}), CORBA::INTF_REPOS);
  EXPECT_THROW(sendRaw(broker_, "_interface", {}), CORBA::INTF_REPOS);
  CORBA::Object_var service = orb()->string_to_object(peer_.serviceIor().c_str());
  EXPECT_THROW(sendRaw(service, "_interface", {}), CORBA::INTF_REPOS);
  // The object still answers after the refused _interface, and this built-in question leaves no
  // line in the record either.
  EXPECT_FALSE(study_->_non_existent());
  EXPECT_TRUE(takeRecord().empty());
}

TEST_F(ServerSide, TruncatedRequestIsMarshalBeforeInterceptorsAndServant) {
  struct Case {
    const char* name;
    // Borrowed from the fixture's _var references through in(), so the table must not release it.
    CORBA::Object_ptr target;
    Bytes body;
  };
  // Each body stops inside a value that the server still has to read. For TransferComponent the
  // string takes octets 0 to 5 and padding 6 and 7; the priority needs octets 8 to 11, but the
  // body ends after 9. For _is_a the length promises 40 octets and two follow.
  const Case cases[] = {
      // name and offset, no chunk size
      {"GetComponentByName", study_.in(), CdrWriter().string("c").ulong(5).bytes()},
      // image UID, then half of the priority
      {"TransferComponent", study_.in(), Bytes{2, 0, 0, 0, 'i', 0, 0, 0, 1, 0}},
      // open ending inside UserInfo, after its fifth string
      {"open", broker_.in(),
       CdrWriter().string("u").string("s").string("n").string("i").string("a")
           .string("").string("").string("Unknown").string("").string("").bytes()},
      // _is_a without a complete string
      {"_is_a", study_.in(), Bytes{40, 0, 0, 0, 'I', 'D'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(sendRaw(c.target, c.name, c.body), CORBA::MARSHAL);
  }
  EXPECT_TRUE(takeRecord().empty());
}

// One call after another covers each kind of outcome: a void reply, a sequence, a boolean, a
// struct, an object reference, a signed long and a user exception. Each call leaves its lines in
// the order request, servant, reply or exception.
TEST_F(ServerSide, InterceptorSeesArgumentsResultAndExceptionsInOrder) {
  CORBA::ULongLong pixels = 0, meta = 0;
  study_->GetSize(pixels, meta);
  // Out parameters do not show up as arguments: GetComponentByNameEx is called with ten
  // parameters, and the expected line lists the four in values.
  CORBA::ULong sent, used, allocated, crc;
  VqkStudyFile::ComponentType kind;
  CORBA::Boolean enabled;
  // The 5 is passed as a boolean and arrives as 1, both in the interceptor's argument list and in
  // the servant's line.
  Calpeno::octetSeq_var chunk = study_->GetComponentByNameEx("c", 1, 2, sent, kind, used, allocated, 5, enabled, crc);
  broker_->markVolumeOnline("v", 1);
  CORBA::ULong info = 0;
  chunk = broker_->getDirectoryInfo("t", "d", info);
  // A struct of fixed size comes back by value, so this result needs no _var and cannot be null.
  VqkStudyFile::ComponentSizeInformation sizes = study_->GetComponentSizeInformation("s", "i", VqkStudyFile::LOW);
  EXPECT_EQ(1000u, sizes.ImageComponentLength);
  VqkStudyFile::VqkStudy_var again = broker_->open("u", "s", VqkStudyFile::AuditInfo(), VqkStudyFile::UserInfo());
  // The text after "raise:" tells the servant which exception to throw. The _var inside the macro
  // would free the result if the call returned one.
  EXPECT_THROW(VqkStudyFile::BlockResponse_var b =
                   study_->TransferComponent("raise:ComponentDoesNotExist", VqkStudyFile::HIGH, 0),
               VqkStudyFile::ComponentDoesNotExist);
  EXPECT_EQ(-123456, study_->GetStudyInformation(VqkStudyFile::IMAGE_XMLENTITY_SIZE));
  broker_->Ping();

  // For the raising TransferComponent there is no servant line between receive_request and
  // send_exception, because this servant throws before it records. The status is 2 for a user
  // exception; the null result test below shows 1 for a system exception. The default AuditInfo
  // and UserInfo of open appear as empty fields and a 0.
  const std::vector<std::string> expected{
      "receive_request GetSize args=[] exceptions=[Internal,ExpiredToken] target=VqkStudy isStudy=1",
      "GetSize:",
      "send_reply GetSize result=void",
      "receive_request GetComponentByNameEx args=[string:c,ulong:1,ulong:2,boolean:1] "
      "exceptions=[Internal,ExpiredToken,InvalidVqkRequest,ComponentDoesNotExist] target=VqkStudy isStudy=1",
      "GetComponentByNameEx:c,1,2,1",
      "send_reply GetComponentByNameEx result=alias:octetSeq",
      "receive_request markVolumeOnline args=[string:v,boolean:1] exceptions=[] target=VqkStudyBroker isStudy=0",
      "markVolumeOnline:v,1",
      "send_reply markVolumeOnline result=boolean:0",
      "receive_request getDirectoryInfo args=[string:t,string:d] exceptions=[Internal,StackOffline] "
      "target=VqkStudyBroker isStudy=0",
      "getDirectoryInfo:t,d",
      "send_reply getDirectoryInfo result=alias:octetSeq",
      "receive_request GetComponentSizeInformation args=[string:s,string:i,enum:RequestPriority] "
      "exceptions=[ComponentDoesNotExist,ExpiredToken] target=VqkStudy isStudy=1",
      "GetComponentSizeInformation:s,i,0",
      "send_reply GetComponentSizeInformation result=struct:ComponentSizeInformation",
      "receive_request open args=[string:u,string:s,struct:AuditInfo,struct:UserInfo] "
      "exceptions=[StudyDoesNotExist,Internal,ExpiredToken] target=VqkStudyBroker isStudy=0",
      "open:u,s,,,,,,,,,0",
      "send_reply open result=objref:VqkStudy",
      "receive_request TransferComponent args=[string:raise:ComponentDoesNotExist,enum:RequestPriority,short:0] "
      "exceptions=[ComponentDoesNotExist,ExpiredToken,CorruptedImageData] target=VqkStudy isStudy=1",
      "send_exception TransferComponent status=2 exception=ComponentDoesNotExist",
      "receive_request GetStudyInformation args=[enum:StudyInformation] "
      "exceptions=[Internal,ExpiredToken,StudyDoesNotExist] target=VqkStudy isStudy=1",
      "GetStudyInformation:0",
      "send_reply GetStudyInformation result=long:-123456",
      "receive_request Ping args=[] exceptions=[] target=VqkStudyBroker isStudy=0",
      "Ping:",
      "send_reply Ping result=void"};
  EXPECT_EQ(expected, takeRecord());
}

// The argument "forward" makes the peer's interceptor answer with a forward. The client
// interceptor counts the attempts on one side, and the peer's record shows on the other how far
// each attempt came.
TEST_F(ServerSide, ForwardFromReceiveRequestSkipsTheServant) {
  struct Attempts : Interception::ClientRequestInterceptor {
    std::vector<std::string> seen;
    void send_request(Interception::ClientRequestInfo& info) override {
      seen.push_back(std::string("send_request ") + info.operation());
    }
    void receive_exception(Interception::ClientRequestInfo& info) override {
      seen.push_back(std::string("receive_exception ") + info.exception()->_name());
    }
  };
  // Registration applies to the whole process, not to one reference, so the interceptor has to be
  // removed again before the test ends or it would go on recording in later tests.
  auto attempts = std::make_shared<Attempts>();
  Interception::addClientInterceptor(attempts);
  // The forward points at the broker, which has no such operation; the stub
  // follows it and sends the request again.
  EXPECT_THROW(study_->DeletePresentationState("forward"), CORBA::BAD_OPERATION);
  Interception::removeClientInterceptor(attempts);
  // One call gives two send_request lines and a single receive_exception. The forward itself is
  // not reported as an exception; just the final outcome is.
  EXPECT_EQ((std::vector<std::string>{"send_request DeletePresentationState", "send_request DeletePresentationState",
                                      "receive_exception BAD_OPERATION"}),
            attempts->seen);
  // One line for two attempts: the first stops at receive_request with no servant or send line
  // after it, and the second is refused by the broker as an unknown operation before any
  // interceptor runs.
  const std::vector<std::string> expected{
      "receive_request DeletePresentationState args=[string:forward] exceptions=[ExpiredToken,Internal] "
      "target=VqkStudy isStudy=1"};
  EXPECT_EQ(expected, takeRecord());
}

// The servant has already run when its null result is found, so the BAD_PARAM says COMPLETED_YES
// and a caller must not take the operation as not done.
TEST_F(ServerSide, NullVariableSizeResultIsBadParamAndTheServerGoesOn) {
  try {
    VqkStudyFile::BlockResponse_var block = study_->TransferComponent("null", VqkStudyFile::LOW, 0);
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::BAD_PARAM& e) {
    EXPECT_EQ(CORBA::COMPLETED_YES, e.completed());
  }
  EXPECT_THROW(VqkStudyFile::InitImageResponse_var init = study_->InitImage("null", VqkStudyFile::LOW, 0),
               CORBA::BAD_PARAM);
  // An ordinary call afterwards shows that the peer still serves requests.
  broker_->Ping();
  const std::vector<std::string> record = takeRecord();
  // Three calls with three lines each. Index 2 is the last line of the first call, after its
  // receive_request and its servant line.
  ASSERT_EQ(9u, record.size());
  EXPECT_EQ("send_exception TransferComponent status=1 exception=BAD_PARAM", record[2]);
}

TEST_F(ServerSide, ClientInterceptorSeesTheCallAndItsResult) {
  struct Client : Interception::ClientRequestInterceptor {
    std::vector<std::string> seen;
    void send_request(Interception::ClientRequestInfo& info) override {
      std::string line = std::string("send_request ") + info.operation();
      // These are the in values; the out parameter of GetStudyDocAndDeleted is therefore absent
      // from its line, which shows boolean:1 alone.
      for (const auto& p : info.arguments()) line += " " + TestPeer::describe(p.argument);
      line += " exceptions=" + std::to_string(info.exceptions().size());
      seen.push_back(line);
    }
    void receive_reply(Interception::ClientRequestInfo& info) override {
      CORBA::Any result = info.result();  // a copy: destroyed here, the caller's value stays
      seen.push_back(std::string("receive_reply ") + info.operation() + " " + TestPeer::describe(result));
    }
    void receive_exception(Interception::ClientRequestInfo& info) override {
      seen.push_back(std::string("receive_exception ") + info.operation() + " " + info.exception()->_name());
    }
  };
  auto client = std::make_shared<Client>();
  Interception::addClientInterceptor(client);
  VqkStudyFile::XmlEntities_var document = study_->GetStudyDoc(0);
  Calpeno::StringSeq_var deleted;
  VqkStudyFile::XmlEntities_var withDeleted = study_->GetStudyDocAndDeleted(1, deleted.out());
  EXPECT_THROW(broker_->Delete("u", "raise:StudyIsBusy"), VqkStudyFile::StudyIsBusy);
  Interception::removeClientInterceptor(client);
  // Made after the removal, so it must leave no line in client->seen.
  broker_->Ping();

  // Read after the interceptor destroyed its own copy of the result, which shows that the caller's
  // document does not share storage with that copy.
  ASSERT_EQ(2u, document->length());
  EXPECT_STREQ("1.2.3_Study.xml", document[1].Uri.in());
  const std::vector<std::string> expected{
      "send_request GetStudyDoc boolean:0 exceptions=2",
      "receive_reply GetStudyDoc alias:XmlEntities",
      "send_request GetStudyDocAndDeleted boolean:1 exceptions=2",
      "receive_reply GetStudyDocAndDeleted alias:XmlEntities",
      "send_request Delete string:u string:raise:StudyIsBusy exceptions=3",
      "receive_exception Delete StudyIsBusy"};
  EXPECT_EQ(expected, client->seen);
}

// Servants and caller share this process, so calls go straight to the servant. The server
// interceptor writes into the same recorder as the servants: if it ran, its lines would appear in
// the expected record at the end.
TEST(Collocated, CallsReachTheServantWithoutInterceptors) {
  // Declared first so that it is destroyed last: the servants and the interceptor write into it.
  TestPeer::Recorder recorder;
  auto interceptor = std::make_shared<TestPeer::RecordingInterceptor>(recorder, CORBA::Object::_nil());
  Interception::addServerInterceptor(interceptor);
  struct CountingClient : Interception::ClientRequestInterceptor {
    int calls = 0;
    void send_request(Interception::ClientRequestInfo&) override { ++calls; }
    void receive_reply(Interception::ClientRequestInfo&) override { ++calls; }
    void receive_exception(Interception::ClientRequestInfo&) override { ++calls; }
  };
  auto client = std::make_shared<CountingClient>();
  Interception::addClientInterceptor(client);

  PortableServer::POA_ptr poa = rootPoa();
  PortableServer::Servant_var<TestPeer::RecordingStudy> study = new TestPeer::RecordingStudy(recorder);
  // The study is activated explicitly, which gives the id that is needed later to deactivate it.
  PortableServer::ObjectId_var studyId = poa->activate_object(study);
  CORBA::Object_var studyObject = poa->id_to_reference(studyId);
  VqkStudyFile::VqkStudy_var studyRef = VqkStudyFile::VqkStudy::_narrow(studyObject);
  PortableServer::Servant_var<TestPeer::RecordingBroker> broker = new TestPeer::RecordingBroker(recorder, studyRef);
  // _this activates the broker implicitly, so its id has to be asked of the POA later with
  // servant_to_id.
  VqkStudyFile::VqkStudyBroker_var brokerRef = broker->_this();

  VqkStudyFile::VqkStudy_var opened = brokerRef->open("u", "s", VqkStudyFile::AuditInfo(), VqkStudyFile::UserInfo());
  // The value lies above 2147483647, so a count treated as a signed 32-bit number on the way would
  // not compare equal.
  EXPECT_EQ(4000000000u, opened->GetNbImageComponents());
  brokerRef->Ping();
  EXPECT_THROW(brokerRef->open("u", "raise:StudyDoesNotExist", VqkStudyFile::AuditInfo(), VqkStudyFile::UserInfo()),
               VqkStudyFile::StudyDoesNotExist);
  // No marshalling: a null result reaches the caller as it is.
  VqkStudyFile::BlockResponse_var none = opened->TransferComponent("null", VqkStudyFile::LOW, 0);
  EXPECT_EQ(nullptr, none.operator->());

  Calpeno::StringSeq_var record = recorder.takeAll();
  // The open that raised is absent, since the servant throws before it records, and there are no
  // receive_request or send_reply lines.
  const std::vector<std::string> expected{"open:u,s,,,,,,,,,0", "GetNbImageComponents:", "Ping:",
                                          "TransferComponent:null,0,0"};
  EXPECT_EQ(expected, recordLines(record.in()));

  // References handed out earlier stay valid as references, but a call through them now finds no
  // object.
  poa->deactivate_object(studyId);
  EXPECT_THROW(opened->GetNbImageComponents(), CORBA::OBJECT_NOT_EXIST);
  PortableServer::ObjectId_var brokerId = poa->servant_to_id(broker);
  poa->deactivate_object(brokerId);
  // Both interceptors are registered process-wide, so leaving them in place would affect the tests
  // that follow.
  Interception::removeServerInterceptor(interceptor);
  Interception::removeClientInterceptor(client);
  EXPECT_EQ(0, client->calls);
}

}  // namespace
