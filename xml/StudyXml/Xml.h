// The vocabulary of the study document: every element name, attribute name
// and fixed attribute value of the study-document XML, so that no name is
// spelled twice in the system. Each name has a narrow form (...Ch) and, where
// SAX readers compare against it, a 16-bit form (...XmlCh).
//
// Also: the kinds of value and the operations that the reader's callbacks
// carry, the operation-sign reader, three readers of date and time texts, and
// the start and stop of the Xerces-C platform (started by the library's first
// parser or input source, stopped when the library is unloaded).
#pragma once

#include <xercesc/util/XercesDefs.hpp>

#include "xml/XmlExport.h"

class BDate;
class BTime;
class BDateTime;

class XML_EXPORT Xml {
 public:
  // Elements.
  static const char* const StudyDocumentCh;  // "CalpenoStudyDocument"
  static const XMLCh* const StudyDocumentXmlCh;
  static const char* const StudyCh;  // "study"
  static const XMLCh* const StudyXmlCh;
  static const char* const SeriesCh;  // "series"
  static const XMLCh* const SeriesXmlCh;
  static const char* const ImageTemplateCh;  // "template"
  static const XMLCh* const ImageTemplateXmlCh;
  static const char* const ImageDeltaCh;  // "idelta"
  static const XMLCh* const ImageDeltaXmlCh;
  static const char* const StudyDeltaCh;  // "sdelta"
  static const XMLCh* const StudyDeltaXmlCh;
  static const char* const SeriesDeltaCh;  // "sedelta"
  static const XMLCh* const SeriesDeltaXmlCh;
  static const char* const ElementCh;  // "element"
  static const XMLCh* const ElementXmlCh;
  static const char* const DiffCh;  // "diff"
  static const XMLCh* const DiffXmlCh;
  static const char* const BinaryDataCh;  // "binary"
  static const XMLCh* const BinaryDataXmlCh;
  static const char* const BinDiffCh;  // "binDiff"
  static const XMLCh* const BinDiffXmlCh;
  static const char* const SequenceElementCh;  // "sqElement"
  static const XMLCh* const SequenceElementXmlCh;
  static const char* const RootCh;  // "root"

  // Attributes.
  static const char* const NameCh;  // "name"
  static const XMLCh* const NameXmlCh;
  static const char* const ParentCh;  // "parent"
  static const XMLCh* const ParentXmlCh;
  static const char* const TagCh;  // "tag"
  static const XMLCh* const TagXmlCh;
  static const char* const NbElementsCh;  // "nbE"
  static const XMLCh* const NbElementsXmlCh;
  static const char* const DateTimeCh;  // "datetime"
  static const XMLCh* const DateTimeXmlCh;
  static const char* const UserNameCh;  // "user"
  static const XMLCh* const UserNameXmlCh;
  static const char* const OperationCh;  // "op"
  static const XMLCh* const OperationXmlCh;
  static const char* const VersionCh;  // "version"
  static const XMLCh* const VersionXmlCh;
  static const char* const ValueCh;  // "val"
  static const XMLCh* const ValueXmlCh;
  static const char* const EncodingAttrib;  // "Encode"
  static const char* const ImageTypeCh;     // "type"
  static const char* const IdAttributeName;  // "id"

  // Names of the 1st to 50th value of a multi-valued element, "val1" to
  // "val50"; value i (from 0) at or beyond the limit is named "val" and i+1.
  static const unsigned int MaxNumExpectedValues = 50;
  static const char* ValueChArray[MaxNumExpectedValues];
  static const XMLCh* ValueXmlChArray[MaxNumExpectedValues];

  // Fixed values.
  static const char* const PlusOpCh;  // "+"
  static const XMLCh* const PlusOpXmlCh;
  static const char* const MinusOpCh;  // "-"
  static const XMLCh* const MinusOpXmlCh;
  static const char* const ChangeOpCh;  // "*"
  static const XMLCh* const ChangeOpXmlCh;
  static const char* const Base64Encoding;   // "base64"
  static const char* const Base64ZEncoding;  // "base64z"
  static const char* const EncodedString;    // "encodedString"
  static const char* const UnknownId;        // "UNKNOWN"

  // Separator of value sequences (a blank).
  static const unsigned short ValueSequenceSeparator = 32;

  // How the value of a tag reaches a builder.
  enum Type {
    StringType = 1,  // narrow text
    XmlChType = 2,   // the parser's 16-bit text
    LongType = 3,    // signed 32-bit integer
    ULongType = 4,   // unsigned 32-bit integer
    FloatType = 5    // 32-bit float
  };

  // The operation of a difference entry, also the weight of value-tree elements.
  enum Operation {
    PlusOp = -1,  // "+", and every entry without "op"
    MinusOp = 0,  // "-"
    ChangeOp = 2  // "*" and any other sign
  };

  // -1 for null or "+", 0 for "-", 2 for anything else (also "").
  static int OpToWeight(const XMLCh* op);

  // Reads MM/DD/YYYY (when the third character is '/') or YYYYMMDD; an
  // impossible date gives the invalid date. Fields beyond the end of the
  // text are read as 0.
  static void GetDate(const XMLCh* text, BDate& date);
  // Reads HH:MM:SS or HHMMSS from after the text's first blank (or from its
  // start), with a fraction of a second after the seconds when the text holds
  // a '.': ".5" is 500 ms, ".25" 250 ms, digits past the third are dropped.
  // A time of a day or more gives the unset time.
  static void GetTime(const XMLCh* text, BTime& time);
  // GetDate and GetTime on the same text.
  static void GetDateTime(const XMLCh* text, BDateTime& dateTime);

  // Start and stop the Xerces-C platform, each once per process and safe to
  // call from any thread; a second call, and initialize after finalize, do
  // nothing. The library starts the platform itself on first use, so callers
  // need not; a failed start is logged and makes every later parse fail with
  // XmlException::SystemError.
  static void initialize();
  static void finalize();

  Xml() = delete;
};
