// The patient aliases of a study's ancillary record: other identities (MRN,
// accession, name, birth date, study date) under which the same study is
// known, with who added each and when. PatientAliasComponent is the list (in
// the order added), PatientAlias one entry; both read and write themselves
// as value trees ("PATIENT_ALIAS_COMPONENT" / "PATIENT_ALIAS").
//
// Two aliases are equal when MRN, accession, name, birth date and study date
// are equal byte for byte (user and alias date do not count). One thread per
// list; entries are shared between lists after a Merge.
#pragma once

#include <ace/SString.h>
#include <ace/Thread_Mutex.h>

#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/VexelonExport.h"
#include "xml/SOS/Serializable.h"

namespace StudyDoc {

class VEXELON_EXPORT PatientAlias : public virtual SOS::Serializable {
 public:
  static const ACE_CString PATIENT_ALIAS;

  // Empty texts; the alias date is now.
  PatientAlias();
  PatientAlias(const PatientAlias& other) = default;
  PatientAlias& operator=(const PatientAlias& other) = default;
  ~PatientAlias() override;

  bool readSOS(const SOS::Element& element) override;
  Calpeno::auto_ptr<SOS::Element> writeSOS() const override;
  bool operator==(const PatientAlias& other) const;
  bool operator!=(const PatientAlias& other) const { return !(*this == other); }

  const ACE_CString& GetMrn() const { return m_Mrn; }
  void SetMrn(const ACE_CString& value) { m_Mrn = value; }
  const ACE_CString& GetAccession() const { return m_Accession; }
  void SetAccession(const ACE_CString& value) { m_Accession = value; }
  const ACE_CString& GetPatientName() const { return m_PatientName; }
  void SetPatientName(const ACE_CString& value) { m_PatientName = value; }
  const ACE_CString& GetPatientBirthDate() const { return m_PatientBirthDate; }
  void SetPatientBirthDate(const ACE_CString& value) { m_PatientBirthDate = value; }
  const ACE_CString& GetStudyDate() const { return m_StudyDate; }
  void SetStudyDate(const ACE_CString& value) { m_StudyDate = value; }
  const ACE_CString& GetUserId() const { return m_UserId; }
  void SetUserId(const ACE_CString& value) { m_UserId = value; }
  const ACE_CString& GetAliasDate() const { return m_AliasDate; }
  void SetAliasDate(const ACE_CString& value) { m_AliasDate = value; }

 private:
  ACE_CString m_Mrn;
  ACE_CString m_Accession;
  ACE_CString m_PatientName;
  ACE_CString m_PatientBirthDate;
  ACE_CString m_StudyDate;
  ACE_CString m_UserId;
  ACE_CString m_AliasDate;
};

typedef Calpeno::SmartPtr<PatientAlias, Calpeno::BasicDelete<PatientAlias>, ACE_Thread_Mutex> PatientAliasPtr;

class VEXELON_EXPORT PatientAliasComponent : public virtual SOS::Serializable {
 public:
  typedef std::vector<PatientAliasPtr> AliasList;
  static const ACE_CString PATIENT_ALIAS_COMPONENT;

  PatientAliasComponent();
  ~PatientAliasComponent() override;

  bool readSOS(const SOS::Element& element) override;
  Calpeno::auto_ptr<SOS::Element> writeSOS() const override;

  AliasList::const_iterator FindPatientAlias(const PatientAlias& alias) const;
  bool IsPatientInAliasList(const PatientAlias& alias) const;
  // False when an equal alias is listed; else appends the shared alias.
  bool AddPatientAlias(const PatientAliasPtr& alias);
  void RemovePatientAlias(const PatientAlias& alias);
  void DeleteAllPatientAlias() { m_Aliases.clear(); }
  unsigned GetNumPatientAlias() const { return static_cast<unsigned>(m_Aliases.size()); }
  AliasList::const_iterator BeginPatientAlias() const { return m_Aliases.begin(); }
  AliasList::const_iterator EndPatientAlias() const { return m_Aliases.end(); }
  // Whether some listed alias is the same patient as alias at that compare
  // level (the study data verifier's rule). A look-up: it publishes no
  // duplicate event.
  bool HasAlias(const PatientAlias& alias, int compareLevel, const ACE_CString& studyUid) const;
  // add: the other list's aliases are added (shared; one already listed is
  // logged and skipped); otherwise they are removed from this list.
  void Merge(bool add, const PatientAliasComponent& other);

 private:
  AliasList m_Aliases;
};

}  // namespace StudyDoc
