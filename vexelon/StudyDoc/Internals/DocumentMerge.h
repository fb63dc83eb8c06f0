// The steps both study document writers share when they merge an incoming
// study into a stored document: series templates, image deltas, the series
// element, the duplicate-image and duplicate-patient tests, the document
// version check and the rebuild of "1.0"/"1.1" documents.
#pragma once

#include <ace/SString.h>

#include "vexelon/StudyDoc/XmlStudy.h"

class XmlEmitter;
class OutputStream;

namespace StudyDoc {
namespace Internals {

// How a writer measures an element for its series template.
struct TemplateRule {
  int limit;      // elements of this size and above stay in the image deltas
  bool detailed;  // the file writer's measure (list items and nested elements counted)
};
extern const TemplateRule FILE_TEMPLATE_RULE;    // 1024, detailed
extern const TemplateRule MEMORY_TEMPLATE_RULE;  // 96, simple

int TemplateValueSize(const SOS::ValueBase& value, const TemplateRule& rule);
// Clones the image's effective valued elements into the template tags of
// templateSeries: all of them when allTags, else those smaller than the rule's
// limit. Valueless elements are logged (1856) and skipped.
void PopulateTemplate(XmlSeries& templateSeries, const XmlImage& image, bool allTags, const TemplateRule& rule,
                      const char* writer);
// The root entity of the study's document: its three entities (named by the
// study UID and their suffixes) declared and referenced.
void StreamRootEntity(OutputStream& stream, const ACE_CString& studyUid, const XmlStudy& study);
// "series" with the series tags and its "template" of templateSeries' template tags.
void StreamSeriesAndTemplateTags(XmlEmitter& emitter, const XmlSeries& series, const XmlSeries& templateSeries,
                                 const ACE_CString& seriesUid);
// "idelta" of the image against the template: "*" for changed values and
// always (0008,0018), "+" for added and "-" (with the template's value) for
// removed elements.
void DiffImage(XmlEmitter& emitter, const XmlSeries& templateSeries, const ACE_CString& seriesUid,
               const XmlImage& image, bool multiFrame);
// Whether the document already holds the image (frames by the rules of
// multi-frame UIDs "<uid>-<frame>").
bool HasImage(const XmlStudy& stored, const ACE_CString& seriesUid, const ACE_CString& imageUid, const char* writer);
// The duplicate-patient test of the stored against the incoming study; a
// duplicate is logged (2805), the merge goes on.
void VerifyConsistentPatientData(const XmlStudy& stored, const XmlStudy& incoming, int level, const char* writer);
// The start of merging one image into the stored model: its UIDs, whether it
// is multi-frame, whether the document holds it already (then logged and
// to be skipped), and the stored series it joins (after the duplicate-patient
// check), null for a new series.
struct ImageMerge {
  ACE_CString seriesUid;
  ACE_CString imageUid;
  bool multiFrame = false;
  bool skip = false;
  XmlSeries* storedSeries = nullptr;
};
ImageMerge BeginImageMerge(XmlStudy& stored, const XmlStudy& study, const XmlSeries& series, const XmlImage& image,
                           int level, const char* writer);
// A new series: its element (with the template made from the image) written
// by the emitter, and the template series added to the stored model.
XmlSeries& AddNewSeries(XmlStudy& stored, XmlEmitter& emitter, const XmlSeries& series, const XmlImage& image,
                        const ImageMerge& merge, const TemplateRule& rule, const char* writer);
// The image's delta written by the emitter, and its entry (without tags) in
// the stored series.
void AddImageDelta(XmlEmitter& emitter, XmlSeries& templateSeries, const XmlImage& image, const ImageMerge& merge,
                   const char* writer);

// The image's type from its (0008,0016), 0 without one.
int ImageTypeOf(const XmlImage& image);
// True when the version needs the "1.0"/"1.1" rebuild, false for the current
// version; other versions throw "Document needs to be upgraded. Unkown
// version <version>\n" (cut to 256 bytes).
bool NeedsUpgrade(const ACE_CString& version);
// The current form of a "1.0"/"1.1" study: study-level tags stay, the other
// former study tags go into every series template, series tags that are no
// series tags too. A series carrying a study-level tag throws "Could not
// upgrade version 1.1 study data".
Calpeno::auto_ptr<XmlStudy> UpgradedStudy(const XmlStudy& old);

}  // namespace Internals
}  // namespace StudyDoc
