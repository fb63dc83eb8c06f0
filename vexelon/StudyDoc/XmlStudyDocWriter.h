// XmlStudyDocWriter: the study document writer for a document held in memory
// as compressed entities (root, study, images, update) instead of in a study
// file. The constructor reads the given document; addImages merges studies
// image by image into it (new series with their templates, one delta per
// image); GetXmlZEntities hands out the current entities as new copies.
//
// The document must exist already (an empty vector or one without a root is
// an unknown version and throws); "1.0"/"1.1" documents are rebuilt in the
// current form. A failed addImages rereads the given document and rethrows.
// One thread per writer (isNew and hasSeries take the writer's lock).
#pragma once

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/SString.h>

#include <memory>
#include <vector>

#include "basekit/iostreams/OutputZMemStream.h"
#include "vexelon/StudyDoc/IStudyDocumentFile.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/VexelonExport.h"

class VqkFF;

namespace XmlStudyDoc {

class VEXELON_EXPORT XmlStudyDocWriter {
 public:
  // Reads entities (which must outlive the writer's use of them; only read
  // here and on a reread).
  XmlStudyDocWriter(const std::vector<StudyDoc::XmlZEntity>* entities, const ACE_CString& studyUid, bool unused);
  ~XmlStudyDocWriter();
  XmlStudyDocWriter(const XmlStudyDocWriter&) = delete;
  XmlStudyDocWriter& operator=(const XmlStudyDocWriter&) = delete;

  // True when at least one new series was written.
  bool addImages(const StudyDoc::XmlStudy& study);
  // Merges the images of a meta file (a ".vqk" study file); throws
  // "Not a meta file!" for another extension.
  void mergeMeta(StudyDoc::IStudyDocumentFile& metaFile);
  void mergeMeta(VqkFF& metaFile);
  // New entities (root, study, update, images), each owning a copy of its bytes.
  std::vector<StudyDoc::XmlZEntity*>* GetXmlZEntities() const;
  bool isNew() const;
  bool hasSeries(const ACE_CString& seriesUid) const;
  bool hasImage(const ACE_CString& seriesUid, const ACE_CString& imageUid) const;
  void dump() const {}
  static void setStudyDuplicateUIDCompareLevel(int level) { m_StudyDuplicateUIDCompareLevel = level; }

 private:
  struct Entity {
    ACE_CString name;
    OutputZMemStream stream;
    bool hasData = false;
  };
  enum { ROOT = 0, STUDY = 1, IMAGES = 2, UPDATE = 3 };

  void init(bool applyStudyUpdates);
  void reset(Entity& entity);
  void load(Entity& entity, const StudyDoc::XmlZEntity& input);
  void finish(Entity& entity);
  bool addImage(const StudyDoc::XmlStudy& study, const StudyDoc::XmlSeries& series, const StudyDoc::XmlImage& image);
  void streamRoot(const StudyDoc::XmlStudy& study);
  void upgradeFromVersion1_1();

  const std::vector<StudyDoc::XmlZEntity>* m_Entities;
  std::unique_ptr<StudyDoc::XmlStudy> m_Study;
  ACE_CString m_StudyUid;
  Entity m_Entity[4];
  mutable ACE_Recursive_Thread_Mutex m_Mutex;

  static int m_StudyDuplicateUIDCompareLevel;
};

}  // namespace XmlStudyDoc
