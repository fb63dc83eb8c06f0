// StudyDocUtils: helpers for hosts: the maker's private tag block of an image
// (group 0073, creator "CALPENO"), the remote AE titles of a study found in
// that block, and the ancillary record of a study file.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <set>

#include "vexelon/StudyDoc/AncillaryComponent.h"
#include "vexelon/StudyDoc/IStudyDocumentFile.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/VexelonExport.h"

class VqkFF;

namespace StudyDoc {

class VEXELON_EXPORT StudyDocUtils {
 public:
  StudyDocUtils();
  virtual ~StudyDocUtils();

  // The first creator (0073,0010)..(0073,00FF) whose text is exactly
  // "CALPENO" gives block = xx << 8; false (block unchanged) when none.
  static bool FindCalpenoPrivateBlock(const XmlImage& image, uint16_t& block);
  // Inserts the non-empty remote AE titles (0073,xx03) of every image;
  // whether titles is non-empty afterwards.
  static bool GetAETitles(const XmlStudy& study, std::set<ACE_CString>& titles);
  // Reads "<study UID>_Ancillary.xml" (type 4) of the file into component,
  // under the file's lock. False when the file has none; true and component
  // untouched when it is empty. A record that does not read throws
  // std::runtime_error "Unable to read SOS for ancillary component."; XML and
  // zlib errors throw theirs.
  static bool GetAncillaryComponent(const ACE_CString& studyUid, IStudyDocumentFile& file,
                                    AncillaryComponent& component);
  static bool GetAncillaryComponent(const ACE_CString& studyUid, VqkFF& file, AncillaryComponent& component);
};

}  // namespace StudyDoc
