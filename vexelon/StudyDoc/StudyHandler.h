// StudyHandler: the SAX handler that fills a study document model from the
// study-document XML (root entity with the study, images and update
// entities expanded into it).
//
// A small state machine follows the document: the "study" element (or a
// study update, "sdelta") opens the study level, each "series" holds its own
// tags and then its image "template", and the image deltas ("idelta") follow
// the last template. Tags ("element", "diff", "binary", "binDiff") go to the
// level of the current state, or into the innermost open sequence item.
// Elements out of order throw std::runtime_error "State Machine Error: ...";
// model exceptions pass through. The handler belongs to one parse on one
// thread.
#pragma once

#include <ace/SString.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/VexelonExport.h"
#include "xml/Sax/XmlSaxHandler.h"

namespace StudyDoc {

class VEXELON_EXPORT StudyHandler : public XmlSaxHandler {
 public:
  enum State { StateStart = 0, StateStudy = 2, StateSeries = 3, StateImage = 4, StateTemplate = 5 };
  // Sequence items and sequences nested deeper than this are refused.
  static constexpr unsigned MaxSequenceDepth = 64;

  explicit StudyHandler(XmlStudy& study);
  ~StudyHandler() override;
  StudyHandler(const StudyHandler&) = delete;
  StudyHandler& operator=(const StudyHandler&) = delete;

  void SetDiscardImageTags(bool discard) { m_DiscardImageTags = discard; }
  int state() const { return m_State; }
  // Whether the parser reported a fatal error, and its text.
  bool hadFatalError() const { return m_FatalError; }
  const std::string& fatalErrorText() const { return m_FatalErrorText; }

  void startElement(const XMLCh* const name, xercesc::AttributeList& attributes) override;
  void endElement(const XMLCh* const name) override;
  void warning(const xercesc::SAXParseException& exception) override;
  void error(const xercesc::SAXParseException& exception) override;
  void fatalError(const xercesc::SAXParseException& exception) override;
  xercesc::InputSource* resolveEntity(const XMLCh* const publicId, const XMLCh* const systemId) override;
  void characters(const XMLCh* const chars, const XMLSize_t length) override;
  void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length) override;
  void processingInstruction(const XMLCh* const target, const XMLCh* const data) override;
  void startDocument() override;
  void endDocument() override;
  void resetDocument() override;
  void setDocumentLocator(const xercesc::Locator* const locator) override;
  void notationDecl(const XMLCh* const name, const XMLCh* const publicId, const XMLCh* const systemId) override;
  void unparsedEntityDecl(const XMLCh* const name, const XMLCh* const publicId, const XMLCh* const systemId,
                          const XMLCh* const notationName) override;
  void resetDocType() override;
  void resetErrors() override;

  // Logs the element and its attributes at debug level.
  static void DumpAttributes(const XMLCh* name, xercesc::AttributeList* attributes);

 private:
  typedef void (StudyHandler::*Handler)(const XMLCh* name, xercesc::AttributeList* attributes);
  Handler handlerOf(const XMLCh* name) const;

  void DocumentVersion(const XMLCh* name, xercesc::AttributeList* attributes);
  void Study(const XMLCh* name, xercesc::AttributeList* attributes);
  void StudyUpdate(const XMLCh* name, xercesc::AttributeList* attributes);
  void Series(const XMLCh* name, xercesc::AttributeList* attributes);
  void Template(const XMLCh* name, xercesc::AttributeList* attributes);
  void Image(const XMLCh* name, xercesc::AttributeList* attributes);
  void StringTag(const XMLCh* name, xercesc::AttributeList* attributes);
  void BinaryTag(const XMLCh* name, xercesc::AttributeList* attributes);
  void XmlDiff(const XMLCh* name, xercesc::AttributeList* attributes);
  void Sequence(const XMLCh* name, xercesc::AttributeList* attributes);
  void SequenceValue(const XMLCh* name, xercesc::AttributeList* attributes);
  void HandleDicomTag(xercesc::AttributeList& attributes, bool binary);
  void StoreNewTag(ElementPtr& element);

  typedef std::pair<SOS::Element*, SOS::MultiValue*> OpenSequence;
  std::vector<OpenSequence> m_SequenceStack;  // elements owned while open
  std::vector<SOS::MultiElementValue*> m_ItemStack;  // items owned while open
  Calpeno::auto_ptr<XmlSeries> m_CurrentSeries;
  Calpeno::auto_ptr<XmlImage> m_CurrentImage;
  int m_State;
  bool m_UpdateMode;
  bool m_InSequence;
  bool m_DiscardImageTags;
  XmlStudy* m_Study;
  int m_SeriesCount;
  bool m_FatalError;
  std::string m_FatalErrorText;
  ACE_CString m_ParentUid;  // scratch text of an image's parent and type
};

}  // namespace StudyDoc
