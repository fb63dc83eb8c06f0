// AncillaryComponent: the per-study record of what happened to a study after
// it was stored: its deleted series and images and its patient aliases, with
// a format version and a revision counter. It reads and writes itself as a
// value tree ("ANCILLARY_COMPONENT" with "VERSION", "COUNTER",
// "DELETED_IMAGES_COMPONENT", "PATIENT_ALIAS_COMPONENT"). Stored (in the
// study file's component "<study UID>_Ancillary.xml", type 4, or sent as an
// XML entity), it is that tree as XML text in the length-prefixed zlib form.
//
// readSOS never throws: it logs and returns false. One thread per record.
#pragma once

#include <ace/SString.h>

#include <set>
#include <vector>

#include "vexelon/StudyDoc/DeletedImages.h"
#include "vexelon/StudyDoc/PatientAlias.h"
#include "vexelon/VexelonExport.h"
#include "xml/SOS/Serializable.h"

class InputStream;

namespace StudyDoc {

class VEXELON_EXPORT AncillaryComponent : public virtual SOS::Serializable {
 public:
  static const ACE_CString CURRENT_VERSION;  // "1.0"

  AncillaryComponent();
  ~AncillaryComponent() override;

  bool readSOS(const SOS::Element& element) override;
  Calpeno::auto_ptr<SOS::Element> writeSOS() const override;
  // Inflates the stored form and reads it (readSOS); false when readSOS
  // fails. XML and zlib errors throw.
  bool readStored(InputStream& stream);

  const ACE_CString& GetVersion() const { return m_Version; }
  unsigned GetCounter() const { return m_Counter; }
  void SetCounter(unsigned counter) { m_Counter = counter; }
  // The deleted images first, then the aliases; version and counter stay.
  void Merge(bool add, const AncillaryComponent& other);

  // The deleted-images record.
  unsigned GetNumDeletedSeries() const { return m_DeletedImages.GetNumDeletedSeries(); }
  DeletedImagesComponent::SeriesMap::const_iterator BeginDeletedSeries() const {
    return m_DeletedImages.BeginDeletedSeries();
  }
  DeletedImagesComponent::SeriesMap::const_iterator EndDeletedSeries() const {
    return m_DeletedImages.EndDeletedSeries();
  }
  DeletedSeriesPtr GetDeletedSeries(const ACE_CString& uid) const { return m_DeletedImages.GetDeletedSeries(uid); }
  bool HasDeletedSeries(const ACE_CString& uid) const { return m_DeletedImages.HasDeletedSeries(uid); }
  bool AddDeletedSeries(const DeletedSeriesPtr& series) { return m_DeletedImages.AddDeletedSeries(series); }
  void RemoveDeletedSeries(const ACE_CString& uid) { m_DeletedImages.RemoveDeletedSeries(uid); }
  void GetDeletedSeriesUids(std::vector<ACE_CString>& uids) const { m_DeletedImages.GetDeletedSeriesUids(uids); }
  void GetListOfDeletedImages(std::set<ACE_CString>& uids) const { m_DeletedImages.GetListOfDeletedImages(uids); }

  // The alias list.
  unsigned GetNumPatientAlias() const { return m_Aliases.GetNumPatientAlias(); }
  PatientAliasComponent::AliasList::const_iterator BeginPatientAlias() const { return m_Aliases.BeginPatientAlias(); }
  PatientAliasComponent::AliasList::const_iterator EndPatientAlias() const { return m_Aliases.EndPatientAlias(); }
  PatientAliasComponent::AliasList::const_iterator FindPatientAlias(const PatientAlias& alias) const {
    return m_Aliases.FindPatientAlias(alias);
  }
  bool IsPatientInAliasList(const PatientAlias& alias) const { return m_Aliases.IsPatientInAliasList(alias); }
  bool AddPatientAlias(const PatientAliasPtr& alias) { return m_Aliases.AddPatientAlias(alias); }
  void RemovePatientAlias(const PatientAlias& alias) { m_Aliases.RemovePatientAlias(alias); }
  void DeleteAllPatientAlias() { m_Aliases.DeleteAllPatientAlias(); }
  bool HasPatientAlias(const PatientAlias& alias, int compareLevel, const ACE_CString& studyUid) const {
    return m_Aliases.HasAlias(alias, compareLevel, studyUid);
  }

 private:
  ACE_CString m_Version;
  unsigned m_Counter;
  DeletedImagesComponent m_DeletedImages;
  PatientAliasComponent m_Aliases;
};

}  // namespace StudyDoc
