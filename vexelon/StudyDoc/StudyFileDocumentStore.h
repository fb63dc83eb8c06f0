// StudyFileDocumentStore: a study file (VqkFF) as the study document code
// uses it. Study-document components are the file's components of type 2;
// a transaction is a TransactionGuard on the whole file; growing a component
// leaves the old component object mapped (readable) for as long as it is
// held, which the writer's compressed streams rely on when they copy out of
// their old buffer.
//
// Used sizes set through a component become durable in order: at Commit of a
// transaction with sync on, each component's data is flushed first and only
// then the header that declares the new used size, so a crash between the
// two never leaves a header counting bytes that did not reach the disc.
#pragma once

#include <memory>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/StudyDoc/IStudyDocumentStore.h"
#include "vexelon/VexelonExport.h"

class VqkFF;

namespace StudyDoc {

class VEXELON_EXPORT StudyFileDocumentStore : public IStudyDocumentStore {
 public:
  // On a study file the caller keeps open for the store's lifetime.
  explicit StudyFileDocumentStore(VqkFF& file);
  // On a study file the store takes over.
  explicit StudyFileDocumentStore(Calpeno::auto_ptr<VqkFF> file);
  ~StudyFileDocumentStore() override;
  StudyFileDocumentStore(const StudyFileDocumentStore&) = delete;
  StudyFileDocumentStore& operator=(const StudyFileDocumentStore&) = delete;

  VqkFF& File() { return m_File; }

  ACE_CString GetFilePath() const override;
  void ReadDocumentEntities(const std::function<void(const XmlZEntities&)>& reader) override;
  bool ReadComponent(const ACE_CString& name, int type,
                     const std::function<void(const char* data, uint32_t usedSize)>& reader) override;
  std::unique_ptr<IDocumentTransaction> BeginTransaction(int sync) override;
  bool HasComponent(const ACE_CString& name) override;
  DocumentComponentPtr OpenComponent(const ACE_CString& name) override;
  DocumentComponentPtr CreateComponent(const ACE_CString& name, uint32_t allocatedSize) override;
  DocumentComponentPtr Grow(const DocumentComponentPtr& component, uint32_t size) override;
  void DeleteComponent(const ACE_CString& name) override;
  void RenameComponent(const ACE_CString& from, const ACE_CString& to) override;
  // The other store must be a StudyFileDocumentStore too (std::invalid_argument otherwise).
  void Merge(IStudyDocumentStore& other) override;

 private:
  std::unique_ptr<VqkFF> m_Owned;
  VqkFF& m_File;
};

}  // namespace StudyDoc
