// The study-transport object over a scripted transport: what each of its
// methods makes of each kind of exception the transport raises (result code,
// error text, log line), the conversions of its results, and the checks on
// what a caller or a server hands it.
#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "basekit/iostreams/InputZMemStream.h"
#include "ifacestubs/Calpeno.h"
#include "ifacestubs/VqkStudyFile.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "serveraccess/TavioServerAccess/SAStudyTransport.h"
#include "serveraccess/TavioServerAccess/tests/ScriptedStudyTransport.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Transport/Corba/CorbaExceptionText.h"
#include "soloframe/Transport/Folder/FSStudyTransport.h"
#include "vexelon/StudyDoc/AncillaryComponent.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

namespace {

namespace SA = TavioServerAccessLib;
using Platform::E_FAIL;
using Platform::HRESULT;
using Platform::S_OK;

// An object over a scripted transport, released at the end.
class Object {
 public:
  // The raw pointer is taken before ownership moves into the object. It stays usable because the
  // object keeps its first transport, so a test can script the transport while calling through the
  // object.
  Object() : object_(new SAStudyTransport) {
    auto made = std::make_unique<ScriptedStudyTransport>();
    transport_ = made.get();
    object_->Attach(std::move(made));
  }
  // Drops the reference the object was created with. A test that takes further references must
  // release them itself.
  ~Object() { object_->Release(); }
  SAStudyTransport* operator->() { return object_; }
  ScriptedStudyTransport& Transport() { return *transport_; }

 private:
  SAStudyTransport* object_;
  ScriptedStudyTransport* transport_;
};

// The exception kinds, in the order of the columns of the table below.
struct Kind {
  const char* name;
  std::function<void()> raise;
  std::string ownText;      // what the method's clause calls the exception's text
  std::string description;  // the CORBA description, where it is one
};

// The exceptions made up front serve only to compute the expected texts; each lambda throws a
// fresh one built with the same arguments, so the texts match. For the CORBA kinds ownText equals
// the description, except for Internal, whose own text is the bare reason. The order here fixes
// the meaning of every letter column in Methods().
std::vector<Kind> Kinds() {
  const VqkStudyFile::ComponentDoesNotExist missing(7);
  const VqkStudyFile::VersionNotSupported version;
  const VqkStudyFile::OutOfDateAncillaryComponent outOfDate;
  const Calpeno::Internal internal("study file locked");
  const CORBA::TRANSIENT transient(0, CORBA::COMPLETED_NO);
  return {
      {"Server", [] { throw Framework::Server("here:1", "server says no"); }, "server says no", ""},
      {"Client", [] { throw Framework::Client("here:2", "client says no"); }, "client says no", ""},
      {"Communication", [] { throw Framework::Communication("here:3", "link broke"); }, "link broke", ""},
      {"ComponentDoesNotExist", [] { throw VqkStudyFile::ComponentDoesNotExist(7); }, CorbaExceptionText(missing),
       CorbaExceptionText(missing)},
      {"VersionNotSupported", [] { throw VqkStudyFile::VersionNotSupported(); }, CorbaExceptionText(version),
       CorbaExceptionText(version)},
      {"OutOfDate", [] { throw VqkStudyFile::OutOfDateAncillaryComponent(); }, CorbaExceptionText(outOfDate),
       CorbaExceptionText(outOfDate)},
      {"Internal", [] { throw Calpeno::Internal("study file locked"); }, "study file locked",
       CorbaExceptionText(internal)},
      {"Corba", [] { throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO); }, CorbaExceptionText(transient),
       CorbaExceptionText(transient)},
      {"Standard", [] { throw std::runtime_error("std broke"); }, "std broke", ""},
      {"Other", [] { throw 42; }, "", ""},
  };
}

// Turns one letter of a results string into the code it stands for. In GetStudyDoc's "SCMFFFFFUF"
// the ninth letter, U, belongs to the Standard kind, so a std::exception must give
// SA_E_UNEXPECTED. An unlisted letter falls to E_FAIL, so a mistyped letter is read as F.
HRESULT Code(char c) {
  switch (c) {
    case 'S': return SA::SA_E_SERVER;
    case 'C': return SA::SA_E_CLIENT;
    case 'M': return SA::SA_E_COMMUNICATION;
    case 'U': return SA::SA_E_UNEXPECTED;
    case 'R': return SA::SA_E_CORBA;
    case 'V': return SA::SA_E_VERSION_NOT_SUPPORTED;
    case 'O': return SA::SA_E_OUT_OF_DATE;
    case 'D': return SA::SA_E_COMPONENT_DOES_NOT_EXIST;
    default: return E_FAIL;  // 'F'
  }
}

// A marker placed in the error text before a call. It tells a method that wrote nothing from one
// that wrote an empty text.
constexpr const char* kUntouched = "untouched";

// The error text a method leaves: '.' untouched, 'o' the exception's own
// text, 'i' its CORBA description, 'v' the version message, 'b' the
// communication message of its description, 'c' the client message of its
// text.
std::string Text(char c, const Kind& kind) {
  // AddAncillaryComponent's "ocobv.obc." uses most letters: a Client exception gives the
  // ancillary-not-found message with its text, a missing component the communication message with
  // its CORBA description, a version exception the version message, and an out-of-date component
  // leaves the text alone.
  switch (c) {
    case 'o': return kind.ownText;
    case 'i': return kind.description;
    case 'v': return Framework::MessageText(Framework::MSG_VERSION_NOT_SUPPORTED);
    case 'b': return Framework::MessageText(Framework::MSG_COMMUNICATION_FAILED, kind.description);
    case 'c': return Framework::MessageText(Framework::MSG_ANCILLARY_NOT_FOUND, kind.ownText);
    default: return kUntouched;
  }
}

// One row of the expectation table. The call lambda makes the arguments the method needs, and
// passes error on only where the method has an error text to fill; for the others the texts column
// is all dots.
struct MethodRow {
  const char* method;
  std::function<HRESULT(SAStudyTransport&, std::string& error)> call;
  // One letter per kind, in the order of Kinds(): the result, the error text.
  const char* results;
  const char* texts;
};

// Ten bytes, so the size of 4 passed with them in the table lies within the data. The calls thus
// get past the size check and reach the transport that raises.
const std::string kBytes = "0123456789";

// Each row pairs a call with its expected outcome for all ten kinds. A new exception kind needs
// one more letter in both strings of every row, and a new method needs a row of its own.
std::vector<MethodRow> Methods() {
  using T = SAStudyTransport;
  return {
      {"GetStudyInformation", [](T& t, std::string&) { uint32_t v; return t.GetStudyInformation(SA::IMAGE_XMLENTITY_SIZE, &v); },
       "SUMUUUUUUU", ".........."},
      {"GetStudyDoc", [](T& t, std::string& e) { SA::VariantArray a, b; return t.GetStudyDoc(&a, &b, &e); },
       "SCMFFFFFUF", "ooo.....o."},
      {"GetStudySize", [](T& t, std::string& e) { int64_t a, b; return t.GetStudySize(&a, &b, &e); },
       "SUMUUUUUUU", ".........."},
      {"RetrieveAncillaryComponentAndPSNames",
       [](T& t, std::string& e) { SA::ByteString a; SA::VariantArray b; return t.RetrieveAncillaryComponentAndPSNames(&a, &b, &e); },
       "SCMFFFFFUF", "ooo.....o."},
      {"IsStudyCurrent", [](T& t, std::string& e) { int32_t v; return t.IsStudyCurrent(&v, &e); },
       "SUUUUUUUUU", "ooo.....o."},
      {"GetPresentationState", [](T& t, std::string& e) { SA::ByteString v; return t.GetPresentationState("ps", &v, &e); },
       "SUMFFFFFUF", "ooo.....o."},
      {"TransferComponent",
       [](T& t, std::string&) { SA::IMAGEENTITY v; return t.TransferComponent(1, "img", SA::REQUEST_PRIORITY_LOW, 0, &v); },
       "SFMDFFFFFF", ".........."},
      {"GetPresentationStateNames", [](T& t, std::string& e) { SA::VariantArray v; return t.GetPresentationStateNames(&v, &e); },
       "SFMMMMSMFF", "ooooooooo."},
      {"DeletePresentationState", [](T& t, std::string& e) { return t.DeletePresentationState("ps", &e); },
       "SFMMMMSMFF", "ooooooioo."},
      {"AddAncillaryComponent", [](T& t, std::string& e) { return t.AddAncillaryComponent("1.0", kBytes, &e); },
       "SCMRVOURCF", "ocobv.obc."},
      {"GetCompressedDICOMHeader",
       [](T& t, std::string&) { int32_t n; SA::ByteString v; return t.GetCompressedDICOMHeader("s", "i", SA::REQUEST_PRIORITY_LOW, 0, &n, &v); },
       "SUMDFFUFUF", ".........."},
      {"CreatePresentationState", [](T& t, std::string& e) { return t.CreatePresentationState("ps", kBytes, 4, "k", &e); },
       "SUMUUUUUUU", "ooo.....o."},
      {"UpdatePresentationState", [](T& t, std::string& e) { return t.UpdatePresentationState("ps", "new", kBytes, 4, "k", &e); },
       "SCMUUUUUUU", "ooo.....o."},
      {"RecoverDeletedImages", [](T& t, std::string& e) { return t.RecoverDeletedImages(kBytes, 4, "k", &e); },
       "SCMUUUUUUU", "ooo.....o."},
      {"GetPresentationStateEntities",
       [](T& t, std::string& e) { SA::VariantArray a, b; return t.GetPresentationStateEntities(&a, &b, &e); },
       "SUMUUUUUUU", "ooo.....o."},
      {"GetAncillaryComponent", [](T& t, std::string& e) { SA::ByteString v; uint32_t n; return t.GetAncillaryComponent(&v, &n, &e); },
       "SUMUUUUUUU", "ooo.....o."},
      {"GetComponentSizeInformation",
       [](T& t, std::string& e) { uint32_t a, b, c; return t.GetComponentSizeInformation("s", "i", &a, &b, &c, &e); },
       "FFFDFFFFFF", ".........."},
      {"MoveImages", [](T& t, std::string&) { SA::MOVEPARAMS p; std::string uid; return t.MoveImages(&p, &uid); },
       "SUMUUUUUUU", ".........."},
      {"MoveImagesEx", [](T& t, std::string&) { SA::MOVEPARAMSEX p; std::string uid; return t.MoveImagesEx(&p, &uid); },
       "SUMUUUUUUU", ".........."},
      {"RetrieveMLUTInversionInfo", [](T& t, std::string&) { SA::MLUTINFO v; return t.RetrieveMLUTInversionInfo("img", &v); },
       "SUMDUUUUUU", ".........."},
      {"DeleteStudy", [](T& t, std::string&) { return t.DeleteStudy("1.2.3"); }, "SFMFFFFFFF", ".........."},
      // No clauses of their own: nothing crosses, the module's boundary gives E_FAIL.
      {"SendStudyAuditMessage", [](T& t, std::string&) { SA::STUDYAUDITMSGPARAMS p; int16_t r; return t.SendStudyAuditMessage(&p, &r); },
       "FFFFFFFFFF", ".........."},
      {"GetNumRequests", [](T& t, std::string&) { int32_t n; return t.GetNumRequests(&n); }, "FFFFFFFFFF", ".........."},
      {"GetNumImageInitRequests", [](T& t, std::string&) { int32_t n; return t.GetNumImageInitRequests(&n); },
       "FFFFFFFFFF", ".........."},
  };
}

// Walks the whole table, method by kind, and checks the result code and the error text of each
// pair separately.
TEST(SAStudyTransportFailures, EachExceptionOfEachMethodGivesItsResultAndText) {
  TestSupport::LogCapture log;
  const std::vector<Kind> kinds = Kinds();
  for (const MethodRow& row : Methods()) {
    // Guards the indexing below: a results string of the wrong length stops the test here with the
    // method's name. Only the results string is measured, so keep the texts string at the same
    // length by hand.
    ASSERT_EQ(std::string(row.results).size(), kinds.size()) << row.method;
    for (size_t k = 0; k < kinds.size(); ++k) {
      // A new object for each pair, so nothing an earlier call kept, such as fetched metadata, can
      // keep a later call from reaching the raising transport.
      Object object;
      object.Transport().raise = kinds[k].raise;
      std::string error = kUntouched;
      // The wrapper overloads only the arrow, so operator-> is called by name to get the pointer
      // and dereference it for the row's reference parameter.
      EXPECT_EQ(row.call(*object.operator->(), error), Code(row.results[k])) << row.method << " " << kinds[k].name;
      EXPECT_EQ(error, Text(row.texts[k], kinds[k])) << row.method << " " << kinds[k].name;
    }
  }
}

// An object whose Create failed (or never ran) answers every method as a
// transport refusing it as a client error would: nothing reaches a
// transport that is not there.
TEST(SAStudyTransportFailures, AnObjectWithoutATransportAnswersClientErrors) {
  TestSupport::LogCapture log;
  // The column of the Client kind. The assertion below ties it to the name, so reordering Kinds()
  // fails here instead of comparing against another column.
  const size_t client = 1;
  ASSERT_EQ(Kinds()[client].name, std::string("Client"));
  SAStudyTransport* object = new SAStudyTransport;
  // The empty study UID makes Create fail, which leaves the object alive but without a transport.
  EXPECT_EQ(object->Create("", "/studies/a", SA::TRANSPORT_TYPE_FS, "", "", "", "", SA::REMOTE_LEVEL, 0, 0), E_FAIL);
  for (const MethodRow& row : Methods()) {
    std::string error = kUntouched;
    // The expected code is not the same for all methods: GetStudyDoc answers SA_E_CLIENT here,
    // GetStudySize SA_E_UNEXPECTED and DeleteStudy E_FAIL, just as each does for a thrown Client
    // exception.
    EXPECT_EQ(row.call(*object, error), Code(row.results[client])) << row.method;
  }
  EXPECT_EQ(object->GetTransport(), nullptr);
  object->Release();
}

// Looks for fragments of the log line. The GetStudyDoc case comes twice because a source line
// number stands between its two fragments; matching the parts before and after it keeps the test
// independent of where the code sits.
TEST(SAStudyTransportFailures, LogLinesNameTheMethodAndTheException) {
  const struct {
    std::function<HRESULT(SAStudyTransport&)> call;
    std::function<void()> raise;
    const char* line;
  } cases[] = {
      {[](SAStudyTransport& t) { SA::VariantArray a, b; std::string e; return t.GetStudyDoc(&a, &b, &e); },
       [] { throw Framework::Server("", "server says no"); },
       "Function SAStudyTransport::GetStudyDoc, Line "},
      {[](SAStudyTransport& t) { SA::VariantArray a, b; std::string e; return t.GetStudyDoc(&a, &b, &e); },
       [] { throw Framework::Server("", "server says no"); }, " - Server error: server says no\n"},
      {[](SAStudyTransport& t) { std::string e; return t.AddAncillaryComponent("1", kBytes, &e); },
       [] { throw VqkStudyFile::VersionNotSupported(); }, " - Version not supported\n"},
      {[](SAStudyTransport& t) { return t.DeleteStudy("1"); }, [] { throw 1; }, " - Unknown error\n"},
      {[](SAStudyTransport& t) { int32_t n; SA::ByteString v; return t.GetCompressedDICOMHeader("s", "i", SA::REQUEST_PRIORITY_LOW, 0, &n, &v); },
       [] { throw Calpeno::Internal("x"); }, "Calpeno internal exception\n"},
      {[](SAStudyTransport& t) { std::string e; return t.DeletePresentationState("ps", &e); }, [] { throw 1; },
       " - Unknown exception\n"},
  };
  for (const auto& c : cases) {
    // A capture for each case, so a fragment logged by an earlier case cannot satisfy a later one.
    TestSupport::LogCapture log;
    Object object;
    object.Transport().raise = c.raise;
    c.call(*object.operator->());
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.line << "\n" << log.Text();
  }
}

// Follows the metadata cache through its life: the first fetch opens the document, a study that is
// still current keeps it, and a changed study drops it so that the next fetch opens it again.
TEST(SAStudyTransportMethods, StudyDocumentIsFetchedAgainOnlyAfterTheStudyChanged) {
  Object object;
  SA::VariantArray names, data;
  std::string error;
  ASSERT_EQ(object->GetStudyDoc(&names, &data, &error), S_OK);
  EXPECT_EQ(names, SA::VariantArray{std::string("study.xml")});
  // The explicit length of 3 keeps the zero byte in the middle; a plain literal would end at it
  // and hide a truncated conversion.
  EXPECT_EQ(data, SA::VariantArray{std::string("\x01\x00z", 3)});
  int32_t current = 0;
  ASSERT_EQ(object->IsStudyCurrent(&current, &error), S_OK);
  EXPECT_EQ(current, 1);
  ASSERT_EQ(object->GetStudyDoc(&names, &data, &error), S_OK);
  // Two fetches but one open: asking whether the study is current must not drop the metadata when
  // the answer is yes.
  EXPECT_EQ(object.Transport().openStudyDocCalls, 1);  // kept metadata

  object.Transport().studyCurrent = 0;
  ASSERT_EQ(object->IsStudyCurrent(&current, &error), S_OK);
  EXPECT_EQ(current, 0);
  // The check itself discards the metadata as soon as the transport reports a change, before any
  // new fetch is made.
  EXPECT_FALSE(object.Transport().GetMetaData().IsValid());
  ASSERT_EQ(object->GetStudyDoc(&names, &data, &error), S_OK);
  EXPECT_EQ(object.Transport().openStudyDocCalls, 2);
}

// The bytes to hand out end at offset plus sent size. That end must lie within both the stated
// allocation and the bytes really held, or the transfer fails as a communication error.
TEST(SAStudyTransportMethods, ComponentTransferIsBoundedByTheAllocation) {
  // In the second row 100 + 50 = 150 bytes are copied although 200 are held, so the copy follows
  // the sum and not the buffer. In the last row 0xFFFFFFF0 + 0x20 would wrap in 32 bits to 0x10,
  // exactly the 16 bytes held, and would pass if the sum were not made in a wider type.
  const struct {
    uint32_t offset, sent, allocated;
    size_t held;
    HRESULT result;
    size_t copied;
  } cases[] = {
      {100, 50, 150, 150, S_OK, 150},
      {100, 50, 200, 200, S_OK, 150},
      {0, 0, 0, 0, S_OK, 0},
      {100, 50, 120, 150, SA::SA_E_COMMUNICATION, 0},   // past the allocation
      {100, 50, 150, 120, SA::SA_E_COMMUNICATION, 0},   // past the bytes held
      {0xFFFFFFF0u, 0x20, 0xFFFFFFFFu, 16, SA::SA_E_COMMUNICATION, 0},  // the sum does not wrap
  };
  for (const auto& c : cases) {
    Object object;
    // Captures the row by reference, which is valid because the object and its script end with
    // this turn of the loop.
    object.Transport().entity = [&c] {
      auto* entity = new ImageEntity;
      entity->imageUID = "img-1";
      entity->offset = c.offset;
      entity->sentSize = c.sent;
      entity->usedSize = 9;
      entity->allocatedSize = c.allocated;
      entity->data.assign(c.held, 0xAB);
      return entity;
    };
    SA::IMAGEENTITY out;
    EXPECT_EQ(object->TransferComponent(1, "img-1", SA::REQUEST_PRIORITY_HIGH, 2, &out), c.result) << c.offset;
    // The fields of a refused transfer are not checked; only its code is.
    if (c.result != S_OK) continue;
    ASSERT_TRUE(out.bstrData.has_value());
    EXPECT_EQ(out.bstrData->size(), c.copied);
    EXPECT_EQ(out.bstrImageUID, "img-1");
    EXPECT_EQ(out.lAllocatedSize, c.allocated);
    EXPECT_EQ(out.lUsedSize, 9u);
  }
  // The scripted transport has no entity set here, so it covers a transport that returns nothing
  // without raising.
  Object none;  // no entity, and no exception either
  SA::IMAGEENTITY out;
  EXPECT_EQ(none->TransferComponent(1, "img-1", SA::REQUEST_PRIORITY_HIGH, 2, &out), SA::SA_E_COMMUNICATION);
}

// The size argument is separate from the bytes and comes from the caller, so it is compared with
// the real length first. Five bytes with size 6 are refused, and with size 5, the exact limit,
// accepted.
TEST(SAStudyTransportMethods, SizesFromTheCallerMustLieWithinTheBytesSent) {
  Object object;
  std::string error;
  const SA::ByteString five = std::string("12345");
  EXPECT_EQ(object->CreatePresentationState("ps", five, 6, "", &error), Platform::E_INVALIDARG);
  EXPECT_EQ(object->UpdatePresentationState("ps", "n", five, 6, "", &error), Platform::E_INVALIDARG);
  // An absent byte string counts as holding nothing, so even a size of 1 is too large.
  EXPECT_EQ(object->UpdatePresentationState("ps", "n", std::nullopt, 1, "", &error), Platform::E_INVALIDARG);
  EXPECT_EQ(object->RecoverDeletedImages(five, 6, "", &error), Platform::E_INVALIDARG);
  // A negative size must be refused while still signed; converted to an unsigned length it would
  // become a huge one.
  EXPECT_EQ(object->RecoverDeletedImages(five, -1, "", &error), Platform::E_INVALIDARG);
  EXPECT_EQ(object.Transport().lastLength, 0u);  // nothing reached the transport
  EXPECT_EQ(object->CreatePresentationState("ps", five, 5, "", &error), S_OK);
  EXPECT_EQ(object.Transport().lastLength, 5u);
}

// Pins how an empty key travels: creating passes it on as an empty text, while updating and
// recovering turn it into no key at all. Because lastUser is optional, the test can tell these two
// apart.
TEST(SAStudyTransportMethods, ProcedureStepKeyIsPassedAsEachMethodSays) {
  Object object;
  std::string error;
  const SA::ByteString data = std::string("ab");
  ASSERT_EQ(object->CreatePresentationState("ps", data, 2, "", &error), S_OK);
  EXPECT_EQ(object.Transport().lastUser, std::optional<std::string>(""));  // passed, though empty
  ASSERT_EQ(object->UpdatePresentationState("ps", "n", data, 2, "", &error), S_OK);
  EXPECT_EQ(object.Transport().lastUser, std::nullopt);
  ASSERT_EQ(object->UpdatePresentationState("ps", "n", data, 2, "step-1", &error), S_OK);
  EXPECT_EQ(object.Transport().lastUser, std::optional<std::string>("step-1"));
  ASSERT_EQ(object->RecoverDeletedImages(data, 2, "", &error), S_OK);
  EXPECT_EQ(object.Transport().lastUser, std::nullopt);
  ASSERT_EQ(object->DeletePresentationState("ps", &error), S_OK);
  // Deleting has no key parameter, so the transport must receive none.
  EXPECT_EQ(object.Transport().lastUser, std::nullopt);
}

// Covers outcomes the transport reports by return value instead of by exception, and checks that
// these set the result code without inventing an error text.
TEST(SAStudyTransportMethods, TransportResultsGiveTheirCodes) {
  Object object;
  ScriptedStudyTransport& t = object.Transport();
  std::string error = kUntouched;
  // A refused ancillary component or recovery is a failure.
  t.addAncillaryResult = 3;
  EXPECT_EQ(object->AddAncillaryComponent("1.0", kBytes, &error), E_FAIL);
  // The full ten bytes reached the transport, so the failure comes from its answer 3 and not from
  // a check made earlier.
  EXPECT_EQ(t.lastLength, kBytes.size());
  t.recoverResult = -1;
  EXPECT_EQ(object->RecoverDeletedImages(kBytes, 3, "", &error), E_FAIL);
  t.deleteStudy = false;
  EXPECT_EQ(object->DeleteStudy("1.2.3"), E_FAIL);
  t.deleteStudy = true;
  EXPECT_EQ(object->DeleteStudy("1.2.3"), S_OK);

  SA::STUDYAUDITMSGPARAMS params;
  // Starts at 5, a value neither answer uses, so both expectations below prove that the method
  // wrote the flag.
  int16_t sent = 5;
  EXPECT_EQ(object->SendStudyAuditMessage(&params, &sent), S_OK);
  // COM's true is -1, not 1. An audit message that was not sent gives 0 with S_OK, so callers must
  // read the flag and not only the result.
  EXPECT_EQ(sent, -1);
  t.auditSent = false;
  EXPECT_EQ(object->SendStudyAuditMessage(&params, &sent), S_OK);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(object->SendStudyAuditMessage(nullptr, &sent), Platform::E_POINTER);
  std::string uid = "old";
  EXPECT_EQ(object->MoveImages(nullptr, &uid), Platform::E_POINTER);
  // Still the marker after the refused component and the refused recovery: a failure told by
  // return value leaves the caller's text alone.
  EXPECT_EQ(error, kUntouched);

  // The ancillary component: found, not found (still S_OK), another answer.
  SA::ByteString bytes;
  uint32_t size = 0;
  ASSERT_EQ(object->GetAncillaryComponent(&bytes, &size, &error), S_OK);
  EXPECT_EQ(bytes, SA::ByteString("anc"));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(error, kUntouched);
  t.ancillaryResult = 1;
  // Cleared so that the check below shows the not-found answer leaves the bytes absent, rather
  // than finding "anc" from the call before.
  bytes.reset();
  ASSERT_EQ(object->GetAncillaryComponent(&bytes, &size, &error), S_OK);
  EXPECT_EQ(error, "Component not found");
  EXPECT_FALSE(bytes.has_value());
  t.ancillaryResult = 2;
  // The marker is put back because the previous call wrote its message; otherwise a method that
  // writes nothing would leave "Component not found" standing.
  error = kUntouched;
  ASSERT_EQ(object->GetAncillaryComponent(&bytes, &size, &error), S_OK);
  EXPECT_EQ(error, kUntouched);
  EXPECT_FALSE(bytes.has_value());
}

// Success paths: each value the scripted transport supplies must arrive in the caller's output,
// with its type converted and nothing lost.
TEST(SAStudyTransportMethods, ResultsAreConvertedBack) {
  Object object;
  ScriptedStudyTransport& t = object.Transport();
  std::string error;
  int64_t pixels = 0, metaData = 0;
  // The error pointer may be null, at least on success.
  ASSERT_EQ(object->GetStudySize(&pixels, &metaData, nullptr), S_OK);
  // 2 to the 33rd does not fit in 32 bits, so a size narrowed on its way would arrive as 0.
  EXPECT_EQ(pixels, int64_t(1) << 33);
  EXPECT_EQ(metaData, 5);
  uint32_t info = 0;
  ASSERT_EQ(object->GetStudyInformation(SA::IMAGE_XMLENTITY_SIZE, &info), S_OK);
  EXPECT_EQ(info, 4096u);
  SA::ByteString ps;
  ASSERT_EQ(object->GetPresentationState("ps", &ps, &error), S_OK);
  EXPECT_EQ(ps, SA::ByteString("ps-bytes"));
  std::string host;
  ASSERT_EQ(object->GetHost(&host), S_OK);
  EXPECT_EQ(host, "scripted-host");
  int32_t requests = 0;
  ASSERT_EQ(object->GetNumRequests(&requests), S_OK);
  EXPECT_EQ(requests, 7);
  ASSERT_EQ(object->GetNumImageInitRequests(&requests), S_OK);
  EXPECT_EQ(requests, 8);
  SA::MLUTINFO lut;
  ASSERT_EQ(object->RetrieveMLUTInversionInfo("img", &lut), S_OK);
  EXPECT_EQ(lut.inVersionInfoSizeInBytes, 3);
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(object->GetComponentSizeInformation("s", "i", &a, &b, &c, &error), S_OK);
  // Weights each output differently to catch swapped ones: sizes 1, 2 and 3 in order give 1 + 20 +
  // 300 = 321, while exchanging the first and the last would give 123.
  EXPECT_EQ(a + b * 10 + c * 100, 321u);

  // Names: an empty list still replaces the caller's array.
  SA::VariantArray names{std::string("stale")};
  ASSERT_EQ(object->GetPresentationStateNames(&names, &error), S_OK);
  // The stale entry must go: for this method an empty list is a real answer. Entities behave
  // differently, as the checks further down show.
  EXPECT_TRUE(names.empty());
  t.psNames = {"one", "two"};
  ASSERT_EQ(object->GetPresentationStateNames(&names, &error), S_OK);
  EXPECT_EQ(names, (SA::VariantArray{std::string("one"), std::string("two")}));

  // Entities: none leaves both arrays alone; a failure too.
  SA::VariantArray psNames{std::string("keep")}, psEntities{std::string("keep")};
  ASSERT_EQ(object->GetPresentationStateEntities(&psNames, &psEntities, &error), S_OK);
  EXPECT_EQ(psNames.size(), 1u);
  // The first entity starts with a zero byte, and its length of 2 is given outright, so the
  // conversion must use the stored length and not look for a terminator.
  t.entities = {StudyDoc::XmlZEntity::Copy("a.xml", "\x00\x01", 2), StudyDoc::XmlZEntity::Copy("b.xml", "z", 1)};
  t.entitiesResult = 1;
  EXPECT_EQ(object->GetPresentationStateEntities(&psNames, &psEntities, &error), E_FAIL);
  // Entities are present this time, yet the nonzero result makes the call fail before the caller's
  // array is touched.
  EXPECT_EQ(psEntities, SA::VariantArray{std::string("keep")});
  t.entitiesResult = 0;
  ASSERT_EQ(object->GetPresentationStateEntities(&psNames, &psEntities, &error), S_OK);
  EXPECT_EQ(psNames, (SA::VariantArray{std::string("a.xml"), std::string("b.xml")}));
  EXPECT_EQ(psEntities, (SA::VariantArray{std::string("\x00\x01", 2), std::string("z")}));

  // The new study UID of a move.
  t.newStudyUID = "9.8.7";
  SA::MOVEPARAMSEX moveEx;
  std::string uid;
  ASSERT_EQ(object->MoveImagesEx(&moveEx, &uid), S_OK);
  EXPECT_EQ(uid, "9.8.7");
  t.newStudyUID = "";
  SA::MOVEPARAMS move;
  ASSERT_EQ(object->MoveImages(&move, &uid), S_OK);
  // The UID from the earlier move, "9.8.7", is overwritten with the empty text, so a caller does
  // not mistake an old UID for a new one.
  EXPECT_EQ(uid, "");

  EXPECT_EQ(object->GetCoefficients(3, nullptr), S_OK);
}

// One call delivers both the ancillary component and the presentation state names. The component
// is required, while the names are written only when there are some.
TEST(SAStudyTransportMethods, AncillaryComponentAndNamesComeTogether) {
  Object object;
  ScriptedStudyTransport& t = object.Transport();
  std::string error;
  SA::ByteString component;
  SA::VariantArray names{std::string("caller's")};
  // Without a component: the smart pointer's text, and nothing written.
  EXPECT_EQ(object->RetrieveAncillaryComponentAndPSNames(&component, &names, &error), SA::SA_E_UNEXPECTED);
  // The text of the null pointer's own exception reaches the caller unchanged, so a change of that
  // wording in the smart pointer shows up here.
  EXPECT_EQ(error, "SmartPtr::operator->() const Attempt to dereference a null pointer");
  EXPECT_FALSE(component.has_value());

  auto* held = new StudyDoc::AncillaryComponent;
  held->SetCounter(3);
  t.ancillary = ScriptedStudyTransport::AncillaryComponentPtr(held);
  ASSERT_EQ(object->RetrieveAncillaryComponentAndPSNames(&component, &names, &error), S_OK);
  EXPECT_EQ(names, SA::VariantArray{std::string("caller's")});  // no names: left as passed
  // The stored form (inflated length, then zlib data) reads back as the
  // component.
  ASSERT_TRUE(component.has_value());
  // Compressed bytes are not compared directly. Reading them back into a second component and
  // finding the counter 3 checks the stored form without fixing the compressor's exact output.
  InputZMemStream stored(component->data(), static_cast<unsigned long>(component->size()));
  StudyDoc::AncillaryComponent copy;
  ASSERT_TRUE(copy.readStored(stored));
  EXPECT_EQ(copy.GetCounter(), 3u);
  t.psNames = {"ps one"};
  ASSERT_EQ(object->RetrieveAncillaryComponentAndPSNames(&component, &names, &error), S_OK);
  EXPECT_EQ(names, SA::VariantArray{std::string("ps one")});
}

// Each row must fail in Create and leave no transport: an empty study UID for each of the three
// transport types, two type values that name no transport, and an unreadable URL for the two types
// that parse one.
TEST(SAStudyTransportObject, CreateRefusesWhatItCannotServe) {
  TestSupport::LogCapture log;
  const struct {
    const char* uid;
    const char* url;
    SA::eTransportType type;
    const char* logged;
  } cases[] = {
      {"", "vqk://127.0.0.1?p=/a&s=1", SA::TRANSPORT_TYPE_CORBA, "SAStudyTransport::Create - Empty study UID\n"},
      {"", "/studies/a", SA::TRANSPORT_TYPE_FS, "SAStudyTransport::Create - Empty study UID\n"},
      {"", "vqk://h?p=/a&s=1", SA::TRANSPORT_TYPE_DEVIVORORADEZU, "SAStudyTransport::Create - Empty study UID\n"},
      {"1.2", "vqk://127.0.0.1?p=/a&s=1", SA::TRANSPORT_TYPE_NONE, nullptr},
      {"1.2", "vqk://127.0.0.1?p=/a&s=1", static_cast<SA::eTransportType>(4), nullptr},
      {"1.2", "not a study url", SA::TRANSPORT_TYPE_CORBA, "SAStudyTransport::Create - "},
      {"1.2", "not a study url", SA::TRANSPORT_TYPE_DEVIVORORADEZU, "SAStudyTransport::Create - "},
  };
  for (const auto& c : cases) {
    SAStudyTransport* object = new SAStudyTransport;
    EXPECT_EQ(object->Create(c.uid, c.url, c.type, "", "", "", "", SA::REMOTE_LEVEL, 0, 0), E_FAIL) << c.url;
    EXPECT_EQ(object->GetTransport(), nullptr);
    // A null entry means the row makes no claim about the log; the failure code and the missing
    // transport are still checked.
    if (c.logged) {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.url;
    }
    object->Release();
  }
}

// A study folder: its URL is the folder's path, taken as it stands; the
// folder transport's refusals come back as failures.
TEST(SAStudyTransportObject, FolderStudyIsServedFromItsFolder) {
  TestSupport::TempFolder folder;
  // The folder name holds a space, a question mark, an equals sign and an ampersand. If the path
  // were parsed as a URL it would be cut or decoded, and the study file would not be found.
  const std::string path = folder.path() + "/study folder?with=no&url syntax";
  {
    std::filesystem::create_directories(path);
    // Lives only in this block, so the study file object is destroyed before Create opens the same
    // file through the transport.
    VqkFF file;
    file.Open(FSStudyTransport::StudyFilePath("1.2.3", path.c_str()).c_str(), 0x102);
  }
  SAStudyTransport* object = new SAStudyTransport;
  ASSERT_EQ(object->Create("1.2.3", path, SA::TRANSPORT_TYPE_FS, "", "", "", "", SA::FILESYSTEM_LEVEL, 0, 0), S_OK);
  std::string host;
  ASSERT_EQ(object->GetHost(&host), S_OK);
  // For a folder study the host is the folder's path, returned character for character.
  EXPECT_EQ(host, path);
  EXPECT_TRUE(object->GetTransport()->IsLocalTransport());
  std::string error = kUntouched;
  // One byte with size 1 passes the size check, so the failure does come from the transport's
  // answer.
  EXPECT_EQ(object->RecoverDeletedImages(std::string("x"), 1, "", &error), E_FAIL);  // the folder answers -1
  EXPECT_EQ(object->DeleteStudy("1.2.3"), E_FAIL);
  object->Release();

  // No study file in the folder: the transport cannot be made.
  TestSupport::LogCapture log;
  SAStudyTransport* empty = new SAStudyTransport;
  // This is the parent folder. The study file lies one level down in the folder made above, so
  // nothing is found for the same UID here.
  EXPECT_EQ(empty->Create("1.2.3", folder.path(), SA::TRANSPORT_TYPE_FS, "", "", "", "", SA::FILESYSTEM_LEVEL, 0, 0),
            E_FAIL);
  EXPECT_EQ(empty->GetTransport(), nullptr);
  empty->Release();
}

// A study folder whose study file another program cuts under the viewer
// (`cp` over it starts with a cut to 0): the viewer's request fails as a
// server error naming the file, a transport made meanwhile is refused (no
// new, empty study is made of the empty file, and nothing is written to
// it), and once the file is put back both the open transport and a new one
// read it.
TEST(SAStudyTransportObject, FolderStudyCutUnderTheViewerFailsARequestAndServesOnceBack) {
  TestSupport::TempFolder folder;
  const std::string file = FSStudyTransport::StudyFilePath("1.2.3", folder.path().c_str()).c_str();
  const std::string state = "<PresentationState/>";
  {
    VqkFF study;
    study.Open(file.c_str(), 0x102);
    VqkComponentPtr ps = study.CreateComponent("ps-1", VqkComponent::TypeXmlPresentationState, 64, false);
    // The content goes in between opening the guard and Commit: first the bytes, then the used
    // size of 20, the length of the state text, then the commit that closes the change.
    TransactionGuard guard(ps, 1);
    std::memcpy(ps->MappedRegion(), state.data(), state.size());
    ps->UsedSize(static_cast<long>(state.size()));
    guard.Commit();
  }
  // Copied once the study object above is gone and before any transport opens the file, so the
  // backup is the complete study.
  const std::string backup = folder.path() + "/whole.vqk";
  std::filesystem::copy_file(file, backup);

  SAStudyTransport* viewer = new SAStudyTransport;
  ASSERT_EQ(viewer->Create("1.2.3", folder.path(), SA::TRANSPORT_TYPE_FS, "", "", "", "", SA::FILESYSTEM_LEVEL, 0, 0),
            S_OK);
  std::string error;
  SA::ByteString read;
  // A first successful read proves that the viewer has the study open and working before the file
  // is cut.
  ASSERT_EQ(viewer->GetPresentationState("ps-1", &read, &error), S_OK);
  EXPECT_EQ(read, SA::ByteString(state));

  // Cuts the same file in place while the viewer still has it open, which is the state an
  // overwriting copy passes through.
  std::filesystem::resize_file(file, 0);
  // Emptied so that the file name found below must come from the failing call.
  error.clear();
  EXPECT_EQ(viewer->GetPresentationState("ps-1", &read, &error), SA::SA_E_SERVER);
  EXPECT_NE(error.find(file), std::string::npos) << error;
  // Made while the file is empty. Create has to refuse it, although the viewer's own transport,
  // opened earlier, lives on.
  SAStudyTransport* meanwhile = new SAStudyTransport;
  EXPECT_EQ(
      meanwhile->Create("1.2.3", folder.path(), SA::TRANSPORT_TYPE_FS, "", "", "", "", SA::FILESYSTEM_LEVEL, 0, 0),
      E_FAIL);
  EXPECT_EQ(meanwhile->GetTransport(), nullptr);
  meanwhile->Release();
  // Still zero bytes: neither the viewer's failed read nor the refused Create has written a fresh
  // study structure into the file.
  EXPECT_EQ(std::filesystem::file_size(file), 0u);

  // Copying over an existing file rewrites its content and keeps the file itself, so what the
  // viewer has open sees the bytes again. Replacing it by a rename would give a different file and
  // would not test the recovery.
  ASSERT_TRUE(TestSupport::Run({"cp", backup, file}).Succeeded());
  // Reset so that the state text must come from this read and not from the one before the cut.
  read.reset();
  EXPECT_EQ(viewer->GetPresentationState("ps-1", &read, &error), S_OK) << error;
  EXPECT_EQ(read, SA::ByteString(state));
  // A second transport opens the restored file while the first still has it open, so both recovery
  // paths are covered: going on with an old transport and starting a new one.
  SAStudyTransport* again = new SAStudyTransport;
  ASSERT_EQ(again->Create("1.2.3", folder.path(), SA::TRANSPORT_TYPE_FS, "", "", "", "", SA::FILESYSTEM_LEVEL, 0, 0),
            S_OK);
  read.reset();
  EXPECT_EQ(again->GetPresentationState("ps-1", &read, &error), S_OK) << error;
  EXPECT_EQ(read, SA::ByteString(state));
  again->Release();
  viewer->Release();
}

// An object takes one transport for its whole life. Both ways of setting one, Create and Attach,
// must fail once it is there and leave the pointer unchanged, because callers such as the registry
// reach the transport through the object.
TEST(SAStudyTransportObject, SecondCreateKeepsTheFirstTransport) {
  Object object;
  SAStudyTransportBase* first = object->GetTransport();
  EXPECT_EQ(object->Create("1.2", "vqk://127.0.0.1?p=/a&s=1", SA::TRANSPORT_TYPE_CORBA, "", "", "", "",
                           SA::REMOTE_LEVEL, 0, 0),
            E_FAIL);
  EXPECT_EQ(object->GetTransport(), first);
  EXPECT_EQ(object->Attach(std::make_unique<ScriptedStudyTransport>()), E_FAIL);
  EXPECT_EQ(object->GetTransport(), first);
}

TEST(SAStudyTransportObject, InterfacesAndFinalRelease) {
  // Declared before the object is made, since the transport holds its address and sets it on
  // destruction.
  bool destroyed = false;
  SAStudyTransport* object = new SAStudyTransport;
  object->Attach(std::make_unique<ScriptedStudyTransport>("1.2.3", &destroyed));
  void* asked = nullptr;
  // The query adds a reference, making two in all. The pointer is kept in errorInfo because asked
  // is used again for the next query.
  ASSERT_EQ(object->QueryInterface(Platform::IID_ISupportErrorInfo, &asked), S_OK);
  auto* errorInfo = static_cast<Platform::ISupportErrorInfo*>(asked);
  EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(SA::IID_ISAStudyTransport), S_OK);
  // S_FALSE is a success code, so it has to be compared outright; a plain success test would take
  // the unsupported interface for a supported one.
  EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(SA::IID_IServerAccess), Platform::S_FALSE);
  EXPECT_EQ(object->QueryInterface(SA::IID_ISACoeffProvider, &asked), Platform::E_NOINTERFACE);
  // A refused query must also clear the pointer, which until now held the address from the first
  // query.
  EXPECT_EQ(asked, nullptr);
  // Both interfaces share one count: releasing through this one goes from two to one, and the
  // transport is still alive. The last release, through the object, brings it to zero and destroys
  // the transport with it.
  EXPECT_EQ(errorInfo->Release(), 1u);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

}  // namespace
