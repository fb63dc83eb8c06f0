/*
 * Passes a client's study-level calls to the one study transport an object owns, converting
 * strings, byte arrays and structures in both directions. The object starts with a transport that
 * refuses its overridden operations; Create or Attach replaces it once, after which a further
 * Create or Attach fails. Most methods run their body through Guarded, which turns an exception
 * into a result code, a log line and perhaps an error text by searching that method's clause table
 * from the top; the simple queries go straight to ServerAccessBoundary. Outputs are mostly written
 * after the transport call has returned, so a throwing transport leaves them as the caller had
 * them. The object counts its own references, and its last Release tells the registered callback
 * before deleting it.
 */
#include "serveraccess/TavioServerAccess/SAStudyTransport.h"

#include <ace/Log_Priority.h>

#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "basekit/Base/Ids/VqkStudyURL.h"
#include "basekit/iostreams/OutputZMemStream.h"
#include "ifacestubs/Calpeno.h"
#include "ifacestubs/VqkStudyFile.h"
#include "memory/memproxy/MemoryAllocation.h"
#include "platform/Log.h"
#include "serveraccess/TavioServerAccess/ServerAccessConventions.h"
#include "serveraccess/TavioServerAccess/ServerAccessSession.h"
#include "serveraccess/TavioServerAccess/TVSADataAdaptor.h"
#include "serveraccess/TavioServerAccess/TavioServerAccess.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Framework/Options.h"
#include "soloframe/Transport/Corba/CorbaExceptionText.h"
#include "soloframe/Transport/Corba/SACORBAStudyTransport.h"
#include "soloframe/Transport/Folder/SAFSStudyTransport.h"
#include "soloframe/Transport/SAStudyTransportBase.h"
#include "soloframe/Transport/StudyAuthority/SADevivOroradezuStudyTransport.h"
#include "soloframe/Transport/StudyAuthority/SADevivOroradezuTransport.h"
#include "vexelon/StudyDoc/AncillaryComponent.h"
#include "xml/SOS/Element.h"
#include "xml/SOS/XmlUtils.h"

namespace SA = TavioServerAccessLib;
using Platform::E_FAIL;
using Platform::S_OK;
using SA::ByteString;
using SA::SA_E_CLIENT;
using SA::SA_E_COMMUNICATION;
using SA::SA_E_COMPONENT_DOES_NOT_EXIST;
using SA::SA_E_CORBA;
using SA::SA_E_OUT_OF_DATE;
using SA::SA_E_SERVER;
using SA::SA_E_UNEXPECTED;
using SA::SA_E_VERSION_NOT_SUPPORTED;
using SA::VariantArray;

namespace {

// The option number Create looks up with Options::IsOptionSet; the answer goes to the CORBA and
// the study-authority transports, while the folder transport does not receive it.
constexpr int kStudyReferenceOption = 34;

// --- What each method makes of an exception ----------------------------------

// The kinds of exception a method tells apart, most specific first.
enum class Kind {
  Server,
  Client,
  Communication,
  ComponentDoesNotExist,
  VersionNotSupported,
  OutOfDate,
  Internal,
  Corba,
  Standard,
  // In a clause this takes whatever reaches it, so it belongs last in a table. As the kind of a
  // caught exception it means none of the types Classify names, and then only a clause of this
  // kind takes it.
  Other
};

// What a clause writes into the method's error text.
enum class Text {
  // The caller's error string is left as it was; it is not cleared.
  None,
  Own,                   // the exception's text (what(), the message, Reason, the CORBA description)
  CorbaDescription,      // the CORBA description, also of Calpeno::Internal
  VersionMessage,        // message 0xC0000BFF
  CommunicationMessage,  // message 0xC0000BB8 with the CORBA description
  ClientMessage,         // message 0xC0000C00 with what()
};

// One row of a method's table. The search stops at the first row that matches, so the position of
// a row matters as much as its content: a Standard row placed before a Server row would take the
// server errors too.
struct Clause {
  Kind kind;
  const char* log;  // null: nothing logged
  ACE_Log_Priority priority;
  HRESULT result;
  Text text;
};

// Guarded passes the function, the line and the exception's text to each format, in that order. A
// format may stop early, as kUnknownError does after the line, but it cannot take other arguments
// or take them in another order.
constexpr const char* kServerError = "Function %C, Line %d - Server error: %C\n";
constexpr const char* kClientError = "Function %C, Line %d - Client error: %C\n";
constexpr const char* kCommunicationError = "Function %C, Line %d - Communication error: %C\n";
constexpr const char* kCorbaError = "Function %C, Line %d - CORBA error: %C\n";
constexpr const char* kInternalError = "Function %C, Line %d - Internal error: %C\n";
constexpr const char* kUnexpectedError = "Function %C, Line %d - Unexpected error: %C\n";
constexpr const char* kUndefinedError = "Function %C, Line %d - Undefined error: %C\n";
constexpr const char* kUnknownError = "Function %C, Line %d - Unknown error\n";
constexpr const char* kComponentDoesNotExistError = "Function %C, Line %d - Component does not exist error\n";

// The general builder, on which the shorter ones below rest. Leaving out the text means that the
// caller's error string stays untouched even when the method hands one to Guarded.
constexpr Clause Logged(Kind kind, const char* log, HRESULT result, Text text = Text::None,
                        ACE_Log_Priority priority = LM_DEBUG) {
  return {kind, log, priority, result, text};
}
constexpr Clause Server(HRESULT result, Text text = Text::None) {
  return Logged(Kind::Server, kServerError, result, text);
}
constexpr Clause Client(HRESULT result, Text text = Text::None) {
  return Logged(Kind::Client, kClientError, result, text);
}
constexpr Clause Communication(HRESULT result, Text text = Text::None) {
  return Logged(Kind::Communication, kCommunicationError, result, text);
}
constexpr Clause Standard(HRESULT result, Text text = Text::None, ACE_Log_Priority priority = LM_DEBUG) {
  return Logged(Kind::Standard, kUnexpectedError, result, text, priority);
}
// Logs as a warning unless told otherwise, where the other builders default to debug. It carries
// no error text, so a caller that gets this result can't count on an explanation in its error
// string.
constexpr Clause Unknown(HRESULT result, ACE_Log_Priority priority = LM_WARNING) {
  return Logged(Kind::Other, kUnknownError, result, Text::None, priority);
}
constexpr Clause Corba(HRESULT result, Text text) { return Logged(Kind::Corba, kCorbaError, result, text); }
constexpr Clause Internal(HRESULT result, Text text) {
  return Logged(Kind::Internal, kInternalError, result, text);
}

constexpr Text Own = Text::Own;

// The clauses of each method, in the order the method tests them.
const Clause kCreate[] = {Standard(E_FAIL, Text::None, LM_WARNING), Unknown(E_FAIL)};
// There is no Client row here, so a Framework::Client error falls through to the Standard row and
// comes back as SA_E_UNEXPECTED. GetStudyDoc's table below has one, and there the same error gives
// SA_E_CLIENT together with its text.
const Clause kGetStudyInformation[] = {Server(SA_E_SERVER), Communication(SA_E_COMMUNICATION),
                                       Logged(Kind::Standard, kUndefinedError, SA_E_UNEXPECTED),
                                       Unknown(SA_E_UNEXPECTED)};
const Clause kGetStudyDoc[] = {Server(SA_E_SERVER, Own), Client(SA_E_CLIENT, Own),
                               Communication(SA_E_COMMUNICATION, Own), Standard(SA_E_UNEXPECTED, Own),
                               Unknown(E_FAIL)};
const Clause kGetStudySize[] = {Server(SA_E_SERVER, Own), Communication(SA_E_COMMUNICATION, Own),
                                Standard(SA_E_UNEXPECTED, Own), Unknown(SA_E_UNEXPECTED)};
const Clause kRetrieveAncillaryComponentAndPSNames[] = {
    Server(SA_E_SERVER, Own), Client(SA_E_CLIENT, Own), Communication(SA_E_COMMUNICATION, Own),
    Standard(SA_E_UNEXPECTED, Own), Unknown(E_FAIL)};
const Clause kIsStudyCurrent[] = {
    Logged(Kind::Server, "%t Function %C, Line %d - Server error: %C\n", SA_E_SERVER, Own),
    Standard(SA_E_UNEXPECTED, Own), Unknown(SA_E_UNEXPECTED)};
const Clause kGetPresentationState[] = {Server(SA_E_SERVER, Own), Communication(SA_E_COMMUNICATION, Own),
                                        Standard(SA_E_UNEXPECTED, Own), Unknown(E_FAIL)};
// Without a Standard row, a standard exception, and with it a client error, ends at the last row:
// E_FAIL, logged at debug priority with a format that prints only the function and the line.
const Clause kTransferComponent[] = {
    Logged(Kind::ComponentDoesNotExist, kComponentDoesNotExistError, SA_E_COMPONENT_DOES_NOT_EXIST),
    Server(SA_E_SERVER), Communication(SA_E_COMMUNICATION), Unknown(E_FAIL, LM_DEBUG)};
// Internal has to stand before Corba, because a Corba row also accepts internal errors. The other
// way round, a Calpeno::Internal would come back as SA_E_COMMUNICATION instead of SA_E_SERVER.
const Clause kGetPresentationStateNames[] = {
    Internal(SA_E_SERVER, Own),          Server(SA_E_SERVER, Own),
    Communication(SA_E_COMMUNICATION, Own), Corba(SA_E_COMMUNICATION, Own),
    Standard(E_FAIL, Own, LM_WARNING),   Unknown(E_FAIL)};
// Differs from the table above in the text of an internal error: the CORBA description goes to the
// caller here, the exception's Reason there. The log line shows the Reason in both cases.
const Clause kDeletePresentationState[] = {
    Internal(SA_E_SERVER, Text::CorbaDescription),
    Server(SA_E_SERVER, Own),
    Communication(SA_E_COMMUNICATION, Own),
    Corba(SA_E_COMMUNICATION, Own),
    Standard(E_FAIL, Own, LM_WARNING),
    Logged(Kind::Other, ServerAccessLog::kUnknownException, E_FAIL, Text::None, LM_WARNING)};
// The two study-file rows come before Corba, which would otherwise take them as well. A
// ComponentDoesNotExist has no row of its own and so does end at Corba, as SA_E_CORBA. The
// Standard row also receives client errors, and both come back as SA_E_CLIENT with the message
// wrapped around the exception's text.
const Clause kAddAncillaryComponent[] = {
    Logged(Kind::VersionNotSupported, "Function %C, Line %d - Version not supported\n", SA_E_VERSION_NOT_SUPPORTED,
           Text::VersionMessage),
    Logged(Kind::OutOfDate, "Function %C, Line %d - Out of date component\n", SA_E_OUT_OF_DATE),
    Internal(SA_E_UNEXPECTED, Own),
    Server(SA_E_SERVER, Own),
    Communication(SA_E_COMMUNICATION, Own),
    Corba(SA_E_CORBA, Text::CommunicationMessage),
    Standard(SA_E_CLIENT, Text::ClientMessage),
    Unknown(E_FAIL)};
// The one table without a catch-all row. A plain CORBA exception, a version or out-of-date error,
// or an exception of unknown type matches nothing here and is rethrown to ServerAccessBoundary.
// The rows with a null format return their code without a log line.
const Clause kGetCompressedDICOMHeader[] = {
    Logged(Kind::Server, nullptr, SA_E_SERVER), Logged(Kind::Communication, nullptr, SA_E_COMMUNICATION),
    Logged(Kind::ComponentDoesNotExist, "Component does not exist error\n", SA_E_COMPONENT_DOES_NOT_EXIST),
    Logged(Kind::Internal, "Calpeno internal exception\n", SA_E_UNEXPECTED),
    Logged(Kind::Standard, nullptr, SA_E_UNEXPECTED)};
const Clause kCreatePresentationState[] = {Server(SA_E_SERVER, Own), Communication(SA_E_COMMUNICATION, Own),
                                           Standard(SA_E_UNEXPECTED, Own), Unknown(SA_E_UNEXPECTED)};
const Clause kUpdatePresentationState[] = {Client(SA_E_CLIENT, Own), Server(SA_E_SERVER, Own),
                                           Communication(SA_E_COMMUNICATION, Own), Standard(SA_E_UNEXPECTED, Own),
                                           Unknown(SA_E_UNEXPECTED)};
// A reference to the table above, not a copy: changing a row there changes both methods. The bound
// in the type must equal the number of rows, so adding a sixth row means changing this 5 as well
// or the code does not compile.
const Clause (&kRecoverDeletedImages)[5] = kUpdatePresentationState;
// Shares the four rows of CreatePresentationState, as the next line does for
// GetAncillaryComponent. A client error therefore gives SA_E_UNEXPECTED with its text in these
// three methods, but SA_E_CLIENT in the ones that share the update table.
const Clause (&kGetPresentationStateEntities)[4] = kCreatePresentationState;
const Clause (&kGetAncillaryComponent)[4] = kCreatePresentationState;
// Server and communication errors have no rows of their own, so the Standard row turns them into
// E_FAIL. A CORBA exception other than ComponentDoesNotExist passes that row by and reaches the
// last one.
const Clause kGetComponentSizeInformation[] = {
    Logged(Kind::ComponentDoesNotExist, "Function %C, Line %d - Component does not exist\n",
           SA_E_COMPONENT_DOES_NOT_EXIST),
    Standard(E_FAIL, Text::None, LM_WARNING), Unknown(E_FAIL)};
const Clause kMoveImages[] = {Server(SA_E_SERVER), Communication(SA_E_COMMUNICATION), Standard(SA_E_UNEXPECTED),
                              Unknown(SA_E_UNEXPECTED)};
const Clause kRetrieveMLUTInversionInfo[] = {
    Server(SA_E_SERVER), Communication(SA_E_COMMUNICATION),
    Logged(Kind::ComponentDoesNotExist, kComponentDoesNotExistError, SA_E_COMPONENT_DOES_NOT_EXIST),
    Standard(SA_E_UNEXPECTED), Unknown(SA_E_UNEXPECTED)};
const Clause kDeleteStudy[] = {Server(SA_E_SERVER), Communication(SA_E_COMMUNICATION),
                               Standard(E_FAIL, Text::None, LM_WARNING), Unknown(E_FAIL)};

// The exception in flight, told apart: its kind, its own text and, for a
// CORBA exception, its description.
struct Caught {
  // The default stands when Classify ends in its catch-all handler, which sets nothing; both texts
  // are then empty.
  Kind kind = Kind::Other;
  std::string text;
  // Filled for the CORBA kinds only, including the study-file errors and Calpeno::Internal; empty
  // for framework and standard exceptions.
  std::string description;
};

// Rethrows the exception being handled in order to sort it by type, so it may be called only from
// within a catch block: a bare throw with nothing in flight ends the process through
// std::terminate. The handlers run from derived to base type, since the first that fits wins: the
// framework errors before std::exception, the study-file errors and Calpeno::Internal before
// CORBA::Exception.
Caught Classify() {
  Caught c;
  try {
    throw;
  } catch (const Framework::Server& e) {
    c = {Kind::Server, e.what(), {}};
  } catch (const Framework::Client& e) {
    c = {Kind::Client, e.what(), {}};
  } catch (const Framework::Communication& e) {
    c = {Kind::Communication, e.what(), {}};
  } catch (const VqkStudyFile::ComponentDoesNotExist& e) {
    c = {Kind::ComponentDoesNotExist, CorbaExceptionText(e), CorbaExceptionText(e)};
  } catch (const VqkStudyFile::VersionNotSupported& e) {
    c = {Kind::VersionNotSupported, CorbaExceptionText(e), CorbaExceptionText(e)};
  } catch (const VqkStudyFile::OutOfDateAncillaryComponent& e) {
    c = {Kind::OutOfDate, CorbaExceptionText(e), CorbaExceptionText(e)};
  } catch (const Calpeno::Internal& e) {
    // Building a std::string from a null pointer is undefined, so a missing Reason becomes an
    // empty text. The description is kept beside it because some tables report that one instead.
    c = {Kind::Internal, e.Reason.in() ? e.Reason.in() : "", CorbaExceptionText(e)};
  } catch (const CORBA::Exception& e) {
    c = {Kind::Corba, CorbaExceptionText(e), CorbaExceptionText(e)};
  } catch (const std::exception& e) {
    c = {Kind::Standard, e.what(), {}};
  } catch (...) {
  }
  return c;
}

// The clause kinds an exception of `kind` may meet, nearest first: a
// framework error with no clause of its own is a standard exception, a
// study-file or internal error a CORBA exception.
bool Matches(Kind clause, Kind kind) {
  // Guarded asks this row by row, so an exact match is not preferred over a wider one that stands
  // earlier; the order of the table alone decides. For example, in kGetStudySize a Client error
  // passes Server and Communication, matches Standard, and returns SA_E_UNEXPECTED with its own
  // text.
  if (clause == kind || clause == Kind::Other) return true;
  switch (kind) {
    case Kind::Server:
    case Kind::Client:
    case Kind::Communication:
      return clause == Kind::Standard;
    case Kind::ComponentDoesNotExist:
    case Kind::VersionNotSupported:
    case Kind::OutOfDate:
    case Kind::Internal:
      return clause == Kind::Corba;
    default:
      // Corba, Standard and Other have no wider kind than the catch-all. A plain CORBA exception
      // in a table without a Corba row, such as kGetStudyDoc, thus passes Standard by and takes
      // the last row, E_FAIL.
      return false;
  }
}

// The clause chooses the text, not the kind of the exception. The choices that use the description
// are of use only in rows that take CORBA kinds, because it is empty for the others.
std::string ErrorText(Text text, const Caught& c) {
  switch (text) {
    case Text::Own:
      return c.text;
    case Text::CorbaDescription:
      return c.description;
    case Text::VersionMessage:
      return Framework::MessageText(Framework::MSG_VERSION_NOT_SUPPORTED);
    case Text::CommunicationMessage:
      return Framework::MessageText(Framework::MSG_COMMUNICATION_FAILED, c.description);
    case Text::ClientMessage:
      return Framework::MessageText(Framework::MSG_ANCILLARY_NOT_FOUND, c.text);
    case Text::None:
      break;
  }
  return {};
}

// Runs `body`; an exception goes to the first matching clause, which logs,
// writes the error text and gives the result. An exception that no clause
// takes is the module's boundary's (ServerAccessConventions.h).
template <size_t N, class Body>
HRESULT Guarded(const char* function, int line, const Clause (&clauses)[N], std::string* error, Body&& body) {
  // The boundary lies outside the try block, so it receives both what the handler rethrows and
  // what the handler itself throws, for instance while building a message. The line in the log is
  // that of the Guarded call in the method, not the place where the exception arose.
  return ServerAccessBoundary(function, line, [&]() -> HRESULT {
    try {
      return body();
    } catch (...) {
      // Holds the exception beyond Classify, which throws and catches it once more, so that the
      // very same one can go on to the boundary if the loop finds no row for it.
      const std::exception_ptr inFlight = std::current_exception();
      const Caught c = Classify();
      for (const Clause& clause : clauses) {
        if (!Matches(clause.kind, c.kind)) continue;
        if (clause.log) CALPENO_LOG(clause.priority, clause.log, function, line, c.text.c_str());
        // Needs both a string to write to and a row that has a text. Methods that pass null for
        // the string still get the log line and the result code of the row.
        if (error && clause.text != Text::None) *error = TVSADataAdaptor::ToCOM(ErrorText(clause.text, c).c_str());
        return clause.result;
      }
      // Reached only when a table has no catch-all row, which is the case for
      // GetCompressedDICOMHeader.
      std::rethrow_exception(inFlight);
    }
  });
}

// --- Conversions ---------------------------------------------------------------

ACE_CString Narrow(const std::string& text) { return TVSADataAdaptor::FromCOM(text); }

// Points into the caller's own string and so holds only as long as that string does. An absent
// value gives null; a present but empty one gives a pointer that is not null, with a size of 0.
const unsigned char* BytesOf(const ByteString& bytes) {
  return bytes ? reinterpret_cast<const unsigned char*>(bytes->data()) : nullptr;
}
size_t SizeOf(const ByteString& bytes) { return bytes ? bytes->size() : 0; }

// Copies the bytes, so the source may be freed or unlocked afterwards. Null or zero length gives a
// present, empty string and not an absent one.
ByteString ByteStringOf(const void* data, size_t length) {
  if (!data || !length) return std::string();
  return std::string(static_cast<const char*>(data), length);
}

// A size from the caller must lie within the bytes it sent.
bool WithinSent(int64_t size, const ByteString& bytes) {
  // The wide signed parameter takes both the unsigned 32-bit sizes and the signed 32-bit length of
  // the callers without changing their value. With 10 bytes sent, 0 to 10 pass while 11 and -1
  // fail. A size below the sent length is allowed, and the transport then gets the smaller figure.
  // With an absent string only 0 passes.
  return size >= 0 && static_cast<uint64_t>(size) <= SizeOf(bytes);
}

void LogTrace(const char* format, const char* function, int line) {
  CALPENO_LOG(LM_DEBUG, format, function, line);
}

// What an object holds until Create (or Attach) gives it a study transport:
// every operation refuses as a client error, which each method turns into
// its result code, so no method ever reaches for a transport that is not
// there.
class UncreatedStudyTransport final : public SAStudyTransportBase {
 public:
  // GetURL, GetHost and GetMetaData are not overridden in this class, so on an object without a
  // real transport the base class answers them from what it was built with here, and they do not
  // go through Refuse.
  UncreatedStudyTransport() : SAStudyTransportBase("", "", false, Configuration::LocationConfiguration::LOCAL) {}

  void GetCoefficients(unsigned long, Request&) override { Refuse(); }
  void BuildRemoteVolume(std::vector<ACE_CString>) override { Refuse(); }
  void GetSlice(SliceRequest*, ACE_CString) override { Refuse(); }
  bool OpenStudyDoc() override { Refuse(); }
  int IsStudyCurrent() override { Refuse(); }
  void GetStudyMetaData(StudySOR&, const char*) override { Refuse(); }
  void ListPresentationStates(std::vector<ACE_CString>&) override { Refuse(); }
  void CreatePresentationState(const ACE_CString&, const unsigned char*, unsigned long, const ACE_CString*) override {
    Refuse();
  }
  void UpdatePresentationState(const ACE_CString&, const ACE_CString&, const unsigned char*, unsigned long,
                               const ACE_CString*) override {
    Refuse();
  }
  void GetPresentationState(const ACE_CString&, unsigned char*&, unsigned long&) override { Refuse(); }
  void DeletePresentationState(const ACE_CString&, const ACE_CString*) override { Refuse(); }
  int GetPresentationStateEntities(std::vector<StudyDoc::XmlZEntity>&) override { Refuse(); }
  void TransferComponent(unsigned int, const ACE_CString&, RequestPriority, short, ImageEntity*&) override { Refuse(); }
  void GetStudySize(uint64_t&, uint64_t&) override { Refuse(); }
  ImageInitResponse* ImageInit(const ACE_CString&, RequestPriority, short) override { Refuse(); }
  Part10Header* GetCompressedDICOMHeader(const ACE_CString&, const ACE_CString&, RequestPriority, bool) override {
    Refuse();
  }
  void GetComponentSizeInformation(const ACE_CString&, const ACE_CString&, unsigned&, unsigned&, unsigned&) override {
    Refuse();
  }
  MLUTInversionInfo* RetrieveMLUTInversionInfo(const ACE_CString&) override { Refuse(); }
  int GetAncillaryComponent(unsigned char*&, unsigned long&) override { Refuse(); }
  int RecoverDeletedImages(const unsigned char*, long, const ACE_CString*) override { Refuse(); }
  int AcceptDuplicateStudyUID(AncillaryComponentPtr&, const ACE_CString*) override { Refuse(); }
  void RetrieveAncillaryComponentAndPSNames() override { Refuse(); }
  long GetStudyInformation(StudyFileTypes::StudyInformation) override { Refuse(); }
  int AddAncillaryComponent(const ACE_CString&, const unsigned char*, int) override { Refuse(); }
  void MoveImages(MoveImageParams&, ACE_CString&) override { Refuse(); }
  bool DeleteStudy(const ACE_CString&) override { Refuse(); }
  bool SendStudyAuditMessage(const ACE_CString&, const ACE_CString&, const ACE_CString&, const ACE_CString&,
                             const ACE_CString&, const ACE_CString&, const StudyFileTypes::AccessType&) override {
    Refuse();
  }
  int GetNumRequests() const override { Refuse(); }
  int GetNumImageInitRequests() const override { Refuse(); }
  const std::vector<ACE_CString>& GetPSNames() override { Refuse(); }
  AncillaryComponentPtr& GetAncillaryComponentPtr() override { Refuse(); }

 private:
  // The attribute lets the overrides above that have a result do without a return statement. It
  // rests on ClientError throwing: if that call ever came back, running off the end of this
  // function would be undefined behaviour.
  [[noreturn]] static void Refuse() {
    Framework::ErrorManager::Instance().ClientError(
        Framework::MessageText(Framework::MSG_CLIENT_ERROR, "the study transport was never created"), __FILE__,
        __LINE__);
  }
};

}  // namespace

// --- Object ----------------------------------------------------------------------

SAStudyTransport::Callback::~Callback() = default;

// The transport pointer is set from the start and is only ever replaced by another object, so the
// methods use it without a null test. The module lock taken here is given back in the destructor,
// one for each object.
SAStudyTransport::SAStudyTransport() : transport(std::make_unique<UncreatedStudyTransport>()) {
  TavioServerAccessModule::LockModule();
}

SAStudyTransport::~SAStudyTransport() {
  // Members are normally destroyed after the destructor's body has run. Without this explicit
  // reset the transport would go only after the module had been unlocked, with its code perhaps no
  // longer held in memory.
  transport.reset();
  TavioServerAccessModule::UnlockModule();
}

HRESULT SAStudyTransport::QueryInterface(const Platform::IID& iid, void** object) {
  if (!object) return Platform::E_POINTER;
  // IUnknown is answered through the study interface, because the object reaches IUnknown by two
  // bases and COM identifies an object by getting the same IUnknown pointer on each query.
  if (iid == Platform::IID_IUnknown || iid == SA::IID_ISAStudyTransport) {
    *object = static_cast<SA::ISAStudyTransport*>(this);
  } else if (iid == Platform::IID_ISupportErrorInfo) {
    *object = static_cast<Platform::ISupportErrorInfo*>(this);
  } else {
    *object = nullptr;
    return Platform::E_NOINTERFACE;
  }
  // The reference belongs to the caller, who must release it. It is added only on success; an
  // unknown interface gives a null pointer and no reference.
  AddRef();
  return S_OK;
}

uint32_t SAStudyTransport::AddRef() { return ++references_; }

// For a holder of a plain pointer that may race with the last Release. A simple increment could
// lift the count from 0 to 1 while the object is being deleted. Here the exchange succeeds only if
// the count is still the non-zero value just read; when it fails, it loads the current value into
// count and the loop tests that for zero again.
bool SAStudyTransport::AddRefIfAlive() {
  uint32_t count = references_.load();
  while (count != 0)
    if (references_.compare_exchange_weak(count, count + 1)) return true;
  return false;
}

// The count is kept in a local because the member is gone after the delete. The callback is told
// while the object still exists, with the count already at 0, so AddRefIfAlive refuses from that
// moment on. A callback that has been set must therefore outlive the object or be cleared first.
uint32_t SAStudyTransport::Release() {
  const uint32_t left = --references_;
  if (left == 0) {
    if (Callback* registry = callback.load()) registry->OnRelease(this);
    delete this;
  }
  return left;
}

HRESULT SAStudyTransport::InterfaceSupportsErrorInfo(const Platform::IID& iid) {
  return iid == SA::IID_ISAStudyTransport ? S_OK : Platform::S_FALSE;
}

// Takes ownership of a transport made elsewhere, in place of Create. The pointer comes by value,
// so when the call is refused because a transport is already there, the one offered is destroyed
// on return.
HRESULT SAStudyTransport::Attach(std::unique_ptr<SAStudyTransportBase> made) {
  if (created || !made) return E_FAIL;
  transport = std::move(made);
  created = true;
  return S_OK;
}

// --- Methods ---------------------------------------------------------------------

HRESULT SAStudyTransport::Create(const std::string& studyUID, const std::string& studyURL,
                                 SA::eTransportType transportType, const std::string& patientName,
                                 const std::string& patientID, const std::string& accessionNumber,
                                 const std::string& vqkCoeffConnection, SA::eHostLocation hostLocation,
                                 int32_t nIsWAN, int32_t bEnableProxy) {
  static const char* const kName = "SAStudyTransport::Create";
  LogTrace(ServerAccessLog::kEnterLine, kName, __LINE__);
  return Guarded(kName, __LINE__, kCreate, nullptr, [&]() -> HRESULT {
    // The flag is set only after a transport has been installed, so a Create that failed may be
    // tried again, while one that succeeded can't be repeated.
    if (created) {
      LogTrace(ServerAccessLog::kExitRefusedLine, kName, __LINE__);
      return E_FAIL;
    }
    const ACE_CString uid = Narrow(studyUID);
    if (uid.length() == 0) {
      CALPENO_LOG(LM_ERROR, "SAStudyTransport::Create - Empty study UID\n");
      return E_FAIL;
    }
    ServerAccessSession& session = ServerAccessSession::Instance();
    // Happens before the transport type is looked at: the setting goes to the study-authority
    // transport the session holds, if it has one, even when this study uses another type or the
    // creation fails further down.
    if (SADevivOroradezuTransport* studyAuthority = session.GetDevivOroradezuTransport())
      studyAuthority->SetEnableProxy(bEnableProxy != 0);
    const ACE_CString connection = Narrow(vqkCoeffConnection);
    const ACE_CString accession = Narrow(accessionNumber);
    const ACE_CString patient = Narrow(patientID);
    const ACE_CString name = Narrow(patientName);
    const ACE_CString url = Narrow(studyURL);

    // Each path builds into this local. The object's own transport is replaced only after success,
    // so after a failure the refusing one is still in place. Leaving the switch with this pointer
    // null is how a case reports failure.
    std::unique_ptr<SAStudyTransportBase> made;
    try {
      switch (transportType) {
        case SA::TRANSPORT_TYPE_CORBA: {
          const VqkStudyURL parsed(url);
          SACORBATransport* const orb = session.GetCORBATransport();
          if (!orb) {
            CALPENO_LOG(LM_ERROR, "SAStudyTransport::Create - %C\n", "no CORBA session");
            break;
          }
          // This transport needs a second step, its own Create, and counts as made only if that
          // returns 0. Otherwise the local pointer destroys it at the end of the case and the call
          // ends in E_FAIL.
          auto corba = std::make_unique<SACORBAStudyTransport>(parsed, orb, TVSADataAdaptor::FromCOM(hostLocation));
          if (corba->Create(uid, parsed, name, patient, accession, Options::IsOptionSet(kStudyReferenceOption),
                            connection, nIsWAN != 0, StudyFileTypes::VIEWING) == 0)
            made = std::move(corba);
          break;
        }
        case SA::TRANSPORT_TYPE_DEVIVORORADEZU: {
          const VqkStudyURL parsed(url);
          SADevivOroradezuTransport* const studyAuthority = session.GetDevivOroradezuTransport();
          if (!studyAuthority) {
            CALPENO_LOG(LM_ERROR, "SAStudyTransport::Create - %C\n", "no study-authority session");
            break;
          }
          // Complete once constructed, with no second step to test; a failure shows as an
          // exception, which the kCreate table turns into E_FAIL.
          made = std::make_unique<SADevivOroradezuStudyTransport>(
              parsed, studyAuthority, Options::IsOptionSet(kStudyReferenceOption), session.GetServerUrl(),
              TVSADataAdaptor::FromCOM(hostLocation));
          break;
        }
        case SA::TRANSPORT_TYPE_FS:  // the URL is the study folder's path, not parsed
          made = std::make_unique<SAFSStudyTransport>(uid, url);
          break;
        // An unknown transport type leaves the pointer null and so gives E_FAIL below.
        default:
          break;
      }
    } catch (const BadlyFormedUrl& e) {
      // Parsing the URL in the CORBA and study-authority cases can throw this. It is caught here
      // so that the log names the bad URL's error; the pointer is still null, and the test below
      // returns E_FAIL.
      CALPENO_LOG(LM_ERROR, "SAStudyTransport::Create - %C\n", e.what());
    }
    if (!made) return E_FAIL;
    transport = std::move(made);
    created = true;
    LogTrace(ServerAccessLog::kExitLine, kName, __LINE__);
    return S_OK;
  });
}

HRESULT SAStudyTransport::GetStudyInformation(SA::eStudyInfoIndex studyInfoIndex, uint32_t* pInfo) {
  static const char* const kName = "SAStudyTransport::GetStudyInformation";
  LogTrace(ServerAccessLog::kEnterLine, kName, __LINE__);
  return Guarded(kName, __LINE__, kGetStudyInformation, nullptr, [&]() -> HRESULT {
    *pInfo = static_cast<uint32_t>(transport->GetStudyInformation(TVSADataAdaptor::FromCOM(studyInfoIndex)));
    LogTrace(ServerAccessLog::kExitLine, kName, __LINE__);
    return S_OK;
  });
}

HRESULT SAStudyTransport::GetStudyDoc(VariantArray* pvaURL, VariantArray* pvaXMLData, std::string* pbstrError) {
  static const char* const kName = "SAStudyTransport::GetStudyDoc";
  LogTrace(ServerAccessLog::kEnterLine, kName, __LINE__);
  return Guarded(kName, __LINE__, kGetStudyDoc, pbstrError, [&]() -> HRESULT {
    SAStudyTransportBase::MetaData& metaData = transport->GetMetaData();
    // Opens the document only when no valid metadata is kept, so repeated calls answer from the
    // first opening until IsStudyCurrent clears it. The reference was taken before the opening and
    // is read after it, so OpenStudyDoc must fill this same object and not put another in its
    // place.
    if (!metaData.IsValid() && !transport->OpenStudyDoc()) {
      LogTrace(ServerAccessLog::kExitRefusedLine, kName, __LINE__);
      return E_FAIL;
    }
    // Either list may come back absent, which is not an error: the caller then gets an empty array
    // in its place. Only a false from GetEntityData fails the call.
    std::optional<Framework::ByteStringArray> names, data;
    if (!metaData.GetEntityData(names, data)) return E_FAIL;
    *pvaURL = names ? std::move(*names) : VariantArray();
    *pvaXMLData = data ? std::move(*data) : VariantArray();
    LogTrace(ServerAccessLog::kExitLine, kName, __LINE__);
    return S_OK;
  });
}

HRESULT SAStudyTransport::GetStudySize(int64_t* pnPixelFileSize, int64_t* pnMetaDataFileSize,
                                       const std::string* /*pbstrError: nothing comes back through it*/) {
  static const char* const kName = "SAStudyTransport::GetStudySize";
  LogTrace(ServerAccessLog::kEnterLine, kName, __LINE__);
  return Guarded(kName, __LINE__, kGetStudySize, nullptr, [&]() -> HRESULT {
    // Received in locals first, so that an exception from the transport leaves both of the
    // caller's sizes unchanged.
    uint64_t pixels = 0, metaData = 0;
    transport->GetStudySize(pixels, metaData);
    *pnPixelFileSize = static_cast<int64_t>(pixels);
    *pnMetaDataFileSize = static_cast<int64_t>(metaData);
    LogTrace(ServerAccessLog::kExitLine, kName, __LINE__);
    return S_OK;
  });
}

HRESULT SAStudyTransport::GetURL(std::string* bstrURL) {
  static const char* const kName = "SAStudyTransport::GetURL";
  LogTrace(ServerAccessLog::kEnterLine, kName, __LINE__);
  // No clause table here: an exception goes directly to the boundary, which gives the result code.
  return ServerAccessBoundary(kName, __LINE__, [&]() -> HRESULT {
    *bstrURL = TVSADataAdaptor::ToCOM(transport->GetURL());
    LogTrace(ServerAccessLog::kExitLine, kName, __LINE__);
    return S_OK;
  });
}

HRESULT SAStudyTransport::GetHost(std::string* pbstrHost) {
  static const char* const kName = "SAStudyTransport::GetHost";
  LogTrace(ServerAccessLog::kEnterLine, kName, __LINE__);
  return ServerAccessBoundary(kName, __LINE__, [&]() -> HRESULT {
    *pbstrHost = TVSADataAdaptor::ToCOM(transport->GetHost());
    LogTrace(ServerAccessLog::kExitLine, kName, __LINE__);
    return S_OK;
  });
}

HRESULT SAStudyTransport::GetCoefficients(int32_t /*nVersion*/, const SA::SAREQUEST* /*pRequest*/) { return S_OK; }

HRESULT SAStudyTransport::RetrieveAncillaryComponentAndPSNames(ByteString* pvaAncillaryComponent,
                                                               VariantArray* pvaPSNames, std::string* pbstrError) {
  static const char* const kName = "SAStudyTransport::RetrieveAncillaryComponentAndPSNames";
  LogTrace(ServerAccessLog::kEnterLine, kName, __LINE__);
  return Guarded(kName, __LINE__, kRetrieveAncillaryComponentAndPSNames, pbstrError, [&]() -> HRESULT {
    // Must come first: the component and the presentation-state names read below are what this
    // call leaves in the transport.
    transport->RetrieveAncillaryComponentAndPSNames();
    // A transport without the component raises the smart pointer's
    // standard exception here.
    const SAStudyTransportBase::AncillaryComponentPtr& component = transport->GetAncillaryComponentPtr();
    const Calpeno::auto_ptr<SOS::Element> tree = component->writeSOS();
    OutputZMemStream stream(5120, 0, nullptr, 9);
    SOS::XmlUtils::streamOut(*tree, stream, SOS::XmlUtils::BY_KEY, ACE_CString());
    // The stream has to be flushed before its data and position are read, so that the length
    // covers the whole of what was written.
    stream.Flush();
    *pvaAncillaryComponent = ByteStringOf(stream.Data(), static_cast<size_t>(stream.CurPos()));
    const std::vector<ACE_CString>& names = transport->GetPSNames();
    // Without names the caller's array is left as it was, not emptied. The component's bytes have
    // been handed over by then.
    if (!names.empty()) *pvaPSNames = TVSADataAdaptor::STDToCOMVector(names);
    LogTrace(ServerAccessLog::kExitLine, kName, __LINE__);
    return S_OK;
  });
}

HRESULT SAStudyTransport::IsStudyCurrent(int32_t* pbCurrent, std::string* pbstrError) {
  static const char* const kName = "SAStudyTransport::IsStudyCurrent";
  LogTrace(ServerAccessLog::kEnterLine, kName, __LINE__);
  return Guarded(kName, __LINE__, kIsStudyCurrent, pbstrError, [&]() -> HRESULT {
    *pbCurrent = transport->IsStudyCurrent();
    // Only 0 counts as out of date. Another value is passed on as it came, and the kept metadata
    // stays.
    if (*pbCurrent == 0) transport->GetMetaData().Clear();  // the next GetStudyDoc opens it again
    LogTrace(ServerAccessLog::kExitLine, kName, __LINE__);
    return S_OK;
  });
}

HRESULT SAStudyTransport::GetPresentationState(const std::string& bstrPSName, ByteString* pbstrData,
                                               std::string* pbstrError) {
  static const char* const kName = "SAStudyTransport::GetPresentationState";
  LogTrace(ServerAccessLog::kEnterLine, kName, __LINE__);
  return Guarded(kName, __LINE__, kGetPresentationState, pbstrError, [&]() -> HRESULT {
    unsigned char* bytes = nullptr;
    unsigned long length = 0;
    transport->GetPresentationState(Narrow(bstrPSName), bytes, length);
    // The transport hands over an array that this pointer frees with delete[], so it must have
    // been allocated with new[]. Ownership is taken before the copy, so the bytes are freed even
    // if copying throws.
    const std::unique_ptr<unsigned char[]> owned(bytes);
    *pbstrData = ByteStringOf(bytes, length);
    LogTrace(ServerAccessLog::kExitLine, kName, __LINE__);
    return S_OK;
  });
}

HRESULT SAStudyTransport::TransferComponent(uint32_t nVersion, const std::string& bstrImageUID,
                                            SA::eRequestPriority priority, int16_t nQuantLevel,
                                            SA::IMAGEENTITY* pImageEntity) {
  static const char* const kName = "SAStudyTransport::TransferComponent";
  return Guarded(kName, __LINE__, kTransferComponent, nullptr, [&]() -> HRESULT {
    ImageEntity* entity = nullptr;
    transport->TransferComponent(nVersion, Narrow(bstrImageUID), TVSADataAdaptor::FromCOM(priority), nQuantLevel,
                                 entity);
    // The transport gives the entity away through the plain pointer; from here it is freed on each
    // way out, including the two refusals below.
    const std::unique_ptr<ImageEntity> owned(entity);
    if (!entity) {
      CALPENO_LOG(LM_DEBUG, "Function: %C, Line: %d, Failed to retrieve ImageEntity from server\n", kName, __LINE__);
      return SA_E_COMMUNICATION;
    }
    // The bytes sent so far end at offset + sent size; they must lie within
    // the entity's allocation and the bytes it holds.
    const uint64_t end = uint64_t(entity->offset) + entity->sentSize;
    // The end is computed in 64 bits so that a large offset and size can't wrap: in 32 bits
    // 4294967000 + 500 would come to 204 and pass. Both limits are tested because the copy below
    // reads from the data actually held, which may be shorter than the allocation the entity
    // states.
    if (end > entity->allocatedSize || end > entity->data.size()) {
      CALPENO_LOG(LM_ERROR,
                  "Function: %C, Line: %d, ImageEntity from server ends at %Q, past its %u allocated bytes\n", kName,
                  __LINE__, static_cast<ACE_UINT64>(end), entity->allocatedSize);
      return SA_E_COMMUNICATION;
    }
    pImageEntity->bstrImageUID = TVSADataAdaptor::ToCOM(entity->imageUID);
    pImageEntity->lOffset = entity->offset;
    pImageEntity->lSentSize = entity->sentSize;
    pImageEntity->lUsedSize = entity->usedSize;
    pImageEntity->lAllocatedSize = entity->allocatedSize;
    // The bytes start at the beginning of the entity, not at its offset, so the offset sent along
    // still counts from the first byte. With offset 100 and sent size 50 the caller receives 150
    // bytes, the newest 50 of them from position 100.
    pImageEntity->bstrData = ByteStringOf(entity->data.data(), static_cast<size_t>(end));
    return S_OK;
  });
}

HRESULT SAStudyTransport::GetPresentationStateNames(VariantArray* pvaNames, std::string* pbstrError) {
  return Guarded("SAStudyTransport::GetPresentationStateNames", __LINE__, kGetPresentationStateNames, pbstrError,
                 [&]() -> HRESULT {
                   std::vector<ACE_CString> names;
                   transport->ListPresentationStates(names);
                   *pvaNames = TVSADataAdaptor::STDToCOMVector(names);
                   return S_OK;
                 });
}

HRESULT SAStudyTransport::DeletePresentationState(const std::string& bstrPSName, std::string* pbstrError) {
  return Guarded("SAStudyTransport::DeletePresentationState", __LINE__, kDeletePresentationState, pbstrError,
                 [&]() -> HRESULT {
                   transport->DeletePresentationState(Narrow(bstrPSName), nullptr);
                   return S_OK;
                 });
}

HRESULT SAStudyTransport::AddAncillaryComponent(const std::string& bstrVersion, const ByteString& pbstrXMLEntity,
                                                std::string* pbstrError) {
  return Guarded("SAStudyTransport::AddAncillaryComponent", __LINE__, kAddAncillaryComponent, pbstrError,
                 [&]() -> HRESULT {
                   // The transport takes the length as an int, and a larger size would be changed
                   // by the cast. This refusal is a plain return, not an exception, so nothing is
                   // logged and the error string stays as it was.
                   if (SizeOf(pbstrXMLEntity) > static_cast<size_t>(INT_MAX)) return Platform::E_INVALIDARG;
                   const int result = transport->AddAncillaryComponent(
                       Narrow(bstrVersion), BytesOf(pbstrXMLEntity), static_cast<int>(SizeOf(pbstrXMLEntity)));
                   // A non-zero result is a failure without an exception, so it too comes back
                   // without an error text.
                   return result == 0 ? S_OK : E_FAIL;
                 });
}

HRESULT SAStudyTransport::GetCompressedDICOMHeader(const std::string& SeriesUID, const std::string& ImageUID,
                                                   SA::eRequestPriority priority, int32_t bUpdateHeaderDefault,
                                                   int32_t* pHeaderSize, ByteString* pHeaderData) {
  return Guarded("SAStudyTransport::GetCompressedDICOMHeader", __LINE__, kGetCompressedDICOMHeader, nullptr,
                 [&]() -> HRESULT {
                   MemoryAllocation* allocation = nullptr;
                   transport->GetCompressedDICOMHeader(Narrow(SeriesUID), Narrow(ImageUID),
                                                       TVSADataAdaptor::FromCOM(priority), bUpdateHeaderDefault != 0,
                                                       nullptr, &allocation);
                   // Tested before the guard below is set up, whose deleter calls a method on the
                   // allocation.
                   if (!allocation) return E_FAIL;
                   // The cache keeps the header; our lock on it ends here, whatever happens.
                   const std::unique_ptr<MemoryAllocation, void (*)(MemoryAllocation*)> locked(
                       allocation, [](MemoryAllocation* held) { held->UnlockAllocation(); });
                   // The size and the bytes are read while the lock is held. The caller gets a
                   // copy, since the pointer into the allocation must not be used once the lock is
                   // released at the end of this body.
                   const uint32_t size = allocation->RequestedSizeInBytes();
                   *pHeaderData = ByteStringOf(allocation->GetAllocation(), size);
                   *pHeaderSize = static_cast<int32_t>(size);
                   return S_OK;
                 });
}

HRESULT SAStudyTransport::CreatePresentationState(const std::string& bstrName, const ByteString& bstrData,
                                                  uint32_t lSize, const std::string& bstrProcedureStepKey,
                                                  std::string* pbstrError) {
  return Guarded("SAStudyTransport::CreatePresentationState", __LINE__, kCreatePresentationState, pbstrError,
                 [&]() -> HRESULT {
                   // Checked before the transport sees the data, because it receives only a
                   // pointer and this size and would read past the end if the size were larger
                   // than what was sent.
                   if (!WithinSent(lSize, bstrData)) return Platform::E_INVALIDARG;
                   const ACE_CString key = Narrow(bstrProcedureStepKey);
                   // The key is passed on even when it is empty, unlike in UpdatePresentationState
                   // and RecoverDeletedImages, which pass null for an empty one.
                   transport->CreatePresentationState(Narrow(bstrName), BytesOf(bstrData), lSize, &key);
                   return S_OK;
                 });
}

HRESULT SAStudyTransport::UpdatePresentationState(const std::string& bstrName, const std::string& bstrNewName,
                                                  const ByteString& bstrData, uint32_t lSize,
                                                  const std::string& bstrStudyProcedureStepKey,
                                                  std::string* pbstrError) {
  return Guarded("SAStudyTransport::UpdatePresentationState", __LINE__, kUpdatePresentationState, pbstrError,
                 [&]() -> HRESULT {
                   if (!WithinSent(lSize, bstrData)) return Platform::E_INVALIDARG;
                   const ACE_CString key = Narrow(bstrStudyProcedureStepKey);
                   // An empty key becomes a null pointer, so the transport can tell that none was
                   // given. The key is a local, and its address holds only for the length of this
                   // call.
                   transport->UpdatePresentationState(Narrow(bstrName), Narrow(bstrNewName), BytesOf(bstrData),
                                                      lSize, key.length() ? &key : nullptr);
                   return S_OK;
                 });
}

HRESULT SAStudyTransport::RecoverDeletedImages(const ByteString& bstrData, int32_t nLength,
                                               const std::string& bstrStudyProcedureStepKey,
                                               std::string* pbstrError) {
  return Guarded("SAStudyTransport::RecoverDeletedImages", __LINE__, kRecoverDeletedImages, pbstrError,
                 [&]() -> HRESULT {
                   // The length is signed here, so this also turns away a negative one before it
                   // reaches the transport.
                   if (!WithinSent(nLength, bstrData)) return Platform::E_INVALIDARG;
                   const ACE_CString key = Narrow(bstrStudyProcedureStepKey);
                   const int result =
                       transport->RecoverDeletedImages(BytesOf(bstrData), nLength, key.length() ? &key : nullptr);
                   return result == 0 ? S_OK : E_FAIL;
                 });
}

HRESULT SAStudyTransport::GetPresentationStateEntities(VariantArray* pvaPSNames, VariantArray* pvaPSEntities,
                                                       std::string* pbstrError) {
  return Guarded("SAStudyTransport::GetPresentationStateEntities", __LINE__, kGetPresentationStateEntities,
                 pbstrError, [&]() -> HRESULT {
                   std::vector<StudyDoc::XmlZEntity> entities;
                   if (transport->GetPresentationStateEntities(entities) != 0) return E_FAIL;
                   // A study without entities is a success, and both of the caller's arrays are
                   // left as they were.
                   if (entities.empty()) return S_OK;
                   // The two arrays run in parallel: the name at one position belongs to the bytes
                   // at the same position, so both must grow together in the loop. They are filled
                   // as locals and moved out at the end, so an exception halfway leaves the caller
                   // without a half-filled pair.
                   VariantArray names, bytes;
                   for (const StudyDoc::XmlZEntity& entity : entities) {
                     names.push_back(TVSADataAdaptor::ToCOM(entity.name));
                     bytes.push_back(ByteStringOf(entity.data, entity.length));
                   }
                   *pvaPSNames = std::move(names);
                   *pvaPSEntities = std::move(bytes);
                   return S_OK;
                 });
}

HRESULT SAStudyTransport::GetAncillaryComponent(ByteString* pbstrData, uint32_t* plSize, std::string* bstrError) {
  static const char* const kName = "SAStudyTransport::GetAncillaryComponent";
  return Guarded(kName, __LINE__, kGetAncillaryComponent, bstrError, [&]() -> HRESULT {
    unsigned char* bytes = nullptr;
    unsigned long length = 0;
    const int result = transport->GetAncillaryComponent(bytes, length);
    const std::unique_ptr<unsigned char[]> owned(bytes);
    *plSize = static_cast<uint32_t>(length);
    // The call returns S_OK whether or not the component is there, so a caller must look beyond
    // the result code. With 0 it gets the bytes; with 1 the data is left untouched and the error
    // string says so, which means a string has to be supplied.
    if (result == 0)
      *pbstrData = ByteStringOf(bytes, length);
    else if (result == 1)
      *bstrError = "Component not found";
    LogTrace(ServerAccessLog::kExitLine, kName, __LINE__);
    return S_OK;
  });
}

HRESULT SAStudyTransport::GetComponentSizeInformation(const std::string& bstrSeriesUID,
                                                      const std::string& bstrImageKey,
                                                      uint32_t* pComponentSizeInBytes,
                                                      uint32_t* pPart10HeaderSizeInBytes,
                                                      uint32_t* pPart10EstimatedFrameSizeInBytes,
                                                      std::string* /*pbstrError: never written*/) {
  return Guarded("SAStudyTransport::GetComponentSizeInformation", __LINE__, kGetComponentSizeInformation, nullptr,
                 [&]() -> HRESULT {
                   unsigned component = 0, header = 0, frame = 0;
                   transport->GetComponentSizeInformation(Narrow(bstrSeriesUID), Narrow(bstrImageKey), component,
                                                          header, frame);
                   *pComponentSizeInBytes = component;
                   *pPart10HeaderSizeInBytes = header;
                   *pPart10EstimatedFrameSizeInBytes = frame;
                   return S_OK;
                 });
}

namespace {

// Shared by MoveImages and MoveImagesEx, whose parameter structures differ only in which FromCOM
// conversion is chosen. It runs inside Guarded, so exceptions from the conversion or the move are
// handled by kMoveImages.
template <class Params>
HRESULT MoveWith(SAStudyTransportBase& transport, const Params* params, std::string* newStudyUID) {
  if (!params) return Platform::E_POINTER;
  // A converted copy, because the transport takes the parameters by non-const reference; what it
  // changes there does not reach the caller's structure.
  MoveImageParams moved = TVSADataAdaptor::FromCOM(*params);
  ACE_CString uid;
  transport.MoveImages(moved, uid);
  *newStudyUID = TVSADataAdaptor::ToCOM(uid);
  return S_OK;
}

}  // namespace

HRESULT SAStudyTransport::MoveImages(const SA::MOVEPARAMS* pMoveParams, std::string* pbstrNewStudyUID) {
  return Guarded("SAStudyTransport::MoveImages", __LINE__, kMoveImages, nullptr,
                 [&] { return MoveWith(*transport, pMoveParams, pbstrNewStudyUID); });
}

HRESULT SAStudyTransport::MoveImagesEx(const SA::MOVEPARAMSEX* pMoveParams, std::string* pbstrNewStudyUID) {
  return Guarded("SAStudyTransport::MoveImagesEx", __LINE__, kMoveImages, nullptr,
                 [&] { return MoveWith(*transport, pMoveParams, pbstrNewStudyUID); });
}

HRESULT SAStudyTransport::RetrieveMLUTInversionInfo(const std::string& imageKey, SA::MLUTINFO* pMLutInfo) {
  static const char* const kName = "SAStudyTransport::RetrieveMLUTInversionInfo";
  return Guarded(kName, __LINE__, kRetrieveMLUTInversionInfo, nullptr, [&]() -> HRESULT {
    // The transport returns an object the caller must delete, which this pointer does after the
    // conversion below. A null answer is a failure without an exception and gives E_FAIL.
    const std::unique_ptr<MLUTInversionInfo> info(transport->RetrieveMLUTInversionInfo(Narrow(imageKey)));
    if (!info) {
      CALPENO_LOG(LM_DEBUG, "Function: %C, Line: %d, no inversion information came back\n", kName, __LINE__);
      return E_FAIL;
    }
    *pMLutInfo = TVSADataAdaptor::ToCOM(*info);
    return S_OK;
  });
}

// A false from the transport becomes E_FAIL without a log line here; only exceptions are logged,
// through the table.
HRESULT SAStudyTransport::DeleteStudy(const std::string& bstrStudyUID) {
  return Guarded("SAStudyTransport::DeleteStudy", __LINE__, kDeleteStudy, nullptr,
                 [&] { return transport->DeleteStudy(Narrow(bstrStudyUID)) ? S_OK : E_FAIL; });
}

HRESULT SAStudyTransport::SendStudyAuditMessage(const SA::STUDYAUDITMSGPARAMS* pParams, int16_t* pRetVal) {
  static const char* const kName = "SAStudyTransport::SendStudyAuditMessage";
  LogTrace(ServerAccessLog::kEnterLine, kName, __LINE__);
  return ServerAccessBoundary(kName, __LINE__, [&]() -> HRESULT {
    if (!pParams) return Platform::E_POINTER;
    const auto accessType = static_cast<StudyFileTypes::AccessType>(pParams->accessType);
    // The answer follows the Automation convention for a 16-bit boolean, where true is -1 and not
    // 1. A message that was not sent is still S_OK with 0 in the answer, so a caller has to look
    // at both.
    const bool sent = transport->SendStudyAuditMessage(
        Narrow(pParams->bstrPatientName), Narrow(pParams->bstrPatientID), Narrow(pParams->bstrAcessionNumber),
        Narrow(pParams->bstrUserLocation), Narrow(pParams->bstrMnemonic), Narrow(pParams->bstrUserName), accessType);
    *pRetVal = sent ? -1 : 0;
    LogTrace(ServerAccessLog::kExitLine, kName, __LINE__);
    return S_OK;
  });
}

HRESULT SAStudyTransport::GetNumRequests(int32_t* numRequests) {
  static const char* const kName = "SAStudyTransport::GetNumRequests";
  LogTrace(ServerAccessLog::kEnterLine, kName, __LINE__);
  // As there is no clause table, the refusal of an object that was never created goes to the
  // boundary here, and the caller's number is not written.
  return ServerAccessBoundary(kName, __LINE__, [&]() -> HRESULT {
    *numRequests = transport->GetNumRequests();
    LogTrace(ServerAccessLog::kExitLine, kName, __LINE__);
    return S_OK;
  });
}

HRESULT SAStudyTransport::GetNumImageInitRequests(int32_t* numImageInitRequests) {
  static const char* const kName = "SAStudyTransport::GetNumImageInitRequests";
  LogTrace(ServerAccessLog::kEnterLine, kName, __LINE__);
  return ServerAccessBoundary(kName, __LINE__, [&]() -> HRESULT {
    *numImageInitRequests = transport->GetNumImageInitRequests();
    LogTrace(ServerAccessLog::kExitLine, kName, __LINE__);
    return S_OK;
  });
}
