// What the stubs put on the wire and how they read replies, against a GIOP
// peer written from the protocol's text.
#include "FakeGiopPeer.h"
#include "OrbSupport.h"

#include "ifacestubs/ServerUtilities.h"

#include <gtest/gtest.h>

using namespace IfaceStubsTest;

namespace {

// CDR leaves the value of padding octets open: the bytes in [begin, end) of a
// body are compared as zero.
Bytes padded(Bytes body, size_t begin, size_t end) {
  // The check against body.size() lets a body that is too short fail the comparison instead of
  // being written past its end.
  for (size_t i = begin; i < end && i < body.size(); ++i) body[i] = 0;
  return body;
}

class Wire : public ::testing::Test {
 protected:
  // Narrows without asking the object, so no _is_a request uses up a scripted reply or appears in
  // peer_.requests(). The caller owns the returned reference and puts it into a _var.
  template <class Interface>
  typename Interface::_ptr_type reference(const char* key) {
    CORBA::Object_var object = orb()->string_to_object(peer_.address(key).c_str());
    return Interface::_unchecked_narrow(object);
  }

  FakeGiopPeer peer_;
};

// Checks both directions of one call against hand-written octets: the request holds the in values
// alone, and the reply holds the result first and then the outs in the order of their declaration.
TEST_F(Wire, InArgumentsOnlyInOrderAndResultBeforeOuts) {
  VqkStudyFile::VqkStudy_var study = reference<VqkStudyFile::VqkStudy>("study");
  // The reply is queued before the call, which blocks until it has been answered.
  peer_.script({FakeGiopPeer::NoException, CdrWriter()
                                               .octets("hi")
                                               .ulong(2)            // sentSize
                                               .ulong(3)            // kind: CMP_XML
                                               .ulong(10)           // usedSize
                                               .ulong(20)           // allocatedSize
                                               .octet(2)            // crcEnabled, any non-zero octet
                                               .ulong(0xAABBCCDD)   // crc
                                               .bytes()});
  // Every out starts with a value that differs from the scripted one, so an out that the stub left
  // untouched would be noticed.
  CORBA::ULong sent = 111, used = 222, allocated = 333, crc = 444;
  VqkStudyFile::ComponentType kind = VqkStudyFile::CMP_DIRECTORY;
  CORBA::Boolean enabled = 0;
  Calpeno::octetSeq_var data =
      study->GetComponentByNameEx("comp", 5, 7, sent, kind, used, allocated, 1, enabled, crc);

  const auto requests = peer_.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GetComponentByNameEx", requests[0].operation);
  // Numbers are little-endian. The string has length 5 with its NUL and fills octets 4 to 8;
  // octets 9 to 11 are padding so that the offset starts at 12.
  const Bytes expectedBody{5, 0, 0, 0, 'c', 'o', 'm', 'p', 0, 0, 0, 0,  // name, padding
                           5, 0, 0, 0,                                  // offset
                           7, 0, 0, 0,                                  // chunkSize
                           1};                                          // crcRequested
  EXPECT_EQ(expectedBody, padded(requests[0].body, 9, 12));

  ASSERT_EQ(2u, data->length());
  EXPECT_EQ('h', data[0]);
  EXPECT_EQ(2u, sent);
  EXPECT_EQ(VqkStudyFile::CMP_XML, kind);
  EXPECT_EQ(10u, used);
  EXPECT_EQ(20u, allocated);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(0xAABBCCDDu, crc);
}

TEST_F(Wire, OperationNamesAndBodies) {
  VqkStudyFile::VqkStudyBroker_var broker = reference<VqkStudyFile::VqkStudyBroker>("broker");
  VqkStudyFile::VqkStudy_var study = reference<VqkStudyFile::VqkStudy>("study");
  // Replies are used in the order they were scripted, one for each of the five calls below, so a
  // call added or moved there needs the same change here.
  peer_.script({FakeGiopPeer::NoException, CdrWriter().octets("").ulong(9).bytes()});
  peer_.script({FakeGiopPeer::NoException, {}});
  peer_.script({FakeGiopPeer::NoException, CdrWriter().octets("").bytes()});
  peer_.script({FakeGiopPeer::NoException, CdrWriter().octets("").bytes()});
  peer_.script({FakeGiopPeer::NoException, {}});

  CORBA::ULong info = 0;
  Calpeno::octetSeq_var ignored = broker->getDirectoryInfo("t", "d", info);
  EXPECT_EQ(9u, info);
  broker->Ping();
  VqkStudyFile::BlockResponse_var block = study->TransferComponentEx(0x40000, "i", VqkStudyFile::HIGH, 2);
  block = study->TransferComponent("i", VqkStudyFile::HIGH, 2);
  study->UpdateStudySeries(VqkStudyFile::XmlData());

  const auto requests = peer_.requests();
  ASSERT_EQ(5u, requests.size());
  EXPECT_EQ("getDirectoryInfo", requests[0].operation);
  // "t" with its NUL ends after octet 5, and the next length has to start at a multiple of four,
  // which makes octets 6 and 7 padding.
  EXPECT_EQ((Bytes{2, 0, 0, 0, 't', 0, 0, 0, 2, 0, 0, 0, 'd', 0}), padded(requests[0].body, 6, 8));
  EXPECT_EQ("Ping", requests[1].operation);
  EXPECT_TRUE(requests[1].body.empty());
  // The Ex form differs from its twin by its name and the leading unsigned long.
  EXPECT_EQ("TransferComponentEx", requests[2].operation);
  EXPECT_EQ("TransferComponent", requests[3].operation);
  // The UID takes octets 0 to 5, padding 6 and 7, the priority HIGH (2) 8 to 11 and the final
  // short 12 and 13.
  const Bytes twin{2, 0, 0, 0, 'i', 0, 0, 0, 2, 0, 0, 0, 2, 0};
  // 0x40000 in little-endian order. These four octets in front move the rest by four, so the
  // padding to blank moves from 6 and 7 to 10 and 11.
  Bytes ex{0x00, 0x00, 0x04, 0x00};
  ex.insert(ex.end(), twin.begin(), twin.end());
  EXPECT_EQ(twin, padded(requests[3].body, 6, 8));
  EXPECT_EQ(ex, padded(requests[2].body, 10, 12));
  EXPECT_EQ("UpdateStudySeries", requests[4].operation);
  // A default XmlData goes out as a length of zero with nothing after it.
  EXPECT_EQ((Bytes{0, 0, 0, 0}), requests[4].body);
}

// The same reply gets two readings. Delete declares StudyIsBusy and raises it typed; open does
// not, so its caller gets UNKNOWN. It is COMPLETED_YES because a reply did arrive.
TEST_F(Wire, UserExceptionOutsideTheRaisesClauseIsUnknownCompletedYes) {
  VqkStudyFile::VqkStudyBroker_var broker = reference<VqkStudyFile::VqkStudyBroker>("broker");
  const Bytes busy = CdrWriter().string(VqkStudyFile::StudyIsBusy::_PD_repoId).bytes();
  peer_.script({FakeGiopPeer::UserException, busy});
  peer_.script({FakeGiopPeer::UserException, busy});
  try {
    VqkStudyFile::VqkStudy_var study =
        broker->open("u", "s", VqkStudyFile::AuditInfo(), VqkStudyFile::UserInfo());
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::UNKNOWN& e) {
    EXPECT_EQ(CORBA::COMPLETED_YES, e.completed());
  }
  EXPECT_THROW(broker->Delete("u", "s"), VqkStudyFile::StudyIsBusy);
}

TEST_F(Wire, ReplyThatEndsEarlyIsMarshal) {
  VqkStudyFile::VqkStudy_var study = reference<VqkStudyFile::VqkStudy>("study");
  // Eight octets and then the end, while InitImageResponse has more to read. The stub must raise
  // and not hand out a half-filled response.
  peer_.script({FakeGiopPeer::NoException, CdrWriter().ulong(0x40000).ulong(0).bytes()});
  try {
    VqkStudyFile::InitImageResponse_var response = study->InitImage("i", VqkStudyFile::LOW, 0);
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::MARSHAL& e) {
    EXPECT_EQ(CORBA::COMPLETED_YES, e.completed());
  }
}

// LogMessage returns nothing but is no oneway call: its request asks for a reply, and the stub
// waits for it.
TEST_F(Wire, ServerUtilityCallsWaitForTheirReply) {
  ServerUtilities::ServerUtility_var utility = reference<ServerUtilities::ServerUtility>("utility");
  peer_.script({FakeGiopPeer::NoException, {}});
  peer_.script({FakeGiopPeer::NoException, CdrWriter().ulong(20240101).ulong(120000).bytes()});
  utility->LogMessage(-1, 7, "viewer", nullptr);
  const Calpeno::DateTime now = utility->GetCurrentServerDateTime();
  EXPECT_EQ(20240101u, now.dtDate);
  EXPECT_EQ(120000u, now.dtTime);
  const auto requests = peer_.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("LogMessage", requests[0].operation);
  // In GIOP 1.2 the value 3 asks for a reply from the target; a plain oneway request would not
  // carry it.
  EXPECT_EQ(3, requests[0].responseFlags);
  // -1 is four octets of 0xFF. "viewer" has length 7 with its NUL and ends after octet 18, so
  // octet 19 is padding. The null text goes out as an empty string: length 1 and a NUL.
  EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0, 7, 0, 0, 0, 'v', 'i', 'e', 'w', 'e', 'r', 0, 0, 1, 0, 0, 0, 0}),
            padded(requests[0].body, 19, 20));
  EXPECT_EQ("GetCurrentServerDateTime", requests[1].operation);
}

TEST_F(Wire, ReplyBooleanOctetTwoIsTrue) {
  VqkStudyFile::VqkStudyBroker_var broker = reference<VqkStudyFile::VqkStudyBroker>("broker");
  // CDR writes true as 1, but the stub takes any non-zero octet of a boolean result as true.
  peer_.script({FakeGiopPeer::NoException, CdrWriter().octet(2).bytes()});
  EXPECT_TRUE(broker->markVolumeOnline("v", 0));
}

}  // namespace
