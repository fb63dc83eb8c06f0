// The user work-flow interface end to end: every operation against the
// recording servant in another process over IIOP on 127.0.0.1, its user
// exceptions and null results, requests it cannot take, the interception
// points around its upcalls on both sides, its type questions, and
// collocated calls.
#include "OrbSupport.h"

#include "ifacestubs/Interception/RequestInterception.h"
#include "ifacestubs/testing/WorkFlowServant.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace IfaceStubsTest;

namespace {

std::string repositoryId(const char* path) {
  return std::string("IDL:") + CALPENO_IDL_PREFIX + "/" + path + ":1.0";
}


// The user name doubles as an instruction to the recording servant: "raise:Internal" makes it
// throw that exception and "null" makes it return a null result.
UserWorkFlow::LogonInfo logonInfo(const char* user) {
  UserWorkFlow::LogonInfo info;
  info.UserID = user;
  info.UserName = "Alice A";
  // The cast picks one of the string member's assignments. The null becomes "" when the value is
  // marshalled; a collocated call passes it on, and the servant there records it as (null).
  info.Type = static_cast<char*>(nullptr);  // goes out as ""
  info.OnCall = 1;
  info.opaque = TestPeer::octets("<x/>");
  return info;
}

// Only the id varies, so the servant records such a node as the id followed by
// "N,u,p,1,1,20261214/5,3,4,o", where the first 1 is FOLDER and the second is shared. An id such
// as "raise:StaleData" tells the servant what to throw.
UserWorkFlow::Node workNode(const char* id) {
  UserWorkFlow::Node node;
  node.Id = id;
  node.Name = "N";
  node.userId = "u";
  node.parentId = "p";
  node.type = UserWorkFlow::FOLDER;
  node.shared = 1;
  node.lastModified.dtDate = 20261214;
  node.lastModified.dtTime = 5;
  node.subFolders = 3;
  node.subItems = 4;
  node.opaque = TestPeer::octets("o");
  return node;
}

// The peer runs without interceptors unless a derived fixture asks for them, so here one call
// leaves one line, the servant's own.
class WorkFlowCalls : public ::testing::Test {
 protected:
  explicit WorkFlowCalls(bool intercept = false) : peer_(intercept) {}

  void SetUp() override {
    CORBA::Object_var brokerObject = orb()->string_to_object(peer_.brokerIor().c_str());
    // The broker is needed just to fetch the record, so its type is taken as given.
    broker_ = VqkStudyFile::VqkStudyBroker::_unchecked_narrow(brokerObject);
    CORBA::Object_var object = orb()->string_to_object(peer_.workFlowIor().c_str());
    // Nothing has to be drained after SetUp: narrowing leaves no line in the record, and no
    // operation of the servant has been called yet.
    flow_ = UserWorkFlow::UserWorkFlowService::_narrow(object);
    ASSERT_FALSE(CORBA::is_nil(flow_));
  }

  // The work-flow servant and the broker write into the same record in the peer, which is why it
  // can be fetched through the broker. Fetching leaves no line of its own, so the expected lists
  // below end with the test's last call.
  std::vector<std::string> takeRecord() {
    Calpeno::StringSeq_var record = broker_->getVolumes(0);
    return recordLines(record.in());
  }

  // Declared before the references, so that these are released before the peer object is
  // destroyed.
  PeerProcess peer_;
  VqkStudyFile::VqkStudyBroker_var broker_;
  UserWorkFlow::UserWorkFlowService_var flow_;
};

// gtest creates a fixture without arguments, so the flag for the interceptors is set by a class of
// its own.
class InterceptedWorkFlowCalls : public WorkFlowCalls {
 protected:
  InterceptedWorkFlowCalls() : WorkFlowCalls(true) {}
};

// The servant builds its answers from the arguments, such as "alice-root" from the user "alice". A
// right answer therefore shows that the argument arrived and the result came back, and the record
// at the end confirms the order of the calls.
TEST_F(WorkFlowCalls, EveryOperationCarriesItsArgumentsAndAnswersInOrder) {
  UserWorkFlow::Nodes_var nodes = flow_->UserLogon(logonInfo("alice"));
  ASSERT_EQ(2u, nodes->length());
  EXPECT_STREQ("alice-root", nodes[0].Id.in());
  EXPECT_EQ(UserWorkFlow::FOLDER, nodes[0].type);
  EXPECT_STREQ("alice-bad", nodes[1].Id.in());
  EXPECT_STREQ("name alice-bad", nodes[1].Name.in());
  EXPECT_EQ(UserWorkFlow::ERROR_ITEM, nodes[1].type);
  EXPECT_TRUE(nodes[1].shared);
  EXPECT_EQ(20261215u, nodes[1].lastModified.dtDate);
  EXPECT_EQ(7u, nodes[1].lastModified.dtTime);
  EXPECT_EQ(1u, nodes[1].subFolders);
  EXPECT_EQ(2u, nodes[1].subItems);
  EXPECT_EQ("<n/>", TestPeer::text(nodes[1].opaque));

  UserWorkFlow::LogonInfo bob = logonInfo("bob");
  // The opposite of the logon before: a false boolean and an empty octet sequence, which show as
  // "0," at the end of the line.
  bob.OnCall = 0;
  bob.opaque.length(0);
  flow_->UpdateUserStatus(bob);

  UserWorkFlow::LogonInfo_var status;
  // A struct of variable size comes back as an out that the callee allocates; status owns it and
  // frees it.
  flow_->GetUserStatus("carol", status.out());
  EXPECT_STREQ("carol", status->UserID.in());
  EXPECT_STREQ("name of carol", status->UserName.in());
  EXPECT_STREQ("reader", status->Type.in());
  EXPECT_TRUE(status->OnCall);
  EXPECT_EQ("carol", TestPeer::text(status->opaque));

  flow_->UserLogout("dave");
  flow_->DeleteUser("erin");
  UserWorkFlow::Users_var users = flow_->ListUsers("g", 1);
  ASSERT_EQ(2u, users->length());
  EXPECT_STREQ("g2", users[1].UserID.in());
  EXPECT_FALSE(users[1].OnCall);
  // The assignment frees the first list. The flag changes the answer too: two users with 1, one
  // user with 0.
  users = flow_->ListUsers("h", 0);
  EXPECT_EQ(1u, users->length());
  flow_->IAMAlive("frank");

  flow_->StoreUserPref("u", "a/b", "v");
  CORBA::String_var preference = flow_->GetUserPref("u", "a/b");
  EXPECT_STREQ("u/a/b", preference.in());
  Calpeno::StringSeq_var list = flow_->List("u");
  ASSERT_EQ(3u, list->length());
  EXPECT_STREQ("u-a", list[0].in());
  // An empty string in the middle of a sequence must keep its place and not shift or drop the
  // entries around it.
  EXPECT_STREQ("", list[1].in());
  flow_->Remove("u", "a/b");

  CORBA::String_var item;
  flow_->SendToFolder("u", "F", TestPeer::octets("12345"), item.out());
  // The item is the folder name and the number of octets received, so five octets give "F#5".
  EXPECT_STREQ("F#5", item.in());

  // Out values are filled from the reply, whatever the caller held.
  CORBA::String_var nodeId = CORBA::string_dup("old");
  Calpeno::DateTime when{99, 99};
  flow_->NewNode(workNode("n1"), nodeId.out(), when);
  EXPECT_STREQ("new:n1", nodeId.in());
  EXPECT_EQ(20261215u, when.dtDate);
  EXPECT_EQ(4u, when.dtTime);

  // The date and time go both ways.
  when = {10, 2};
  UserWorkFlow::Nodes_var children;
  // The servant receives 10/2, as its line in the record shows, and answers each part plus one,
  // which gives 11/3.
  flow_->GetFolderData("F", children.out(), when);
  ASSERT_EQ(2u, children->length());
  EXPECT_STREQ("F.1", children[1].Id.in());
  EXPECT_EQ(11u, when.dtDate);
  EXPECT_EQ(3u, when.dtTime);

  // A negative number checks that the argument keeps its sign.
  flow_->PurgeFolder("u", -7, "F");
  when = {0, 0};
  // Here the date and time is an out: the zeros do not appear in the servant's line, and the reply
  // replaces them.
  flow_->UpdateNode(workNode("n2"), when);
  EXPECT_EQ(3u, when.dtDate);
  EXPECT_EQ(4u, when.dtTime);
  flow_->DeleteNode("u", "n1", UserWorkFlow::ERROR_ITEM);
  EXPECT_TRUE(flow_->IsValidChild("p", "c", UserWorkFlow::FOLDER));
  EXPECT_FALSE(flow_->IsValidChild("p", "c", UserWorkFlow::ERROR_ITEM));
  flow_->Ping();

  // Enumerations are recorded as numbers, FOLDER as 1 and ERROR_ITEM as 2. The null Type of
  // logonInfo has arrived as an empty field between "Alice A" and the OnCall flag.
  const std::vector<std::string> expected{
      "WorkFlow.UserLogon:alice,Alice A,,1,<x/>",
      "WorkFlow.UpdateUserStatus:bob,Alice A,,0,",
      "WorkFlow.GetUserStatus:carol",
      "WorkFlow.UserLogout:dave",
      "WorkFlow.DeleteUser:erin",
      "WorkFlow.ListUsers:g,1",
      "WorkFlow.ListUsers:h,0",
      "WorkFlow.IAMAlive:frank",
      "WorkFlow.StoreUserPref:u,a/b,v",
      "WorkFlow.GetUserPref:u,a/b",
      "WorkFlow.List:u",
      "WorkFlow.Remove:u,a/b",
      "WorkFlow.SendToFolder:u,F,12345",
      "WorkFlow.NewNode:n1,N,u,p,1,1,20261214/5,3,4,o",
      "WorkFlow.GetFolderData:F,10/2",
      "WorkFlow.PurgeFolder:u,-7,F",
      "WorkFlow.UpdateNode:n2,N,u,p,1,1,20261214/5,3,4,o",
      "WorkFlow.DeleteNode:u,n1,2",
      "WorkFlow.IsValidChild:p,c,1",
      "WorkFlow.IsValidChild:p,c,2",
      "WorkFlow.Ping:"};
  EXPECT_EQ(expected, takeRecord());
}

// An exception reaches the client typed if the operation declares it. Any other user exception
// arrives as UNKNOWN with COMPLETED_YES, because the servant did run.
TEST_F(WorkFlowCalls, UserExceptionsArriveTypedAndUndeclaredOnesAsUnknown) {
  CORBA::String_var id;
  Calpeno::DateTime when{};
  try {
    flow_->NewNode(workNode("raise:FolderLimitReached"), id.out(), when);
    ADD_FAILURE() << "no exception";
  } catch (const UserWorkFlow::FolderLimitReached& e) {
    // The exception's member is read as well, so its contents have to survive the trip and not
    // just its type.
    EXPECT_STREQ("folders", e.Id.in());
  }
  try {
    flow_->StoreUserPref("raise:BadPath", "p", "v");
    ADD_FAILURE() << "no exception";
  } catch (const UserWorkFlow::BadPath& e) {
    EXPECT_STREQ("bad/link", e.BadLink.in());
  }
  EXPECT_THROW(flow_->UpdateNode(workNode("raise:StaleData"), when), UserWorkFlow::StaleData);
  EXPECT_THROW(flow_->IAMAlive("raise:InvalidUserId"), UserWorkFlow::InvalidUserId);
  EXPECT_THROW(UserWorkFlow::Nodes_var n = flow_->UserLogon(logonInfo("raise:Internal")), Calpeno::Internal);

  // Raised by the servant but in no raises clause of the operation: Folderfull
  // and ItemHasChanged are in none at all.
  UserWorkFlow::Nodes_var children;
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  // InvalidUserId is a declared exception of IAMAlive, as the check above shows, but not of
  // Remove. What counts is the clause of the called operation, not whether the interface knows the
  // exception.
  const Case undeclared[] = {
      {"NewNode Folderfull", [&] { flow_->NewNode(workNode("raise:Folderfull"), id.out(), when); }},
      {"UpdateNode ItemHasChanged", [&] { flow_->UpdateNode(workNode("raise:ItemHasChanged"), when); }},
      {"GetFolderData Folderfull", [&] { flow_->GetFolderData("raise:Folderfull", children.out(), when); }},
      {"Remove InvalidUserId", [&] { flow_->Remove("raise:InvalidUserId", "p"); }},
      {"IAMAlive ExpiredToken", [&] { flow_->IAMAlive("raise:ExpiredToken"); }},
  };
  for (const Case& c : undeclared) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const CORBA::UNKNOWN& e) {
      EXPECT_EQ(CORBA::COMPLETED_YES, e.completed());
    }
  }
  flow_->Ping();
  // Five declared exceptions, five undeclared ones and the Ping. This servant records a call
  // before it raises, so the failed calls count too.
  EXPECT_EQ(11u, takeRecord().size());
}

TEST_F(WorkFlowCalls, NullResultsAreEmptyTextsOrBadParam) {
  CORBA::String_var text = flow_->GetUserPref("null", "p");
  EXPECT_STREQ("", text.in());
  flow_->SendToFolder("u", "null", Calpeno::octetSeq(), text.out());
  EXPECT_STREQ("", text.in());

  Calpeno::DateTime when{0, 1};
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  // Each lambda holds its result in a _var, so a result that came back against expectation would
  // be freed before the failure is reported.
  const Case refused[] = {
      {"UserLogon", [&] { UserWorkFlow::Nodes_var n = flow_->UserLogon(logonInfo("null")); }},
      {"GetUserStatus", [&] { UserWorkFlow::LogonInfo_var i; flow_->GetUserStatus("null", i.out()); }},
      {"ListUsers", [&] { UserWorkFlow::Users_var u = flow_->ListUsers("null", 0); }},
      {"List", [&] { Calpeno::StringSeq_var l = flow_->List("null"); }},
      {"GetFolderData", [&] { UserWorkFlow::Nodes_var n; flow_->GetFolderData("null", n.out(), when); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const CORBA::BAD_PARAM& e) {
      EXPECT_EQ(CORBA::COMPLETED_YES, e.completed());
    }
  }
  EXPECT_EQ(0u, when.dtDate);  // no reply value was read
  flow_->Ping();
  // Two null strings, five refused results and the Ping that shows the peer still answers: eight
  // calls with one servant line each.
  EXPECT_EQ(8u, takeRecord().size());
}

// With interceptors on, each call leaves three lines. The calls cover in, out and inout
// parameters, declared and undeclared exceptions, and void, boolean, string and sequence results.
TEST_F(InterceptedWorkFlowCalls, ServerInterceptorSeesInValuesRaisesClausesAndResults) {
  UserWorkFlow::LogonInfo_var status;
  flow_->GetUserStatus("carol", status.out());
  CORBA::String_var text;
  flow_->SendToFolder("u", "F", TestPeer::octets("ab"), text.out());
  Calpeno::DateTime when{10, 1};
  // The date and time that this call fills in is passed on to GetFolderData below, so changing the
  // order of these calls changes the expected record.
  flow_->NewNode(workNode("n"), text.out(), when);
  UserWorkFlow::Nodes_var children;
  flow_->GetFolderData("F", children.out(), when);
  flow_->UpdateNode(workNode("m"), when);
  // The servant's line comes before send_exception, because this servant records the call before
  // it throws.
  EXPECT_THROW(flow_->UpdateNode(workNode("raise:StaleData"), when), UserWorkFlow::StaleData);
  flow_->PurgeFolder("u", -7, "F");
  flow_->DeleteNode("u", "n", UserWorkFlow::ITEM);
  EXPECT_TRUE(flow_->IsValidChild("p", "c", UserWorkFlow::FOLDER));
  text = flow_->GetUserPref("u", "p");
  UserWorkFlow::Nodes_var nodes = flow_->UserLogon(logonInfo("a"));
  // The two sides see different exceptions: the server interceptor is shown the Folderfull that
  // the servant threw, with status 2, while the client gets UNKNOWN.
  EXPECT_THROW(flow_->NewNode(workNode("raise:Folderfull"), text.out(), when), CORBA::UNKNOWN);

  const std::string target = " target=UserWorkFlowService isStudy=0";
  const std::string nodeArguments = "N,u,p,1,1,20261214/5,3,4,o";
  const std::string newNode = "receive_request NewNode args=[struct:Node] "
                              "exceptions=[InvalidId,InvalidUserId,Internal,ItemLimitReached,FolderLimitReached]" +
                              target;
  const std::string updateNode = "receive_request UpdateNode args=[struct:Node] "
                                 "exceptions=[InvalidId,StaleData,Internal,ItemLimitReached,FolderLimitReached]" +
                                 target;
  // An inout value is listed among the arguments but marked "(not in)", and an out is left out
  // altogether: NewNode and UpdateNode show their node and no date and time.
  const std::vector<std::string> expected{
      // The out LogonInfo is not an argument.
      "receive_request GetUserStatus args=[string:carol] exceptions=[Internal,InvalidUserId]" + target,
      "WorkFlow.GetUserStatus:carol",
      "send_reply GetUserStatus result=void",
      "receive_request SendToFolder args=[string:u,string:F,alias:octetSeq] exceptions=[Internal,InvalidUserId]" +
          target,
      "WorkFlow.SendToFolder:u,F,ab",
      "send_reply SendToFolder result=void",
      newNode,
      "WorkFlow.NewNode:n," + nodeArguments,
      "send_reply NewNode result=void",
      // The date and time NewNode answered went out again, as inout.
      "receive_request GetFolderData args=[string:F,struct:DateTime(not in)] exceptions=[InvalidId,Internal]" + target,
      "WorkFlow.GetFolderData:F,20261215/4",
      "send_reply GetFolderData result=void",
      updateNode,
      "WorkFlow.UpdateNode:m," + nodeArguments,
      "send_reply UpdateNode result=void",
      updateNode,
      "WorkFlow.UpdateNode:raise:StaleData," + nodeArguments,
      "send_exception UpdateNode status=2 exception=StaleData",
      "receive_request PurgeFolder args=[string:u,long:-7,string:F] exceptions=[InvalidId,InvalidUserId,Internal]" +
          target,
      "WorkFlow.PurgeFolder:u,-7,F",
      "send_reply PurgeFolder result=void",
      "receive_request DeleteNode args=[string:u,string:n,enum:NodeType] exceptions=[InvalidId,InvalidUserId,Internal]" +
          target,
      "WorkFlow.DeleteNode:u,n,0",
      "send_reply DeleteNode result=void",
      "receive_request IsValidChild args=[string:p,string:c,enum:NodeType] exceptions=[Internal]" + target,
      "WorkFlow.IsValidChild:p,c,1",
      "send_reply IsValidChild result=boolean:1",
      "receive_request GetUserPref args=[string:u,string:p] exceptions=[BadPath,InvalidUserId,Internal]" + target,
      "WorkFlow.GetUserPref:u,p",
      "send_reply GetUserPref result=string:u/p",
      "receive_request UserLogon args=[struct:LogonInfo] exceptions=[Internal]" + target,
      "WorkFlow.UserLogon:a,Alice A,,1,<x/>",
      "send_reply UserLogon result=alias:Nodes",
      newNode,
      "WorkFlow.NewNode:raise:Folderfull," + nodeArguments,
      "send_exception NewNode status=2 exception=Folderfull"};
  EXPECT_EQ(expected, takeRecord());
}

// Requests the servant cannot take are refused with MARSHAL before any
// interceptor runs and before the servant is called: a cut body, a node type
// outside the enumeration, an octet count beyond the body.
TEST_F(InterceptedWorkFlowCalls, UnreadableRequestIsMarshalBeforeInterceptorsAndServant) {
  // Four strings, the texts at the start of a node, with nothing after them. NewNode still expects
  // the type and the other fields.
  const Bytes node = CdrWriter().string("n").string("N").string("u").string("p").bytes();
  Bytes badType = node;
  const Bytes rest = CdrWriter().ulong(7).octet(0).bytes();
  badType.insert(badType.end(), rest.begin(), rest.end());
  struct Case {
    const char* name;
    Bytes body;
  };
  // The node types in use are ITEM 0, FOLDER 1 and ERROR_ITEM 2, so 3 is the first value outside.
  // 0xFFFFFFFF would be -1 if read as signed and could slip past a check of the upper bound alone.
  // The octet counts of UserLogon and SendToFolder promise data that does not follow.
  const Case cases[] = {
      {"StoreUserPref", CdrWriter().string("u").bytes()},  // the first of three strings
      {"NewNode", node},                                    // a node cut after its texts
      {"UpdateNode", badType},                              // type 7
      {"DeleteNode", CdrWriter().string("u").string("n").ulong(3).bytes()},
      {"IsValidChild", CdrWriter().string("p").string("c").ulong(0xFFFFFFFF).bytes()},
      {"GetFolderData", CdrWriter().string("F").ulong(1).bytes()},  // half a date and time
      {"UserLogon", CdrWriter().string("a").string("b").string("c").octet(1).ulong(0x7FFFFFF0).bytes()},
      {"SendToFolder", CdrWriter().string("u").string("F").ulong(1000).bytes()},
      {"PurgeFolder", CdrWriter().string("u").bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // sendRaw takes the name and the body as they are, which allows requests that a typed stub
    // call would not produce.
    EXPECT_THROW(sendRaw(flow_.in(), c.name, c.body), CORBA::MARSHAL);
  }
  EXPECT_TRUE(takeRecord().empty());
}

// Any non-zero octet of a boolean reads true.
TEST_F(InterceptedWorkFlowCalls, BooleanOctetTwoReadsTrue) {
  // The body is a LogonInfo written by hand: three strings, the OnCall octet with the value 2, and
  // an opaque sequence of length 0.
  sendRaw(flow_.in(), "UpdateUserStatus", CdrWriter().string("x").string("").string("").octet(2).ulong(0).bytes());
  const std::vector<std::string> record = takeRecord();
  // The three lines are receive_request, the servant's own and send_reply; index 1 is the
  // servant's, where the octet 2 shows as 1.
  ASSERT_EQ(3u, record.size());
  EXPECT_EQ("WorkFlow.UpdateUserStatus:x,,,1,", record[1]);
}

// Each name in the list misses a real operation by its case or is no operation of this interface
// at all. Names are compared exactly, so "IAmAlive" does not reach IAMAlive.
TEST_F(InterceptedWorkFlowCalls, CaseDifferingNamesAreBadOperationAndInterfaceIsIntfRepos) {
  for (const char* name : {"newnode", "NEWNODE", "Newnode", "getFolderData", "iamalive", "IAmAlive", "list",
                           "remove", "ping", "userLogon", "IsValidchild", "_component", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(sendRaw(flow_.in(), name, {}), CORBA::BAD_OPERATION);
  }
  EXPECT_THROW(sendRaw(flow_.in(), "_interface", {}), CORBA::INTF_REPOS);
  flow_->Ping();
  // The Ping's three lines are the whole record, so none of the refused requests reached an
  // interceptor or the servant, and the peer went on serving.
  const std::vector<std::string> expected{
      "receive_request Ping args=[] exceptions=[] target=UserWorkFlowService isStudy=0", "WorkFlow.Ping:",
      "send_reply Ping result=void"};
  EXPECT_EQ(expected, takeRecord());
}

// What a client interceptor sees: in and inout values with their modes, the
// raises clause (the same on a second call) and a result of its own.
TEST_F(WorkFlowCalls, ClientInterceptorSeesArgumentsExceptionsAndItsOwnResult) {
  // Builds one line per successful call in receive_reply, where arguments, exceptions and result
  // are all available. The other interception points keep their inherited behaviour.
  struct Seen : Interception::ClientRequestInterceptor {
    std::vector<std::string> lines;
    void receive_reply(Interception::ClientRequestInfo& info) override {
      std::string line = std::string(info.operation()) + " [";
      for (const Interception::Parameter& p : info.arguments())
        line += TestPeer::describe(p.argument) + (p.mode == Interception::PARAM_INOUT ? "/inout," : "/in,");
      line += "] [";
      // The list is read twice within one reply, so each exception list shows up doubled in the
      // line. A list that was used up or extended by the first reading would break that pattern.
      for (int round = 0; round < 2; ++round)
        for (const CORBA::TypeCode_var& t : info.exceptions()) line += std::string(t->name()) + ",";
      line += "] " + TestPeer::describe(info.result());
      CORBA::Any result = info.result();
      const UserWorkFlow::Nodes* nodes = nullptr;
      // The extraction gives a pointer into the Any, which keeps ownership, so nodes must not be
      // deleted and is valid only as long as result lives. For a result of another type it fails
      // and no count is added.
      if (result >>= nodes) {
        line += " " + std::to_string(nodes->length());
      }
      lines.push_back(line);
    }  // the interceptor's copy of the result ends here
  };
  auto seen = std::make_shared<Seen>();
  Interception::addClientInterceptor(seen);
  UserWorkFlow::Nodes_var nodes = flow_->UserLogon(logonInfo("a"));
  Calpeno::DateTime when{1, 2};
  UserWorkFlow::Nodes_var children;
  flow_->GetFolderData("F", children.out(), when);
  UserWorkFlow::LogonInfo_var status;
  flow_->GetUserStatus("s", status.out());
  Calpeno::DateTime updated{};
  flow_->UpdateNode(workNode("m"), updated);
  CORBA::Boolean valid = flow_->IsValidChild("p", "c", UserWorkFlow::ITEM);
  Interception::removeClientInterceptor(seen);

  EXPECT_TRUE(valid);
  // The caller's sequence is read after the interceptor's copy has been destroyed, so the two must
  // not share storage.
  ASSERT_EQ(2u, nodes->length());
  EXPECT_STREQ("a-root", nodes[0].Id.in());
  // Outs are absent here as well: GetUserStatus shows its user alone and UpdateNode its node
  // alone. GetFolderData lists the date and time as inout.
  const std::vector<std::string> expected{
      "UserLogon [struct:LogonInfo/in,] [Internal,Internal,] alias:Nodes 2",
      "GetFolderData [string:F/in,struct:DateTime/inout,] [InvalidId,Internal,InvalidId,Internal,] void",
      "GetUserStatus [string:s/in,] [Internal,InvalidUserId,Internal,InvalidUserId,] void",
      "UpdateNode [struct:Node/in,] [InvalidId,StaleData,Internal,ItemLimitReached,FolderLimitReached,InvalidId,"
      "StaleData,Internal,ItemLimitReached,FolderLimitReached,] void",
      "IsValidChild [string:p/in,string:c/in,enum:NodeType/in,] [Internal,Internal,] boolean:1"};
  EXPECT_EQ(expected, seen->lines);
}

// The type questions, asked of the servant, of the reference (which answers
// its own and its bases' ids itself) and of a reference without a type (which
// asks the servant); narrowing such a reference asks the object too.
TEST_F(WorkFlowCalls, IsAAndNarrowing) {
  TestPeer::Recorder recorder;
  // This servant is neither activated nor called through a reference; it answers _is_a directly.
  TestPeer::RecordingWorkFlow local(recorder);
  // The same object as flow_, but its reference carries no type id, so it cannot answer the type
  // question from its own knowledge.
  CORBA::Object_var untyped = orb()->string_to_object(untypedIor(peer_.workFlowIor()).c_str());
  struct Case {
    std::string id;
    bool answer;
  };
  // The refused ids are other interfaces, a struct of the same module and the right path in the
  // wrong case. Knowing the module name is not enough to be accepted.
  const Case cases[] = {
      {repositoryId("UserWorkFlow/UserWorkFlowService"), true},
      {repositoryId("Calpeno/Service"), true},
      {repositoryId("Pingable"), true},
      {"IDL:omg.org/CORBA/Object:1.0", true},
      {repositoryId("Sarnith/Query"), false},
      {repositoryId("Dovrell/DicomExport"), false},
      {repositoryId("userworkflow/userworkflowservice"), false},
      {repositoryId("UserWorkFlow/Node"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The servant, the typed reference and the untyped one get to their answers in different ways
    // and have to agree on every id.
    EXPECT_EQ(c.answer, local._is_a(c.id.c_str()));
    EXPECT_EQ(c.answer, flow_->_is_a(c.id.c_str()));
    EXPECT_EQ(c.answer, untyped->_is_a(c.id.c_str()));
  }
  UserWorkFlow::UserWorkFlowService_var narrowed = UserWorkFlow::UserWorkFlowService::_narrow(untyped);
  ASSERT_FALSE(CORBA::is_nil(narrowed));
  // A call through the narrowed reference shows that it is usable and leads to the same servant.
  narrowed->IAMAlive("via untyped");
  // This object is of another type. Its reference does not say so, which means the object's own
  // answer has to make the narrowing give nil.
  CORBA::Object_var service = orb()->string_to_object(untypedIor(peer_.serviceIor()).c_str());
  UserWorkFlow::UserWorkFlowService_var notFlow = UserWorkFlow::UserWorkFlowService::_narrow(service);
  EXPECT_TRUE(CORBA::is_nil(notFlow));
  UserWorkFlow::UserWorkFlowService_var nil = UserWorkFlow::UserWorkFlowService::_narrow(CORBA::Object::_nil());
  EXPECT_TRUE(CORBA::is_nil(nil));
  // The type questions and the narrowing leave no lines; the call through the narrowed reference
  // is the one entry.
  const std::vector<std::string> expected{"WorkFlow.IAMAlive:via untyped"};
  EXPECT_EQ(expected, takeRecord());
}

// Counts the interception points on both sides with separate counters, which must both stay at
// zero, while the recorder shows that the calls did reach the servant.
TEST(CollocatedWorkFlow, CallsReachTheServantWithoutRequestOrInterceptor) {
  // Declared first so that it outlives the servant, which writes into it.
  TestPeer::Recorder recorder;
  struct CountingServer : Interception::ServerRequestInterceptor {
    int calls = 0;
    void receive_request(Interception::ServerRequestInfo&) override { ++calls; }
    void send_reply(Interception::ServerRequestInfo&) override { ++calls; }
    void send_exception(Interception::ServerRequestInfo&) override { ++calls; }
  };
  struct CountingClient : Interception::ClientRequestInterceptor {
    int calls = 0;
    void send_request(Interception::ClientRequestInfo&) override { ++calls; }
    void receive_reply(Interception::ClientRequestInfo&) override { ++calls; }
    void receive_exception(Interception::ClientRequestInfo&) override { ++calls; }
  };
  auto server = std::make_shared<CountingServer>();
  auto client = std::make_shared<CountingClient>();
  Interception::addServerInterceptor(server);
  Interception::addClientInterceptor(client);

  PortableServer::POA_ptr poa = rootPoa();
  PortableServer::Servant_var<TestPeer::RecordingWorkFlow> servant = new TestPeer::RecordingWorkFlow(recorder);
  // _this activates the servant implicitly. Servant_var keeps a reference of its own and gives it
  // up when the test ends.
  UserWorkFlow::UserWorkFlowService_var flow = servant->_this();

  const UserWorkFlow::Node node = workNode("local");
  CORBA::String_var id;
  Calpeno::DateTime when{};
  flow->NewNode(node, id.out(), when);
  EXPECT_STREQ("new:local", id.in());
  // Comparing addresses is stricter than comparing contents: a copy with equal fields would fail.
  EXPECT_EQ(&node, servant->lastNode);  // the caller's own object: nothing marshalled
  // A null result reaches the caller as it is, and an undeclared exception
  // passes unchanged.
  UserWorkFlow::Users_var none = flow->ListUsers("null", 1);
  EXPECT_EQ(nullptr, none.operator->());
  EXPECT_THROW(flow->NewNode(workNode("raise:Folderfull"), id.out(), when), CORBA::UNKNOWN);
  // InvalidUserId is in the raises clause of IAMAlive and arrives typed, as it does from the peer
  // process.
  EXPECT_THROW(flow->IAMAlive("raise:InvalidUserId"), UserWorkFlow::InvalidUserId);
  UserWorkFlow::LogonInfo info = logonInfo("local");
  flow->UpdateUserStatus(info);

  Calpeno::StringSeq_var record = recorder.takeAll();
  // The raising calls are included, since this servant records before it throws. Type shows as
  // (null) in the last line because nothing turned the null pointer into "" on the way.
  const std::vector<std::string> expected{
      "WorkFlow.NewNode:local,N,u,p,1,1,20261214/5,3,4,o", "WorkFlow.ListUsers:null,1",
      "WorkFlow.NewNode:raise:Folderfull,N,u,p,1,1,20261214/5,3,4,o", "WorkFlow.IAMAlive:raise:InvalidUserId",
      "WorkFlow.UpdateUserStatus:local,Alice A,(null),1,<x/>"};
  EXPECT_EQ(expected, recordLines(record.in()));

  // The activation by _this did not hand out an id, so the POA is asked for the one it gave the
  // servant.
  PortableServer::ObjectId_var servantId = poa->servant_to_id(servant);
  poa->deactivate_object(servantId);
  // After the deactivation the reference still exists, but the call finds no object behind it. The
  // record was taken before, so this call plays no part in it.
  EXPECT_THROW(flow->IAMAlive("gone"), CORBA::OBJECT_NOT_EXIST);
  Interception::removeServerInterceptor(server);
  Interception::removeClientInterceptor(client);
  EXPECT_EQ(0, server->calls);
  EXPECT_EQ(0, client->calls);
}

}  // namespace
