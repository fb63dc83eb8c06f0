// StudyItem: the entry of one study in a user's folder: the study's identity
// and patient data plus the folder's own information, exchanged as a blob:
// the value tree "Item" (one single-valued child per field, written in key
// order) as XML text in the length-prefixed zlib form. Where folders are
// stored is the host's business. Plain value class; one thread at a time.
#pragma once

#include <ace/SString.h>

#include "basekit/Base/Times/BDate.h"
#include "basekit/Base/Times/BDateTime.h"
#include "vexelon/VexelonExport.h"

class OutputZMemStream;
class InputZMemStream;

namespace UserFolders {

class VEXELON_EXPORT StudyItem {
 public:
  StudyItem();
  StudyItem(const StudyItem& other) = default;
  StudyItem& operator=(const StudyItem& other) = default;
  virtual ~StudyItem();

  // Writes the blob into the caller's stream and flushes it; 0, or -1 on failure.
  virtual int GenerateXMLBlob(OutputZMemStream& stream);
  // Reads a blob; 0, or -1 on failure (fields read before it keep their new
  // values; the item id is never touched).
  virtual int GenerateFromXMLBlob(InputZMemStream& stream);

  const ACE_CString& GetItemID() const { return m_ItemID; }
  void SetItemID(const ACE_CString& value) { m_ItemID = value; }
  const ACE_CString& GetStudyUID() const { return m_StudyUID; }
  void SetStudyUID(const ACE_CString& value) { m_StudyUID = value; }
  const ACE_CString& GetPatientName() const { return m_PatientName; }
  void SetPatientName(const ACE_CString& value) { m_PatientName = value; }
  const ACE_CString& GetMRN() const { return m_MRN; }
  void SetMRN(const ACE_CString& value) { m_MRN = value; }
  const BDate& GetDOB() const { return m_DOB; }
  void SetDOB(const BDate& value) { m_DOB = value; }
  const BDateTime& GetDateCreated() const { return m_DateCreated; }
  const ACE_CString& GetFolderInfo() const { return m_FolderInfo; }
  void SetFolderInfo(const ACE_CString& value) { m_FolderInfo = value; }
  const ACE_CString& GetAccession() const { return m_Accession; }
  void SetAccession(const ACE_CString& value) { m_Accession = value; }
  const BDateTime& GetStudyDate() const { return m_StudyDate; }
  void SetStudyDate(const BDateTime& value) { m_StudyDate = value; }

 private:
  ACE_CString m_ItemID;
  ACE_CString m_StudyUID;
  ACE_CString m_PatientName;
  ACE_CString m_MRN;
  BDate m_DOB;
  BDateTime m_DateCreated;
  ACE_CString m_FolderInfo;
  ACE_CString m_Accession;
  BDateTime m_StudyDate;
};

}  // namespace UserFolders
