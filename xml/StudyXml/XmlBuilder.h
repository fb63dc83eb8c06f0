// The reading side of the study document. build() parses the document's main
// component (external entities from the directory) and calls one callback
// per element that matters, in document order, on the caller's thread. Every
// callback does nothing here; readers derive and override what they need.
//
// All data is carried in attributes; character data is ignored. The builder
// learns the context from the order of the calls: only image templates,
// image deltas, sequences and sequence items report their end.
//
// Value elements ("element", "diff"): the kind that typeCallback gives for
// the tag selects the callback. One value ("nbE" absent or 1) comes from the
// "val" attribute; several from "val1", "val2", ... ("val51" and so on past
// the fiftieth). A count that is negative reads as 0, and a count beyond the
// number of attributes the element carries is cut down to that number
// (logged). Kinds other than 1 to 5 are skipped. Byte data ("binary",
// "binDiff") is handed on as written (still encoded). Entries without "op",
// and "+", give Xml::PlusOp; "-" Xml::MinusOp; any other sign Xml::ChangeOp.
// A "tag" is read as hexadecimal (blanks and "0x" allowed, an overflow gives
// 0xFFFFFFFF, none gives 0).
//
// Failures of build():
//  - no typeCallback: XmlException::SystemError "XmlBuilder::build
//    InvalidGetCallback", before anything is parsed;
//  - a malformed document: logged, then XmlException::ParserError "Parsing was
//    incomplete" (the mark stays set for every later build());
//  - elements nested deeper than XmlParser::MaxNestingDepth, and the parser's
//    own exceptions: XmlException::ParserError;
//  - an external entity the directory lacks: XmlException::SystemError;
//  - exceptions of the callbacks pass through unchanged.
// Callbacks made before a failure are not undone. The 16-bit texts handed to
// callbacks are valid only during the call.
#pragma once

#include <ace/SString.h>
#include <xercesc/util/XercesDefs.hpp>

#include <cstdint>
#include <vector>

#include "xml/StudyXml/Xml.h"
#include "xml/XmlExport.h"

class XmlInputSource;
class XmlEntityDirectory;

class XML_EXPORT XmlBuilder {
 public:
  // The kind of value of a tag.
  typedef Xml::Type (*TypeCallback)(uint32_t tag);

  // Source and directory stay the caller's; the directory may be null.
  XmlBuilder(XmlInputSource& source, TypeCallback typeCallback, const XmlEntityDirectory* directory);
  virtual ~XmlBuilder();
  XmlBuilder(const XmlBuilder&) = delete;
  XmlBuilder& operator=(const XmlBuilder&) = delete;

  TypeCallback getTypeCallback() const { return typeCallback_; }
  void getTypeCallback(TypeCallback typeCallback) { typeCallback_ = typeCallback; }
  void entityDirectory(const XmlEntityDirectory* directory) { directory_ = directory; }
  bool isParsingIncomplete() const { return parsingIncomplete_; }
  void parsingIncomplete() { parsingIncomplete_ = true; }

  virtual void build();

  // "CalpenoStudyDocument"
  virtual void studyDocVersion(const ACE_CString& version);
  // "study", "series", "template", "idelta"
  virtual void startStudy(const ACE_CString& name, uint32_t count);
  virtual void startSeries(const ACE_CString& name, uint32_t count);
  virtual void startImageTemplate(uint32_t count);
  virtual void endImageTemplate();
  virtual void startImageDelta(const ACE_CString& parent);
  virtual void endImageDelta();
  // "sdelta", "sedelta"; dateTime is null when absent.
  virtual void startStudyDelta(const XMLCh* dateTime, const ACE_CString& user);
  virtual void startSeriesDelta(const ACE_CString& parent, const XMLCh* dateTime,
                                const ACE_CString& user);
  // "element" and "diff", by kind: 16-bit text (several values: null for an
  // absent one), float, unsigned and signed 32-bit numbers, narrow text.
  virtual void startElement(uint32_t tag, const std::vector<const XMLCh*>& values,
                            const Xml::Operation& op);
  virtual void startElement(uint32_t tag, const XMLCh* value, const Xml::Operation& op);
  virtual void startElement(uint32_t tag, const std::vector<float>& values, const Xml::Operation& op);
  virtual void startElement(uint32_t tag, float value, const Xml::Operation& op);
  virtual void startElement(uint32_t tag, const std::vector<uint32_t>& values,
                            const Xml::Operation& op);
  virtual void startElement(uint32_t tag, uint32_t value, const Xml::Operation& op);
  virtual void startElement(uint32_t tag, const std::vector<int32_t>& values,
                            const Xml::Operation& op);
  virtual void startElement(uint32_t tag, int32_t value, const Xml::Operation& op);
  virtual void startElement(uint32_t tag, const std::vector<ACE_CString>& values,
                            const Xml::Operation& op);
  virtual void startElement(uint32_t tag, const ACE_CString& value, const Xml::Operation& op);
  // "binary" and "binDiff"
  virtual void startBinElement(uint32_t tag, const std::vector<ACE_CString>& values,
                               const Xml::Operation& op);
  virtual void startBinElement(uint32_t tag, const ACE_CString& value, const Xml::Operation& op);
  // "sqElement" and its items (elements whose names begin with "val").
  virtual void startSequence(uint32_t tag, const Xml::Operation& op);
  virtual void endSequence();
  virtual void startSequenceValue();
  virtual void endSequenceValue();

 private:
  XmlInputSource* source_;
  const XmlEntityDirectory* directory_;
  TypeCallback typeCallback_;
  bool parsingIncomplete_;
};
