/*
 * Looks up values in the tags and records of a study document for host code. The AE title search
 * walks each series and image, has the creator search find the private block of that image, and
 * builds the title's key from the block number. The ancillary lookup wraps a study file in a
 * document store and hands over to the overload that works on the interface, which inflates the
 * record and lets the component parse it. The functions share no state, and results come back
 * through reference arguments.
 */
#include "vexelon/StudyDoc/StudyDocUtils.h"

#include <cstdio>
#include <stdexcept>

#include "basekit/iostreams/InputZMemStream.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/StudyFileDocumentStore.h"

namespace StudyDoc {

IStudyDocumentFile::~IStudyDocumentFile() = default;

StudyDocUtils::StudyDocUtils() = default;
StudyDocUtils::~StudyDocUtils() = default;

namespace {

// The key is the fixed group and four hex digits, so 0x10 gives "00730010" and 0x1003 gives
// "00731003". The mask holds the element to four digits, so eight characters and the terminator
// fit the 12 bytes.
ACE_CString PrivateKey(unsigned element) {
  char key[12];
  std::snprintf(key, sizeof key, "0073%04x", element & 0xFFFFu);
  return key;
}

}  // namespace

bool StudyDocUtils::FindCalpenoPrivateBlock(const XmlImage& image, uint16_t& block) {
  for (unsigned xx = 0x10; xx <= 0xFF; ++xx) {
    const const_tagIterator creator = image.findTag(PrivateKey(xx));
    // A creator that is absent or has no value is passed over, and the search goes on with the
    // next one.
    if (creator == image.endTags() || !creator->hasValue()) continue;
    if (creator->value().valueAsString() == "CALPENO") {
      // The creator's number becomes the high byte of the block: creator 0x10 gives 0x1000.
      block = static_cast<uint16_t>(xx << 8);
      return true;
    }
  }
  return false;
}

bool StudyDocUtils::GetAETitles(const XmlStudy& study, std::set<ACE_CString>& titles) {
  for (auto series = study.beginSeries(); series != study.endSeries(); ++series) {
    for (auto image = series->second->beginImages(); image != series->second->endImages(); ++image) {
      uint16_t block = 0;
      if (!FindCalpenoPrivateBlock(*image->second, block)) {
        CALPENO_LOG(LM_DEBUG,
                    "StudyDocUtils::GetAETitles: Could not find Calpeno's private block for extracting private tags "
                    "information.\n");
        // An image without the block adds nothing, but the other images are still searched.
        continue;
      }
      // The low byte of the block is zero, so the sum only fills it in: 0x1000 gives 0x1003.
      const const_tagIterator title = image->second->findTag(PrivateKey(block + 0x03u));
      ACE_CString text;
      // A missing tag and a tag without a value both leave the text empty and so end in the log
      // branch below.
      if (title != image->second->endTags() && title->hasValue()) text = title->value().valueAsString();
      if (!text.empty())
        titles.insert(text);
      else
        CALPENO_LOG(LM_DEBUG, "StudyDocUtils::GetAETitles: Could not find remote AE title for image %C.\n",
                    image->first.c_str());
    }
  }
  // The set is not cleared at the start, so titles the caller already had in it also make this
  // true.
  if (!titles.empty()) return true;
  CALPENO_LOG_ID(2824, LM_WARNING,
                 "StudyDocUtils::GetAETitle: Could not find any AE Titles in the study. AE Title tags are either "
                 "empty or not found.\n");
  return false;
}

bool StudyDocUtils::GetAncillaryComponent(const ACE_CString& studyUid, VqkFF& file, AncillaryComponent& component) {
  StudyFileDocumentStore store(file);
  return GetAncillaryComponent(studyUid, static_cast<IStudyDocumentFile&>(store), component);
}

bool StudyDocUtils::GetAncillaryComponent(const ACE_CString& studyUid, IStudyDocumentFile& file,
                                          AncillaryComponent& component) {
  const ACE_CString name = studyUid + ANCILLARY_ENTITY_SUFFIX;
  // Starts as true because the callback returns early on an empty record, which must not count as
  // a failed read.
  bool read = true;
  const bool exists = file.ReadComponent(name, IStudyDocumentFile::TypeXmlAncillaryData,
                                         [&component, &read](const char* data, uint32_t usedSize) {
                                           if (usedSize == 0) return;
                                           InputZMemStream stream(data, usedSize);
                                           read = component.readStored(stream);
                                         });
  if (!exists) return false;
  if (!read) throw std::runtime_error("Unable to read SOS for ancillary component.");
  return true;
}

}  // namespace StudyDoc
