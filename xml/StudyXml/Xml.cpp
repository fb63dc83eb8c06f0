#include "xml/StudyXml/Xml.h"

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

#include <iostream>
#include <memory>

#include "xml/Base/XmlConversion.h"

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

bool initialized = false;
bool finalized = false;

}  // namespace

int Xml::OpToWeight(const XMLCh* op) {
  if (!op || SameText(op, PlusOpXmlCh)) return PlusOp;
  if (SameText(op, MinusOpXmlCh)) return MinusOp;
  return ChangeOp;
}

void Xml::initialize() {
  if (initialized) return;
  try {
    xercesc::XMLPlatformUtils::Initialize();
  } catch (const xercesc::XMLException& error) {
    std::unique_ptr<char[]> message(ConvertWideCharToOem(error.getMessage()));
    std::cerr << "Error during initialization! :" << (message ? message.get() : "") << std::endl;
  }
  initialized = true;
}

void Xml::finalize() {
  if (finalized) return;
  xercesc::XMLPlatformUtils::Terminate();
  finalized = true;
}

namespace {

// The parser platform is ready before any other code of the library runs
// (ahead of every static constructor) and is stopped after the library's
// static objects are gone.
__attribute__((constructor(101))) void StartParserPlatform() { Xml::initialize(); }
__attribute__((destructor(101))) void StopParserPlatform() { Xml::finalize(); }

}  // namespace
