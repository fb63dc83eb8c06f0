// The export and query interfaces end to end: every operation against the
// recording servants in another process over IIOP on 127.0.0.1, the user
// exceptions and null results of those servants, the type questions of the
// three interfaces, requests the servants cannot take, the query servant's
// reply as written, the interception points around the upcalls (and an
// interceptor that replaces their outcome), an allocation that fails in a
// servant, a peer that dies, and collocated calls.
#include "OrbSupport.h"

#include "ifacestubs/Interception/RequestInterception.h"
#include "ifacestubs/StubSupport.h"
#include "ifacestubs/testing/ExportQueryServants.h"

#include <gtest/gtest.h>

#include <omniORB4/omniORB.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace IfaceStubsTest;

namespace {

// Calls the export and query interfaces through generated stubs, or with hand-written request
// bodies, and checks both what the caller gets and what the servants saw. The fixture gives each
// test its own peer process and builds the references from the object addresses that the peer
// reports. The servants, and in the intercepted fixture the interceptor too, append text lines to
// one record, which the tests read back through the broker reference and compare in order. Certain
// argument values tell the servants to raise, to return null or to fail. The collocated test needs
// no peer: it activates servants and registers interceptors in its own process and removes them
// again at the end.
std::string repositoryId(const char* path) {
  return std::string("IDL:") + CALPENO_IDL_PREFIX + "/" + path + ":1.0";
}


// Fixed values in all fields but the user let a test predict the whole recorded line: type 5,
// REMOTE, 1, the user, an empty description and so on to 1.2.3. The user also steers the servant:
// "null" asks for a null result and "raise:InvalidExportRequest" for that exception, while "alice"
// comes back from submit as "id:alice".
Dovrell::DicomExportRequest exportRequest(const char* user) {
  Dovrell::DicomExportRequest r;
  r.type = Dovrell::RulesBasedAutoExport;
  r.remoteAeTitleInfo = "REMOTE";
  r.useAeTitleDescription = 1;
  r.user = user;
  r.userDescription = static_cast<char*>(nullptr);  // goes out as ""
  r.userEmail = "u@example.org";
  r.stat = Dovrell::HIGH;
  r.studyUrl.length(2);
  r.studyUrl[0] = "vqk://h/1";
  r.studyUrl[1] = "vqk://h/2";
  r.MRN = "M1";
  r.Accession = "A1";
  r.examDT.dtDate = 20261215;
  r.examDT.dtTime = 300;
  r.seriesUId = "1.2";
  r.imageUId = "1.2.3";
  return r;
}

// Each test gets a fresh peer and so an empty record. peer_ is declared first, so it is
// constructed before the references and destroyed after they are released.
class ExportQueryCalls : public ::testing::Test {
 protected:
  explicit ExportQueryCalls(bool intercept = false) : peer_(intercept) {}

  void SetUp() override {
    CORBA::Object_var brokerObject = orb()->string_to_object(peer_.brokerIor().c_str());
    // The broker is used only to fetch the record, so its type is taken on trust of the test
    // set-up, without a question to the peer. The three references under test go through the
    // checked _narrow, which gives nil for a wrong type.
    broker_ = VqkStudyFile::VqkStudyBroker::_unchecked_narrow(brokerObject);
    CORBA::Object_var object = orb()->string_to_object(peer_.exportIor().c_str());
    export_ = Dovrell::DicomExport::_narrow(object);
    // Assigning to the _var releases the reference it held; export_ has its own from _narrow.
    object = orb()->string_to_object(peer_.export2Ior().c_str());
    export2_ = Dovrell::DicomExport2::_narrow(object);
    object = orb()->string_to_object(peer_.queryIor().c_str());
    query_ = Sarnith::Query::_narrow(object);
    ASSERT_FALSE(CORBA::is_nil(export_));
    ASSERT_FALSE(CORBA::is_nil(export2_));
    ASSERT_FALSE(CORBA::is_nil(query_));
  }

  // The broker's getVolumes carries the record out of the other process, so this needs a living
  // peer and doubles as a sign that the peer still answers. The fetch itself adds no line to the
  // record, even with the interceptor on, so exact comparisons need no allowance for it.
  std::vector<std::string> takeRecord() {
    Calpeno::StringSeq_var record = broker_->getVolumes(0);
    return recordLines(record.in());
  }

  PeerProcess peer_;
  VqkStudyFile::VqkStudyBroker_var broker_;
  Dovrell::DicomExport_var export_;
  Dovrell::DicomExport2_var export2_;
  Sarnith::Query_var query_;
};

// With the interceptor on, a request that reaches its servant leaves three lines: receive_request,
// the servant's own line, then send_reply or send_exception. The tests below rely on this when
// they count lines or index into the record.
class InterceptedExportQueryCalls : public ExportQueryCalls {
 protected:
  InterceptedExportQueryCalls() : ExportQueryCalls(true) {}
};

// Both export interfaces have the same operations; only the task records
// differ.
template <class Reference>
void callEveryExportOperation(Reference service, const std::string& name) {
  // The name is the label the servant was given. It shows up in results such as "DicomExport-one"
  // and "DicomExport-AE", so a call that landed on the other export servant would fail here and
  // not just in the record.
  SCOPED_TRACE(name);
  CORBA::String_var id = service->submit(exportRequest("alice"));
  EXPECT_STREQ("id:alice", id.in());

  Calpeno::StringPairSeq anonymization;
  anonymization.length(2);
  anonymization[0].first = "PatientName";
  anonymization[0].second = "Anon";
  anonymization[1].first = "PatientID";
  // A null text inside a sequence element is sent as an empty one; the servant records this pair
  // as "PatientID=".
  anonymization[1].second = static_cast<char*>(nullptr);
  id = service->submitAnonymized(exportRequest("bob"), anonymization);
  EXPECT_STREQ("anon:bob", id.in());

  Calpeno::StringSeq_var configurations = service->listRemoteConfigurations();
  // ASSERT_ returns from this void helper before an index could run past the end. The calling test
  // goes on, so the second interface is still tried when the first one fails.
  ASSERT_EQ(2u, configurations->length());
  EXPECT_EQ(name + "-one", configurations[0].in());
  EXPECT_STREQ("two", configurations[1].in());

  // The servant records enumerations as numbers: UserExport is 0 and PROCESSING is 3, which gives
  // "listTasks:0,3,carol".
  Dovrell::ExportListFilter filter{};
  filter.type = Dovrell::UserExport;
  filter.status = Dovrell::PROCESSING;
  filter.user = "carol";
  // auto is needed because the two interfaces return different sequence types. What comes back is
  // a plain pointer that the caller owns, hence the delete below; the same holds for the item from
  // getExportItem.
  auto tasks = service->listTasks(filter);
  ASSERT_EQ(3u, tasks->length());
  EXPECT_STREQ("t3", (*tasks)[2].Id.in());
  EXPECT_EQ(3u, (*tasks)[2].numImages);
  EXPECT_EQ(1u, (*tasks)[2].numImagesSent);
  EXPECT_EQ(Dovrell::RETRYING, (*tasks)[2].status);
  EXPECT_EQ(20261215u, (*tasks)[2].creationDT.dtDate);
  ASSERT_EQ(2u, (*tasks)[2].studyUrl.length());
  EXPECT_STREQ("", (*tasks)[2].studyUrl[1].in());
  EXPECT_STREQ("", (*tasks)[2].errorMessage.in());
  delete tasks;

  auto item = service->getExportItem("T9");
  EXPECT_STREQ("T9", item->Id.in());
  EXPECT_EQ(name + "-AE", item->remoteAeTitle.in());
  EXPECT_EQ(Dovrell::QrscpExport, item->type);
  EXPECT_EQ(Dovrell::HIGH, item->stat);
  EXPECT_EQ(10u, item->numImages);
  delete item;

  service->retry("R1");
  service->remove("R2");
}

TEST_F(ExportQueryCalls, EveryExportOperationCarriesItsArgumentsInOrder) {
  // in() lends the pointer without giving up ownership, so the fixture's _var still releases it.
  callEveryExportOperation(export_.in(), "DicomExport");
  callEveryExportOperation(export2_.in(), "DicomExport2");
  std::vector<std::string> expected;
  for (const std::string name : {"DicomExport", "DicomExport2"}) {
    // The percent sign marks the place of the user and occurs once, so replacing the first match
    // is enough. The empty field after it is the null description. The 5 is RulesBasedAutoExport
    // and the 2 is HIGH.
    const std::string request = "5,REMOTE,1,%,,u@example.org,2,vqk://h/1|vqk://h/2,M1,A1,20261215/300,1.2,1.2.3";
    std::string alice = request, bob = request;
    alice.replace(alice.find('%'), 1, "alice");
    bob.replace(bob.find('%'), 1, "bob");
    expected.push_back(name + ".submit:" + alice);
    expected.push_back(name + ".submitAnonymized:" + bob + ",PatientName=Anon,PatientID=");
    expected.push_back(name + ".listRemoteConfigurations:");
    expected.push_back(name + ".listTasks:0,3,carol");
    expected.push_back(name + ".getExportItem:T9");
    expected.push_back(name + ".retry:R1");
    expected.push_back(name + ".remove:R2");
  }
  // Comparing whole lists also catches a call that is missing, made twice or out of order, which
  // the checks on single results would not show.
  EXPECT_EQ(expected, takeRecord());
}

TEST_F(ExportQueryCalls, EveryQueryOperationCarriesItsArgumentsAndTheOutBoolean) {
  Calpeno::StringSeq_var descriptions = query_->ListQRPAE_Descriptions();
  ASSERT_EQ(3u, descriptions->length());
  EXPECT_STREQ("QR one", descriptions[0].in());
  EXPECT_STREQ("", descriptions[1].in());
  EXPECT_STREQ("QR three", descriptions[2].in());

  Sarnith::Composite_var titles = query_->ListQRPAE_TitleDescriptions();
  EXPECT_STREQ("titles", titles->ID.in());
  ASSERT_EQ(1u, titles->Elements.length());
  EXPECT_EQ(0x00080054u, titles->Elements[0].Tag);
  EXPECT_STREQ("QRAE", titles->Elements[0].Value.STValue());

  // The tree has an uneven shape so that a mix-up of levels would show. The servant records it as
  // "q[2]{c1[0];c2[0]{c21[0]}}": the ID, the number of elements in brackets, then the children in
  // braces, separated by semicolons.
  Sarnith::Composite request;
  request.ID = "q";
  request.Elements.length(2);
  request.Elements[0].Tag = 0x00100010;
  request.Elements[0].Value.STValue("Doe*");
  request.Elements[1].Tag = 0x00100020;
  request.Elements[1].Value.SIValue(-5);
  request.Children.length(2);
  request.Children[0].ID = "c1";
  request.Children[1].ID = "c2";
  request.Children[1].Children.length(1);
  request.Children[1].Children[0].ID = "c21";
  // The out boolean is overwritten both ways.
  struct Case {
    CORBA::Long maxResults;
    CORBA::Boolean before;
    CORBA::Boolean truncated;
  };
  // The variable starts with the opposite of the expected answer, so a boolean that was never
  // written back would fail. The servant derives its answer from maxResults: 7 gives true and 8
  // gives false, and other tests here rely on 3 and 5 giving true and 2 giving false.
  for (const Case& c : {Case{7, 0, 1}, Case{8, 1, 0}}) {
    CORBA::Boolean truncated = c.before;
    Sarnith::Composite_var result = query_->QueryArchive(request, "QRSCP", "STUDY", c.maxResults, truncated);
    EXPECT_EQ(c.truncated, truncated);
    // The servant joins the query's ID, the AE title and the level into the result's ID, so two
    // swapped texts would show here.
    EXPECT_STREQ("q@QRSCP/STUDY", result->ID.in());
    ASSERT_EQ(2u, result->Children.length());
    EXPECT_STREQ("c2", result->Children[1].ID.in());
  }

  // Nearly every field gets a value of its own, so that a swap of two neighbours changes the
  // recorded line. RETRY is recorded as 3 and LOW as 1. The null Email and the empty ErrorMessage
  // both arrive empty, which makes the three commas in a row after "desc".
  Sarnith::QueryItem item;
  item.ID = 41;
  item.State = Sarnith::RETRY;
  item.RetryCount = -2;
  item.CreationDT.dtDate = 1;
  item.CreationDT.dtTime = 2;
  item.ScheduleDT.dtDate = 3;
  item.ScheduleDT.dtTime = 4;
  item.Priority = Sarnith::LOW;
  item.QRPAE_Description = "qd";
  item.SCPAE_Description = "sd";
  item.QRPAE_Title = "QT";
  item.StudyUID = "1.2.3";
  item.Description = "desc";
  item.Email = static_cast<char*>(nullptr);
  item.ErrorMessage = "";
  item.UserID = "user";
  item.PatientID = "P";
  // The servant answers with the item's ID plus 1000, so 41 gives 1041; an item left as
  // constructed gives 1000 in a later test.
  EXPECT_EQ(1041, query_->SubmitMoveQuery(item));

  // The boolean changes the length of the answer, two items for true and one for false, so the
  // reply itself shows that it arrived.
  Sarnith::QueryItemSeq_var queue = query_->ListQueue("dave", 1);
  ASSERT_EQ(2u, queue->length());
  EXPECT_EQ(2, queue[1].ID);
  EXPECT_EQ(Sarnith::DONE, queue[1].State);
  EXPECT_STREQ("dave", queue[1].UserID.in());
  // The assignment frees the first sequence before the _var takes over the second.
  queue = query_->ListQueue("erin", 0);
  EXPECT_EQ(1u, queue->length());

  query_->RemoveQueryItem(7);
  query_->ActivateQueryItem(-8);
  query_->ActivateAllErroredItems("AE");
  query_->Ping();

  const std::vector<std::string> expected{
      "Query.ListQRPAE_Descriptions:",
      "Query.ListQRPAE_TitleDescriptions:",
      "Query.QueryArchive:q[2]{c1[0];c2[0]{c21[0]}},QRSCP,STUDY,7",
      "Query.QueryArchive:q[2]{c1[0];c2[0]{c21[0]}},QRSCP,STUDY,8",
      "Query.SubmitMoveQuery:41,3,-2,1/2,3/4,1,qd,sd,QT,1.2.3,desc,,,user,P",
      "Query.ListQueue:dave,1",
      "Query.ListQueue:erin,0",
      "Query.RemoveQueryItem:7",
      "Query.ActivateQueryItem:-8",
      "Query.ActivateAllErroredItems:AE",
      "Query.Ping:"};
  EXPECT_EQ(expected, takeRecord());
}

TEST_F(ExportQueryCalls, UserExceptionsArriveTypedAndUnlistedOnesAsUnknown) {
  // A try block is used where the exception's members are checked as well as its type. ADD_FAILURE
  // inside it reports a call that returns normally.
  try {
    export_->retry("raise:InvalidExportId");
    ADD_FAILURE() << "no exception";
  } catch (const Dovrell::InvalidExportId& e) {
    EXPECT_STREQ("no such id", e.id.in());
  }
  try {
    CORBA::String_var id = export2_->submit(exportRequest("raise:InvalidExportRequest"));
    ADD_FAILURE() << "no exception";
  } catch (const Dovrell::InvalidExportRequest& e) {
    EXPECT_STREQ("refused", e.Reason.in());
  }
  // The _var in the statement would own and free the result if the call returned after all.
  EXPECT_THROW(Sarnith::QueryItemSeq_var q = query_->ListQueue("raise:ExpiredToken", 0), Calpeno::ExpiredToken);
  try {
    // Small negative numbers steer the query servant: -1 raises InvalidQueryID, -2
    // InvalidQueryItemState with EXPIRED, and -3, in RemoveQueryItem, InvalidAE. Not every
    // negative number does: the -8 used earlier is served normally.
    query_->ActivateQueryItem(-2);
    ADD_FAILURE() << "no exception";
  } catch (const Sarnith::InvalidQueryItemState& e) {
    EXPECT_EQ(Sarnith::EXPIRED, e.State);
  }
  EXPECT_THROW(query_->RemoveQueryItem(-1), Sarnith::InvalidQueryID);

  // Raised by the servant but not declared by the operation.
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  // Each call provokes an exception that exists in the IDL but is missing from that operation's
  // own list. The client could not decode it as a declared type, so CORBA prescribes UNKNOWN. The
  // completion status is YES because the servant had already run.
  const Case unlisted[] = {
      {"submit InvalidExportId", [&] { CORBA::String_var s = export_->submit(exportRequest("raise:InvalidExportId")); }},
      {"retry ExpiredToken", [&] { export2_->retry("raise:ExpiredToken"); }},
      {"RemoveQueryItem InvalidAE", [&] { query_->RemoveQueryItem(-3); }},
      {"ActivateAllErroredItems InvalidQuery", [&] { query_->ActivateAllErroredItems("raise:InvalidQuery"); }},
  };
  for (const Case& c : unlisted) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const CORBA::UNKNOWN& e) {
      EXPECT_EQ(CORBA::COMPLETED_YES, e.completed());
    }
  }
  query_->Ping();
  // Ten lines: five calls with declared exceptions, the four unlisted ones, and Ping. The servants
  // record a call before they raise, so failed calls count too.
  EXPECT_EQ(10u, takeRecord().size());
}

TEST_F(InterceptedExportQueryCalls, NullResultsAreEmptyTextsOrBadParamAndTheServerGoesOn) {
  // A null string result is sent as an empty text, and the call succeeds. A null structure or
  // sequence has no such form on the wire, so the cases below end in BAD_PARAM instead.
  CORBA::String_var id = export_->submit(exportRequest("null"));
  EXPECT_STREQ("", id.in());
  id = export2_->submitAnonymized(exportRequest("null"), Calpeno::StringPairSeq());
  EXPECT_STREQ("", id.in());

  Dovrell::ExportListFilter filter{};
  filter.user = "null";
  CORBA::Boolean truncated = 0;
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const Case refused[] = {
      {"listTasks", [&] { Dovrell::ExportItemSeq_var t = export_->listTasks(filter); }},
      {"listTasks 2", [&] { Dovrell::ExportItem2Seq_var t = export2_->listTasks(filter); }},
      {"getExportItem", [&] { Dovrell::ExportItem_var t = export_->getExportItem("null"); }},
      {"getExportItem 2", [&] { Dovrell::ExportItem2_var t = export2_->getExportItem("null"); }},
      {"QueryArchive", [&] { Sarnith::Composite_var c = query_->QueryArchive(Sarnith::Composite(), "null", "", 1, truncated); }},
      {"ListQueue", [&] { Sarnith::QueryItemSeq_var q = query_->ListQueue("null", 1); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const CORBA::BAD_PARAM& e) {
      // YES tells the caller that the operation was carried out and just its result could not be
      // sent, which matters when deciding whether to repeat a call.
      EXPECT_EQ(CORBA::COMPLETED_YES, e.completed());
    }
  }
  query_->Ping();

  const std::vector<std::string> record = takeRecord();
  // Eight calls reach a servant, two for texts and six refused, with three lines each, and Ping
  // adds three more: 27. The closing line of call n, counted from 0, is at 3n + 2, so the first is
  // at 2, listTasks at 8 and ListQueue, the last refused one, at 23.
  ASSERT_EQ(3u * 8 + 3, record.size());
  EXPECT_EQ("send_reply submit result=string:", record[2]);
  EXPECT_EQ("send_reply submitAnonymized result=string:", record[5]);
  EXPECT_EQ("send_exception listTasks status=1 exception=BAD_PARAM", record[8]);
  EXPECT_EQ("send_exception ListQueue status=1 exception=BAD_PARAM", record[23]);
}

TEST_F(InterceptedExportQueryCalls, InterceptorSeesTheExportAndQueryRequests) {
  CORBA::String_var id = export2_->submit(exportRequest("a"));
  Calpeno::StringPairSeq pairs;
  // The calls alternate between the two export references, so the target in each receive_request
  // line shows that the interceptor is told the right servant's interface.
  id = export_->submitAnonymized(exportRequest("b"), pairs);
  Calpeno::StringSeq_var configurations = export_->listRemoteConfigurations();
  Dovrell::ExportListFilter filter{};
  filter.status = Dovrell::FAILED;
  Dovrell::ExportItem2Seq_var tasks = export2_->listTasks(filter);
  EXPECT_THROW(Dovrell::ExportItem_var item = export_->getExportItem("raise:InvalidExportId"),
               Dovrell::InvalidExportId);
  export2_->remove("x");
  CORBA::Boolean truncated = 0;
  Sarnith::Composite_var result = query_->QueryArchive(Sarnith::Composite(), "AE", "SERIES", 3, truncated);
  EXPECT_EQ(1000, query_->SubmitMoveQuery(Sarnith::QueryItem()));
  // The interceptor runs before the undeclared exception is turned into UNKNOWN. It records
  // InvalidAE with status 2, a user exception, although the list in its own receive_request line
  // does not have InvalidAE and the caller sees a system exception.
  EXPECT_THROW(query_->RemoveQueryItem(-3), CORBA::UNKNOWN);

  // The args lists hold what the client sends, so QueryArchive shows four entries and leaves out
  // the boolean, which travels back only. Structures and sequences appear by type name, texts and
  // numbers with their values. The exceptions lists are those the operation declares, not those
  // raised.
  const std::vector<std::string> expected{
      "receive_request submit args=[struct:DicomExportRequest] exceptions=[InvalidExportRequest,Internal] "
      "target=DicomExport2 isStudy=0",
      "DicomExport2.submit:5,REMOTE,1,a,,u@example.org,2,vqk://h/1|vqk://h/2,M1,A1,20261215/300,1.2,1.2.3",
      "send_reply submit result=string:id:a",
      "receive_request submitAnonymized args=[struct:DicomExportRequest,alias:StringPairSeq] "
      "exceptions=[InvalidExportRequest,Internal] target=DicomExport isStudy=0",
      "DicomExport.submitAnonymized:5,REMOTE,1,b,,u@example.org,2,vqk://h/1|vqk://h/2,M1,A1,20261215/300,1.2,1.2.3",
      "send_reply submitAnonymized result=string:anon:b",
      "receive_request listRemoteConfigurations args=[] exceptions=[Internal] target=DicomExport isStudy=0",
      "DicomExport.listRemoteConfigurations:",
      "send_reply listRemoteConfigurations result=alias:StringSeq",
      "receive_request listTasks args=[struct:ExportListFilter] exceptions=[InvalidExportRequest,Internal] "
      "target=DicomExport2 isStudy=0",
      "DicomExport2.listTasks:0,0,",
      "send_reply listTasks result=alias:ExportItem2Seq",
      "receive_request getExportItem args=[string:raise:InvalidExportId] exceptions=[InvalidExportId,Internal] "
      "target=DicomExport isStudy=0",
      "DicomExport.getExportItem:raise:InvalidExportId",
      "send_exception getExportItem status=2 exception=InvalidExportId",
      "receive_request remove args=[string:x] exceptions=[InvalidExportId,Internal] target=DicomExport2 isStudy=0",
      "DicomExport2.remove:x",
      "send_reply remove result=void",
      "receive_request QueryArchive args=[struct:Composite,string:AE,string:SERIES,long:3] "
      "exceptions=[InvalidQuery,InvalidAE,Internal,ExpiredToken] target=Query isStudy=0",
      "Query.QueryArchive:[0],AE,SERIES,3",
      "send_reply QueryArchive result=struct:Composite",
      "receive_request SubmitMoveQuery args=[struct:QueryItem] "
      "exceptions=[InvalidDateTime,InvalidAE,Internal,ExpiredToken] target=Query isStudy=0",
      "Query.SubmitMoveQuery:0,0,0,0/0,0/0,0,,,,,,,,,",
      "send_reply SubmitMoveQuery result=long:1000",
      "receive_request RemoveQueryItem args=[long:-3] "
      "exceptions=[InvalidQueryID,InvalidQueryItemState,Internal,ExpiredToken] target=Query isStudy=0",
      "Query.RemoveQueryItem:-3",
      "send_exception RemoveQueryItem status=2 exception=InvalidAE"};
  EXPECT_EQ(expected, takeRecord());
}

TEST_F(InterceptedExportQueryCalls, TruncatedRequestIsMarshalBeforeInterceptorsAndServant) {
  Bytes archive = CdrWriter().string("q").ulong(0).ulong(0).string("AE").string("L").bytes();
  // Two bytes after the level are too few for a long, so the body ends before maxResults is
  // complete.
  archive.insert(archive.end(), {3, 0});  // half of maxResults
  struct Case {
    const char* name;
    CORBA::Object_ptr target;
    Bytes body;
  };
  // Each body stops at a different stage of decoding: between fields, inside a sequence whose
  // count promises more, inside a text, or before a last argument. The getExportItem body claims
  // 50 characters and holds two, so the length must be checked against what is left before the
  // text is read.
  const Case cases[] = {
      // the request's type and remote AE title, then nothing
      {"submit", export_.in(), CdrWriter().ulong(1).string("R").bytes()},
      // a whole request, then a pair count with no pairs
      {"submitAnonymized", export2_.in(),
       CdrWriter().ulong(1).string("R").octet(0).string("u").string("").string("").ulong(0).ulong(0).string("")
           .string("").ulong(0).ulong(0).string("").string("").ulong(2).bytes()},
      // the filter's two enumerations, no user
      {"listTasks", export_.in(), CdrWriter().ulong(0).ulong(1).bytes()},
      // a text longer than the body
      {"getExportItem", export2_.in(), Bytes{50, 0, 0, 0, 'a', 'b'}},
      {"QueryArchive", query_.in(), archive},
      {"RemoveQueryItem", query_.in(), Bytes{1, 0}},
      // the user, no boolean
      {"ListQueue", query_.in(), CdrWriter().string("u").bytes()},
      // _is_a without a complete id
      {"_is_a", export_.in(), Bytes{40, 0, 0, 0, 'I', 'D'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // sendRaw puts the given bytes under the operation name without the stubs, which could not
    // produce such bodies.
    EXPECT_THROW(sendRaw(c.target, c.name, c.body), CORBA::MARSHAL);
  }
  // An empty record proves that neither the interceptor nor a servant was reached, and fetching it
  // shows that the server still answers.
  EXPECT_TRUE(takeRecord().empty());
}

TEST_F(InterceptedExportQueryCalls, UnknownOperationIsBadOperationAndInterfaceIsIntfRepos) {
  // The names cover a change of case, an operation that belongs to another of the interfaces,
  // _component and an empty name. The lookup therefore has to match exactly and has to be made per
  // interface.
  const struct {
    const char* name;
    CORBA::Object_ptr target;
  } unknown[] = {
      {"Submit", export_.in()},         {"listtasks", export2_.in()},     {"_component", export_.in()},
      {"_component", export2_.in()},    {"_component", query_.in()},      {"QueryArchive", export_.in()},
      {"submit", query_.in()},          {"queryArchive", query_.in()},    {"", query_.in()},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(sendRaw(c.target, c.name, {}), CORBA::BAD_OPERATION);
  }
  // The casts give the list elements one common type, without which the loop's braced list could
  // not be deduced.
  for (CORBA::Object_ptr target : {CORBA::Object_ptr(export_.in()), CORBA::Object_ptr(export2_.in()),
                                   CORBA::Object_ptr(query_.in())})
    EXPECT_THROW(sendRaw(target, "_interface", {}), CORBA::INTF_REPOS);
  query_->Ping();
  // Ping is the sole request recorded, so the refused names were turned away before the
  // interceptor.
  const std::vector<std::string> expected{
      "receive_request Ping args=[] exceptions=[] target=Query isStudy=0", "Query.Ping:", "send_reply Ping result=void"};
  EXPECT_EQ(expected, takeRecord());
}

// The type questions of both export interfaces, asked of the servants, of the
// references (which answer their own and their bases' ids themselves) and of
// references without a type (which ask the servant).
TEST_F(ExportQueryCalls, IsAMatrixOfBothExportInterfaces) {
  // These two servants are never activated. _is_a is called on them directly, which tests the
  // servant's own answer without the ORB in between; the recorder is there because their
  // constructors take one.
  TestPeer::Recorder recorder;
  TestPeer::RecordingExport localExport(recorder, "DicomExport");
  TestPeer::RecordingExport2 localExport2(recorder, "DicomExport2");
  // untypedIor gives the same object's address with an empty type id, so the reference knows
  // nothing about its type and has to ask.
  CORBA::Object_var untyped = orb()->string_to_object(untypedIor(peer_.exportIor()).c_str());
  CORBA::Object_var untyped2 = orb()->string_to_object(untypedIor(peer_.export2Ior()).c_str());
  struct Case {
    std::string id;
    bool first;
    bool second;
  };
  // Besides the ids of the interface and its bases, the table holds near misses: a longer name
  // with the same beginning, the same name in lower case, and the sibling interface. They would
  // pass if ids were compared by prefix or without regard to case.
  const Case cases[] = {
      {repositoryId("Dovrell/DicomExport"), true, false},
      {repositoryId("Dovrell/DicomExport2"), false, true},
      {repositoryId("Calpeno/Service"), true, true},
      {repositoryId("Pingable"), true, true},
      {"IDL:omg.org/CORBA/Object:1.0", true, true},
      {repositoryId("Sarnith/Query"), false, false},
      {repositoryId("VqkStudyFile/VqkStudy"), false, false},
      {repositoryId("Dovrell/DicomExport3"), false, false},
      {repositoryId("dovrell/dicomexport"), false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.first, localExport._is_a(c.id.c_str()));
    EXPECT_EQ(c.second, localExport2._is_a(c.id.c_str()));
    EXPECT_EQ(c.first, export_->_is_a(c.id.c_str()));
    EXPECT_EQ(c.second, export2_->_is_a(c.id.c_str()));
    if (c.id.empty()) continue;  // the reference's own (empty) type id: answered without asking
    EXPECT_EQ(c.first, untyped->_is_a(c.id.c_str()));
    EXPECT_EQ(c.second, untyped2->_is_a(c.id.c_str()));
  }
  // Narrowing a reference without a type asks the object.
  Dovrell::DicomExport2_var wrong = Dovrell::DicomExport2::_narrow(untyped);
  EXPECT_TRUE(CORBA::is_nil(wrong));
  Dovrell::DicomExport2_var right = Dovrell::DicomExport2::_narrow(untyped2);
  ASSERT_FALSE(CORBA::is_nil(right));
  right->retry("via untyped");
  Sarnith::Query_var notQuery = Sarnith::Query::_narrow(export_);
  EXPECT_TRUE(CORBA::is_nil(notQuery));
  // Just the retry is listed: the type questions sent to the peer are answered without a line in
  // the record.
  const std::vector<std::string> expected{"DicomExport2.retry:via untyped"};
  EXPECT_EQ(expected, takeRecord());
}

// A peer that dies or stops answering ends the call with a system exception
// within the call time-out.
TEST_F(ExportQueryCalls, DeadOrSilentPeerIsASystemExceptionNotAHang) {
  // A first successful call makes sure that the reference works, so the failures that follow come
  // from the state of the peer.
  export_->Ping();
  peer_.suspend();
  // A suspended peer sends neither a reply nor an end of connection, so it is the call time-out
  // that ends this call. After the kill the connection is gone and the same reference has to fail
  // again, as do the two references not yet used.
  EXPECT_THROW(Calpeno::StringSeq_var c = export_->listRemoteConfigurations(), CORBA::SystemException);
  peer_.kill();
  EXPECT_THROW(Calpeno::StringSeq_var c = export_->listRemoteConfigurations(), CORBA::SystemException);
  EXPECT_THROW(export2_->retry("x"), CORBA::SystemException);
  CORBA::Boolean truncated = 0;
  EXPECT_THROW(Sarnith::Composite_var r = query_->QueryArchive(Sarnith::Composite(), "", "", 0, truncated),
               CORBA::SystemException);
}

TEST(CollocatedExport, CallsPassTheCallersObjectsAndUserExceptionsWithoutInterceptors) {
  TestPeer::Recorder recorder;
  // Both interceptors go in before any call is made. Their silence can then be put down to the
  // collocated path and not to late registration.
  auto interceptor = std::make_shared<TestPeer::RecordingInterceptor>(recorder, CORBA::Object::_nil());
  Interception::addServerInterceptor(interceptor);
  // The counter goes up in each of the three hooks, so a single number at the end covers requests,
  // replies and exceptions.
  struct CountingClient : Interception::ClientRequestInterceptor {
    int calls = 0;
    void send_request(Interception::ClientRequestInfo&) override { ++calls; }
    void receive_reply(Interception::ClientRequestInfo&) override { ++calls; }
    void receive_exception(Interception::ClientRequestInfo&) override { ++calls; }
  };
  auto client = std::make_shared<CountingClient>();
  Interception::addClientInterceptor(client);

  PortableServer::POA_ptr poa = rootPoa();  // _this() activates in it; its manager is active
  PortableServer::Servant_var<TestPeer::RecordingExport2> servant = new TestPeer::RecordingExport2(recorder, "E2");
  Dovrell::DicomExport2_var service = servant->_this();
  PortableServer::Servant_var<TestPeer::RecordingQuery> queryServant = new TestPeer::RecordingQuery(recorder);
  Sarnith::Query_var query = queryServant->_this();

  const Dovrell::DicomExportRequest request = exportRequest("local");
  CORBA::String_var id = service->submit(request);
  EXPECT_STREQ("id:local", id.in());
  // The servant got the caller's own object, not a copy: the addresses are equal. A servant called
  // this way must therefore not keep the pointer beyond the caller's object, and a change to the
  // call path that adds a copy would fail here.
  EXPECT_EQ(&request, servant->lastRequest);
  EXPECT_THROW(service->remove("raise:InvalidExportId"), Dovrell::InvalidExportId);
  try {
    query->RemoveQueryItem(-2);
    ADD_FAILURE() << "no exception";
  } catch (const Sarnith::InvalidQueryItemState& e) {
    EXPECT_EQ(Sarnith::EXPIRED, e.State);
  }
  CORBA::Boolean truncated = 0;
  Sarnith::Composite_var result = query->QueryArchive(Sarnith::Composite(), "AE", "L", 5, truncated);
  EXPECT_TRUE(truncated);
  // No marshalling: a null result reaches the caller as it is.
  Dovrell::ExportItem2_var none = service->getExportItem("null");
  EXPECT_EQ(nullptr, none.operator->());

  Calpeno::StringSeq_var record = recorder.takeAll();
  // The null description is recorded as "(null)" here, where the remote tests see an empty text,
  // because nothing was marshalled. No receive_request or send_ lines appear, so the server
  // interceptor was bypassed as well.
  const std::vector<std::string> expected{
      "E2.submit:5,REMOTE,1,local,(null),u@example.org,2,vqk://h/1|vqk://h/2,M1,A1,20261215/300,1.2,1.2.3",
      "E2.remove:raise:InvalidExportId", "Query.RemoveQueryItem:-2", "Query.QueryArchive:[0],AE,L,5",
      "E2.getExportItem:null"};
  EXPECT_EQ(expected, recordLines(record.in()));

  // _this() activated the servant under an id the POA chose, so the id has to be looked up before
  // deactivation. After that the reference outlives its object, and a call on it must give
  // OBJECT_NOT_EXIST even though the servant is still held by the _var.
  PortableServer::ObjectId_var servantId = poa->servant_to_id(servant);
  poa->deactivate_object(servantId);
  EXPECT_THROW(service->retry("gone"), CORBA::OBJECT_NOT_EXIST);
  PortableServer::ObjectId_var queryId = poa->servant_to_id(queryServant);
  poa->deactivate_object(queryId);
  // The interceptors were registered for the whole process, not for this test's objects, so they
  // are taken out before the recorder they write to goes away.
  Interception::removeServerInterceptor(interceptor);
  Interception::removeClientInterceptor(client);
  // The client hooks stayed silent for the calls that raised too, including the one on the
  // deactivated object.
  EXPECT_EQ(0, client->calls);
}

// The query service's servant side, type questions: a servant in this
// process, the peer's reference, and the same reference without a type
// (which asks the servant). The servant names its own interface and hands
// itself out as each base that the id names.
TEST_F(ExportQueryCalls, QueryAnswersItsOwnAndItsBasesIds) {
  TestPeer::Recorder recorder;
  TestPeer::RecordingQuery local(recorder);
  // The ORB reaches servants through this base class; the two virtual functions asked below are
  // called through it in the same way.
  omniServant& servant = local;
  CORBA::Object_var untyped = orb()->string_to_object(untypedIor(peer_.queryIor()).c_str());
  struct Case {
    std::string id;
    bool is;
  };
  const Case cases[] = {
      {repositoryId("Sarnith/Query"), true},
      {repositoryId("Calpeno/Service"), true},
      {repositoryId("Pingable"), true},
      {"IDL:omg.org/CORBA/Object:1.0", true},
      {repositoryId("Dovrell/DicomExport"), false},
      {repositoryId("Dovrell/DicomExport2"), false},
      {repositoryId("VqkStudyFile/VqkStudyBroker"), false},
      {repositoryId("ServerUtilities/ServerUtility"), false},
      {repositoryId("Sarnith/Query2"), false},
      {repositoryId("sarnith/query"), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.is, local._is_a(c.id.c_str()));
    // A non-null pointer means that the servant can be used as that interface. It has to agree
    // with _is_a, or a narrow could succeed and then find no implementation to call.
    EXPECT_EQ(c.is, servant._ptrToInterface(c.id.c_str()) != nullptr);
    EXPECT_EQ(c.is, query_->_is_a(c.id.c_str()));
    if (c.id.empty()) continue;  // the untyped reference's own id: answered without asking
    EXPECT_EQ(c.is, untyped->_is_a(c.id.c_str()));
  }
  EXPECT_STREQ(Sarnith::Query::_PD_repoId, servant._mostDerivedRepoId());
  Sarnith::Query_var narrowed = Sarnith::Query::_narrow(untyped);
  ASSERT_FALSE(CORBA::is_nil(narrowed));
  narrowed->Ping();
  // Narrowing the untyped reference asked the servant, yet Ping alone is recorded.
  const std::vector<std::string> expected{"Query.Ping:"};
  EXPECT_EQ(expected, takeRecord());
}

// QueryArchive's reply as the servant writes it: the composite (the query's
// element, then the one the servant left as constructed, which goes out as
// ST with an empty text), then the out boolean, then nothing.
TEST_F(ExportQueryCalls, QueryArchiveReplyCarriesTheCompositeThenTheBoolean) {
  // The request is written field by field in the IDL order: the composite with its ID, elements
  // and children, then the AE title, the level and maxResults. The out boolean has no place in a
  // request.
  const Bytes request = CdrWriter()
                            .string("q")
                            .ulong(1).ulong(0x00100010).ulong(Sarnith::ST).string("x")  // one element
                            .ulong(0)                                                   // no children
                            .string("AE").string("L").ulong(3).bytes();
  std::vector<std::string> reply;
  // The callback reads the reply's raw stream, so the order of the reads is the order being
  // tested. One read too many or too few would shift everything after it.
  sendRaw(query_.in(), "QueryArchive", request, [&](cdrStream& s) {
    CORBA::String_var id = s.unmarshalString();
    reply.push_back(id.in());
    CORBA::ULong count = 0, tag = 0, discriminator = 0;
    count <<= s;
    for (CORBA::ULong i = 0; i < count; ++i) {
      tag <<= s;
      discriminator <<= s;
      // Reading a text straight after the discriminator is right just for ST elements, which is
      // what both elements of this reply are.
      CORBA::String_var text = s.unmarshalString();
      reply.push_back(std::to_string(tag) + " " + std::to_string(discriminator) + " '" + text.in() + "'");
    }
    count <<= s;
    reply.push_back(std::to_string(count) + " children");
    // Read as an octet, the boolean shows its value on the wire; it is 1 because maxResults is 3.
    reply.push_back("truncated " + std::to_string(int(s.unmarshalOctet())));
    // checkInputOverrun tells whether one more byte could be read. False means that the reply ends
    // with the boolean.
    reply.push_back(s.checkInputOverrun(1, 1) ? "more" : "end");
  });
  // Tags appear in decimal: 1048592 is the request's 0x00100010, and 524293 is 0x00080005, the
  // element that the servant adds itself.
  const std::vector<std::string> expected{"q@AE/L", "1048592 0 'x'", "524293 0 ''", "0 children", "truncated 1",
                                          "end"};
  EXPECT_EQ(expected, reply);
}

// Nested values (VS holding SQ holding an element with FL) and every other
// branch cross the servant's decoding and encoding unchanged.
TEST_F(ExportQueryCalls, QueryValuesCrossTheServantUnchanged) {
  // The value is built from the inside out: an FL element goes into an SQ sequence, that union
  // becomes the first entry of a VS sequence, and an SI value is the second. Decoding it has to go
  // from union to element and back to union.
  Sarnith::Element inner;
  inner.Tag = 0x00181050;
  inner.Value.FLValue(2.5);
  Sarnith::Element::ValueUnion::_tao_seq_Element elements;
  elements.length(1);
  elements[0] = inner;
  Sarnith::Element::ValueUnion sequence;
  sequence.SQValue(elements);
  Sarnith::Element::ValueUnion::_tao_seq_ValueUnion unions;
  unions.length(2);
  unions[0] = sequence;
  unions[1].SIValue(-7);

  Sarnith::Composite query;
  query.ID = "values";
  query.Elements.length(5);
  query.Elements[0].Tag = 1;
  query.Elements[0].Value.VSValue(unions);
  query.Elements[1].Tag = 2;
  // The explicit length of 3 is needed, since a plain C string would end at the first zero byte.
  // The octets 0, 1 and 255 show that binary data is not treated as text.
  query.Elements[1].Value.BIValue(TestPeer::octets(std::string("\0\1\xff", 3)));
  query.Elements[2].Tag = 3;
  query.Elements[2].Value.DTValue(Calpeno::DateTime{20261215, 235959});
  query.Elements[3].Tag = 4;
  // The largest unsigned value would change if it passed through a signed or narrower type on the
  // way.
  query.Elements[3].Value.UIValue(0xFFFFFFFFu);
  query.Elements[4].Tag = 5;
  query.Elements[4].Value.STValue("");
  query.Children.length(1);
  query.Children[0].ID = "child";

  CORBA::Boolean truncated = 1;
  Sarnith::Composite_var result = query_->QueryArchive(query, "AE", "IMAGE", 2, truncated);
  EXPECT_FALSE(truncated);
  // The servant returns the query's five elements and appends one of its own, left as constructed,
  // which makes six.
  ASSERT_EQ(6u, result->Elements.length());
  for (CORBA::ULong i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Comparing the encoded bytes covers the discriminator and the nested values together,
    // whichever branch the union holds.
    EXPECT_EQ(encode(query.Elements[i]), encode(result->Elements[i]));
  }
  EXPECT_EQ(Sarnith::ST, result->Elements[5].Value._d());
  EXPECT_STREQ("", result->Elements[5].Value.STValue());
  const std::vector<std::string> expected{"Query.QueryArchive:values[5]{child[0]},AE,IMAGE,2"};
  EXPECT_EQ(expected, takeRecord());
}

// The query operations that InterceptorSeesTheExportAndQueryRequests does not
// make, ListQueue written by hand: its boolean sent as the octet 2 reaches
// the interceptor and the servant as true.
TEST_F(InterceptedExportQueryCalls, InterceptorSeesTheOtherQueryOperations) {
  Calpeno::StringSeq_var descriptions = query_->ListQRPAE_Descriptions();
  Sarnith::Composite_var titles = query_->ListQRPAE_TitleDescriptions();
  // The boolean is written by hand because the point is an octet other than 0 or 1. Both the
  // interceptor's "boolean:1" and the servant's "u,1" show it normalised.
  sendRaw(query_.in(), "ListQueue", CdrWriter().string("u").octet(2).bytes());
  query_->ActivateQueryItem(5);
  // InvalidAE is on this operation's list, so it reaches the caller typed, unlike the one raised
  // by RemoveQueryItem in the earlier test.
  EXPECT_THROW(query_->ActivateAllErroredItems("raise:InvalidAE"), Sarnith::InvalidAE);

  const std::vector<std::string> expected{
      "receive_request ListQRPAE_Descriptions args=[] exceptions=[Internal,ExpiredToken] target=Query isStudy=0",
      "Query.ListQRPAE_Descriptions:",
      "send_reply ListQRPAE_Descriptions result=alias:StringSeq",
      "receive_request ListQRPAE_TitleDescriptions args=[] exceptions=[Internal,ExpiredToken] target=Query "
      "isStudy=0",
      "Query.ListQRPAE_TitleDescriptions:",
      "send_reply ListQRPAE_TitleDescriptions result=struct:Composite",
      "receive_request ListQueue args=[string:u,boolean:1] exceptions=[Internal,ExpiredToken] target=Query "
      "isStudy=0",
      "Query.ListQueue:u,1",
      "send_reply ListQueue result=alias:QueryItemSeq",
      "receive_request ActivateQueryItem args=[long:5] "
      "exceptions=[InvalidQueryID,InvalidQueryItemState,Internal,ExpiredToken] target=Query isStudy=0",
      "Query.ActivateQueryItem:5",
      "send_reply ActivateQueryItem result=void",
      "receive_request ActivateAllErroredItems args=[string:raise:InvalidAE] "
      "exceptions=[InvalidAE,Internal,ExpiredToken] target=Query isStudy=0",
      "Query.ActivateAllErroredItems:raise:InvalidAE",
      "send_exception ActivateAllErroredItems status=2 exception=InvalidAE"};
  EXPECT_EQ(expected, takeRecord());
}

// Query requests that cannot be read: cut inside the second text, or holding
// a discriminator or an enumeration value outside its type, are refused with
// MARSHAL before any interceptor or the servant sees them.
TEST_F(InterceptedExportQueryCalls, UnreadableQueryRequestIsMarshalBeforeInterceptorsAndServant) {
  // Writes a whole QueryItem with just the state and the priority open: the ID, the state, two
  // octets for RetryCount, four numbers for the two dates, the priority, then the nine texts from
  // QRPAE_Description to PatientID.
  auto item = [](uint32_t state, uint32_t priority) {
    CdrWriter w;
    w.ulong(41).ulong(state).octet(0).octet(0).ulong(1).ulong(2).ulong(3).ulong(4).ulong(priority);
    for (int i = 0; i < 9; ++i) w.string("");
    return w.bytes();
  };
  struct Case {
    const char* what;
    const char* operation;
    Bytes body;
  };
  // State 5 and priority 2 lie one past the highest values that are accepted below, 4 and 1, so
  // the bounds are tested at their edge. The discriminator is tried both directly in an element
  // and inside a VS sequence, because the nested unions have to be checked as well.
  const Case cases[] = {
      {"cut inside the level", "QueryArchive",
       CdrWriter().string("q").ulong(0).ulong(0).string("AE").ulong(6).octet('S').octet('T').bytes()},
      {"discriminator 9", "QueryArchive",
       CdrWriter().string("q").ulong(1).ulong(0x00100010).ulong(9).ulong(0).string("AE").string("L").ulong(1)
           .bytes()},
      {"discriminator 9 inside VS", "QueryArchive",
       CdrWriter().string("q").ulong(1).ulong(0x00100010).ulong(Sarnith::VS).ulong(1).ulong(9).ulong(0)
           .string("AE").string("L").ulong(1).bytes()},
      {"state 5", "SubmitMoveQuery", item(5, 0)},
      {"priority 2", "SubmitMoveQuery", item(0, 2)},
      {"ListQueue without its boolean", "ListQueue", CdrWriter().string("u").bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(sendRaw(query_.in(), c.operation, c.body), CORBA::MARSHAL);
  }
  EXPECT_TRUE(takeRecord().empty());
  // The same item with values in range is taken.
  sendRaw(query_.in(), "SubmitMoveQuery", item(4, 1));
  EXPECT_EQ(3u, takeRecord().size());
}

// A query nested deeper than the decoding limit (100,000 levels would
// exhaust the servant's stack) is refused with MARSHAL before anything sees
// it; one at the limit is served, and so are later requests.
TEST_F(InterceptedExportQueryCalls, QueryNestedBeyondTheLimitIsRefusedAndTheServantGoesOn) {
  // Each pass of the loop writes a composite with no elements and one child, and the line after it
  // writes the innermost one and the remaining arguments. For 3 levels the loop runs twice, so the
  // count includes the outermost composite.
  auto nested = [](int levels) {
    CdrWriter w;
    for (int i = 1; i < levels; ++i) w.string("").ulong(0).ulong(1);
    w.string("").ulong(0).ulong(0).string("AE").string("L").ulong(1);
    return w.bytes();
  };
  // Reading a megabyte of levels, or decoding, recording and answering a
  // thousand, takes longer than the suite's short call time-out under a
  // sanitizer on a loaded machine: these calls get a minute.
  for (CORBA::Object_ptr target : {CORBA::Object_ptr(query_.in()), CORBA::Object_ptr(broker_.in())})
    omniORB::setClientCallTimeout(target, 60000);
  // One level over the limit tests the exact bound, and 100000 shows that the refusal comes while
  // decoding, before the recursion gets deep.
  for (int levels : {IfaceStubs::kMaxDecodeDepth + 1, 100000}) {
    SCOPED_TRACE(levels);
    EXPECT_THROW(sendRaw(query_.in(), "QueryArchive", nested(levels)), CORBA::MARSHAL);
  }
  EXPECT_TRUE(takeRecord().empty());
  // A query of exactly the permitted depth must still be served, so the limit is inclusive.
  sendRaw(query_.in(), "QueryArchive", nested(IfaceStubs::kMaxDecodeDepth));
  const std::vector<std::string> record = takeRecord();
  ASSERT_EQ(3u, record.size());
  EXPECT_EQ(0u, record[1].find("Query.QueryArchive:[0]{[0]{[0]{"));
  EXPECT_EQ("send_reply QueryArchive result=struct:Composite", record[2]);
  query_->Ping();
}

// An interceptor that replaces the outcome of QueryArchive: the servant's
// user exception (no result exists) and the servant's result both reach the
// caller as the interceptor's NO_PERMISSION, with no result written; when
// the exception was replaced the request information held no result.
TEST_F(InterceptedExportQueryCalls, ReplacedOutcomeWritesNoResult) {
  CORBA::Boolean truncated = 0;
  // The AE title decides whether the servant raises or returns a result, and the level "replace"
  // makes the interceptor put its own exception in place of either outcome.
  for (const char* aeTitle : {"raise:InvalidQuery", "AE"}) {
    SCOPED_TRACE(aeTitle);
    try {
      Sarnith::Composite_var result = query_->QueryArchive(Sarnith::Composite(), aeTitle, "replace", 1, truncated);
      ADD_FAILURE() << "no exception";
    } catch (const CORBA::NO_PERMISSION& e) {
      EXPECT_EQ(CORBA::COMPLETED_YES, e.completed());
    }
  }
  // A maxResults of 1 is sent, but the out boolean stays as it was, since a reply that ends in an
  // exception carries no out values.
  EXPECT_FALSE(truncated);
  query_->Ping();
  const std::string arguments = "args=[struct:Composite,string:%,string:replace,long:1] "
                                "exceptions=[InvalidQuery,InvalidAE,Internal,ExpiredToken] target=Query isStudy=0";
  std::string raising = arguments, plain = arguments;
  raising.replace(raising.find('%'), 1, "raise:InvalidQuery");
  plain.replace(plain.find('%'), 1, "AE");
  // The two cases take different paths. A replaced user exception is reported once, as
  // InvalidQuery, and then replaced. A replaced reply goes on to the exception point, so
  // send_exception follows with status 1 and NO_PERMISSION after send_reply has already run. The
  // Ping lines at the end show that the server carries on.
  const std::vector<std::string> expected{
      "receive_request QueryArchive " + raising,
      "Query.QueryArchive:[0],raise:InvalidQuery,replace,1",
      "send_exception QueryArchive status=2 exception=InvalidQuery",
      "replace exception of QueryArchive result=null",
      "receive_request QueryArchive " + plain,
      "Query.QueryArchive:[0],AE,replace,1",
      "send_reply QueryArchive result=struct:Composite",
      "replace reply of QueryArchive",
      "send_exception QueryArchive status=1 exception=NO_PERMISSION",
      "receive_request Ping args=[] exceptions=[] target=Query isStudy=0",
      "Query.Ping:",
      "send_reply Ping result=void"};
  EXPECT_EQ(expected, takeRecord());
}

// An allocation that fails in a servant reaches the caller as NO_MEMORY, with
// or without interceptors, and the interceptors see it as a system exception.
TEST_F(InterceptedExportQueryCalls, AllocationFailureInTheServantIsNoMemory) {
  // The servant records the call before the allocation fails, so its line stands between the
  // interceptor's two. Status 1 marks a system exception, as opposed to 2 for a user exception.
  EXPECT_THROW(Sarnith::QueryItemSeq_var queue = query_->ListQueue("raise:bad_alloc", 1), CORBA::NO_MEMORY);
  const std::vector<std::string> expected{
      "receive_request ListQueue args=[string:raise:bad_alloc,boolean:1] exceptions=[Internal,ExpiredToken] "
      "target=Query isStudy=0",
      "Query.ListQueue:raise:bad_alloc,1",
      "send_exception ListQueue status=1 exception=NO_MEMORY"};
  EXPECT_EQ(expected, takeRecord());
}

TEST_F(ExportQueryCalls, AllocationFailureInTheServantIsNoMemory) {
  // The same failure is tried on both an export and a query servant here, through operations
  // without a result, so the conversion does not depend on the return type.
  EXPECT_THROW(export_->retry("raise:bad_alloc"), CORBA::NO_MEMORY);
  EXPECT_THROW(query_->ActivateAllErroredItems("raise:bad_alloc"), CORBA::NO_MEMORY);
  query_->Ping();
  // Without the interceptor a call leaves one line: the two that failed and Ping make three.
  EXPECT_EQ(3u, takeRecord().size());
}

}  // namespace
