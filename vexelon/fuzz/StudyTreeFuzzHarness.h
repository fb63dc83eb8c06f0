// The study tree builder under fuzzing: the same inputs as the study
// document reader (StudyReaderFuzzHarness.h: entities when the input starts
// with 'E', else one self-contained document) are built into a study tree,
// which is then walked series by series and image by image, and copied.
// Refusals (exceptions) are fine; anything else that escapes, crashes or
// leaks is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "basekit/iostreams/InputMemStream.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/StudySOR/StudySOR.h"
#include "vexelon/fuzz/StudyReaderFuzzHarness.h"

namespace StudyTreeFuzz {

// Visits every series and image of the tree through its indexes. The
// number of images met.
inline int Walk(const StudySOR& tree) {
  int images = 0;
  std::vector<ACE_CString> series;
  for (auto s = tree.beginSeries(); s != tree.endSeries(); ++s) {
    bool found = false;
    const ACE_CString& id = (*s)->getAttributeValue("id", found);
    if (found) series.push_back(id);
  }
  for (const ACE_CString& uid : series) {
    if (!tree.hasSeries(uid)) continue;
    tree.getSeriesTagsCount(uid);
    for (auto t = tree.beginSeriesTags(uid); t != tree.endSeriesTags(uid); ++t) (void)(*t)->key();
    std::vector<ACE_CString> imageIds;
    for (auto i = tree.beginImage(uid); i != tree.endImage(uid); ++i) {
      bool found = false;
      const ACE_CString& id = (*i)->getAttributeValue("id", found);
      if (found) imageIds.push_back(id);
    }
    for (const ACE_CString& image : imageIds) {
      try {
        tree.getImageElement(uid, image);
        tree.getImageTagsCount(image);
        for (auto t = tree.beginImageTags(image); t != tree.endImageTags(image); ++t) (void)(*t)->key();
        ++images;
      } catch (const std::exception&) {
      }
    }
  }
  return images;
}

// True when the tree was built without an exception.
inline bool Run(const uint8_t* data, size_t size) {
  StudySOR tree;
  try {
    if (size > 0 && data[0] == 'E') {
      StudyDoc::buildStudySOR(tree, StudyReaderFuzz::Entities(data, size), "", "");
    } else {
      InputMemStream stream(data, static_cast<unsigned long>(size));
      StudyDoc::buildStudySOR(tree, stream);
    }
  } catch (const std::exception&) {
    return false;
  }
  Walk(tree);
  StudySOR copy(tree);
  Walk(copy);
  return true;
}

}  // namespace StudyTreeFuzz
