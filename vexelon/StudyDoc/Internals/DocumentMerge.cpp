/*
 * Merges single images into a stored study while streaming the matching XML, and converts studies
 * of older versions to the current layout. BeginImageMerge comes first: it says whether to skip
 * the image and finds its stored series. If there is none, AddNewSeries builds a template from the
 * image, streams it and stores the series. AddImageDelta then streams only what differs from that
 * template and lists the image, so that a later HasImage finds it. NeedsUpgrade and UpgradedStudy
 * work apart from this path, on a whole study.
 */
#include "vexelon/StudyDoc/Internals/DocumentMerge.h"

#include <ace/Log_Msg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "basekit/tags/TagSelector.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/StudyDataVerifier.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "xml/StudyXml/Xml.h"
#include "xml/Writer/XmlAttributes.h"
#include "xml/Writer/XmlEmitter.h"

namespace StudyDoc {
namespace Internals {

// A value goes into the template only while its size is below the limit: 1023 characters pass the
// first rule, 1024 do not. The flag lets a multi value's element lists be measured instead of
// refused.
const TemplateRule FILE_TEMPLATE_RULE = {1024, true};
const TemplateRule MEMORY_TEMPLATE_RULE = {96, false};

namespace {

int ElementListSize(const SOS::MultiElementValue& list, int limit, int sum) {
  // Continues from the caller's sum and stops once the limit is reached. The result may exceed the
  // limit; TemplateValueSize caps it.
  for (auto it = list.beginNoSort(); it != list.endNoSort() && sum < limit; ++it) {
    if (!(*it)->hasValue()) continue;
    sum += TemplateValueSize((*it)->value(), FILE_TEMPLATE_RULE);
  }
  return sum;
}

}  // namespace

// Returning the limit means "too large", not a measured size. Example with limit 1024: a multi
// value with texts of 500 and 600 characters sums to 1100 and returns 1024. With limit 96, two
// texts of 40 return 80 and fit.
int TemplateValueSize(const SOS::ValueBase& value, const TemplateRule& rule) {
  const int limit = rule.limit;
  switch (value.type()) {
    case SOS::ValueBase::SINGLE:
      return static_cast<int>(value.valueAsString().length());
    case SOS::ValueBase::MULTI_ELEMENT:
      return limit;
    case SOS::ValueBase::MULTI: {
      int sum = 0;
      for (const SOS::ValueBase* item : static_cast<const SOS::MultiValue&>(value)) {
        if (sum >= limit) return limit;
        if (item->type() == SOS::ValueBase::SINGLE) {
          sum += static_cast<int>(item->valueAsString().length());
        } else if (rule.detailed && item->type() == SOS::ValueBase::MULTI_ELEMENT) {
          sum = ElementListSize(static_cast<const SOS::MultiElementValue&>(*item), limit, sum);
        } else {
          return limit;
        }
      }
      return sum >= limit ? limit : sum;
    }
  }
  return limit;
}

void PopulateTemplate(XmlSeries& templateSeries, const XmlImage& image, bool allTags, const TemplateRule& rule,
                      const char* writer) {
  for (const_tagIterator it = image.beginTags(), end = image.endTags(); it != end; ++it) {
    if (!it->hasValue()) {
      CALPENO_LOG_ID(1856, LM_WARNING,
                     "%C::populateTemplate: Streaming out xml to StudyDoc: element %C does not have a value.\n",
                     writer, it->key().c_str());
      continue;
    }
    // A tag kept out of the template is not lost: DiffImage finds it in the image alone and writes
    // it as an addition.
    if (allTags || TemplateValueSize(it->value(), rule) < rule.limit) {
      ElementPtr copy(it->clone());
      templateSeries.addTemplateTag(copy);
    }
  }
}

void StreamRootEntity(OutputStream& stream, const ACE_CString& studyUid, const XmlStudy& study) {
  XmlEmitter emitter(stream);
  StudyMarkup markup;
  markup.name = studyUid;
  markup.elementCount = study.numberOfTags();
  generateRootEntity(emitter, studyUid + STUDY_ENTITY_SUFFIX, studyUid + IMAGE_ENTITY_SUFFIX,
                     studyUid + UPDATE_ENTITY_SUFFIX, markup);
}

void StreamSeriesAndTemplateTags(XmlEmitter& emitter, const XmlSeries& series, const XmlSeries& templateSeries,
                                 const ACE_CString& seriesUid) {
  XmlAttributes attributes;
  attributes.push(Xml::NameCh, "ID", seriesUid.c_str());
  attributes.push(Xml::NbElementsCh, "CDATA", series.numberOfTags(), 10);
  emitter.startElement(Xml::SeriesCh, attributes, true);
  streamElements(emitter, series.tags().begin(), series.tags().end(), false);
  XmlAttributes templateAttributes;
  templateAttributes.push(Xml::NbElementsCh, "CDATA", templateSeries.numberOfTemplateTags(), 10);
  emitter.startElement(Xml::ImageTemplateCh, templateAttributes, true);
  streamElements(emitter, templateSeries.templateTags().begin(), templateSeries.templateTags().end(), false);
  emitter.endElement(Xml::ImageTemplateCh, true);
  emitter.endElement(Xml::SeriesCh, true);
}

// Walks image and template tags side by side, so both lists must ascend by tag number. Example:
// image tags 10, 20, 40 against template tags 10, 30 give nothing for 10 if the values match, then
// plus 20, minus 30 and, from the loop after the walk, plus 40.
void DiffImage(XmlEmitter& emitter, const XmlSeries& templateSeries, const ACE_CString& seriesUid,
               const XmlImage& image, bool multiFrame) {
  XmlAttributes attributes;
  attributes.push(Xml::ParentCh, "CDATA", seriesUid.c_str());
  attributes.push(Xml::ImageTypeCh, "CDATA", image.getType(), 10);
  emitter.startElement(Xml::ImageDeltaCh, attributes, true);

  const SOS::MultiElementValue& templateTags = templateSeries.templateTags();
  const_tagIterator current = image.beginTags();
  const const_tagIterator end = image.endTags();
  SOS::MultiElementValue::const_iterator older = templateTags.begin();
  const SOS::MultiElementValue::const_iterator olderEnd = templateTags.end();
  while (current != end && older != olderEnd) {
    const SOS::Element& element = *current;
    // Only the image's cursor moves, so if the template has a value for this tag, it is later
    // written as a removal.
    if (!element.hasValue()) {
      ++current;
      continue;
    }
    const uint32_t tag = TagNumberOfKey(element.key());
    const uint32_t templateTag = TagNumberOfKey((*older)->key());
    if (multiFrame && isSequenceValue(element.value())) {
      // Sequences of multi-frame images live in the template; the template
      // cursor moves only past the same tag.
      ++current;
      if (tag == templateTag) ++older;
      continue;
    }
    if (tag == templateTag) {
      const SOS::Element& templateElement = **older;
      // Tag 00080018 is written as a change even when both values are equal, so the delta itself
      // names the image instead of leaving it to the template.
      if (tag == 0x00080018u || !templateElement.hasValue() || templateElement.value() != element.value())
        streamDifference(emitter, element.value(), tag, Xml::ChangeOpCh, encodingOf(element));
      ++current;
      ++older;
    } else if (tag < templateTag) {
      streamDifference(emitter, element.value(), tag, Xml::PlusOpCh, encodingOf(element));
      ++current;
    } else {
      if ((*older)->hasValue())
        streamDifference(emitter, (*older)->value(), templateTag, Xml::MinusOpCh, encodingOf(**older));
      ++older;
    }
  }
  // What is left; valueless elements are skipped as in the walk above.
  for (; current != end; ++current) {
    if (current->hasValue())
      streamDifference(emitter, current->value(), TagNumberOfKey(current->key()), Xml::PlusOpCh, encodingOf(*current));
  }
  for (; older != olderEnd; ++older) {
    if ((*older)->hasValue())
      streamDifference(emitter, (*older)->value(), TagNumberOfKey((*older)->key()), Xml::MinusOpCh,
                       encodingOf(**older));
  }
  emitter.endElement(Xml::ImageDeltaCh, true);
}

// A UID with a dash is read as base and frame number. Frame 1 of "1.2-1" counts as present when
// some stored series UID has "1.2" after its dash, such as "9.8-1.2". Later frames are looked up
// in their own series, so frame 1 has to be merged before them.
bool HasImage(const XmlStudy& stored, const ACE_CString& seriesUid, const ACE_CString& imageUid, const char* writer) {
  const ACE_CString::size_type dash = imageUid.find('-');
  if (dash == ACE_CString::npos) return stored.hasImage(imageUid);
  const int frame = std::atoi(imageUid.c_str() + dash + 1);
  if (frame != 1) {
    if (stored.hasSeries(seriesUid)) return stored.hasImage(seriesUid, imageUid);
    CALPENO_LOG(LM_DEBUG,
                "%C::HasImage: The series %C is not present for frame %d, which is greater than 1, for image %C. "
                "Assumption that the first frame was already declared duplicate. Skip it.\n",
                writer, seriesUid.c_str(), frame, imageUid.c_str());
    return true;
  }
  const ACE_CString base = imageUid.substr(0, dash);
  for (auto it = stored.beginSeries(); it != stored.endSeries(); ++it) {
    const ACE_CString& uid = it->first;
    const ACE_CString::size_type seriesDash = uid.find('-');
    if (seriesDash == ACE_CString::npos || seriesDash + 1 >= uid.length()) continue;
    if (uid.substr(seriesDash + 1) == base) return true;
  }
  return false;
}

void VerifyConsistentPatientData(const XmlStudy& stored, const XmlStudy& incoming, int level, const char* writer) {
  // A mismatch is only logged; the merge goes on.
  if (!StudyDataVerifier::checkForDuplicatedUID(stored, incoming, level)) return;
  CALPENO_LOG_ID(2805, LM_WARNING,
                 "%C::verifyConsistentPatientData: Dup UID detected adding image %C. Study %C already exists on the "
                 "stack for a different patient. Patient1 AccNumber = %C, StudyDate = %C Patient2 AccNumber = %C, "
                 "StudyDate = %C\n",
                 writer, incoming.getSingletonTagAsString("00080018").c_str(),
                 incoming.getSingletonTagAsString("0020000d").c_str(),
                 StudyDataVerifier::ShownInLog(stored.getSingletonTagAsString("00080050")),
                 StudyDataVerifier::ShownInLog(stored.getSingletonTagAsString("00080020")),
                 StudyDataVerifier::ShownInLog(incoming.getSingletonTagAsString("00080050")),
                 StudyDataVerifier::ShownInLog(incoming.getSingletonTagAsString("00080020")));
}

ImageMerge BeginImageMerge(XmlStudy& stored, const XmlStudy& study, const XmlSeries& series, const XmlImage& image,
                           int level, const char* writer) {
  ImageMerge merge;
  merge.seriesUid = series.UID();
  merge.imageUid = image.UID();
  // The tag's presence alone decides; its value is not looked at, so an image stating one frame
  // counts too.
  merge.multiFrame = image.findTagElement(0x00280008u) != nullptr;
  if (HasImage(stored, merge.seriesUid, merge.imageUid, writer)) {
    CALPENO_LOG(LM_DEBUG, "%C::addImage: The study %C already contains the image %C. Skip it.\n", writer,
                study.getSingletonTagAsString("0020000d").c_str(), merge.imageUid.c_str());
    merge.skip = true;
    return merge;
  }
  CALPENO_LOG(LM_DEBUG, "%C::addImage: Merging image %C in series %C\n", writer, merge.imageUid.c_str(),
              merge.seriesUid.c_str());
  if (stored.hasSeries(merge.seriesUid)) {
    VerifyConsistentPatientData(stored, study, level, writer);
    // Points into the stored study, so it is usable only while that series stays there.
    merge.storedSeries = &stored.getSeries(merge.seriesUid);
  }
  return merge;
}

XmlSeries& AddNewSeries(XmlStudy& stored, XmlEmitter& emitter, const XmlSeries& series, const XmlImage& image,
                        const ImageMerge& merge, const TemplateRule& rule, const char* writer) {
  Calpeno::auto_ptr<XmlSeries> created(new XmlSeries());
  // Multi-frame images put all tags with a value into the template, whatever their size, because
  // DiffImage passes over their sequences and relies on finding them there.
  PopulateTemplate(*created, image, merge.multiFrame, rule, writer);
  StreamSeriesAndTemplateTags(emitter, series, *created, merge.seriesUid);
  // Taken before addSeries, since the auto_ptr gives up the series there. Streaming comes earlier
  // still, so an exception from it leaves the stored study unchanged.
  XmlSeries& templateSeries = *created;
  stored.addSeries(merge.seriesUid, created);
  return templateSeries;
}

void AddImageDelta(XmlEmitter& emitter, XmlSeries& templateSeries, const XmlImage& image, const ImageMerge& merge,
                   const char* writer) {
  DiffImage(emitter, templateSeries, merge.seriesUid, image, merge.multiFrame);
  // The entry gets no tags of its own; the values went to the stream, and the listing serves to
  // detect the image when it comes again.
  Calpeno::auto_ptr<XmlImage> entry(new XmlImage(templateSeries));
  templateSeries.addImage(merge.imageUid, entry);
  CALPENO_LOG(LM_DEBUG, "%C::addImage: End of merge.\n", writer);
}

int ImageTypeOf(const XmlImage& image) {
  const SOS::Element* sopClass = image.findTagElement(0x00080016u);
  if (!sopClass || !sopClass->hasValue()) return 0;
  return XmlImage::TypeOfSopClass(sopClass->value().valueAsString());
}

bool NeedsUpgrade(const ACE_CString& version) {
  if (version == CURRENTVERSION) return false;
  // Versions other than these and the current one throw, so a document of unknown layout is not
  // converted by guesswork.
  if (version == "1.0" || version == STUDYDOC_VERSION_1_1) return true;
  char text[256];
  std::snprintf(text, sizeof text, "Document needs to be upgraded. Unkown version %s\n", version.c_str());
  throw std::runtime_error(text);
}

// Sorts tags by the level TagSelector gives them. Study tags stay on the study; its other tags are
// cloned into the template of each series, so with two series such a tag ends up in both. Tags on
// a series that are not series tags move to its template. The old study is only read.
Calpeno::auto_ptr<XmlStudy> UpgradedStudy(const XmlStudy& old) {
  const TagSelector& selector = TagSelector::instance();
  Calpeno::auto_ptr<XmlStudy> upgraded(new XmlStudy());
  std::vector<const SOS::Element*> formerStudyTags;
  const SOS::MultiElementValue& studyTags = old.const_tags();
  for (auto it = studyTags.begin(); it != studyTags.end(); ++it) {
    if (selector.lookup(TagNumberOfKey((*it)->key())) == TagSelector::STUDY_TAG) {
      ElementPtr copy((*it)->clone());
      upgraded->addTag(copy);
    } else {
      // Borrowed pointers: the elements still belong to the old study, which must outlive the loop
      // below that clones them.
      formerStudyTags.push_back(*it);
    }
  }
  for (auto entry = old.beginSeries(); entry != old.endSeries(); ++entry) {
    const XmlSeries& series = *entry->second;
    Calpeno::auto_ptr<XmlSeries> next(new XmlSeries());
    for (auto it = series.templateTags().beginNoSort(); it != series.templateTags().endNoSort(); ++it) {
      ElementPtr copy((*it)->clone());
      next->addTemplateTag(copy);
    }
    for (const SOS::Element* element : formerStudyTags) {
      ElementPtr copy(element->clone());
      next->addTemplateTag(copy);
    }
    for (auto it = series.tags().beginNoSort(); it != series.tags().endNoSort(); ++it) {
      const TagSelector::Type level = selector.lookup(TagNumberOfKey((*it)->key()));
      // A study tag found on a series stops the whole upgrade, and the partly built study is freed
      // by its auto_ptr.
      if (level == TagSelector::STUDY_TAG) throw std::runtime_error("Could not upgrade version 1.1 study data");
      ElementPtr copy((*it)->clone());
      if (level == TagSelector::SERIES_TAG)
        next->addTag(copy);
      else
        next->addTemplateTag(copy);
    }
    for (auto image = series.beginImages(); image != series.endImages(); ++image) {
      // The image is tied to the very series object that addSeries takes over below, so that
      // object must be passed on, not copied.
      Calpeno::auto_ptr<XmlImage> copy(new XmlImage(*next));
      for (auto it = image->second->tags().beginNoSort(); it != image->second->tags().endNoSort(); ++it) {
        ElementPtr element((*it)->clone());
        copy->addTag(element);
      }
      // The type is held apart from the tags, so cloning them does not carry it over.
      copy->setType(image->second->getType());
      next->addImage(image->first, copy);
    }
    upgraded->addSeries(entry->first, next);
  }
  return upgraded;
}

}  // namespace Internals
}  // namespace StudyDoc
