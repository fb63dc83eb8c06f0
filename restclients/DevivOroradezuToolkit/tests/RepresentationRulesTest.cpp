// The representation rules of all thirty resource classes of this library
// as one table: class type, what is preferred from an offered list, what is
// supported, the Accept list the REST accessor derives, and the refusal of a
// type that differs only in letter case, without touching stream or payload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/RestCoefficients.h"
#include "restclients/DevivOroradezuToolkit/RestComponent.h"
#include "restclients/DevivOroradezuToolkit/RestComponentSizeInformation.h"
#include "restclients/DevivOroradezuToolkit/RestDicomCommit.h"
#include "restclients/DevivOroradezuToolkit/RestDicomImport.h"
#include "restclients/DevivOroradezuToolkit/RestEditAncillaryComp.h"
#include "restclients/DevivOroradezuToolkit/RestImageComponentCrc.h"
#include "restclients/DevivOroradezuToolkit/RestImageEntity.h"
#include "restclients/DevivOroradezuToolkit/RestInitImageEntity.h"
#include "restclients/DevivOroradezuToolkit/RestLogMessage.h"
#include "restclients/DevivOroradezuToolkit/RestModalityLutInVersionInfo.h"
#include "restclients/DevivOroradezuToolkit/RestMoveImagesInfo.h"
#include "restclients/DevivOroradezuToolkit/RestPingEntity.h"
#include "restclients/DevivOroradezuToolkit/RestPresentationStateNames.h"
#include "restclients/DevivOroradezuToolkit/RestStudyAuditMessage.h"
#include "restclients/DevivOroradezuToolkit/RestStudyDataEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyDocEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyFileSizeEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyInformation.h"
#include "restclients/DevivOroradezuToolkit/RestStudyLastUpdate.h"
#include "restclients/DevivOroradezuToolkit/RestStudyMigrate.h"
#include "restclients/DevivOroradezuToolkit/RestStudyMigrateStat.h"
#include "restclients/DevivOroradezuToolkit/RestVolumesEntity.h"
#include "restclients/DevivOroradezuToolkit/StreamBasedResources.h"
#include "restclients/DevivOroradezuToolkit/tests/TestStreams.h"

namespace {

using namespace Tolvane::Qen::DevivOroradezu::Toolkit;
using namespace ResourceTesting;
using R = Tolvane::Qen::DevivOroradezu::Common::RepresentationConstants;
using Tolvane::Qen::Rest::Toolkit::IRestResource;
using Strings = std::vector<std::string>;
namespace Common = Tolvane::Qen::DevivOroradezu::Common;

// Every class with the value object it needs, so a read or write that got
// past the representation check would touch it.
template <class T>
std::unique_ptr<IRestResource> Make() {
  // For the classes that are ready once constructed. The instantiation takes no arguments, so its
  // name can go straight into a table row; the caller owns the result.
  return std::unique_ptr<IRestResource>(new T());
}
// Keeps the concrete pointer until the setter has run and only then hands the object over as an
// IRestResource, whose owner is the returned unique_ptr. The makers that follow work the same way.
std::unique_ptr<IRestResource> MakeCoefficients() {
  auto* r = new RestCoefficients();
  r->SetCoefficients(TSharedPtr<Common::Coefficients>(new Common::Coefficients()));
  return std::unique_ptr<IRestResource>(r);
}
std::unique_ptr<IRestResource> MakeImageEntity() {
  auto* r = new RestImageEntity();
  r->SetImageEntity(TSharedPtr<Common::ImageEntity>(new Common::ImageEntity()));
  return std::unique_ptr<IRestResource>(r);
}
std::unique_ptr<IRestResource> MakeInitImage() {
  auto* r = new RestInitImageEntity();
  r->SetInitImageEntity(TSharedPtr<Common::InitImageEntity>(new Common::InitImageEntity()));
  return std::unique_ptr<IRestResource>(r);
}
// The component is empty: no data stream has been given to it, since the check of the type has to
// come before any use of it.
std::unique_ptr<IRestResource> MakeComponent() {
  auto* r = new RestComponent();
  r->SetComponent(TSharedPtr<Common::Component>(new Common::Component()));
  return std::unique_ptr<IRestResource>(r);
}
std::unique_ptr<IRestResource> MakeSizes() {
  auto* r = new RestComponentSizeInformation();
  r->SetComponentSizeInformation(TSharedPtr<Common::ComponentSizeInformation>(new Common::ComponentSizeInformation()));
  return std::unique_ptr<IRestResource>(r);
}
std::unique_ptr<IRestResource> MakeInversion() {
  auto* r = new RestModalityLutInVersionInfo();
  r->SetModalityLutInVersionInfo(TSharedPtr<Common::ModalityLutInVersionInfo>(new Common::ModalityLutInVersionInfo()));
  return std::unique_ptr<IRestResource>(r);
}
// A class holding one value object through a setter, given a fresh one.
template <class T, class V, void (T::*Set)(TSharedPtr<V>)>
std::unique_ptr<IRestResource> MakeHolding() {
  // The setter is a template argument, not a function argument, so each instantiation is a plain
  // function without parameters, as Row::make needs. V must be default-constructible and Set must
  // take a TSharedPtr<V> by value, or the template does not match.
  auto* r = new T();
  (r->*Set)(TSharedPtr<V>(new V()));
  return std::unique_ptr<IRestResource>(r);
}
// The payload has two levels: a file object that itself holds a stream of 8 bytes and a CdrUpdates
// object. Both are filled, so a write that got past the type check would have something to send.
std::unique_ptr<IRestResource> MakeDicomImport() {
  auto* r = new RestDicomImport();
  TSharedPtr<Common::DicomPart10File> file(new Common::DicomPart10File());
  auto sop = Memory(Pattern(8));
  file->SetSopStream(*sop);
  file->SetCdrUpdates(TSharedPtr<Common::CdrUpdates>(new Common::CdrUpdates()));
  r->SetDicomPart10File(file);
  return std::unique_ptr<IRestResource>(r);
}
std::unique_ptr<IRestResource> MakeDicomCommit() {
  auto* r = new RestDicomCommit();
  // One UID gives the request a body, so a write that passed the check by mistake would leave
  // bytes in the target stream.
  r->AddStudyUid("1.2");
  return std::unique_ptr<IRestResource>(r);
}
// Takes ownership of r. The representation passed to SetStream becomes that of the resource, which
// is why stream-based rows are expected to report octet-stream instead of their class type.
std::unique_ptr<IRestResource> MakeStreamBased(StreamBasedResource* r) {
  r->SetStream(Memory(Pattern(8)), R::OctetStream);
  return std::unique_ptr<IRestResource>(r);
}

// One resource class and the answers expected of it. The streamBased flag picks between two sets
// of rules for the preferred type, the supported list and the accepted list; the two flags at the
// end mark classes that skip the type check. A new row must state the exact order and repetitions
// of its accept list, because whole vectors are compared.
struct Row {
  const char* name;
  std::function<std::unique_ptr<IRestResource>()> make;
  std::string classType;
  bool streamBased;
  Strings accept;  // what the REST accessor sends as Accept
  // A few classes read or write nothing, whatever the type, and succeed.
  bool readChecksType = true;
  // Both flags stand last and default to true, so a row names them only to change them. A row that
  // changes just this one has to write out the true for readChecksType before it, as
  // RestPresentationStateNames does.
  bool writeChecksType = true;
};

// 7 stream-based rows and 23 ordinary ones. The class type does not identify a row:
// RestCoefficients and RestImageEntity share one, RestStudyLastUpdate has that of
// RestImageComponentCrc, and three stream-based classes use DicomPart10HeaderV1. Being a function,
// the table is built when the test runs, after the constants it copies have been initialised.
std::vector<Row> Table() {
  const std::string& O = R::OctetStream;
  return {
      {"RestAncillaryComponent",
       [] { return MakeStreamBased(new RestAncillaryComponent()); },
       R::AncillaryComponentV1,
       true,
       {O, R::AncillaryComponentV1, O}},
      {"RestDicomPart10Header",
       [] { return MakeStreamBased(new RestDicomPart10Header()); },
       R::DicomPart10HeaderV1,
       true,
       {O, R::DicomPart10HeaderV1, O}},
      {"RestPresentationStateEntity",
       [] { return MakeStreamBased(new RestPresentationStateEntity()); },
       R::PresentationStateV1,
       true,
       {O, R::PresentationStateV1, O}},
      {"RestStudyDocAndDelete",
       [] { return MakeStreamBased(new RestStudyDocAndDelete()); },
       R::DicomPart10HeaderV1,
       true,
       {O, R::DicomPart10HeaderV1, O}},
      {"RestStudyDocUpdate",
       [] { return MakeStreamBased(new RestStudyDocUpdate()); },
       R::DicomPart10HeaderV1,
       true,
       {O, R::DicomPart10HeaderV1, O}},
      {"RestStudyPatientAlias",
       [] { return MakeStreamBased(new RestStudyPatientAlias()); },
       R::StudyPatientAliasV1,
       true,
       {O, R::StudyPatientAliasV1, R::ApplicationXml}},
      {"RestTransferTest",
       [] { return MakeStreamBased(new RestTransferTest()); },
       R::TransferTestV1,
       true,
       {O, R::TransferTestV1, O}},
      {"RestCoefficients", MakeCoefficients, R::VexelonCoeffV1, false, {R::VexelonCoeffV1, O}},
      {"RestImageEntity", MakeImageEntity, R::VexelonCoeffV1, false, {R::VexelonCoeffV1, O}},
      {"RestInitImageEntity", MakeInitImage, R::VexelonInitImageV1, false, {R::VexelonInitImageV1, O}},
      {"RestComponent", MakeComponent, R::ImageComponentV1, false, {R::ImageComponentV1, O}},
      {"RestComponentSizeInformation",
       MakeSizes,
       R::ComponentSizeInformationV1,
       false,
       {R::ComponentSizeInformationV1, O}},
      {"RestImageComponentCrc",
       Make<RestImageComponentCrc>,
       R::ImageComponentCRCV1,
       false,
       {R::ImageComponentCRCV1, O}},
      {"RestModalityLutInVersionInfo",
       MakeInversion,
       R::RetrieveMLUTInversionInfoV1,
       false,
       {R::RetrieveMLUTInversionInfoV1, O}},
      {"RestStudyDocEntity", Make<RestStudyDocEntity>, R::StudyAtomXmlV1, false, {R::StudyAtomXmlV1, O}},
      {"RestStudyDataEntity",
       MakeHolding<RestStudyDataEntity, Common::XmlEntity, &RestStudyDataEntity::SetXmlEntity>,
       R::StudyAtomXmlV1,
       false,
       {R::StudyAtomXmlV1, O}},
      {"RestEditAncillaryComp",
       MakeHolding<RestEditAncillaryComp, Common::XmlEntity, &RestEditAncillaryComp::SetXmlEntity>,
       R::AncillaryComponentV1,
       false,
       {R::AncillaryComponentV1, O},
       false},
      {"RestDicomImport", MakeDicomImport, R::DicomImportV1, false, {R::DicomImportV1, O}},
      {"RestDicomCommit", MakeDicomCommit, R::DicomCommitV1, false, {R::DicomCommitV1, O}},
      {"RestPresentationStateNames",
       MakeHolding<RestPresentationStateNames, Common::PresentationStateNames,
                   &RestPresentationStateNames::SetPresentationStateNames>,
       R::PresentationStateNamesV1,
       false,
       {R::PresentationStateNamesV1, O},
       true,
       false},
      {"RestMoveImagesInfo",
       MakeHolding<RestMoveImagesInfo, Common::MoveImagesInfo, &RestMoveImagesInfo::SetMoveImagesInfo>,
       R::MoveImagesV1,
       false,
       {R::MoveImagesV1, O}},
      {"RestStudyFileSizeEntity", Make<RestStudyFileSizeEntity>, R::StudyFileSizeV1, false, {R::StudyFileSizeV1, O}},
      {"RestStudyInformation", Make<RestStudyInformation>, R::StudyInformationV1, false, {R::StudyInformationV1, O}},
      {"RestStudyLastUpdate", Make<RestStudyLastUpdate>, R::ImageComponentCRCV1, false, {R::ImageComponentCRCV1, O}},
      {"RestPingEntity", Make<RestPingEntity>, R::PingV1, false, {R::PingV1, O}},
      {"RestLogMessage", Make<RestLogMessage>, R::LogMessageV1, false, {R::LogMessageV1, O}},
      {"RestVolumesEntity", Make<RestVolumesEntity>, R::SBGetVolumesV1, false, {R::SBGetVolumesV1, O}},
      {"RestStudyAuditMessage",
       MakeHolding<RestStudyAuditMessage, Common::StudyAuditMessage, &RestStudyAuditMessage::SetStudyAuditMessage>,
       R::SBSendStudyAuditMessageV1,
       false,
       {R::SBSendStudyAuditMessageV1, O}},
      {"RestStudyMigrate",
       MakeHolding<RestStudyMigrate, Common::StudyMigrateWorkItem, &RestStudyMigrate::SetStudyMigrateWorkItem>,
       R::StudyMigrateWorkItemV1,
       false,
       {R::StudyMigrateWorkItemV1, O}},
      {"RestStudyMigrateStat",
       Make<RestStudyMigrateStat>,
       R::StudyMigrateStatV1,
       false,
       {R::StudyMigrateStatV1, O},
       true,
       false},
  };
}

// Works on its own copy of the string. The cast to unsigned char matters because std::toupper is
// undefined for negative values other than EOF. The checks that use it need a type with at least
// one lower-case letter, otherwise the result equals the input and would rightly be accepted.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Runs the same questions on a fresh object for each row, through the streamer and metadata
// interfaces that the resource hands out, and compares the answers with the row. The last step
// offers a wrong type together with real streams to see that they stay untouched.
TEST(RepresentationRules, EveryClassOffersChoosesAndChecksItsTypes) {
  const std::string& O = R::OctetStream;
  const auto table = Table();
  // Keeps the table complete: a row dropped by accident would otherwise go unnoticed, as the loop
  // would just run one time less.
  ASSERT_EQ(table.size(), 30u);
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    auto resource = row.make();
    // Wired to itself, with the class type as representation.
    ASSERT_NE(resource->GetResourceStreamer(), nullptr);
    // ASSERT leaves the test on failure, so the null pointer is not dereferenced by the lines
    // below.
    ASSERT_NE(resource->GetResourceMetadata(), nullptr);
    // The reference is good only while the resource lives, which is until the end of this round.
    IResourceStreamer& streamer = *resource->GetResourceStreamer();
    EXPECT_EQ(resource->GetResourceRepresentation(), row.streamBased ? O : row.classType);  // after SetStream

    // Preferred: the class type beats octet-stream for ordinary classes; a
    // stream-based class takes the first acceptable entry in offered order.
    const Strings offered{O, row.classType};
    const std::string expected = row.streamBased ? O : row.classType;
    EXPECT_EQ(streamer.GetPreferredToStreamRepresentation(offered), expected);
    EXPECT_EQ(streamer.GetPreferredFromStreamRepresentation(offered), expected);
    // With octet-stream not offered, both kinds settle on the class type.
    EXPECT_EQ(streamer.GetPreferredToStreamRepresentation({row.classType}), row.classType);
    // No match is reported as an empty string, not as a default type, and an empty offer counts as
    // no match.
    EXPECT_EQ(streamer.GetPreferredToStreamRepresentation({}), "");
    // The class type in capitals is no match: types are compared letter by letter.
    EXPECT_EQ(streamer.GetPreferredToStreamRepresentation({Upper(row.classType), "text/plain"}), "");

    // Supported: appended to what the list holds, or (stream-based) the
    // accepted list in its place.
    Strings supported{"x/already"};
    streamer.GetSupportedFromStreamRepresentations(supported);
    Strings supportedTo{"x/already"};
    streamer.GetSupportedToStreamRepresentations(supportedTo);
    Strings expectedSupported = row.accept;
    // Ordinary classes append, so the entry that was there stays in front.
    if (!row.streamBased) expectedSupported.insert(expectedSupported.begin(), "x/already");
    EXPECT_EQ(supported, expectedSupported);
    EXPECT_EQ(supportedTo, expectedSupported);

    // The Accept header: the accepted list when it is not empty, else the
    // supported list.
    Strings accept = resource->GetResourceMetadata()->GetAcceptedResourceRepresentations();
    // Only the stream-based classes come with an accepted list; for the others it is empty until
    // someone adds to it.
    EXPECT_EQ(accept.empty(), !row.streamBased);
    // Appending to an empty list gives exactly the supported types, so one accept column serves
    // both this check and the one above.
    if (accept.empty()) streamer.GetSupportedFromStreamRepresentations(accept);
    EXPECT_EQ(accept, row.accept);

    // A type differing only in letter case touches neither stream nor payload.
    auto body = Memory(Body().U32(4).U32(7).U32(9).U32(11).bytes);
    auto target = Memory({});
    // False is expected where the type is checked. RestEditAncillaryComp succeeds whatever the
    // type, since its read takes nothing from the stream.
    EXPECT_EQ(streamer.ReadDataFromStream(body, Upper(row.classType)), !row.readChecksType);
    // The same for writing: RestPresentationStateNames and RestStudyMigrateStat report success
    // without sending a byte.
    EXPECT_EQ(streamer.WriteDataToStream(target, Upper(row.classType)), !row.writeChecksType);
    // Holds for the classes that return true as well, so a true result does not mean that
    // something was read.
    EXPECT_EQ(body->GetPosition(), 0);
    EXPECT_EQ(target->GetLength(), 0);
  }
}

// The patient alias is read under "application/xml", which its accepted
// list carries in place of a second octet-stream entry.
TEST(RepresentationRules, PatientAliasReadsABodyLabelledXml) {
  // The body is a 32-bit length of 3 and three characters. The stream held afterwards gives the
  // characters alone, without the length field.
  RestStudyPatientAlias alias;
  ASSERT_TRUE(alias.ReadDataFromStream(Memory(Body().U32(3).Raw({'<', 'a', '>'}).bytes), R::ApplicationXml));
  EXPECT_EQ(Drain(*alias.GetStream()), (Bytes{'<', 'a', '>'}));
  // The entry text/xml is offered first but is not in the accepted list, so the choice goes to the
  // next one that is.
  EXPECT_EQ(alias.GetPreferredFromStreamRepresentation({"text/xml", R::ApplicationXml}), R::ApplicationXml);
}

// Copies share the value object, keep URI, representation, version and
// metadata contents, and are not wired to their own parts.
TEST(RepresentationRules, CopiesShareThePayloadAndAreNotWired) {
  // A copy can be used through its own methods, but GetResourceStreamer and GetResourceMetadata
  // return null for it. Code that reaches a resource through those two has to use the original or
  // wire the copy first.
  RestCoefficients original;
  TSharedPtr<Common::Coefficients> coefficients(new Common::Coefficients());
  original.SetCoefficients(coefficients);
  original.SetResourceVersion("\"v7\"");
  // Differs from the class type the constructor sets, so finding it in the copy shows that it was
  // copied and not set anew. The added x/y does the same for the accepted list, which starts out
  // empty here.
  original.SetResourceRepresentation(R::OctetStream);
  original.AddAcceptedResourceRepresentation("x/y");
  const RestCoefficients copy(original);
  EXPECT_EQ(copy.GetResourceStreamer(), nullptr);
  EXPECT_EQ(copy.GetResourceMetadata(), nullptr);
  EXPECT_EQ(copy.GetResourceVersion(), "\"v7\"");
  EXPECT_EQ(copy.GetResourceRepresentation(), R::OctetStream);
  EXPECT_EQ(copy.GetAcceptedResourceRepresentations(), Strings{"x/y"});
  // Equal pointers mean one shared Coefficients object: blocks loaded through the copy also appear
  // in the original.
  EXPECT_EQ(const_cast<RestCoefficients&>(copy).GetCoefficients().Get(), coefficients.Get());
  // The original still answers for itself.
  EXPECT_EQ(original.GetResourceStreamer(), static_cast<IResourceStreamer*>(&original));

  // This class keeps its two values as plain fields, so its copy has its own and shares nothing
  // that a later read could change.
  RestImageComponentCrc crc;
  crc.SetCrc(0xDEADBEEF);
  crc.SetIsCrcEnabled(true);
  const RestImageComponentCrc crcCopy(crc);
  EXPECT_EQ(crcCopy.GetCrc(), 0xDEADBEEFu);
  EXPECT_TRUE(crcCopy.GetIsCrcEnabled());

  // Plain fields and lists are copied: the copy asks the same question.
  RestDicomCommit commit;
  commit.AddStudyUid("1.2");
  commit.AddSopUids({"3", "4"});
  // The copy holds its own study and SOP lists; the write below goes straight to its method and so
  // does not need the wiring.
  RestDicomCommit commitCopy(commit);
  auto sent = Memory({});
  ASSERT_TRUE(commitCopy.WriteDataToStream(sent, R::DicomCommitV1));
  // The UIDs are joined by commas in one text, study first: 1.2,3,4 has 7 characters, the value of
  // the 32-bit length in front.
  EXPECT_EQ(Drain(*sent), Body().U32(7).Raw({'1', '.', '2', ',', '3', ',', '4'}).bytes);
  RestLogMessage log(1, 2, "a", "b");
  RestLogMessage logCopy(log);
  // Each message gets its own target, and the two outputs are compared with each other, so the
  // check does not depend on the layout of a log message.
  auto logSent = Memory({}), copySent = Memory({});
  ASSERT_TRUE(log.WriteDataToStream(logSent, R::OctetStream));
  ASSERT_TRUE(logCopy.WriteDataToStream(copySent, R::OctetStream));
  EXPECT_EQ(Drain(*copySent), Drain(*logSent));
  EXPECT_EQ(logCopy.GetResourceStreamer(), nullptr);
}

}  // namespace
