// DICOMItem: the attribute values of one DICOMDIR record, collected in a
// toolkit item before DICOMDIR::AddRecord copies them into the record.
//
// The item remembers which tags were given values (ascending), so that only
// those are copied. One holder owns an item; it is freed with the holder.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "dicomkit/DicomkitExport.h"

class DICOMKIT_EXPORT DICOMItem {
 public:
  DICOMItem();
  ~DICOMItem();
  DICOMItem(const DICOMItem&) = delete;
  DICOMItem& operator=(const DICOMItem&) = delete;

  int GetItemId() const { return m_itemId; }
  // The tags given values, ascending, ending with 0; valid until the next call.
  const uint32_t* GetTags();

  int SetValueFromString(uint32_t tag, const ACE_CString& value);
  int SetMultiValueFromString(uint32_t tag, const std::vector<ACE_CString>& values);
  // The items stay owned by the caller and must live until the record has been added.
  int SetSQValue(uint32_t tag, std::vector<DICOMItem*> items);

 private:
  int m_itemId = 0;
  std::set<uint32_t> m_tags;
  std::unique_ptr<uint32_t[]> m_tagArray;
};
