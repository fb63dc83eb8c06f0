// TagSelector: at which level of the study tree a DICOM tag belongs (study,
// series or image). Tags that its tables do not list are image tags.
#pragma once

#include <map>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT TagSelector {
 public:
  enum Type { STUDY_TAG = 2, SERIES_TAG = 3, IMAGE_TAG = 4 };

  // The process-wide selector, built on the first call (safe from any thread).
  static TagSelector& instance();
  Type lookup(unsigned long tag) const;

  TagSelector(const TagSelector&) = delete;
  TagSelector& operator=(const TagSelector&) = delete;

 private:
  TagSelector();

  std::map<unsigned long, Type> levels_;
};
