#include "xml/StudyXml/Xml.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Log.h"
#include "xml/Base/XmlConversion.h"
#include "xml/Base/XmlException.h"
#include "xml/Parsers/Internals/ParserModule.h"
#include "xml/StudyXml/Internals/ParserPlatform.h"

const char* const Xml::StudyDocumentCh = "CalpenoStudyDocument";
const XMLCh* const Xml::StudyDocumentXmlCh = u"CalpenoStudyDocument";
const char* const Xml::StudyCh = "study";
const XMLCh* const Xml::StudyXmlCh = u"study";
const char* const Xml::SeriesCh = "series";
const XMLCh* const Xml::SeriesXmlCh = u"series";
const char* const Xml::ImageTemplateCh = "template";
const XMLCh* const Xml::ImageTemplateXmlCh = u"template";
const char* const Xml::ImageDeltaCh = "idelta";
const XMLCh* const Xml::ImageDeltaXmlCh = u"idelta";
const char* const Xml::StudyDeltaCh = "sdelta";
const XMLCh* const Xml::StudyDeltaXmlCh = u"sdelta";
const char* const Xml::SeriesDeltaCh = "sedelta";
const XMLCh* const Xml::SeriesDeltaXmlCh = u"sedelta";
const char* const Xml::ElementCh = "element";
const XMLCh* const Xml::ElementXmlCh = u"element";
const char* const Xml::DiffCh = "diff";
const XMLCh* const Xml::DiffXmlCh = u"diff";
const char* const Xml::BinaryDataCh = "binary";
const XMLCh* const Xml::BinaryDataXmlCh = u"binary";
const char* const Xml::BinDiffCh = "binDiff";
const XMLCh* const Xml::BinDiffXmlCh = u"binDiff";
const char* const Xml::SequenceElementCh = "sqElement";
const XMLCh* const Xml::SequenceElementXmlCh = u"sqElement";
const char* const Xml::RootCh = "root";

const char* const Xml::NameCh = "name";
const XMLCh* const Xml::NameXmlCh = u"name";
const char* const Xml::ParentCh = "parent";
const XMLCh* const Xml::ParentXmlCh = u"parent";
const char* const Xml::TagCh = "tag";
const XMLCh* const Xml::TagXmlCh = u"tag";
const char* const Xml::NbElementsCh = "nbE";
const XMLCh* const Xml::NbElementsXmlCh = u"nbE";
const char* const Xml::DateTimeCh = "datetime";
const XMLCh* const Xml::DateTimeXmlCh = u"datetime";
const char* const Xml::UserNameCh = "user";
const XMLCh* const Xml::UserNameXmlCh = u"user";
const char* const Xml::OperationCh = "op";
const XMLCh* const Xml::OperationXmlCh = u"op";
const char* const Xml::VersionCh = "version";
const XMLCh* const Xml::VersionXmlCh = u"version";
const char* const Xml::ValueCh = "val";
const XMLCh* const Xml::ValueXmlCh = u"val";
const char* const Xml::EncodingAttrib = "Encode";
const char* const Xml::ImageTypeCh = "type";
const char* const Xml::IdAttributeName = "id";

const unsigned int Xml::MaxNumExpectedValues;
const unsigned short Xml::ValueSequenceSeparator;

#define CALPENO_VALUE_NAMES(PREFIX)                                                             \
  {                                                                                             \
    PREFIX##"val1", PREFIX##"val2", PREFIX##"val3", PREFIX##"val4", PREFIX##"val5",             \
        PREFIX##"val6", PREFIX##"val7", PREFIX##"val8", PREFIX##"val9", PREFIX##"val10",        \
        PREFIX##"val11", PREFIX##"val12", PREFIX##"val13", PREFIX##"val14", PREFIX##"val15",    \
        PREFIX##"val16", PREFIX##"val17", PREFIX##"val18", PREFIX##"val19", PREFIX##"val20",    \
        PREFIX##"val21", PREFIX##"val22", PREFIX##"val23", PREFIX##"val24", PREFIX##"val25",    \
        PREFIX##"val26", PREFIX##"val27", PREFIX##"val28", PREFIX##"val29", PREFIX##"val30",    \
        PREFIX##"val31", PREFIX##"val32", PREFIX##"val33", PREFIX##"val34", PREFIX##"val35",    \
        PREFIX##"val36", PREFIX##"val37", PREFIX##"val38", PREFIX##"val39", PREFIX##"val40",    \
        PREFIX##"val41", PREFIX##"val42", PREFIX##"val43", PREFIX##"val44", PREFIX##"val45",    \
        PREFIX##"val46", PREFIX##"val47", PREFIX##"val48", PREFIX##"val49", PREFIX##"val50"     \
  }
const char* Xml::ValueChArray[Xml::MaxNumExpectedValues] = CALPENO_VALUE_NAMES();
const XMLCh* Xml::ValueXmlChArray[Xml::MaxNumExpectedValues] = CALPENO_VALUE_NAMES(u);
#undef CALPENO_VALUE_NAMES

const char* const Xml::PlusOpCh = "+";
const XMLCh* const Xml::PlusOpXmlCh = u"+";
const char* const Xml::MinusOpCh = "-";
const XMLCh* const Xml::MinusOpXmlCh = u"-";
const char* const Xml::ChangeOpCh = "*";
const XMLCh* const Xml::ChangeOpXmlCh = u"*";
const char* const Xml::Base64Encoding = "base64";
const char* const Xml::Base64ZEncoding = "base64z";
const char* const Xml::EncodedString = "encodedString";
const char* const Xml::UnknownId = "UNKNOWN";

namespace {

bool SameText(const XMLCh* a, const XMLCh* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// Where the parser platform stands. Xerces-C keeps its own start count and
// is not safe to start from two threads at once, so every change happens
// under platformLock; state is read without the lock once it has left
// NotStarted.
enum PlatformState { NotStarted, Started, StartFailed, Stopped };
std::atomic<int> platformState{NotStarted};
std::mutex platformLock;
std::string platformFailure;  // why the start failed; set once, under the lock

}  // namespace

int Xml::OpToWeight(const XMLCh* op) {
  if (!op || SameText(op, PlusOpXmlCh)) return PlusOp;
  if (SameText(op, MinusOpXmlCh)) return MinusOp;
  return ChangeOp;
}

// Started on first use rather than when the library is loaded, so that a
// process that never parses pays nothing for the parser. A failed start is
// not tried again: Xerces counts the attempt as a start and would skip the
// work the second time, leaving a parser without its memory manager.
void StartParserPlatform() {
  if (platformState.load(std::memory_order_acquire) == Started) return;
  std::lock_guard<std::mutex> lock(platformLock);
  switch (platformState.load(std::memory_order_relaxed)) {
    case Started:
      return;
    case StartFailed:
      throw XmlException::SystemError(ACE_CString(platformFailure.c_str()));
    case Stopped:
      throw XmlException::SystemError(
          ACE_CString("Xml::initialize: the XML parser platform was stopped (Xml::finalize) and is not started again"));
    default:
      break;
  }
  std::string reason;
  try {
    if (ParserModule().start(reason)) {
      platformState.store(Started, std::memory_order_release);
      return;
    }
  } catch (const XmlException::XmlExceptionBase& error) {
    reason = error.what();  // the parser module is missing
  }
  platformFailure = "Xml::initialize: the XML parser platform (Xerces-C) did not start: " + reason;
  platformState.store(StartFailed, std::memory_order_release);
  CALPENO_LOG(LM_ERROR, "%C\n", platformFailure.c_str());
  throw XmlException::SystemError(ACE_CString(platformFailure.c_str()));
}

void Xml::initialize() {
  try {
    StartParserPlatform();
  } catch (const XmlException::XmlExceptionBase&) {
    // A failed start is logged where it failed and reported again to each
    // later parse; after finalize, initialize does nothing.
  }
}

void Xml::finalize() {
  std::lock_guard<std::mutex> lock(platformLock);
  if (platformState.load(std::memory_order_relaxed) == Started) ParserModule().stop();
  // Stopped even when it never started: initialize after finalize does
  // nothing, whatever came first.
  if (platformState.load(std::memory_order_relaxed) != StartFailed)
    platformState.store(Stopped, std::memory_order_release);
}

namespace {

// The platform is stopped, if a first use started it, when the library is
// unloaded: after the library's static objects are gone, since some of them
// may hold parser objects.
__attribute__((destructor(101))) void StopParserPlatform() {
  if (platformState.load(std::memory_order_acquire) == Started) Xml::finalize();
}

}  // namespace
