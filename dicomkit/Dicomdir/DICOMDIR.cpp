/*
 * Builds a directory through the toolkit object held in m_id. CreateNewDICOMDIR must come first,
 * because it sets that id; AddRecord then hangs filled records below the directory or an earlier
 * record, and WriteDICOMDIR writes it all.
 */
#include "dicomkit/Dicomdir/DICOMDIR.h"

#include "dicomkit/Toolkit/McToolkit.h"

int DICOMDIR::CreateNewDICOMDIR(const ACE_CString& path, int& directoryId) {
  const MC_STATUS status = MC_DDH_Create(path.c_str(), nullptr, 0, &m_id);
  directoryId = m_id;
  return status;
}

int DICOMDIR::AddRecord(int parentId, DICOMItem& item, const ACE_CString& recordType, int& recordId) {
  MC_STATUS status = MC_DDH_Add_Record(parentId, recordType.c_str(), &recordId);
  if (status != MC_NORMAL_COMPLETION) return status;
  const uint32_t* tags = item.GetTags();
  // The zero-terminated tag list is widened to the element type MC_DDH_Copy_Values reads, and its
  // ending zero is added again.
  std::vector<unsigned long> list;
  for (const uint32_t* tag = tags; *tag; ++tag) list.push_back(*tag);
  list.push_back(0);
  status = MC_DDH_Copy_Values(item.GetItemId(), recordId, list.data());
  if (status != MC_NORMAL_COMPLETION) MC_DDH_Delete_Record(recordId);
  return status;
}

int DICOMDIR::WriteDICOMDIR() {
  const MC_STATUS status = MC_DDH_Update(m_id);
  if (status != MC_NORMAL_COMPLETION) return status;
  return MC_Free_File(&m_id);
}
