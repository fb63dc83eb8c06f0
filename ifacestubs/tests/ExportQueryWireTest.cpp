// The export and query interfaces on the wire, against a GIOP peer written
// from the protocol's text: argument and reply order, user exceptions, remote
// narrowing, and a reply nested deeper than the decoding limit.
#include "FakeGiopPeer.h"
#include "OrbSupport.h"

#include "ifacestubs/Dovrell.h"
#include "ifacestubs/Sarnith.h"

#include <gtest/gtest.h>

using namespace IfaceStubsTest;

namespace {

class ExportQueryWire : public ::testing::Test {
 protected:
  template <class Interface>
  typename Interface::_ptr_type reference(const char* key) {
    CORBA::Object_var object = orb()->string_to_object(peer_.address(key).c_str());
    return Interface::_unchecked_narrow(object);
  }

  FakeGiopPeer peer_;
};

// A composite with ID "r", one element (tag, ST "v") and no children.
CdrWriter& smallComposite(CdrWriter& w) {
  return w.string("r").ulong(1).ulong(0x00100010).ulong(Sarnith::ST).string("v").ulong(0);
}

}  // namespace

TEST_F(ExportQueryWire, QueryArchiveSendsItsArgumentsAndReadsTheBooleanAfterTheComposite) {
  Sarnith::Query_var query = reference<Sarnith::Query>("query");
  CdrWriter reply;
  smallComposite(reply).octet(2);  // any non-zero octet is true
  peer_.script({FakeGiopPeer::NoException, reply.bytes()});

  Sarnith::Composite request;
  request.ID = static_cast<char*>(nullptr);  // goes out as ""
  CORBA::Boolean truncated = false;
  Sarnith::Composite_var result = query->QueryArchive(request, "AE", "STUDY", -1, truncated);

  const auto requests = peer_.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("QueryArchive", requests[0].operation);
  Bytes body = requests[0].body;
  for (size_t at : {5, 6, 7, 23, 34, 35}) body[at] = 0;  // padding
  const Bytes expected{1, 0, 0, 0, 0, 0, 0, 0,           // ID "" and padding
                       0, 0, 0, 0, 0, 0, 0, 0,           // no elements, no children
                       3, 0, 0, 0, 'A', 'E', 0, 0,       // "AE", padding
                       6, 0, 0, 0, 'S', 'T', 'U', 'D', 'Y', 0, 0, 0,  // "STUDY", padding
                       0xFF, 0xFF, 0xFF, 0xFF};          // -1
  EXPECT_EQ(expected, body);

  EXPECT_TRUE(truncated);
  EXPECT_STREQ("r", result->ID.in());
  ASSERT_EQ(1u, result->Elements.length());
  EXPECT_STREQ("v", result->Elements[0].Value.STValue());
}

// A reply that ends after the composite, without the out boolean, is a
// MARSHAL; the caller's boolean keeps its value.
TEST_F(ExportQueryWire, QueryArchiveReplyWithoutTheBooleanIsMarshal) {
  Sarnith::Query_var query = reference<Sarnith::Query>("query");
  CdrWriter reply;
  peer_.script({FakeGiopPeer::NoException, smallComposite(reply).bytes()});
  CORBA::Boolean truncated = true;
  try {
    Sarnith::Composite_var result = query->QueryArchive(Sarnith::Composite(), "AE", "STUDY", 1, truncated);
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::MARSHAL& e) {
    EXPECT_EQ(CORBA::COMPLETED_YES, e.completed());
  }
  EXPECT_TRUE(truncated);
}

// A peer's reply nested 100,000 levels deep would exhaust the stack if it
// were followed; it is refused with MARSHAL and the reference stays usable.
TEST_F(ExportQueryWire, DeeplyNestedReplyIsRefused) {
  Sarnith::Query_var query = reference<Sarnith::Query>("query");
  // The 1.2 MB reply is read up to the decoding limit: on a loaded machine,
  // under a sanitizer, that outlasts the test ORB's short call time-out.
  omniORB::setClientCallTimeout(query, 60000);
  CdrWriter deep;
  for (int i = 0; i < 100000; ++i) deep.string("").ulong(0).ulong(1);
  deep.string("").ulong(0).ulong(0);
  peer_.script({FakeGiopPeer::NoException, deep.bytes()});
  try {
    Sarnith::Composite_var result = query->ListQRPAE_TitleDescriptions();
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::MARSHAL& e) {
    EXPECT_EQ(CORBA::COMPLETED_YES, e.completed());
  }

  CdrWriter good;
  peer_.script({FakeGiopPeer::NoException, smallComposite(good).bytes()});
  Sarnith::Composite_var result = query->ListQRPAE_TitleDescriptions();
  EXPECT_STREQ("r", result->ID.in());
}

TEST_F(ExportQueryWire, ExportTasksAndTheirUserException) {
  Dovrell::DicomExport2_var service = reference<Dovrell::DicomExport2>("export");
  peer_.script({FakeGiopPeer::UserException,
                CdrWriter().string(Dovrell::InvalidExportId::_PD_repoId).string("7").bytes()});
  try {
    service->retry("7");
    ADD_FAILURE() << "no exception";
  } catch (const Dovrell::InvalidExportId& e) {
    EXPECT_STREQ("7", e.id.in());
  }
  // An ExportItem2 sequence whose count claims more than the reply holds.
  peer_.script({FakeGiopPeer::NoException, CdrWriter().ulong(1000).ulong(0).bytes()});
  Dovrell::ExportListFilter filter;
  filter.type = Dovrell::AllExport;
  filter.status = Dovrell::ALL;
  EXPECT_THROW(Dovrell::ExportItem2Seq_var tasks = service->listTasks(filter), CORBA::MARSHAL);

  const auto requests = peer_.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("retry", requests[0].operation);
  EXPECT_EQ("listTasks", requests[1].operation);
  EXPECT_EQ((Bytes{3, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 0}), requests[1].body);  // AllExport, ALL, ""
}

// A reference without a type asks the object whether it is a query service:
// no gives nil, yes gives the reference.
TEST_F(ExportQueryWire, NarrowingAsksTheObject) {
  CORBA::Object_var object = orb()->string_to_object(peer_.address("query").c_str());
  peer_.script({FakeGiopPeer::NoException, CdrWriter().octet(0).bytes()});
  Sarnith::Query_var refused = Sarnith::Query::_narrow(object);
  EXPECT_TRUE(CORBA::is_nil(refused));
  peer_.script({FakeGiopPeer::NoException, CdrWriter().octet(1).bytes()});
  Sarnith::Query_var accepted = Sarnith::Query::_narrow(object);
  EXPECT_FALSE(CORBA::is_nil(accepted));

  const auto requests = peer_.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("_is_a", requests[0].operation);
  const std::string id(Sarnith::Query::_PD_repoId);
  EXPECT_NE(std::string::npos, std::string(requests[0].body.begin(), requests[0].body.end()).find(id));
}
