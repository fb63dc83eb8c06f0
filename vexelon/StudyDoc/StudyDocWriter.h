// StudyDocWriter: keeps the study document of one study file up to date. It
// merges incoming studies image by image (new series with their templates
// into the study entity, one delta per image into the images entity),
// applies study-level updates (the update entity), rebuilds "1.0"/"1.1"
// documents in the current form and merges meta files. The four entities
// are compressed straight into their components.
//
// Appends become visible only when an entity is finished (its used size set)
// just before the commit, so readers see the old or the new document. The
// two rewrites (the update entity, and root/study/images in the rebuild)
// write new components beside the old ones and switch names only after
// they were committed, under a marker component; open completes or drops an
// interrupted switch. So neither a crash nor an exception loses the document.
//
// One thread per writer object (open, isNew and hasSeries take its lock);
// writers of other threads or processes are serialised by the file's lock
// and noticed through the images entity (its used size changed, or the
// component held here is no longer the live one).
#pragma once

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/SString.h>

#include <memory>

#include "basekit/Base/SmartPtr.h"
#include "basekit/iostreams/OutputZMemStream.h"
#include "vexelon/StudyDoc/IStudyDocumentStore.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/VexelonExport.h"
#include "vexelon/VqkFF/VqkFF.h"

class OutputMemStream;

namespace StudyDoc {

class VEXELON_EXPORT StudyDocWriter {
 public:
  // Suffixes of a rewritten entity before the switch, and of the marker.
  static const char* const NEW_ENTITY_SUFFIX;  // ".new"
  static const char* const SWITCH_SUFFIX;      // ".switch"

  StudyDocWriter(const ACE_CString& studyUid, std::unique_ptr<IStudyDocumentStore> file, bool unused);
  // On an open study file, which the writer takes over.
  StudyDocWriter(const ACE_CString& studyUid, Calpeno::auto_ptr<VqkFF> file, bool unused);
  ~StudyDocWriter();
  StudyDocWriter(const StudyDocWriter&) = delete;
  StudyDocWriter& operator=(const StudyDocWriter&) = delete;

  // Reads the document once (creating empty entities in a new file); 0.
  int open(bool applyStudyUpdates);
  // True when at least one new series was written.
  bool addImages(const XmlStudy& study);
  // True when the update entity was rewritten.
  bool updateStudy(const XmlStudy& update, const ACE_CString& user);
  // Merges a meta file (".vqk"): its components, then its images.
  void mergeMeta(IStudyDocumentStore& metaFile);
  void mergeMeta(VqkFF& metaFile);
  bool isNew() const;
  bool hasSeries(const ACE_CString& seriesUid) const;
  bool hasImage(const ACE_CString& seriesUid, const ACE_CString& imageUid) const;
  // Writes the root, study and images entities, inflated, into the folder
  // under their names.
  void dump(const ACE_CString& folder) const;
  static void setStudyDuplicateUIDCompareLevel(int level) { m_StudyDuplicateUIDCompareLevel = level; }

 private:
  class ComponentAllocator;
  struct EntityStream {
    ACE_CString name;
    uint32_t allocation = 0;
    DocumentComponentPtr component;
    std::unique_ptr<ComponentAllocator> allocator;
    OutputZMemStream stream;
  };
  enum { ROOT = 0, STUDY = 1, IMAGES = 2, UPDATE = 3 };

  void init(bool applyStudyUpdates);
  // addImages, updateStudy and mergeMeta need the document read by open.
  void requireOpen() const;
  void completeSwitch();
  void repairLengthPrefix(const DocumentComponentPtr& component);
  bool attach(EntityStream& entity, const DocumentComponentPtr& component);
  void enlist(EntityStream& entity, IDocumentTransaction& transaction);
  void finish(EntityStream& entity);
  void switchEntities(const std::vector<int>& which);
  bool addImage(const XmlStudy& study, const XmlSeries& series, const XmlImage& image,
                IDocumentTransaction& transaction, OutputMemStream& scratch);
  void streamRoot(const XmlStudy& study, IDocumentTransaction& transaction);
  void upgradeFromVersion1_1();
  void append(EntityStream& entity, OutputMemStream& scratch);

  bool m_Opened;
  ACE_CString m_StudyUid;
  std::unique_ptr<IStudyDocumentStore> m_File;
  EntityStream m_Entity[4];
  int64_t m_ImageUsedSize;
  std::unique_ptr<XmlStudy> m_Study;
  bool m_Upgrading;
  mutable ACE_Recursive_Thread_Mutex m_Mutex;

  static int m_StudyDuplicateUIDCompareLevel;
};

}  // namespace StudyDoc
