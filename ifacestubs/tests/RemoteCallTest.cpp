// Every operation of the study-file interfaces against the recording servants
// in another process, over IIOP on 127.0.0.1.
#include "OrbSupport.h"

#include "ifacestubs/NarrowGuard.h"
#include "ifacestubs/ServerUtilities.h"
#include "ifacestubs/testing/RecordingServants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace IfaceStubsTest;
using TestPeer::octets;
using TestPeer::text;

namespace {

VqkStudyFile::XmlEntity entity(const char* uri, const char* data) {
  // Value-initialisation clears the compression flag and the checksum, so the entity never goes
  // out with indeterminate fields.
  VqkStudyFile::XmlEntity e{};
  e.Uri = uri;
  const Calpeno::octetSeq bytes = octets(data);
  e.Data.length(bytes.length());
  for (CORBA::ULong i = 0; i < bytes.length(); ++i) e.Data[i] = bytes[i];
  return e;
}

// Each test gets a new fixture and with it a new peer process, so neither the record nor a
// suspended or killed peer carries over into the next test.
class RemoteCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = brokerOf(peer_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use broker_ and
    // study_ without checking for nil.
    ASSERT_FALSE(CORBA::is_nil(broker_));
    VqkStudyFile::AuditInfo audit;
    audit.PatientName = "Doe^Jane";
    audit.PatientID = "P1";
    audit.AccessionNumber = "A1";
    VqkStudyFile::UserInfo user;
    user.ApplicationInfo = "Unknown";
    user.StudyAccessType = VqkStudyFile::MEDIA_EXPORT;
    // This call is itself recorded, as the first line of the peer's record. String fields not set
    // here arrive empty, and MEDIA_EXPORT shows up as 1 at the end of that line.
    study_ = broker_->open("vqk://host/1.2.3", "1.2.3", audit, user);
    ASSERT_FALSE(CORBA::is_nil(study_));
  }

  // The peer hands out its record through getVolumes and empties it in doing so: a second call
  // returns just the lines recorded since the first. The fetch leaves no line of its own, so
  // expected lists do not mention it.
  std::vector<std::string> takeRecord() {
    Calpeno::StringSeq_var record = broker_->getVolumes(0);
    return recordLines(record.in());
  }

  // Declared first and therefore destroyed last: the two references below are released before the
  // peer is shut down.
  PeerProcess peer_;
  VqkStudyFile::VqkStudyBroker_var broker_;
  VqkStudyFile::VqkStudy_var study_;
};

TEST_F(RemoteCalls, StudyImageOperationsCarryTheirArgumentsInOrder) {
  using VqkStudyFile::HIGH;
  using VqkStudyFile::LOW;
  using VqkStudyFile::MEDIUM;
  // Discards the "open" line that SetUp caused, so the list at the end starts with this test's own
  // calls.
  takeRecord();
  VqkStudyFile::BlockResponse_var block;
  // The servant echoes operation and arguments in the response data, with LOW, MEDIUM and HIGH as
  // 0, 1 and 2. Assigning the next response to the same _var releases the one before.
  block = study_->RetrieveMLUTInversionInfo("img", LOW);
  EXPECT_EQ("RetrieveMLUTInversionInfo:img,0", text(block->Data));
  block = study_->BuildPart10Header("ser", "img", MEDIUM);
  EXPECT_EQ("BuildPart10Header:ser,img,1", text(block->Data));
  Calpeno::StringPairSeq pairs;
  pairs.length(2);
  pairs[0].first = "0010,0010";
  pairs[0].second = "Anon";
  // The cast selects the const char* assignment. A null string reaches the servant as an empty
  // one, which is why this pair reads "=x" in the expected text.
  pairs[1].first = static_cast<const char*>(nullptr);
  pairs[1].second = "x";
  block = study_->BuildPart10HeaderAnonymized("ser", "img", HIGH, pairs);
  EXPECT_EQ("BuildPart10HeaderAnonymized:ser,img,2,0010,0010=Anon,=x", text(block->Data));
  block = study_->GetCompressedDICOMHeader("ser", "img", LOW);
  EXPECT_EQ("GetCompressedDICOMHeader:ser,img,0", text(block->Data));
  block = study_->TransferComponentEx(0x40000, "img", HIGH, 3);
  EXPECT_EQ("TransferComponentEx:262144,img,2,3", text(block->Data));
  // Covers two edge values: the null image name arrives empty, and -1 stays negative, giving
  // ":,1,-1".
  block = study_->TransferComponent(nullptr, MEDIUM, -1);
  EXPECT_EQ("TransferComponent:,1,-1", text(block->Data));
  // Both offsets need more than 32 bits: 0x100000000 is 4294967296 and 0xFFFFFFFFFF is
  // 1099511627775. Cut to 32 bits they would read 0 and 4294967295.
  block = study_->TransferComponentPartialEx(7, "img", LOW, 0, 0x100000000ULL, 0xFFFFFFFFFFULL);
  EXPECT_EQ("TransferComponentPartialEx:7,img,0,0,4294967296,1099511627775", text(block->Data));
  block = study_->TransferComponentPartial("img", LOW, 2, 5, 6);
  EXPECT_EQ("TransferComponentPartial:img,0,2,5,6", text(block->Data));

  // This reply does not echo the arguments; its three lengths differ from each other so that
  // exchanged fields would show, and the arguments are checked through the record below.
  const VqkStudyFile::ComponentSizeInformation sizes = study_->GetComponentSizeInformation("ser", "img", HIGH);
  EXPECT_EQ(1000u, sizes.ImageComponentLength);
  EXPECT_EQ(2000u, sizes.Part10HeaderLength);
  EXPECT_EQ(786432u, sizes.Part10EstimatedFrameLength);

  VqkStudyFile::InitImageResponse_var init = study_->InitImageEx(0x30000, "img", MEDIUM, 2);
  EXPECT_EQ("InitImageEx:196608,img,1,2", text(init->Data));
  EXPECT_EQ(0x40000u, init->Version);
  // A negative value shows that the field travels as a signed number.
  EXPECT_EQ(-500, init->Cols);
  ASSERT_EQ(3u, init->LevelChecksums.length());
  EXPECT_EQ(0x33333333u, init->LevelChecksums[2]);
  init = study_->InitImage("img", LOW, 0);
  EXPECT_EQ(1, init->QuantValue);

  VqkStudyFile::CoefficientRequest request;
  request.Priority = HIGH;
  request.ImageUID = "img";
  request.Requests.length(2);
  // Clears the whole element, so the fields not set below reach the peer as the zeros in the
  // expected text.
  request.Requests[0] = VqkStudyFile::BlockRequest{};
  request.Requests[1] = VqkStudyFile::BlockRequest{};
  request.Requests[0].FullLevel = 1;
  request.Requests[0].CoeffLevel = -1;
  // The values 4, 5 and 6 come back as "0/0/4/5/0/6": row partition third, column partition fourth
  // and ToQuant last, with the untouched fields as zeros between them.
  request.Requests[1].RowPartitionNumber = 4;
  request.Requests[1].ColPartitionNumber = 5;
  request.Requests[1].ToQuant = 6;
  VqkStudyFile::CoefficientResponse_var coefficients = study_->GetCoeffs(0x40000, request);
  ASSERT_EQ(2u, coefficients->Responses.length());
  EXPECT_EQ("block 0 1/-1/0/0/0/0", text(coefficients->Responses[0].Data));
  EXPECT_EQ("block 1 0/0/4/5/0/6", text(coefficients->Responses[1].Data));

  VqkStudyFile::RemoteVolumeRequest volume;
  volume.UIDs.length(2);
  volume.UIDs[0] = "u1";
  volume.UIDs[1] = "u2";
  volume.Priority = MEDIUM;
  // The result is a bare boolean, so the UIDs and the priority can be verified just through the
  // record, as "u1,u2,1".
  EXPECT_TRUE(study_->BuildRemoteVolume(volume));

  VqkStudyFile::RemoteSliceRequest slice;
  slice.IdentifyingUID = "vol";
  // The numbers run from 1 to 7 in the order in which they are recorded, so any two exchanged
  // fields would change the text.
  slice.FromRow = 1;
  slice.Rows = 2;
  slice.FromCol = 3;
  slice.Cols = 4;
  slice.PixelLevel = 5;
  slice.SliceIndex = 6;
  slice.SlabThickness = 7;
  slice.CombinationMethod = "MIP";
  slice.RequestedOrientation = "AX";
  slice.Priority = LOW;
  block = study_->GetRemoteSlice(slice);
  EXPECT_EQ("GetRemoteSlice:vol,1,2,3,4,5,6,7,MIP,AX,0", text(block->Data));

  const std::vector<std::string> expected{
      "RetrieveMLUTInversionInfo:img,0", "BuildPart10Header:ser,img,1",
      "BuildPart10HeaderAnonymized:ser,img,2,0010,0010=Anon,=x", "GetCompressedDICOMHeader:ser,img,0",
      "TransferComponentEx:262144,img,2,3", "TransferComponent:,1,-1",
      "TransferComponentPartialEx:7,img,0,0,4294967296,1099511627775", "TransferComponentPartial:img,0,2,5,6",
      "GetComponentSizeInformation:ser,img,2", "InitImageEx:196608,img,1,2", "InitImage:img,0,0",
      "GetCoeffs:262144,2,img,1/-1/0/0/0/0,0/0/4/5/0/6", "BuildRemoteVolume:u1,u2,1",
      "GetRemoteSlice:vol,1,2,3,4,5,6,7,MIP,AX,0"};
  // Compares the full record in call order: a lost, repeated or reordered request fails here even
  // when each reply looked right.
  EXPECT_EQ(expected, takeRecord());
}

TEST_F(RemoteCalls, StudyDocumentAndComponentOperationsReturnResultThenOuts) {
  // Drops the "open" line left by SetUp.
  takeRecord();
  VqkStudyFile::StudyDataRequest dataRequest;
  dataRequest.ancillaryComponentVersion = "1.0";
  VqkStudyFile::StudyDataResponse_var data = study_->GetStudyData(dataRequest);
  EXPECT_EQ("1.0", text(data->ancillaryComponentEntity.Data));
  EXPECT_EQ(2u, data->presentationStateNames.length());

  VqkStudyFile::XmlEntities_var document = study_->GetStudyDoc(0);
  ASSERT_EQ(2u, document->length());
  EXPECT_STREQ("1.2.3_Study.xml", document[1].Uri.in());
  EXPECT_EQ("<study/>", text(document[1].Data));
  EXPECT_TRUE(document[1].isCompressed);
  EXPECT_EQ(0xCAFEF00Du, document[1].crc);

  Calpeno::StringSeq_var deleted;
  // The reply carries the result first and the out value after it. Checking both shows that the
  // two sequences are not mixed up; out() gives the call an empty slot whose content the _var then
  // owns.
  document = study_->GetStudyDocAndDeleted(1, deleted.out());
  ASSERT_EQ(1u, deleted->length());
  EXPECT_STREQ("deleted-1", deleted[0].in());
  EXPECT_STREQ("doc", document[0].Uri.in());

  VqkStudyFile::XmlEntity_var update;
  EXPECT_TRUE(study_->GetStudyDocUpdate(update.out()));
  EXPECT_STREQ("update", update->Uri.in());

  const Calpeno::DateTime when = study_->GetLastUpdate();
  EXPECT_EQ(20240131u, when.dtDate);
  EXPECT_EQ(235959u, when.dtTime);

  const Calpeno::octetSeq seriesBytes = octets("<series/>");
  // Wraps the existing buffer instead of copying it: maximum, length, buffer, and a release flag
  // of 0 that leaves ownership with seriesBytes. That sequence must therefore outlive the call.
  // The const_cast is there because the constructor takes a non-const buffer.
  study_->UpdateStudySeries(VqkStudyFile::XmlData(seriesBytes.length(), seriesBytes.length(),
                                                   const_cast<CORBA::Octet*>(seriesBytes.get_buffer()), 0));
  EXPECT_EQ(-123456, study_->GetStudyInformation(VqkStudyFile::IMAGE_XMLENTITY_SIZE));

  // Both start at a value the servant does not return, so the checks pass only if the call wrote
  // them.
  CORBA::ULongLong pixels = 99, meta = 99;
  study_->GetSize(pixels, meta);
  EXPECT_EQ(0x123456789ULL, pixels);
  // The upper and lower halves differ, so swapped 32-bit words would be noticed, as would a value
  // cut to 32 bits.
  EXPECT_EQ(0xFFFFFFFF00000001ULL, meta);
  // Larger than 2147483647, so it would come out negative if it were treated as signed anywhere on
  // the way.
  EXPECT_EQ(4000000000u, study_->GetNbImageComponents());

  // The record shows an entity as its Uri and its data joined by a slash, here "o1/abc".
  study_->AddToOpaqueEntity(entity("o1", "abc"));
  VqkStudyFile::XmlEntity_var opaque;
  study_->GetOpaqueEntity(opaque.out());
  EXPECT_STREQ("opaque", opaque->Uri.in());
  study_->ClearOpaqueEntity();
  study_->CreatePresentationState("ps", entity("ps", "v1"));
  // The order is old name, new name, entity, recorded as "ps,ps2,ps2/v2".
  study_->UpdatePresentationState("ps", "ps2", entity("ps2", "v2"));
  VqkStudyFile::XmlEntity_var state;
  study_->GetPresentationState("ps2", state.out());
  EXPECT_STREQ("ps2", state->Uri.in());
  study_->DeletePresentationState("ps2");

  VqkStudyFile::XmlEntity_var ancillary;
  study_->GetAncillaryComponent("1.0", ancillary.out());
  EXPECT_EQ("1.0", text(ancillary->Data));
  study_->AddToAncillaryComponent("1.0", entity("add", "+"));
  study_->RemoveFromAncillaryComponent("1.0", entity("remove", "-"));
  EXPECT_TRUE(study_->MarkMigrated());

  // The starting values differ from the expected 20, CMP_XML, 5120 and 10240, so an out parameter
  // that was never filled in would be caught.
  CORBA::ULong sent = 1, used = 1, allocated = 1;
  VqkStudyFile::ComponentType kind = VqkStudyFile::CMP_INVALIDTYPE;
  Calpeno::octetSeq_var chunk = study_->GetComponentByName("_Update.xml", 10, 20, sent, kind, used, allocated);
  EXPECT_EQ("GetComponentByName:_Update.xml,10,20", text(chunk.in()));
  EXPECT_EQ(20u, sent);
  EXPECT_EQ(VqkStudyFile::CMP_XML, kind);
  EXPECT_EQ(5120u, used);
  EXPECT_EQ(10240u, allocated);

  CORBA::Boolean crcEnabled = 0;
  EXPECT_EQ(0xCA6598D0u, study_->GetImageComponentCRC("img", crcEnabled));
  EXPECT_TRUE(crcEnabled);

  VqkStudyFile::MoveImagesRequest move;
  move.ancillaryComponentCounter = 3;
  move.user = "me";
  move.reason = "wrong patient";
  move.studyUrl.length(1);
  move.studyUrl[0] = "vqk://a";
  move.imageList.length(2);
  move.imageList[0] = "i1";
  move.imageList[1] = "i2";
  move.newStudyInfo.studyUid = "4.5.6";
  move.newStudyInfo.studyDate = "20240101";
  VqkStudyFile::MoveImagesResponse_var moved = study_->MoveImages(move);
  EXPECT_STREQ("9.8.7", moved->newStudyInfo.studyUid.in());
  // The date is the one sent in the request, while the uid above is a new one from the servant, so
  // both directions of the nested structure are covered.
  EXPECT_STREQ("20240101", moved->newStudyInfo.studyDate.in());

  CORBA::ULong crc = 0;
  CORBA::Boolean enabled = 0;
  // Reuses the variables filled by GetComponentByName. The servant answers with another kind and
  // with 10241 instead of 10240, so values left over from the earlier call cannot pass. The
  // enabled flag comes before the checksum in the argument list.
  chunk = study_->GetComponentByNameEx("img", 1, 2, sent, kind, used, allocated, 1, enabled, crc);
  EXPECT_EQ("GetComponentByNameEx:img,1,2,1", text(chunk.in()));
  EXPECT_EQ(VqkStudyFile::CMP_IMAGE, kind);
  EXPECT_EQ(10241u, allocated);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(0xDEADBEEFu, crc);

  // Calls without input arguments are recorded as the name and a bare colon, such as "GetSize:".
  const std::vector<std::string> expected{
      "GetStudyData:1.0", "GetStudyDoc:0", "GetStudyDocAndDeleted:1", "GetStudyDocUpdate:", "GetLastUpdate:",
      "UpdateStudySeries:<series/>", "GetStudyInformation:0", "GetSize:", "GetNbImageComponents:",
      "AddToOpaqueEntity:o1/abc", "GetOpaqueEntity:", "ClearOpaqueEntity:", "CreatePresentationState:ps,ps/v1",
      "UpdatePresentationState:ps,ps2,ps2/v2", "GetPresentationState:ps2", "DeletePresentationState:ps2",
      "GetAncillaryComponent:1.0", "AddToAncillaryComponent:1.0,add/+", "RemoveFromAncillaryComponent:1.0,remove/-",
      "MarkMigrated:", "GetComponentByName:_Update.xml,10,20", "GetImageComponentCRC:img",
      "MoveImages:3,me,wrong patient,vqk://a,i1,i2,4.5.6,20240101", "GetComponentByNameEx:img,1,2,1"};
  EXPECT_EQ(expected, takeRecord());
  // The study's own record access works as well and is empty now.
  Calpeno::StringSeq_var rest = study_->GetPresentationStateNames();
  EXPECT_EQ(0u, rest->length());
}

TEST_F(RemoteCalls, BrokerOperationsCarryTheirArgumentsInOrder) {
  // No takeRecord() at the start of this test: the "open" line from SetUp is wanted as the first
  // expected entry, which also checks the audit and user fields sent there.
  CORBA::ULong info = 0;
  Calpeno::octetSeq_var directory = broker_->getDirectoryInfo("target", "dir", info);
  EXPECT_EQ("getDirectoryInfo:target,dir", text(directory.in()));
  EXPECT_EQ(0x01020304u, info);
  EXPECT_TRUE(broker_->markVolumeOnline("vol1", 0));
  // The same volume with the other flag gives the opposite result, so the answer depends on the
  // argument and is not a constant.
  EXPECT_FALSE(broker_->markVolumeOnline("vol1", 1));
  VqkStudyFile::AuditInfo audit;
  // PatientID is the one audit field set here, and the recorded line holds just "P2" from it; the
  // final 0 is VIEWING.
  audit.PatientID = "P2";
  VqkStudyFile::UserInfo user;
  user.ApplicationInfo = "Unknown";
  user.StudyAccessType = VqkStudyFile::VIEWING;
  broker_->SendStudyAuditMessage("1.2.3", audit, user);
  VqkStudyFile::DICOMPart10File file;
  file.Data = octets("DICM");
  // The result is the number of bytes stored: 4 for "DICM", and 0 for the empty file in the next
  // call, which is still recorded.
  EXPECT_EQ(4, broker_->storeDICOM(file, -1, 1));
  EXPECT_EQ(0, broker_->storeDICOM(VqkStudyFile::DICOMPart10File(), -1, 1));
  broker_->Delete("vqk://host/1.2.3", "1.2.3");
  broker_->Ping();
  const std::vector<std::string> expected{
      "open:vqk://host/1.2.3,1.2.3,Doe^Jane,P1,A1,,,Unknown,,,1",
      "getDirectoryInfo:target,dir",
      "markVolumeOnline:vol1,0",
      "markVolumeOnline:vol1,1",
      "SendStudyAuditMessage:1.2.3,P2,Unknown,0",
      "storeDICOM:DICM,-1,1",
      "storeDICOM:,-1,1",
      "Delete:vqk://host/1.2.3,1.2.3",
      "Ping:"};
  EXPECT_EQ(expected, takeRecord());
}

TEST_F(RemoteCalls, OpenMayReturnANilStudy) {
  // The uid "null" makes the servant return a nil reference. That is an ordinary result and not an
  // exception, so callers of open have to test for it before using the study.
  VqkStudyFile::VqkStudy_var none = broker_->open("u", "null", VqkStudyFile::AuditInfo(), VqkStudyFile::UserInfo());
  EXPECT_TRUE(CORBA::is_nil(none));
}

// What the client sees when the servant raises a given exception.
struct RaisedCase {
  const char* name;
  std::function<void(VqkStudyFile::VqkStudyBroker_ptr, VqkStudyFile::VqkStudy_ptr)> call;
  std::function<void()> check;  // runs inside the catch of the expected exception
};

TEST_F(RemoteCalls, UserExceptionsOfTheRaisesClauseArriveAsThemselves) {
  using namespace VqkStudyFile;
  // An argument of the form "raise:Name" tells the servant to raise that exception. Here the
  // exception is in the operation's raises clause, so the client catches its exact type.
  EXPECT_THROW(broker_->Delete("u", "raise:StudyIsBusy"), StudyIsBusy);
  EXPECT_THROW(broker_->open("u", "raise:StudyDoesNotExist", AuditInfo(), UserInfo()), StudyDoesNotExist);
  // A try block is used instead of EXPECT_THROW where the exception's members matter: the id must
  // survive the trip as well as the type. ADD_FAILURE is reached only if the call returns
  // normally.
  try {
    BlockResponse_var unused = study_->TransferComponent("raise:ComponentDoesNotExist", LOW, 0);
    ADD_FAILURE() << "no exception";
  } catch (const ComponentDoesNotExist& e) {
    EXPECT_EQ(77u, e.id);
  }
  try {
    InitImageResponse_var unused = study_->InitImage("raise:InvalidVqkRequest", LOW, 0);
    ADD_FAILURE() << "no exception";
  } catch (const InvalidVqkRequest& e) {
    EXPECT_STREQ("bad block", e.Reason.in());
  }
  try {
    // Left unset on purpose of the case: the call throws, and out values are not read after an
    // exception.
    CORBA::ULong info;
    Calpeno::octetSeq_var unused = broker_->getDirectoryInfo("t", "raise:StackOffline", info);
    ADD_FAILURE() << "no exception";
  } catch (const Calpeno::StackOffline& e) {
    EXPECT_STREQ("stack-1", e.stackUID.in());
  }
  EXPECT_THROW(study_->AddToAncillaryComponent("raise:OutOfDateAncillaryComponent", XmlEntity()),
               OutOfDateAncillaryComponent);
  EXPECT_THROW(study_->UpdatePresentationState("raise:ComponentDoesNotExist", "n", XmlEntity()),
               ComponentDoesNotExist);
}

TEST_F(RemoteCalls, UserExceptionsOutsideTheRaisesClauseArriveAsUnknown) {
  using namespace VqkStudyFile;
  // Each entry pairs a label, operation/exception, with a call that provokes an exception its
  // operation does not declare. The lambdas run in the loop below, not while the table is built.
  const std::vector<std::pair<const char*, std::function<void()>>> calls{
      {"open/StudyIsBusy", [&] { VqkStudy_var s = broker_->open("u", "raise:StudyIsBusy", AuditInfo(), UserInfo()); }},
      {"TransferComponent/Internal", [&] { BlockResponse_var b = study_->TransferComponent("raise:Internal", LOW, 0); }},
      {"GetImageComponentCRC/ExpiredToken", [&] { CORBA::Boolean e; study_->GetImageComponentCRC("raise:ExpiredToken", e); }},
      {"MoveImages/ExpiredToken", [&] {
         MoveImagesRequest r;
         // This operation takes a single structure, so the trigger travels in one of its string
         // fields.
         r.user = "raise:ExpiredToken";
         MoveImagesResponse_var m = study_->MoveImages(r);
       }},
      {"markVolumeOnline/Internal", [&] { broker_->markVolumeOnline("raise:Internal", 1); }},
  };
  for (const auto& [name, call] : calls) {
    // Adds the entry's label to any failure message, since the assertions below are shared by the
    // whole table.
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const CORBA::UNKNOWN& e) {
      // COMPLETED_YES says that the servant had already run the operation, so a caller must not
      // treat UNKNOWN as a request that never took effect.
      EXPECT_EQ(CORBA::COMPLETED_YES, e.completed());
    }
  }
  // The connection stays usable.
  broker_->Ping();
}

TEST_F(RemoteCalls, ServantSystemExceptionsPassThrough) {
  // System exceptions belong to no raises clause, and any operation may deliver them; unlike the
  // undeclared user exceptions above, this one keeps its type.
  EXPECT_THROW(broker_->Delete("u", "raise:NO_RESOURCES"), CORBA::NO_RESOURCES);
}

TEST_F(RemoteCalls, NarrowingAsksTheObject) {
  CORBA::Object_var brokerObject = orb()->string_to_object(peer_.brokerIor().c_str());
  CORBA::Object_var serviceObject = orb()->string_to_object(peer_.serviceIor().c_str());
  CORBA::Object_var studyObject = orb()->string_to_object(peer_.studyIor().c_str());

  // Narrowing to a type the object does not have gives nil and does not throw, so the result has
  // to be tested before use.
  VqkStudyFile::VqkStudy_var notAStudy = VqkStudyFile::VqkStudy::_narrow(brokerObject);
  EXPECT_TRUE(CORBA::is_nil(notAStudy));
  VqkStudyFile::VqkStudyBroker_var notABroker = VqkStudyFile::VqkStudyBroker::_narrow(serviceObject);
  EXPECT_TRUE(CORBA::is_nil(notABroker));
  // Nil in, nil out: there is no object to ask, and narrowing still does not throw.
  EXPECT_TRUE(CORBA::is_nil(VqkStudyFile::VqkStudy::_narrow(CORBA::Object::_nil())));
  ServerUtilities::ServerUtility_var notAUtility = ServerUtilities::ServerUtility::_narrow(serviceObject);
  EXPECT_TRUE(CORBA::is_nil(notAUtility));

  // Unchecked narrowing believes the caller.
  VqkStudyFile::VqkStudyBroker_var unchecked = VqkStudyFile::VqkStudyBroker::_unchecked_narrow(serviceObject);
  // Non-nil although the object is a plain service: no question was asked, so a wrong type would
  // first show when a broker operation is called.
  EXPECT_FALSE(CORBA::is_nil(unchecked));

  // The checked form asks the object even when the reference claims the type.
  VqkStudyFile::VqkStudyBroker_var brokerTypedStudy = VqkStudyFile::VqkStudyBroker::_unchecked_narrow(studyObject);
  // The reference has the static type of a broker but points to a study. The result is nil because
  // the object's own answer counts, not the type the reference was given.
  EXPECT_TRUE(CORBA::is_nil(IfaceStubs::checkedNarrow<VqkStudyFile::VqkStudyBroker>(brokerTypedStudy)));
  VqkStudyFile::VqkStudyBroker_var checked = IfaceStubs::checkedNarrow<VqkStudyFile::VqkStudyBroker>(brokerObject);
  EXPECT_FALSE(CORBA::is_nil(checked));
  Calpeno::Service_var service = IfaceStubs::checkedNarrow<Calpeno::Service>(serviceObject);
  EXPECT_FALSE(CORBA::is_nil(service));
  // Calls through the narrowed reference to show that it is usable and not merely non-nil.
  service->Ping();
}

TEST_F(RemoteCalls, NarrowGuardGivesEveryConcurrentCallerItsOwnReference) {
  // Sized before the threads start and never resized afterwards, so each thread can write its own
  // element without a lock.
  std::vector<VqkStudyFile::VqkStudyBroker_var> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing i; results is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([this, &results, i] {
      CORBA::Object_var object = orb()->string_to_object(peer_.brokerIor().c_str());
      results[i] = IfaceStubs::BrokerNarrowGuard::Narrow(object);
    });
  }
  // The elements may be read only after the joins, which make the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_FALSE(CORBA::is_nil(r));
    // Each reference is owned by its own _var and released separately; a Ping through each one
    // shows that it works independently of how the others were obtained.
    r->Ping();
  }
  CORBA::Object_var service = orb()->string_to_object(peer_.serviceIor().c_str());
  // The guard keeps the ordinary rule for a wrong type: an object that is no broker gives nil.
  EXPECT_TRUE(CORBA::is_nil(IfaceStubs::BrokerNarrowGuard::Narrow(service)));
}

TEST_F(RemoteCalls, ClientIsAAnswersOwnAndBaseIdsWithoutACall) {
  // Shows that the peer answers before it is stopped, so later silence comes from the suspension
  // and not from a failed start.
  broker_->Ping();
  peer_.suspend();  // from here on, any remote request would time out
  const auto start = std::chrono::steady_clock::now();
  // The ids asked for are the interface's own, its bases Service and Pingable, and the root CORBA
  // object; the client's stub code knows these and needs no server.
  EXPECT_TRUE(broker_->_is_a(VqkStudyFile::VqkStudyBroker::_PD_repoId));
  EXPECT_TRUE(broker_->_is_a(Calpeno::Service::_PD_repoId));
  EXPECT_TRUE(broker_->_is_a(Pingable::_PD_repoId));
  EXPECT_TRUE(broker_->_is_a("IDL:omg.org/CORBA/Object:1.0"));
  EXPECT_TRUE(study_->_is_a(VqkStudyFile::VqkStudy::_PD_repoId));
  // A single request to the stopped peer would use up the full time-out, so staying below one
  // time-out shows that none of the five questions waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kCallTimeOutMs));
  // A VqkStudy is no Service: that question goes to the (silent) server.
  EXPECT_THROW(study_->_is_a(Calpeno::Service::_PD_repoId), CORBA::SystemException);
  peer_.resume();
}

TEST_F(RemoteCalls, PingOfAServerThatStopsAnsweringFailsWithinTheTimeOut) {
  broker_->Ping();
  // A stopped process keeps its connection open, so the client gets no error from the network; the
  // ORB's call time-out is what ends the wait.
  peer_.suspend();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(broker_->Ping(), CORBA::SystemException);
  // Three time-outs, 4500 ms in an ordinary build and 18000 ms under a sanitizer, leave room for a
  // loaded machine while still catching a call that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kCallTimeOutMs * 3));
  peer_.resume();
}

TEST_F(RemoteCalls, PingOfADeadServerRaisesASystemException) {
  broker_->Ping();
  // kill() waits for the process to end, so the calls below meet a closed connection instead of a
  // silent one as in the suspended case.
  peer_.kill();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(broker_->Ping(), CORBA::SystemException);
  // The study reference leads to the same dead process, so it must fail too. The limit below
  // covers both calls together.
  EXPECT_THROW(study_->GetNbImageComponents(), CORBA::SystemException);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kCallTimeOutMs * 3));
}

}  // namespace
