// IStudyDocumentStore: a study file as the study document writer needs it:
// its study-document components (type 2) by name, created, opened, grown,
// renamed and deleted, and transactions that hold the file's lock and flush
// the components added to them at Commit. The study file facade implements
// it (a VqkFF with its components and transaction guards).
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <memory>

#include "vexelon/StudyDoc/IStudyDocumentFile.h"
#include "vexelon/VexelonExport.h"

namespace StudyDoc {

// One study-document component: its data area is mapped, so what is written
// into Data() lands in the file; the used size says how much of it counts.
class VEXELON_EXPORT IDocumentComponent {
 public:
  virtual ~IDocumentComponent();
  virtual uint32_t UsedSize() const = 0;
  virtual uint32_t AllocatedSize() const = 0;
  virtual char* Data() = 0;
  // Sets the used size (and the component's data checksum).
  virtual void SetUsedSize(uint32_t usedSize) = 0;
  // Whether the file no longer holds this object as the live component of
  // its name (another writer grew or replaced it). False by default.
  virtual bool Superseded() const;
};
typedef std::shared_ptr<IDocumentComponent> DocumentComponentPtr;

// The scope of one write: holds the file's lock from construction to
// destruction; Commit flushes the added components (when the transaction
// was begun with a non-zero sync).
class VEXELON_EXPORT IDocumentTransaction {
 public:
  virtual ~IDocumentTransaction();
  virtual void Add(const DocumentComponentPtr& component) = 0;
  virtual void Commit() = 0;
};

class VEXELON_EXPORT IStudyDocumentStore : public IStudyDocumentFile {
 public:
  ~IStudyDocumentStore() override;
  virtual std::unique_ptr<IDocumentTransaction> BeginTransaction(int sync) = 0;
  virtual bool HasComponent(const ACE_CString& name) = 0;
  virtual DocumentComponentPtr OpenComponent(const ACE_CString& name) = 0;
  virtual DocumentComponentPtr CreateComponent(const ACE_CString& name, uint32_t allocatedSize) = 0;
  // The component grown to at least size, every allocated byte kept, as a new
  // object; the old object stays mapped (readable) while it is held.
  virtual DocumentComponentPtr Grow(const DocumentComponentPtr& component, uint32_t size) = 0;
  virtual void DeleteComponent(const ACE_CString& name) = 0;
  virtual void RenameComponent(const ACE_CString& from, const ACE_CString& to) = 0;
  // Copies the other file's components in (the study file's Merge).
  virtual void Merge(IStudyDocumentStore& other) = 0;
};

}  // namespace StudyDoc
