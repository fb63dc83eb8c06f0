// IStudyDocumentFile: a study file as the study document code needs it. The
// study file facade implements it; every call holds the file's lock (a
// transaction guard that flushes nothing) while the callback runs, and the
// bytes handed over are the mapped component data, valid only inside the
// callback.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <functional>

#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/VexelonExport.h"

namespace StudyDoc {

class VEXELON_EXPORT IStudyDocumentFile {
 public:
  // Component types of the study file.
  enum { TypeXmlStudyDoc = 2, TypeXmlAncillaryData = 4 };

  virtual ~IStudyDocumentFile();
  // The file's path.
  virtual ACE_CString GetFilePath() const = 0;
  // The live study-document components (type 2) as entities in the file's
  // listing order, not owned.
  virtual void ReadDocumentEntities(const std::function<void(const XmlZEntities&)>& reader) = 0;
  // The used bytes of the live component of that name and type; false
  // (reader not called) when there is none.
  virtual bool ReadComponent(const ACE_CString& name, int type,
                             const std::function<void(const char* data, uint32_t usedSize)>& reader) = 0;
};

}  // namespace StudyDoc
