// StudySORBuilder: builds a study tree (StudySOR) from the study document
// XML. The XML library's builder parses the document and reports each study,
// series, template, image delta, tag, sequence and item; this class rebuilds
// every image as its series' template plus the delta's operations ("+" adds,
// "-" removes, "*" replaces) and names it by its (0008,0018) once that
// arrives. The images of a series share their template's tag nodes (copy on
// write, see SOS::MultiElementValue::share), so a document of many images
// over a large template takes memory for its deltas, not a template copy per
// image. Study and series tags go through the tree's counted operations;
// image and template writes do not. One parse on one thread.
#pragma once

#include <ace/Thread_Mutex.h>

#include <map>
#include <utility>
#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/StudySOR/StudySOR.h"
#include "vexelon/VexelonExport.h"
#include "xml/StudyXml/XmlBuilder.h"

class VEXELON_EXPORT StudySORBuilder : public XmlBuilder {
 public:
  StudySORBuilder(XmlInputSource& source, const XmlEntityDirectory* directory);
  ~StudySORBuilder() override;

  void setStudySOR(StudySOR& tree) {
    m_StudySOR = &tree;
    m_Unnamed.clear();
  }
  // Sets the target and parses; the tree keeps what was built before an error.
  void buildStudySOR(StudySOR& tree);

  void startStudy(const ACE_CString& name, uint32_t count) override;
  void startSeries(const ACE_CString& name, uint32_t count) override;
  void startImageTemplate(uint32_t count) override;
  void startImageDelta(const ACE_CString& parent) override;
  void startStudyDelta(const XMLCh* dateTime, const ACE_CString& user) override;
  void startSeriesDelta(const ACE_CString& parent, const XMLCh* dateTime, const ACE_CString& user) override;
  // The overloads not written here stay the XML builder's (they ignore the
  // element). Hidden, they were unreachable through this class, and a number
  // of ACE_CString's size type picked the text form through its size
  // constructor and built a text of that many NULs.
  using XmlBuilder::startElement;
  using XmlBuilder::startBinElement;
  void startElement(uint32_t tag, const std::vector<ACE_CString>& values, const Xml::Operation& op) override;
  void startElement(uint32_t tag, const ACE_CString& value, const Xml::Operation& op) override;
  void startBinElement(uint32_t tag, const ACE_CString& value, const Xml::Operation& op) override;
  void startSequence(uint32_t tag, const Xml::Operation& op) override;
  void endSequence() override;
  void startSequenceValue() override;
  void endSequenceValue() override;

  // Xml::Type 7 for tags the dictionary gives the SQ representation, else 1.
  static Xml::Type TypeOfTag(uint32_t tag);

 private:
  typedef Calpeno::SmartPtr<SOS::Element, Calpeno::BasicDelete<SOS::Element>, ACE_Thread_Mutex> ElementPtr;
  typedef Calpeno::SmartPtr<SOS::MultiElementValue, Calpeno::BasicDelete<SOS::MultiElementValue>, ACE_Thread_Mutex>
      ItemPtr;

  void processElementOp(uint32_t tag, SOS::Element& element, Xml::Operation op);
  void applyTagOperation(uint32_t tag, SOS::Element& element, Xml::Operation op);
  // The image nodes of a series that may still be called "UNKNOWN": those
  // the tree held when the series was first met here, then every image this
  // builder adds to it. Naming an image looks at these, not the series.
  std::vector<SOS::Element*>& unnamedImages(const ACE_CString& seriesUid);
  void nameImages(const ACE_CString& uid);

  StudySOR* m_StudySOR;
  int m_Level;
  int m_SavedLevel;
  ACE_CString m_SeriesId;
  SOS::Element* m_Image;
  std::vector<std::pair<ElementPtr, SOS::MultiValue*>> m_SequenceStack;
  Xml::Operation m_SequenceOperation;
  std::vector<ItemPtr> m_ItemStack;
  std::map<ACE_CString, ElementPtr> m_Templates;
  std::map<ACE_CString, std::vector<SOS::Element*>> m_Unnamed;
};
