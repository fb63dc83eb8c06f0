/*
 * Builds tag keys by handing the number to StudyDoc's KeyOfTagNumber.
 */
#include "vexelon/Transform/DICOMTagKeys.h"

#include "vexelon/StudyDoc/XmlStudy.h"

ACE_CString TagKeyString(uint32_t tag) { return StudyDoc::KeyOfTagNumber(tag); }
