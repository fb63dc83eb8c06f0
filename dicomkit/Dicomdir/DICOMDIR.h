// DICOMDIR: builds the directory of a DICOM file set: create it, add records
// filled from DICOMItems, write it.
//
// Copies share the toolkit's directory id; only WriteDICOMDIR frees the
// toolkit's directory object. Results are toolkit statuses (1 = success).
#pragma once

#include <ace/SString.h>

#include "dicomkit/DicomkitExport.h"
#include "dicomkit/Dicomdir/DICOMItem.h"

class DICOMKIT_EXPORT DICOMDIR {
 public:
  int CreateNewDICOMDIR(const ACE_CString& path, int& directoryId);
  // Adds a record of `recordType` below `parentId` (the directory id or a
  // record id) with exactly the attributes set on `item`. A record whose
  // values cannot be copied is removed again.
  int AddRecord(int parentId, DICOMItem& item, const ACE_CString& recordType, int& recordId);
  // Writes the directory; on success the toolkit object is freed.
  int WriteDICOMDIR();

 private:
  int m_id = 0;
};
