/*
 * Gathers attribute values in a toolkit item and notes their tags in m_tags once the toolkit
 * reports success. GetTags turns that set into the zero-terminated list that DICOMDIR::AddRecord
 * walks. If the item cannot be opened the id stays 0, and the destructor then frees nothing.
 */
#include "dicomkit/Dicomdir/DICOMItem.h"

#include "dicomkit/Toolkit/McToolkit.h"

DICOMItem::DICOMItem() {
  if (MC_Open_Empty_Item(&m_itemId) != MC_NORMAL_COMPLETION) m_itemId = 0;
}

DICOMItem::~DICOMItem() {
  if (m_itemId != 0) MC_Free_Item(&m_itemId);
}

const uint32_t* DICOMItem::GetTags() {
  // One slot more than there are tags, for the closing 0: tags 0x00100010 and 0x00080018 give
  // {0x00080018, 0x00100010, 0}. The reset frees the array handed out before.
  m_tagArray.reset(new uint32_t[m_tags.size() + 1]);
  size_t i = 0;
  for (uint32_t tag : m_tags) m_tagArray[i++] = tag;
  m_tagArray[i] = 0;
  return m_tagArray.get();
}

int DICOMItem::SetValueFromString(uint32_t tag, const ACE_CString& value) {
  const MC_STATUS status = MC_Set_Value_From_String(m_itemId, tag, value.c_str());
  if (status == MC_NORMAL_COMPLETION) m_tags.insert(tag);
  return status;
}

int DICOMItem::SetMultiValueFromString(uint32_t tag, const std::vector<ACE_CString>& values) {
  MC_STATUS status = MC_NORMAL_COMPLETION;
  for (size_t i = 0; i < values.size(); ++i)
    status = i == 0 ? MC_Set_Value_From_String(m_itemId, tag, values[i].c_str())
                    : MC_Set_Next_Value_From_String(m_itemId, tag, values[i].c_str());
  if (status == MC_NORMAL_COMPLETION) m_tags.insert(tag);
  return status;
}

int DICOMItem::SetSQValue(uint32_t tag, std::vector<DICOMItem*> items) {
  MC_STATUS status = MC_NORMAL_COMPLETION;
  for (size_t i = 0; i < items.size(); ++i) {
    const int id = items[i] ? items[i]->GetItemId() : 0;
    status = i == 0 ? MC_Set_Value_From_Int(m_itemId, tag, id) : MC_Set_Next_Value_From_Int(m_itemId, tag, id);
  }
  if (status == MC_NORMAL_COMPLETION) m_tags.insert(tag);
  return status;
}
