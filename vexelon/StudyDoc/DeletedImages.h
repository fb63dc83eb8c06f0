// The deleted-images record of a study's ancillary record: per series, the
// images users deleted (or moved into another study), with who, when and why.
// DeletedImagesComponent holds one DeletedSeries per series UID, a series one
// DeletedImage per image UID (both in ascending byte order of the UID); each
// reads and writes itself as a value tree ("DELETED_IMAGES_COMPONENT",
// "DELETED_SERIES", "DELETED_IMAGE").
//
// Records are shared through SmartPtr: after a Merge two records may hold the
// same series or image. One thread per record.
#pragma once

#include <ace/SString.h>
#include <ace/Thread_Mutex.h>

#include <map>
#include <set>
#include <vector>

#include "basekit/Base/Times/BDateTime.h"
#include "basekit/Base/SmartPtr.h"
#include "vexelon/StudyDoc/AncillaryExceptions.h"
#include "vexelon/StudyDoc/XmlStudyDocException.h"
#include "vexelon/VexelonExport.h"
#include "xml/SOS/Serializable.h"

namespace StudyDoc {

class VEXELON_EXPORT DeletedImage : public virtual SOS::Serializable {
 public:
  static const ACE_CString DELETED_IMAGE;

  // Empty texts; the deletion date is now.
  DeletedImage();
  DeletedImage(const DeletedImage& other) = default;
  DeletedImage& operator=(const DeletedImage& other) = default;
  ~DeletedImage() override;

  bool readSOS(const SOS::Element& element) override;
  Calpeno::auto_ptr<SOS::Element> writeSOS() const override;

  const ACE_CString& GetImageUid() const { return m_ImageUid; }
  void SetImageUid(const ACE_CString& value) { m_ImageUid = value; }
  const ACE_CString& GetImageNumber() const { return m_ImageNumber; }
  void SetImageNumber(const ACE_CString& value) { m_ImageNumber = value; }
  const ACE_CString& GetUserId() const { return m_UserId; }
  void SetUserId(const ACE_CString& value) { m_UserId = value; }
  const BDateTime& GetDeletionDate() const { return m_DeletionDate; }
  void SetDeletionDate(const BDateTime& value) { m_DeletionDate = value; }
  const ACE_CString& GetReason() const { return m_Reason; }
  void SetReason(const ACE_CString& value) { m_Reason = value; }
  const ACE_CString& GetNewStudyUid() const { return m_NewStudyUid; }
  void SetNewStudyUid(const ACE_CString& value) { m_NewStudyUid = value; }

 private:
  ACE_CString m_ImageUid;
  ACE_CString m_ImageNumber;
  ACE_CString m_UserId;
  BDateTime m_DeletionDate;
  ACE_CString m_Reason;
  ACE_CString m_NewStudyUid;
};

typedef Calpeno::SmartPtr<DeletedImage, Calpeno::BasicDelete<DeletedImage>, ACE_Thread_Mutex> DeletedImagePtr;

class VEXELON_EXPORT DeletedSeries : public virtual SOS::Serializable {
 public:
  typedef std::map<ACE_CString, DeletedImagePtr> ImageMap;
  static const ACE_CString DELETED_SERIES;

  DeletedSeries();
  // Copies the texts and the map; the image records are shared.
  DeletedSeries(const DeletedSeries& other) = default;
  DeletedSeries& operator=(const DeletedSeries& other) = default;
  ~DeletedSeries() override;

  bool readSOS(const SOS::Element& element) override;
  Calpeno::auto_ptr<SOS::Element> writeSOS() const override;

  const ACE_CString& GetSeriesUid() const { return m_SeriesUid; }
  void SetSeriesUid(const ACE_CString& value) { m_SeriesUid = value; }
  const ACE_CString& GetAccession() const { return m_Accession; }
  void SetAccession(const ACE_CString& value) { m_Accession = value; }
  const ACE_CString& GetMrn() const { return m_Mrn; }
  void SetMrn(const ACE_CString& value) { m_Mrn = value; }
  const ACE_CString& GetModality() const { return m_Modality; }
  void SetModality(const ACE_CString& value) { m_Modality = value; }
  const ACE_CString& GetClientInfo() const { return m_ClientInfo; }
  void SetClientInfo(const ACE_CString& value) { m_ClientInfo = value; }

  // False, with nothing changed, when the UID is listed already.
  bool AddDeletedImage(const DeletedImagePtr& image);
  void RemoveDeletedImage(const ACE_CString& imageUid);
  bool IsImageDeleted(const ACE_CString& imageUid) const { return m_Images.count(imageUid) != 0; }
  // Throws ImageMissingException (the UID) when absent.
  DeletedImagePtr GetDeletedImage(const ACE_CString& imageUid) const;
  unsigned GetNumDeletedImages() const { return static_cast<unsigned>(m_Images.size()); }
  ImageMap::const_iterator BeginDeletedImages() const { return m_Images.begin(); }
  ImageMap::const_iterator EndDeletedImages() const { return m_Images.end(); }
  // Removes every image moved into another study.
  void RemoveAllMovedImages();

 private:
  ACE_CString m_SeriesUid;
  ACE_CString m_Accession;
  ACE_CString m_Mrn;
  ACE_CString m_Modality;
  ACE_CString m_ClientInfo;
  ImageMap m_Images;
};

typedef Calpeno::SmartPtr<DeletedSeries, Calpeno::BasicDelete<DeletedSeries>, ACE_Thread_Mutex> DeletedSeriesPtr;

class VEXELON_EXPORT DeletedImagesComponent : public virtual SOS::Serializable {
 public:
  typedef std::map<ACE_CString, DeletedSeriesPtr> SeriesMap;
  static const ACE_CString DELETED_IMAGES_COMPONENT;

  DeletedImagesComponent();
  ~DeletedImagesComponent() override;

  bool readSOS(const SOS::Element& element) override;
  Calpeno::auto_ptr<SOS::Element> writeSOS() const override;

  // False, with nothing changed, when the UID is listed already.
  bool AddDeletedSeries(const DeletedSeriesPtr& series);
  void RemoveDeletedSeries(const ACE_CString& seriesUid) { m_Series.erase(seriesUid); }
  bool HasDeletedSeries(const ACE_CString& seriesUid) const { return m_Series.count(seriesUid) != 0; }
  // Throws SeriesMissingException (the UID) when absent.
  DeletedSeriesPtr GetDeletedSeries(const ACE_CString& seriesUid) const;
  unsigned GetNumDeletedSeries() const { return static_cast<unsigned>(m_Series.size()); }
  SeriesMap::const_iterator BeginDeletedSeries() const { return m_Series.begin(); }
  SeriesMap::const_iterator EndDeletedSeries() const { return m_Series.end(); }
  // Appends every series UID in ascending order.
  void GetDeletedSeriesUids(std::vector<ACE_CString>& uids) const;
  // Inserts the UID of every image of every series.
  void GetListOfDeletedImages(std::set<ACE_CString>& uids) const;
  // add: the other record's series and images are added (series this record
  // lacks are shared); otherwise its images are taken out of this record
  // (undeleted) and series left empty are removed. Throws
  // DeletedImagesComponentException for an image deleted twice or a series
  // to undelete from that is not listed; changes made before stay.
  void Merge(bool add, const DeletedImagesComponent& other);

 private:
  SeriesMap m_Series;
};

}  // namespace StudyDoc
