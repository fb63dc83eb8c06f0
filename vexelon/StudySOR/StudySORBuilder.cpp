/*
 * Turns the events of a study document parse into edits of a StudySOR tree. Each start call for a
 * study, series, template or delta sets the level and so the node that following tags go to.
 * Inside a sequence a tag joins the innermost open item; otherwise it is added, removed or
 * replaced at the current level. Sequences are gathered on two stacks, one of sequences and one of
 * items, and applied as a single tag when the outermost one ends. The target tree must be set
 * before the first event, which buildStudySOR does.
 */
#include "vexelon/StudySOR/StudySORBuilder.h"

#include <stdexcept>

#include "basekit/iostreams/InputMemStream.h"
#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/OutputMemStream.h"
#include "basekit/tags/TagMapper.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "xml/Sax/XmlEntityDirectory.h"
#include "xml/Sax/XmlInputSource.h"
#include "xml/Writer/XmlEmitter.h"

namespace {

// What tags currently apply to. SEQUENCE_LEVEL lies over one of the other three, which
// m_SavedLevel keeps until the outermost sequence ends.
enum Level { STUDY_LEVEL = 0, SERIES_LEVEL = 1, IMAGE_LEVEL = 2, SEQUENCE_LEVEL = 3 };

}  // namespace

StudySORBuilder::StudySORBuilder(XmlInputSource& source, const XmlEntityDirectory* directory)
    : XmlBuilder(source, &StudySORBuilder::TypeOfTag, directory),
      m_StudySOR(nullptr),
      m_Level(STUDY_LEVEL),
      m_SavedLevel(STUDY_LEVEL),
      m_Image(nullptr),
      m_SequenceOperation(Xml::PlusOp) {}

StudySORBuilder::~StudySORBuilder() = default;

Xml::Type StudySORBuilder::TypeOfTag(uint32_t tag) {
  const TagMapper* mapper = TagMapper::Instance();
  if (mapper && mapper->FindVR(tag) == TagMapper::SQ) return static_cast<Xml::Type>(7);
  // Also the answer when there is no mapper: every tag then counts as a string.
  return Xml::StringType;
}

void StudySORBuilder::buildStudySOR(StudySOR& tree) {
  setStudySOR(tree);
  build();
}

void StudySORBuilder::startStudy(const ACE_CString&, uint32_t) { m_Level = STUDY_LEVEL; }

void StudySORBuilder::startSeries(const ACE_CString& name, uint32_t) {
  m_StudySOR->addSeries(name);
  m_Level = SERIES_LEVEL;
  // Following series tags go to this series, and a following template is stored under its name.
  m_SeriesId = name;
}

void StudySORBuilder::startImageTemplate(uint32_t) {
  ElementPtr node(new SOS::Element(ACE_CString(), StudySOR::ElementWeight));
  node->addMultiElement();
  m_Level = IMAGE_LEVEL;
  // m_Image is a plain pointer; the entry in m_Templates is what keeps the node alive after this
  // call. A second template for the same series replaces the first there.
  m_Image = node.get();
  m_Templates[m_SeriesId] = node;
}

void StudySORBuilder::startImageDelta(const ACE_CString& parent) {
  // Fetched before the image is added: the first fetch for a series scans the tree for images
  // called "UNKNOWN" and would find the new one, which the push_back below would then list twice.
  std::vector<SOS::Element*>& unnamed = unnamedImages(parent);
  SOS::Element& image = m_StudySOR->addImage(parent, StudySOR::UnknownId);
  unnamed.push_back(&image);
  ElementPtr node = m_Templates[parent];
  const SOS::Element& templateNode = *node;  // throws the SmartPtr text without a template
  // The image holds the template's tags themselves; its list copies them
  // only if a reader ever asks it for mutable access. The delta's removals
  // and changes let go of the shared tags they replace.
  image.getMultiElement().share(templateNode.getMultiElement(), StudySOR::beginTags(templateNode),
                                StudySOR::endTags(templateNode));
  m_Level = IMAGE_LEVEL;
  m_Image = &image;
  // nameImages looks in m_SeriesId, so the delta's UID reaches the parent series even if another
  // one was started last.
  m_SeriesId = parent;
}

void StudySORBuilder::startStudyDelta(const XMLCh*, const ACE_CString&) { m_Level = STUDY_LEVEL; }

void StudySORBuilder::startSeriesDelta(const ACE_CString& parent, const XMLCh*, const ACE_CString&) {
  m_Level = SERIES_LEVEL;
  // Unlike startSeries this adds no series; it only points the following series tags at the
  // parent.
  m_SeriesId = parent;
}

void StudySORBuilder::startElement(uint32_t tag, const std::vector<ACE_CString>& values, const Xml::Operation& op) {
  SOS::Element element(StudySOR::tagKey(tag), StudySOR::TagWeight);
  SOS::MultiValue& items = element.addMulti();
  // One single value per entry, in the order given; an empty list leaves an empty multi value.
  for (const ACE_CString& value : values) items.addSingle().set(value.c_str(), static_cast<unsigned>(value.length()));
  processElementOp(tag, element, op);
}

void StudySORBuilder::startElement(uint32_t tag, const ACE_CString& value, const Xml::Operation& op) {
  SOS::Element element(StudySOR::tagKey(tag), value, StudySOR::TagWeight);
  if (tag == 0x00080018u) nameImages(value);
  processElementOp(tag, element, op);
}

void StudySORBuilder::startBinElement(uint32_t tag, const ACE_CString& value, const Xml::Operation& op) {
  SOS::Element element(StudySOR::tagKey(tag), value, StudySOR::TagWeight);
  // The text is stored as it came; the attribute marks it as Base64.
  element.insertAttribute(StudySOR::EncodingAttrib, StudySOR::Base64Encoding);
  processElementOp(tag, element, op);
}

// The returned reference stays valid while other series are inserted, as std::map does not move
// its entries, but not once m_Unnamed is cleared.
std::vector<SOS::Element*>& StudySORBuilder::unnamedImages(const ACE_CString& seriesUid) {
  const auto known = m_Unnamed.find(seriesUid);
  if (known != m_Unnamed.end()) return known->second;
  std::vector<SOS::Element*>& images = m_Unnamed[seriesUid];
  // Once per series: the images called so that the tree had before, in the
  // series' order.
  const SOS::MultiElementValue& seriesList = m_StudySOR->getSOR().getMultiElement();
  for (auto series = seriesList.beginNoSort(); series != seriesList.endNoSort(); ++series) {
    if ((*series)->weight() != StudySOR::ElementWeight || StudySOR::elementId(**series) != seriesUid) continue;
    // A series without a child list has no images to collect.
    if (!(*series)->hasValue() || (*series)->value().type() != SOS::ValueBase::MULTI_ELEMENT) continue;
    const SOS::MultiElementValue& children = (*series)->getMultiElement();
    for (auto image = children.beginNoSort(); image != children.endNoSort(); ++image)
      if ((*image)->weight() == StudySOR::ElementWeight && StudySOR::elementId(**image) == StudySOR::UnknownId)
        images.push_back(*image);
  }
  return images;
}

// As changeImageId (m_SeriesId, "UNKNOWN", uid): every image of the series
// still called "UNKNOWN" takes the UID.
void StudySORBuilder::nameImages(const ACE_CString& uid) {
  if (!m_StudySOR->hasSeries(m_SeriesId)) {
    // The tree's own answer then: it names the first image of its current
    // series; should that make one more "UNKNOWN", the lists are made anew.
    m_StudySOR->changeImageId(m_SeriesId, StudySOR::UnknownId, uid);
    if (uid == StudySOR::UnknownId) m_Unnamed.clear();
    return;
  }
  std::vector<SOS::Element*>& images = unnamedImages(m_SeriesId);
  m_StudySOR->renameImages(images, StudySOR::UnknownId, uid);
  // After a real name the list is emptied, so a later UID cannot rename these images. If the UID
  // is itself "UNKNOWN", they are still unnamed and stay listed.
  if (uid != StudySOR::UnknownId) images.clear();
}

// Inside a sequence op is not used: the tag just joins the innermost item. Only the outermost
// sequence's operation counts, and endSequence applies that.
void StudySORBuilder::processElementOp(uint32_t tag, SOS::Element& element, Xml::Operation op) {
  if (m_Level == SEQUENCE_LEVEL) {
    if (m_ItemStack.empty()) throw std::runtime_error("StudySORBuilder: a tag inside a sequence but outside its items");
    m_ItemStack.back()->addElement(element);
    return;
  }
  applyTagOperation(tag, element, op);
}

void StudySORBuilder::applyTagOperation(uint32_t tag, SOS::Element& element, Xml::Operation op) {
  switch (m_Level) {
    case STUDY_LEVEL:
      if (op == Xml::PlusOp)
        m_StudySOR->addStudyTag(element);
      else if (op == Xml::MinusOp)
        m_StudySOR->removeStudyTag(tag);
      else if (op == Xml::ChangeOp)
        m_StudySOR->changeStudyTag(tag, element);
      break;
    case SERIES_LEVEL:
      if (op == Xml::PlusOp)
        m_StudySOR->addSeriesTag(element, m_SeriesId);
      else if (op == Xml::MinusOp)
        m_StudySOR->removeSeriesTag(tag, m_SeriesId);
      else if (op == Xml::ChangeOp)
        m_StudySOR->changeSeriesTag(tag, element, m_SeriesId);
      break;
    case IMAGE_LEVEL: {
      // m_Image is the template or the delta's image, whichever was started last, so the same code
      // fills the one and edits the other.
      if (!m_Image) break;
      SOS::MultiElementValue& children = m_Image->getMultiElement();
      if (op == Xml::PlusOp) {
        children.addElement(element);
      } else if (op == Xml::MinusOp) {
        children.erase(element.key());
      } else if (op == Xml::ChangeOp) {
        // The old value goes first, so that it does not remain beside the new one.
        children.erase(element.key());
        children.addElement(element);
      }
      break;
    }
    default:
      break;
  }
}

void StudySORBuilder::startSequence(uint32_t tag, const Xml::Operation& op) {
  // Only the outermost sequence saves the level and operation. A nested one finds SEQUENCE_LEVEL
  // already set, and saving that would lose the level to return to.
  if (m_Level != SEQUENCE_LEVEL) {
    m_SavedLevel = m_Level;
    m_Level = SEQUENCE_LEVEL;
    m_SequenceOperation = op;
  }
  ElementPtr element(new SOS::Element(StudySOR::tagKey(tag), StudySOR::TagWeight));
  SOS::MultiValue* items = &element->addMulti();
  // items points into element, so the two are kept together and the pointer lasts as long as its
  // owner.
  m_SequenceStack.emplace_back(element, items);
}

void StudySORBuilder::endSequence() {
  if (m_Level != SEQUENCE_LEVEL || m_SequenceStack.empty()) return;
  // This copy of the smart pointer keeps the element alive once its stack entry is gone.
  ElementPtr element = m_SequenceStack.back().first;
  m_SequenceStack.pop_back();
  if (!m_SequenceStack.empty()) {
    if (m_ItemStack.empty()) throw std::runtime_error("StudySORBuilder: a sequence inside a sequence but outside its items");
    // An outer sequence is still open, and the items of the inner one are closed by now, so the
    // top item is the outer sequence's.
    m_ItemStack.back()->addElement(*element);
    return;
  }
  // The level must be restored first: applyTagOperation switches on it and would drop the element
  // at SEQUENCE_LEVEL.
  m_Level = m_SavedLevel;
  applyTagOperation(StudyDoc::TagNumberOfKey(element->key()), *element, m_SequenceOperation);
}

void StudySORBuilder::startSequenceValue() {
  if (m_Level != SEQUENCE_LEVEL) return;
  m_ItemStack.push_back(ItemPtr(new SOS::MultiElementValue()));
}

void StudySORBuilder::endSequenceValue() {
  if (m_Level != SEQUENCE_LEVEL || m_ItemStack.empty() || m_SequenceStack.empty()) return;
  // The finished item goes to the innermost open sequence; popping it makes the enclosing item, if
  // any, the target of later tags.
  m_SequenceStack.back().second->addValue(*m_ItemStack.back());
  m_ItemStack.pop_back();
}

// --- study trees from documents ---

namespace StudyDoc {

void buildStudySOR(StudySOR& tree, InputStream& stream) {
  XmlInputSource source(stream, ACE_CString());
  XmlEntityDirectory directory;
  StudySORBuilder builder(source, &directory);
  builder.buildStudySOR(tree);
}

void buildStudySOR(StudySOR& tree, const XmlZEntities& entities, const ACE_CString&, const ACE_CString&) {
  // Nothing to parse: the tree stays as it is, and front() below needs at least one entity.
  if (entities.empty()) return;
  XmlEntityDirectory directory;
  for (const XmlZEntity& entity : entities)
    directory.addEntry(entity.name,
                       new XmlInputSource(new InputZMemStream(entity.data, entity.length), ACE_CString(), true), true);
  OutputMemStream rootText(1024);
  XmlEmitter emitter(rootText);
  generateRootEntity(emitter, entities, StudyMarkup());
  // CurPos gives the length of the text, so the root document must be fully written before this
  // stream is made.
  InputMemStream rootStream(rootText.Data(), rootText.CurPos());
  XmlInputSource source(rootStream, entities.front().name);
  StudySORBuilder builder(source, &directory);
  builder.buildStudySOR(tree);
}

}  // namespace StudyDoc
