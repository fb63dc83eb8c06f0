// The study-authority accessor against the recording stand-in of the
// service on 127.0.0.1: the exact request of every operation, what comes
// back, and the edge cases of URL making.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "restclients/DevivOroradezuCommon/Coefficients.h"
#include "restclients/DevivOroradezuCommon/Component.h"
#include "restclients/DevivOroradezuCommon/CdrUpdates.h"
#include "restclients/DevivOroradezuCommon/ComponentSizeInformation.h"
#include "restclients/DevivOroradezuCommon/DicomPart10File.h"
#include "restclients/DevivOroradezuCommon/ImageEntity.h"
#include "restclients/DevivOroradezuCommon/InitImageEntity.h"
#include "restclients/DevivOroradezuCommon/ModalityLutInVersionInfo.h"
#include "restclients/DevivOroradezuCommon/MoveImagesInfo.h"
#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuCommon/StudyAuditMessage.h"
#include "restclients/DevivOroradezuCommon/StudyMigrateStat.h"
#include "restclients/DevivOroradezuCommon/StudyMigrateWorkItem.h"
#include "restclients/DevivOroradezuCommon/PresentationStateNames.h"
#include "restclients/DevivOroradezuCommon/XmlEntity.h"
#include "restclients/DevivOroradezuToolkit/DevivOroradezuRestAccessor.h"
#include "restclients/DevivOroradezuToolkit/RestCoefficients.h"
#include "restclients/DevivOroradezuToolkit/RestComponent.h"
#include "restclients/DevivOroradezuToolkit/RestComponentSizeInformation.h"
#include "restclients/DevivOroradezuToolkit/RestDicomCommit.h"
#include "restclients/DevivOroradezuToolkit/RestDicomImport.h"
#include "restclients/DevivOroradezuToolkit/RestEditAncillaryComp.h"
#include "restclients/DevivOroradezuToolkit/RestImageEntity.h"
#include "restclients/DevivOroradezuToolkit/RestInitImageEntity.h"
#include "restclients/DevivOroradezuToolkit/RestModalityLutInVersionInfo.h"
#include "restclients/DevivOroradezuToolkit/RestMoveImagesInfo.h"
#include "restclients/DevivOroradezuToolkit/RestPresentationStateNames.h"
#include "restclients/DevivOroradezuToolkit/RestStudyAuditMessage.h"
#include "restclients/DevivOroradezuToolkit/RestStudyDataEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyDocEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyMigrate.h"
#include "restclients/DevivOroradezuToolkit/RestStudyMigrateStat.h"
#include "restclients/DevivOroradezuToolkit/StreamBasedResources.h"
#include "restclients/DevivOroradezuToolkit/tests/StudyAuthorityServer.h"
#include "platform/testing/ProcessFacts.h"
#include "transport/RestToolkit/HttpRestAccessor.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"

namespace {

using namespace Tolvane::Qen::DevivOroradezu;
using AccessorTesting::Recorded;
using AccessorTesting::StudyAuthorityServer;
using R = Common::RepresentationConstants;
using Tolvane::Qen::Rest::Toolkit::HttpRestAccessor;
using Tolvane::Qen::Rest::Toolkit::RestStatus;
using Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::IStream;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;
using Tolvane::Qen::Transport::Common::UriParser;
using Toolkit::DevivOroradezuRestAccessor;
namespace RT = Tolvane::Qen::Rest::Toolkit;

const std::string Unknown = DevivOroradezuRestAccessor::UnknownStackId;

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string StatusCode(const RestStatus& status) {
  const std::vector<std::string> code = status.GetAdditionalInformation(HttpRestAccessor::StatusCodeKey);
  return code.empty() ? "<none>" : code[0];
}

// The Accept list of a resource class: its own type, then octet-stream.
std::string A(const std::string& type) { return type + "," + R::OctetStream; }
// That of a stream-based resource: its accepted list (octet-stream, its
// type) and then the same again from the streamer, duplicates kept.
std::string S(const std::string& type) { return R::OctetStream + "," + type + "," + R::OctetStream; }

TSharedPtr<IStream> Memory(const std::string& bytes) {
  auto* stream = new MemoryStream();
  stream->Write(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()), 0,
                static_cast<int>(bytes.size()));
  return TSharedPtr<IStream>(stream);
}

class StudyAuthorityAccessor : public ::testing::Test {
 protected:
  StudyAuthorityAccessor() {
    accessor_.SetDevivOroradezuUri(UriParser(server_.BaseUri(), false));
    accessor_.SetAccessorTimeOutInterval(5);
  }
  // The target the accessor sends for a path below the preamble.
  std::string Target(const std::string& below) const { return "/ResultsAuthority/Study/" + below; }

  StudyAuthorityServer server_;
  DevivOroradezuRestAccessor accessor_;
};

// One operation's exact request and its result, as one table. `run` calls
// the operation and checks what it gives back beyond the status.
struct Case {
  const char* name;
  std::function<RestStatus(DevivOroradezuRestAccessor&)> run;
  const char* method;
  std::string target;  // below "/ResultsAuthority/Study/"
  std::string accept;
  std::string contentType;
  const char* methodOverride;
  bool transactionId;
  std::string bodyHex;
  const char* statusCode;  // the HTTP status the status records
  bool succeeds;
};

TEST_F(StudyAuthorityAccessor, EveryOperationSendsItsExactRequestAndReadsTheAnswer) {
  const std::string uid = "1.2.840.10008.5.1.4";
  const std::string sid = "7";
  std::vector<Case> cases = {
      {"Ping",
       [](DevivOroradezuRestAccessor& a) {
         int value = 0;
         RestStatus s = a.Ping(value);
         EXPECT_EQ(value, 7);
         return s;
       },
       "GET", "Ping", A(R::PingV1), "", "", false, "", "200", true},
      {"LogMessage",
       [](DevivOroradezuRestAccessor& a) { return a.LogMessage(5, 0xFFFFFFFFu, "ab", "c"); },
       "POST", "LogMessage", A(R::LogMessageV1), R::LogMessageV1, "GET", false,
       "05000000ffffffff" "020000006162" "0100000063", "200", true},
      {"GetVolumes",
       [](DevivOroradezuRestAccessor& a) {
         std::vector<std::string> volumes = {"old"};
         RestStatus s = a.GetVolumes(volumes);
         EXPECT_EQ(volumes, (std::vector<std::string>{"vol1", "vol2"}));
         return s;
       },
       "GET", "SBGetVolumes", A(R::SBGetVolumesV1), "", "", false, "", "200", true},
      {"TransferTest",
       [](DevivOroradezuRestAccessor& a) {
         Toolkit::RestTransferTest r;
         return a.TransferTest(r, -3);
       },
       "GET", "TransferTest?RBS=-3", S(R::TransferTestV1), "", "", false, "", "200", true},
      {"StoreDicom",
       [](DevivOroradezuRestAccessor& a) {
         Toolkit::RestDicomPart10Header r;
         r.SetStream(Memory("DICM"), R::DicomPart10HeaderV1);
         return a.StoreDicom(r, false);
       },
       "POST", "StoreDicom?LC=false", S(R::DicomPart10HeaderV1), R::DicomPart10HeaderV1, "", true,
       "040000004449434d", "200", true},
      {"TransferComponent",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestImageEntity r;
         r.SetImageEntity(TSharedPtr<Common::ImageEntity>(new Common::ImageEntity()));
         RestStatus s = a.TransferComponent(r, uid, "12", 2, 1, sid);
         EXPECT_EQ(r.GetImageEntity()->GetStudyId(), uid);
         EXPECT_EQ(r.GetImageEntity()->GetSentSize(), 3u);
         EXPECT_EQ(r.GetImageEntity()->GetUsedSize(), 3u);
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.GetImageEntity()->GetData()), 3), "abc");
         return s;
       },
       "GET", uid + "/Instance/12/TransferComponent?P=1&Q=2&sid=7", A(R::VexelonCoeffV1), "", "", false, "", "200", true},
      {"TransferComponentEx",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestImageEntity r;
         r.SetImageEntity(TSharedPtr<Common::ImageEntity>(new Common::ImageEntity()));
         return a.TransferComponentEx(r, uid, "12", 2, 1, 4294967295u, sid);
       },
       "GET", uid + "/Instance/12/TransferComponentEx?P=1&Q=2&V=-1&sid=7", A(R::VexelonCoeffV1), "", "", false, "",
       "200", true},
      {"PartialTransferComponent",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestImageEntity r;
         r.SetImageEntity(TSharedPtr<Common::ImageEntity>(new Common::ImageEntity()));
         return a.PartialTransferComponent(r, uid, "12", 2, 1, 100, 50, sid);
       },
       "GET", uid + "/Instance/12/TransferComponentPartial?M=50&O=100&P=1&Q=2&sid=7", A(R::VexelonCoeffV1), "", "",
       false, "", "200", true},
      {"PartialTransferComponentEx",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestImageEntity r;
         r.SetImageEntity(TSharedPtr<Common::ImageEntity>(new Common::ImageEntity()));
         return a.PartialTransferComponentEx(r, uid, "12", 2, 1, 100, 50, 3, sid);
       },
       "GET", uid + "/Instance/12/TransferComponentPartialEx?M=50&O=100&P=1&Q=2&V=3&sid=7", A(R::VexelonCoeffV1), "",
       "", false, "", "200", true},
      {"GetCoefficients",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestCoefficients r;
         auto coefficients = TSharedPtr<Common::Coefficients>(new Common::Coefficients());
         coefficients->AddRequestBlock(true, 1, 2, 3, 4, 5);
         r.SetCoefficients(coefficients);
         RestStatus s = a.GetCoefficients(r, uid, "12", 4294967295u, 1, sid);
         EXPECT_EQ(r.GetCoefficients()->GetBlockCount(), 1u);
         return s;
       },
       "POST", uid + "/Instance/12/VexelonCoeffs?P=1&V=4294967295&sid=7", A(R::VexelonCoeffV1), R::VexelonCoeffV1,
       "GET", false, "", "200", true},
      {"GetCoefficientsWithBlockQuery",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestCoefficients r;
         r.SetCoefficients(TSharedPtr<Common::Coefficients>(new Common::Coefficients()));
         return a.GetCoefficients(r, uid, "12", 3, 1, false, 2, 3, 4, 5, 6, sid);
       },
       "POST", uid + "/Instance/12/VexelonCoeffs?Cl=4&F=N&FQ=5&L=2&P=1&Rw=3&TQ=6&V=3&sid=7", A(R::VexelonCoeffV1),
       R::VexelonCoeffV1, "GET", false, "", "200", true},
      {"InitImage",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestInitImageEntity r;
         r.SetInitImageEntity(TSharedPtr<Common::InitImageEntity>(new Common::InitImageEntity()));
         return a.InitImage(r, uid, "12", "8", sid);
       },
       "GET", uid + "/Instance/12/VexelonInitImage?TQ=8&sid=7", A(R::VexelonInitImageV1), "", "", false, "", "200",
       true},
      {"InitImageEx",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestInitImageEntity r;
         r.SetInitImageEntity(TSharedPtr<Common::InitImageEntity>(new Common::InitImageEntity()));
         return a.InitImageEx(r, uid, "12", "8", "2.1", sid);
       },
       "GET", uid + "/Instance/12/VexelonInitImage?TQ=8&V=2.1&sid=7", A(R::VexelonInitImageV1), "", "", false, "",
       "200", true},
      {"GetComponentByName",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestComponent r;
         r.SetComponent(TSharedPtr<Common::Component>(new Common::Component()));
         RestStatus s = a.GetComponentByName(r, uid, "12", 0x80000000u, 0xFFFFFFFFu, sid);
         EXPECT_EQ(r.GetComponent()->GetOffset(), 0x80000000u);
         EXPECT_EQ(r.GetComponent()->GetChunkSize(), 0xFFFFFFFFu);
         EXPECT_EQ(r.GetComponent()->GetUsedSize(), 3u);
         return s;
       },
       "GET", uid + "/Instance/12/ComponentByName?CS=4294967295&OS=2147483648&sid=7", A(R::ImageComponentV1), "", "",
       false, "", "200", true},
      {"GetComponentSizeInformation",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestComponentSizeInformation r;
         auto info = TSharedPtr<Common::ComponentSizeInformation>(new Common::ComponentSizeInformation());
         r.SetComponentSizeInformation(info);
         RestStatus s = a.GetComponentSizeInformation(r, uid, "12", sid);
         EXPECT_EQ(info->GetSeriesUid(), uid);
         EXPECT_EQ(info->GetImageKey(), "12");
         return s;
       },
       "GET", uid + "/Instance/12/ComponentSizeInformation?sid=7", A(R::ComponentSizeInformationV1), "", "", false, "",
       "200", true},
      {"GetImageComponentCrc",
       [&](DevivOroradezuRestAccessor& a) {
         uint32_t crc = 0;
         bool enabled = false;
         RestStatus s = a.GetImageComponentCrc(uid, "12", crc, enabled, sid);
         EXPECT_EQ(crc, 0xDEADBEEFu);
         EXPECT_TRUE(enabled);
         return s;
       },
       "GET", uid + "/Instance/12/ImageComponentCRC?sid=7", A(R::ImageComponentCRCV1), "", "", false, "", "200", true},
      {"GetModalityLutVersionInfo",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestModalityLutInVersionInfo r;
         r.SetModalityLutInVersionInfo(
             TSharedPtr<Common::ModalityLutInVersionInfo>(new Common::ModalityLutInVersionInfo()));
         return a.GetModalityLutVersionInfo(r, uid, "12", sid);
       },
       "GET", uid + "/Instance/12/RetrieveMLUTVersion?sid=7", A(R::RetrieveMLUTInversionInfoV1), "", "", false, "",
       "200", true},
      {"GetCompressedDicomHeader",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestDicomPart10Header r;
         return a.GetCompressedDicomHeader(r, uid, "12", sid);
       },
       "GET", uid + "/Instance/12/DICOMHeader?sid=7", S(R::DicomPart10HeaderV1), "", "", false, "", "200", true},
      {"CreateDicomInstance",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestDicomImport r;
         auto file = TSharedPtr<Common::DicomPart10File>(new Common::DicomPart10File());
         file->SetSopStream(*Memory("DICM"));
         file->SetCdrUpdates(TSharedPtr<Common::CdrUpdates>(new Common::CdrUpdates()));
         r.SetDicomPart10File(file);
         return a.CreateDicomInstance(r, uid, "12", true, true, "a b", sid);
       },
       "POST", uid + "/Instance/12/DicomImport?LC=1&SC=1&TN=a%20b&sid=7", A(R::DicomImportV1), R::DicomImportV1, "",
       true, "", "200", true},
      {"GetCommitStatus",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestDicomCommit r;
         r.AddStudyUid(uid);
         return a.GetCommitStatus(r, uid, sid);
       },
       "POST", uid + "/DicomCommit?sid=7", A(R::DicomCommitV1), R::DicomCommitV1, "GET", false, "", "200", false},
      {"GetStudyDoc",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestStudyDocEntity r;
         RestStatus s = a.GetStudyDoc(r, uid, sid);
         EXPECT_EQ(r.GetXmlEntityCount(), 1);
         return s;
       },
       "GET", uid + "/VexelonStudy?sid=7", A(R::StudyAtomXmlV1), "", "", false, "", "200", true},
      {"DeleteStudy", [&](DevivOroradezuRestAccessor& a) { return a.DeleteStudy(uid, sid); }, "DELETE",
       uid + "/VexelonStudy?sid=7", "*/*", "", "", false, "", "204", false},
      {"GetStudyData",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestStudyDataEntity r;
         r.SetXmlEntity(TSharedPtr<Common::XmlEntity>(new Common::XmlEntity()));
         RestStatus s = a.GetStudyData(r, uid, "1.0", sid);
         EXPECT_EQ(r.GetPresentationStateNames().size(), 2u);
         return s;
       },
       "GET", uid + "/VexelonStudyData?V=1.0&sid=7", A(R::StudyAtomXmlV1), "", "", false, "", "200", true},
      {"GetStudyDocAndDelete",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestStudyDocAndDelete r;
         return a.GetStudyDocAndDelete(r, uid, sid);
       },
       "GET", uid + "/StudyDocAndDelete?sid=7", S(R::DicomPart10HeaderV1), "", "", false, "", "200", true},
      {"GetStudyDocUpdate",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestStudyDocUpdate r;
         return a.GetStudyDocUpdate(r, uid, sid);
       },
       "GET", uid + "/StudyUpdate?sid=7", S(R::DicomPart10HeaderV1), "", "", false, "", "200", true},
      {"GetStudyFileSize",
       [&](DevivOroradezuRestAccessor& a) {
         int64_t pixel = 0, meta = 0;
         int count = 0;
         RestStatus s = a.GetStudyFileSize(uid, pixel, meta, count, sid);
         EXPECT_EQ(pixel, int64_t(1) << 33);
         EXPECT_EQ(meta, 5);
         EXPECT_EQ(count, 12);
         return s;
       },
       "GET", uid + "/StudyFileSize?sid=7", A(R::StudyFileSizeV1), "", "", false, "", "200", true},
      {"GetStudyInformation",
       [&](DevivOroradezuRestAccessor& a) {
         int64_t meta = 0;
         RestStatus s = a.GetStudyInformation(uid, meta, sid);
         EXPECT_EQ(meta, -1);  // the service's field is signed 32-bit
         return s;
       },
       "GET", uid + "/StudyInformation?sid=7", A(R::StudyInformationV1), "", "", false, "", "200", true},
      {"GetStudyLastUpdate",
       [&](DevivOroradezuRestAccessor& a) {
         uint32_t date = 0, time = 0;
         RestStatus s = a.GetStudyLastUpdate(uid, date, time, sid);
         EXPECT_EQ(date, 20261215u);
         EXPECT_EQ(time, 123456u);
         return s;
       },
       "GET", uid + "/LastUpdate?sid=7", A(R::ImageComponentCRCV1), "", "", false, "", "200", true},
      {"GetStudyPatientAlias",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestStudyPatientAlias r;
         return a.GetStudyPatientAlias(r, uid, sid);
       },
       "GET", uid + "/StudyPatientAlias?V=1.0&sid=7", R::OctetStream + "," + R::StudyPatientAliasV1 + "," + R::ApplicationXml, "", "", false, "", "200", true},
      {"GetPresentationState",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestPresentationStateEntity r;
         return a.GetPresentationState(r, uid, "PS 1", sid);
       },
       "GET", uid + "/PresentationState?N=PS%201&sid=7", S(R::PresentationStateV1), "", "", false, "", "200", true},
      {"CreatePresentationState",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestPresentationStateEntity r;
         r.SetStream(Memory("ps"), R::PresentationStateV1);
         return a.CreatePresentationState(r, uid, "PS", sid);
       },
       "POST", uid + "/PresentationState?N=PS&sid=7", S(R::PresentationStateV1), R::PresentationStateV1, "", true,
       "020000007073", "200", true},
      {"UpdatePresentationState",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestPresentationStateEntity r;
         r.SetStream(Memory("ps"), R::PresentationStateV1);
         return a.UpdatePresentationState(r, uid, "PS", "New", sid);
       },
       "PUT", uid + "/PresentationState?N=PS&NN=New&sid=7", S(R::PresentationStateV1), R::PresentationStateV1, "",
       false, "020000007073", "200", true},
      {"DeletePresentationState",
       [&](DevivOroradezuRestAccessor& a) { return a.DeletePresentationState(uid, "PS", sid); }, "DELETE",
       uid + "/PresentationState?N=PS&sid=7", "*/*", "", "", false, "", "204", false},
      {"GetPresentationStateNames",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestPresentationStateNames r;
         r.SetPresentationStateNames(
             TSharedPtr<Common::PresentationStateNames>(new Common::PresentationStateNames()));
         return a.GetPresentationStateNames(r, uid, sid);
       },
       "GET", uid + "/PresentationStateNames?sid=7", A(R::PresentationStateNamesV1), "", "", false, "", "200", true},
      {"GetAncillaryComponent",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestAncillaryComponent r;
         return a.GetAncillaryComponent(r, uid, sid);
       },
       "GET", uid + "/Ancillary?V=1.0&sid=7", S(R::AncillaryComponentV1), "", "", false, "", "200", true},
      {"AddToAncillaryComponent",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestEditAncillaryComp r;
         r.SetXmlEntity(TSharedPtr<Common::XmlEntity>(new Common::XmlEntity()));
         return a.AddToAncillaryComponent(r, uid, sid);
       },
       "PUT", uid + "/Ancillary?V=1.0&sid=7", A(R::AncillaryComponentV1), R::AncillaryComponentV1, "", false,
       "00000000" "00" "00000000" "00000000" "00000000" "00000000", "200", true},
      {"RemoveFromAncillaryComponent",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestEditAncillaryComp r;
         r.SetXmlEntity(TSharedPtr<Common::XmlEntity>(new Common::XmlEntity()));
         return a.RemoveFromAncillaryComponent(r, uid, sid);
       },
       "DELETE", uid + "/Ancillary?V=1.0&sid=7", "*/*", R::AncillaryComponentV1, "", false,
       "00000000" "00" "00000000" "00000000" "00000000" "00000000", "204", false},
      {"SendStudyAuditMessage",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestStudyAuditMessage r;
         r.SetStudyAuditMessage(TSharedPtr<Common::StudyAuditMessage>(new Common::StudyAuditMessage()));
         return a.SendStudyAuditMessage(r, uid, sid);
       },
       "POST", uid + "/SBSendStudyAuditMessage?sid=7", A(R::SBSendStudyAuditMessageV1), R::SBSendStudyAuditMessageV1,
       "", true, "", "200", true},
      {"MoveImages",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestMoveImagesInfo r;
         r.SetMoveImagesInfo(TSharedPtr<Common::MoveImagesInfo>(new Common::MoveImagesInfo()));
         return a.MoveImages(r, uid, sid);
       },
       "PUT", uid + "/MoveImages?sid=7", A(R::MoveImagesV1), R::MoveImagesV1, "", false, "", "200", true},
      {"StudyMigrate",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestStudyMigrate r;
         auto item = TSharedPtr<Common::StudyMigrateWorkItem>(new Common::StudyMigrateWorkItem());
         item->SetCdrUpdates(TSharedPtr<Common::CdrUpdates>(new Common::CdrUpdates()));
         r.SetStudyMigrateWorkItem(item);
         RestStatus s = a.StudyMigrate(r, uid, sid);
         EXPECT_EQ(item->GetWorkItemKey(), "wi-42");
         return s;
       },
       "POST", uid + "/StudyMigrate?queryParam=Fetch&sid=7", A(R::StudyMigrateWorkItemV1), R::StudyMigrateWorkItemV1,
       "", true, "", "200", true},
      {"GetMigrationStatus",
       [&](DevivOroradezuRestAccessor& a) {
         Toolkit::RestStudyMigrateStat r;
         RestStatus s = a.GetMigrationStatus(r, uid, "k#1", sid);
         EXPECT_EQ(r.GetStudyMigrateStat()->GetItemMessage(), "moving");
         return s;
       },
       "GET", uid + "/StudyMigrate?WorkItemKey=k%231&sid=7", A(R::StudyMigrateStatV1), "", "", false, "", "200", true},
      {"CancelMigrate", [&](DevivOroradezuRestAccessor& a) { return a.CancelMigrate(uid, "k1", sid); }, "DELETE",
       uid + "/StudyMigrate?WorkItemKey=k1&sid=7", "*/*", "", "", false, "", "204", false},
      {"MarkMigrated", [&](DevivOroradezuRestAccessor& a) { return a.MarkMigrated(uid, sid); }, "PUT",
       uid + "/MarkMigrated?sid=7", "*/*", R::MarkMigratedV1, "", false, "00000000", "200", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestStatus status;
    try {
      status = c.run(accessor_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw " << e.what();
    }
    const Recorded r = server_.Next();
    EXPECT_TRUE(r.received);
    if (!r.received) continue;
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, Target(c.target));
    EXPECT_EQ(r.accept, c.accept);
    EXPECT_EQ(r.contentType, c.contentType);
    EXPECT_EQ(r.methodOverride, c.methodOverride);
    EXPECT_EQ(r.transactionId.size(), c.transactionId ? 36u : 0u) << r.transactionId;
    if (!c.bodyHex.empty()) {
      EXPECT_EQ(Hex(r.body), c.bodyHex);
    }
    EXPECT_EQ(r.authorization, "");
    EXPECT_EQ(StatusCode(status), c.statusCode);
    EXPECT_EQ(static_cast<bool>(status), c.succeeds)
        << status.GetRestStatus() << " " << status.GetDescription();
  }
}

}  // namespace

namespace {

// What the REST accessor asks the provider about: the request's location.
class RecordingProvider : public RT::IAuthenticationProvider {
 public:
  std::string GetAuthorizationValue(const UriParser& location) override {
    locations.push_back(location);
    return "Bearer token";
  }
  std::vector<UriParser> locations;
};

TSharedPtr<Common::ImageEntity> NewImageEntity() { return TSharedPtr<Common::ImageEntity>(new Common::ImageEntity()); }

TEST_F(StudyAuthorityAccessor, ComponentTransferUrlWithTheDefaultPreambleAndAnUnknownStack) {
  Toolkit::RestImageEntity image;
  image.SetImageEntity(NewImageEntity());
  EXPECT_TRUE(accessor_.TransferComponent(image, "1.2.3", "7", 2, 1, DevivOroradezuRestAccessor::UnknownStackId));
  const Recorded r = server_.Next();
  EXPECT_EQ(r.target, "/ResultsAuthority/Study/1.2.3/Instance/7/TransferComponent?P=1&Q=2&sid=");
  EXPECT_EQ(r.Query("sid"), "");
  EXPECT_EQ(accessor_.GetPreamble(), "ResultsAuthority/Study");
}

TEST_F(StudyAuthorityAccessor, PreamblesWithLeadingSlashesOrTheirOwnHostSendTheSameRequest) {
  const std::string expected = "/ResultsAuthority/Study/1.2.3/PresentationStateNames?sid=";
  Toolkit::RestPresentationStateNames names;
  for (const std::string& preamble : {std::string("/ResultsAuthority/Study"), std::string("\\\\/ResultsAuthority/Study")}) {
    SCOPED_TRACE(preamble);
    accessor_.SetPreamble(preamble);
    accessor_.GetPresentationStateNames(names, "1.2.3", Unknown);
    EXPECT_EQ(server_.Next().target, expected);
  }
  // A preamble with a scheme and host makes the URL absolute: the
  // study-authority URI (here a port where nobody listens) is not used.
  TestSupport::RefusingPort nobody;
  accessor_.SetDevivOroradezuUri(UriParser("http://127.0.0.1:" + std::to_string(nobody.Port()) + "/", false));
  accessor_.SetPreamble(server_.BaseUri() + "ResultsAuthority/Study");
  accessor_.GetPresentationStateNames(names, "1.2.3", Unknown);
  EXPECT_EQ(server_.Next().target, expected);
}

TEST_F(StudyAuthorityAccessor, InitImageExWithoutVersionSendsTheInitImageUrl) {
  Toolkit::RestInitImageEntity init;
  init.SetInitImageEntity(TSharedPtr<Common::InitImageEntity>(new Common::InitImageEntity()));
  accessor_.InitImage(init, "1.2", "3", "4", "s");
  accessor_.InitImageEx(init, "1.2", "3", "4", "", "s");
  const std::string first = server_.Next().target;
  EXPECT_EQ(first, "/ResultsAuthority/Study/1.2/Instance/3/VexelonInitImage?TQ=4&sid=s");
  EXPECT_EQ(server_.Next().target, first);
}

TEST_F(StudyAuthorityAccessor, UrlsLongerThanTheFirstBufferGoOutWholeAndShorterOnesAfterThem) {
  const std::string longStudy(5000, '1');
  int64_t size = 0;
  accessor_.GetStudyInformation(longStudy, size, "s");
  Recorded r = server_.Next();
  ASSERT_TRUE(r.received);
  EXPECT_EQ(r.target, "/ResultsAuthority/Study/" + longStudy + "/StudyInformation?sid=s");
  accessor_.GetStudyInformation("1.2", size, "s");
  EXPECT_EQ(server_.Next().target, "/ResultsAuthority/Study/1.2/StudyInformation?sid=s");
}

TEST_F(StudyAuthorityAccessor, IdsAndTextsWithUrlCharactersAreCarriedIntact) {
  const std::string study = "a/b?c&d=e#f%g\\h i+j";
  const std::string name = "n&N=1#x?y/z%";
  const std::string stack = "s&sid=other";
  Toolkit::RestPresentationStateEntity ps;
  accessor_.GetPresentationState(ps, study, name, stack);
  const Recorded r = server_.Next();
  ASSERT_EQ(r.segments.size(), 4u) << r.target;
  EXPECT_EQ(r.segments[2], study);
  EXPECT_EQ(r.segments[3], "PresentationState");
  ASSERT_EQ(r.query.size(), 2u) << r.target;
  EXPECT_EQ(r.Query("N"), name);
  EXPECT_EQ(r.Query("sid"), stack);
}

TEST_F(StudyAuthorityAccessor, CredentialsOfTheConfiguredUriStayOutOfRequestUrls) {
  RecordingProvider provider;
  DevivOroradezuRestAccessor accessor(std::string(), std::string(), &provider);
  accessor.SetDevivOroradezuUri(
      UriParser("http://user:secret@127.0.0.1:" + std::to_string(server_.Port()) + "/", false));
  accessor.DeleteStudy("1.2", "s");
  const Recorded r = server_.Next();
  EXPECT_EQ(r.target, "/ResultsAuthority/Study/1.2/VexelonStudy?sid=s");
  EXPECT_EQ(r.authorization, "Bearer token");
  ASSERT_EQ(provider.locations.size(), 1u);
  EXPECT_EQ(provider.locations[0].GetUsername(), "");
  EXPECT_EQ(provider.locations[0].GetPassword(), "");
  EXPECT_EQ(provider.locations[0].ToString().find("secret"), std::string::npos);
}

TEST_F(StudyAuthorityAccessor, WithoutAConfiguredUriNothingIsSent) {
  DevivOroradezuRestAccessor accessor;
  EXPECT_TRUE(accessor.GetDevivOroradezuUri().GetHostname().empty());
  int ping = 5;
  const RestStatus read = accessor.Ping(ping);
  EXPECT_EQ(read.GetRestStatus(), RT::StatusInvalidUri);
  EXPECT_EQ(read.GetOperationalContext(), RT::ContextRetrieve);
  EXPECT_EQ(ping, 0);  // what the local resource holds
  EXPECT_EQ(accessor.DeleteStudy("1.2", "s").GetOperationalContext(), RT::ContextDelete);
  EXPECT_FALSE(server_.Next(300).received);
}

TEST_F(StudyAuthorityAccessor, StatusesTheAccessorMakesItself) {
  // A log result of 0 turns the exchange's success into a failure.
  const RestStatus logged = accessor_.LogMessage(0, 1, "a", "b");
  EXPECT_EQ(logged.GetRestStatus(), RT::StatusFailed);
  EXPECT_EQ(logged.GetOperationalContext(), RT::ContextRetrieve);
  EXPECT_EQ(logged.GetDescription(), "Error: LogResult evaluated to 0 after a LogMessage request");
  EXPECT_TRUE(server_.Next().received);

  // A copied commit query has no streamer: refused before any request.
  Toolkit::RestDicomCommit original;
  Toolkit::RestDicomCommit copy(original);
  const RestStatus commit = accessor_.GetCommitStatus(copy, "1.2", "s");
  EXPECT_EQ(commit.GetRestStatus(), RT::StatusInvalidArgument);
  EXPECT_EQ(commit.GetOperationalContext(), RT::ContextRetrieve);
  EXPECT_EQ(commit.GetDescription(), "No streamer was provided");

  Toolkit::RestComponent component;
  const RestStatus byName = accessor_.GetComponentByNameEx(component, "1.2", "3", 0, 0, "s");
  EXPECT_EQ(byName.GetRestStatus(), RT::StatusInvalidArgument);
  EXPECT_EQ(byName.GetOperationalContext(), RT::ContextUnspecified);
  EXPECT_EQ(byName.GetDescription(), "");

  Toolkit::RestComponentSizeInformation sizes;
  EXPECT_EQ(accessor_.GetComponentSizeInformation(sizes, "1.2", "3", "s").GetRestStatus(),
            RT::StatusInvalidArgument);

  Toolkit::RestImageEntity image;
  try {
    accessor_.TransferComponent(image, "1.2", "3", 0, 0, "s");
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "TBasicSharedPtr< T >::operator->( void ): uninitialized pointer usage");
  }
  EXPECT_FALSE(server_.Next(300).received);
}

TEST_F(StudyAuthorityAccessor, AnswersOfTheServiceComeBackUnchanged) {
  // 415 with the list of what the service takes (none of which the
  // coefficient resource writes, so no second request).
  Toolkit::RestCoefficients coefficients;
  coefficients.SetCoefficients(TSharedPtr<Common::Coefficients>(new Common::Coefficients()));
  const RestStatus refused = accessor_.GetCoefficients(coefficients, "answer-415", "3", 1, 0, "s");
  EXPECT_EQ(refused.GetRestStatus(), RT::StatusUnsupportedMediaType);
  EXPECT_EQ(StatusCode(refused), "415");
  EXPECT_EQ(RT::RestStatusHelper::GetSupportedRepresentations(refused),
            (std::vector<std::string>{"application/x.one", "application/x.two"}));
  EXPECT_TRUE(server_.Next().received);

  // 204 and a lost answer share a status type; the status code tells them apart.
  const RestStatus deleted = accessor_.DeleteStudy("1.2", "s");
  EXPECT_EQ(deleted.GetRestStatus(), RT::StatusNetworkError);
  EXPECT_EQ(StatusCode(deleted), "204");
  EXPECT_TRUE(server_.Next().received);

  accessor_.SetAccessorTimeOutInterval(1);
  EXPECT_EQ(accessor_.GetAccessorTimeOutInterval(), 1);
  int64_t size = 7;
  const RestStatus stalled = accessor_.GetStudyInformation("stall", size, "s");
  EXPECT_FALSE(stalled);
  EXPECT_EQ(StatusCode(stalled), "<none>");
  EXPECT_EQ(size, 0);
}

}  // namespace

namespace {

// Ids and texts of any bytes reach the service as exactly the intended path
// segment and query values (fixed seed, so a failure repeats).
TEST_F(StudyAuthorityAccessor, IdsAndValuesOfAnyBytesArriveAsTheIntendedSegmentsAndValues) {
  std::mt19937 random(67);
  const auto anyBytes = [&](size_t least) {
    std::string text(least + random() % 24, '\0');
    for (char& c : text) c = static_cast<char>(random() % 256);
    return text;
  };
  Toolkit::RestPresentationStateEntity ps;
  Toolkit::RestStudyMigrateStat stat;
  for (int round = 0; round < 200; ++round) {
    const std::string study = anyBytes(1);
    const std::string value = anyBytes(0);
    const std::string stack = anyBytes(0);
    SCOPED_TRACE(Hex(study) + " " + Hex(value) + " " + Hex(stack));
    const bool presentationState = round % 2 == 0;
    if (presentationState)
      accessor_.GetPresentationState(ps, study, value, stack);
    else
      accessor_.GetMigrationStatus(stat, study, value, stack);
    const Recorded r = server_.Next();
    ASSERT_TRUE(r.received);
    ASSERT_EQ(r.segments.size(), 4u) << r.target;
    EXPECT_EQ(r.segments[0], "ResultsAuthority");
    EXPECT_EQ(r.segments[1], "Study");
    EXPECT_EQ(r.segments[2], study);
    EXPECT_EQ(r.segments[3], presentationState ? "PresentationState" : "StudyMigrate");
    ASSERT_EQ(r.query.size(), 2u) << r.target;
    EXPECT_EQ(r.Query(presentationState ? "N" : "WorkItemKey"), value);
    EXPECT_EQ(r.Query("sid"), stack);
  }
}

}  // namespace

namespace {

// A body of several megabytes arrives whole and in order in the image entity
// and in the component.
TEST_F(StudyAuthorityAccessor, LargeBodiesArriveWhole) {
  const uint32_t size = 3 * 1024 * 1024 + 17;
  const std::string study = "big-" + std::to_string(size);
  Toolkit::RestImageEntity image;
  image.SetImageEntity(TSharedPtr<Common::ImageEntity>(new Common::ImageEntity()));
  ASSERT_TRUE(accessor_.TransferComponent(image, study, "1", 0, 0, "s"));
  ASSERT_EQ(image.GetImageEntity()->GetUsedSize(), size);
  const unsigned char* data = image.GetImageEntity()->GetData();
  bool inOrder = true;
  for (uint32_t i = 0; i < size - size % 256; ++i) inOrder = inOrder && data[i] == (i & 255);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(data[size - 1], 0);

  Toolkit::RestComponent component;
  auto held = TSharedPtr<Common::Component>(new Common::Component());
  component.SetComponent(held);
  ASSERT_TRUE(accessor_.GetComponentByName(component, study, "1", 0, 0, "s"));
  EXPECT_EQ(held->GetUsedSize(), size);
  EXPECT_EQ(held->GetSentSize(), size);
}

}  // namespace

namespace {

// A server that answers a ping with a gigabyte: the answer is refused once
// it is longer than a ping's answer can be, the status says so, and the
// client never holds more than a small part of it.
TEST_F(StudyAuthorityAccessor, AnAnswerLongerThanItsResourceHoldsIsRefusedEarly) {
  accessor_.SetPreamble("Flood/Study");
  const long before = TestSupport::ResidentKiB(::getpid());
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), TestSupport::ResidentKiB(::getpid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int ping = 5;
  const auto start = std::chrono::steady_clock::now();
  const RestStatus status = accessor_.Ping(ping);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  sampler.join();
  EXPECT_FALSE(status) << status.GetDescription();
  EXPECT_EQ(status.GetDescription(), "The answer was longer than the 1048576 bytes its resource allows");
  EXPECT_EQ(status.GetAdditionalInformation("HttpStatusCode"), std::vector<std::string>{"200"});
  EXPECT_LT(peak - before, 64 * 1024) << "KiB held while the answer arrived";
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace

namespace {

// A server that keeps sending, one byte at a time, never falls silent long
// enough for the time-out interval: the call deadline ends the exchange.
TEST_F(StudyAuthorityAccessor, ATrickledAnswerEndsAtTheCallDeadline) {
  accessor_.SetPreamble("Trickle/Study");
  accessor_.SetAccessorCallDeadline(2);
  int ping = 5;
  const auto start = std::chrono::steady_clock::now();
  const RestStatus status = accessor_.Ping(ping);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(status) << status.GetDescription();
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(8));  // the whole answer takes 16 s
}

// Without a deadline of its own, a caller's short time-out interval gives a
// short deadline: a 1 s accessor is not held for the trickle's 16 s. A
// deadline the caller set stays whatever interval follows.
TEST_F(StudyAuthorityAccessor, TheDefaultCallDeadlineFollowsTheTimeOutInterval) {
  using Accessor = DevivOroradezuRestAccessor;
  Accessor fresh;
  EXPECT_EQ(fresh.GetAccessorCallDeadline(), Accessor::kDefaultCallDeadlineSeconds);
  EXPECT_EQ(accessor_.GetAccessorCallDeadline(), 5 * Accessor::kCallDeadlinePerTimeOut);  // the fixture's 5 s
  accessor_.SetAccessorTimeOutInterval(0);
  EXPECT_EQ(accessor_.GetAccessorCallDeadline(), Accessor::kDefaultCallDeadlineSeconds);
  fresh.SetAccessorCallDeadline(7);
  fresh.SetAccessorTimeOutInterval(1);
  EXPECT_EQ(fresh.GetAccessorCallDeadline(), 7);

  accessor_.SetPreamble("Trickle/Study");
  accessor_.SetAccessorTimeOutInterval(1);
  int ping = 5;
  const auto start = std::chrono::steady_clock::now();
  const RestStatus status = accessor_.Ping(ping);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(status) << status.GetDescription();
  EXPECT_GE(took, std::chrono::milliseconds(1000 * Accessor::kCallDeadlinePerTimeOut - 100));
  EXPECT_LT(took, std::chrono::seconds(15));  // the whole answer takes 16 s
}

}  // namespace
