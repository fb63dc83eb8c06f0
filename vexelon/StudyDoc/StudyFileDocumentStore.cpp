#include "vexelon/StudyDoc/StudyFileDocumentStore.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

namespace StudyDoc {

namespace {

const int DOCUMENT_TYPE = IStudyDocumentFile::TypeXmlStudyDoc;

// A study-document component of the file. A used size set here reaches the
// header at the Commit of a transaction holding the component, after the
// data it declares.
class FileComponent : public IDocumentComponent {
 public:
  explicit FileComponent(const VqkComponentPtr& component) : m_Component(component) {}
  uint32_t UsedSize() const override {
    return static_cast<uint32_t>(m_Pending >= 0 ? m_Pending : m_Component->UsedSize());
  }
  uint32_t AllocatedSize() const override { return static_cast<uint32_t>(m_Component->AllocatedSize()); }
  char* Data() override { return reinterpret_cast<char*>(m_Component->MappedRegion()); }
  void SetUsedSize(uint32_t usedSize) override {
    if (static_cast<long>(usedSize) > m_Component->AllocatedSize())
      throw std::out_of_range("Write request not within components boundary");
    m_Pending = static_cast<long>(usedSize);
    m_Order = ++s_Order;
  }
  // The pending used size into the header (with its checksum); with sync the
  // whole data area is flushed first, then the header.
  void Settle(bool sync) {
    if (m_Pending < 0) return;
    if (sync)
      m_Component->Sync(m_Pending);
    else
      m_Component->UsedSize(m_Pending);
    m_Pending = -1;
  }
  bool Superseded() const override { return m_Component->Attribute() != VqkComponent::AttribLive; }
  VqkComponentPtr& Component() { return m_Component; }
  // A used size not yet committed moves with the component when it grows.
  void PassPendingTo(FileComponent& grown) {
    grown.m_Pending = m_Pending;
    grown.m_Order = m_Order;
    m_Pending = -1;
  }
  uint64_t Order() const { return m_Order; }

 private:
  static std::atomic<uint64_t> s_Order;
  VqkComponentPtr m_Component;
  long m_Pending = -1;
  uint64_t m_Order = 0;  // when the used size was set: they become durable in that order
};

std::atomic<uint64_t> FileComponent::s_Order(0);

std::shared_ptr<FileComponent> AsFileComponent(const DocumentComponentPtr& component) {
  std::shared_ptr<FileComponent> file = std::dynamic_pointer_cast<FileComponent>(component);
  if (!file) throw std::invalid_argument("StudyFileDocumentStore: not a component of a study file");
  return file;
}

class FileTransaction : public IDocumentTransaction {
 public:
  FileTransaction(VqkFF& file, int sync) : m_Guard(file, sync), m_Sync(sync != 0) {}
  void Add(const DocumentComponentPtr& component) override {
    std::shared_ptr<FileComponent> file = AsFileComponent(component);
    m_Guard.Add(file->Component());
    for (const auto& held : m_Components)
      if (held == file) return;
    m_Components.push_back(file);
  }
  // Used sizes become durable in the order they were set (the writer
  // finishes the study entity before the images entity that refers to it).
  void Commit() override {
    std::vector<std::shared_ptr<FileComponent>> ordered(m_Components);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::shared_ptr<FileComponent>& a, const std::shared_ptr<FileComponent>& b) {
                       return a->Order() < b->Order();
                     });
    for (const auto& component : ordered) component->Settle(m_Sync);
    m_Guard.Commit();
  }

 private:
  TransactionGuard m_Guard;
  bool m_Sync;
  std::vector<std::shared_ptr<FileComponent>> m_Components;
};

}  // namespace

namespace {

// Runs `read` over the mapped bytes of `components`; a cut of the file
// under it, or another program writing it meanwhile, raises BadFile naming
// the file, whatever `read` made of the zeros it met.
void ReadMapped(const std::vector<VqkComponentPtr>& components, const std::function<void()>& read) {
  CheckedRead(read, [&components] {
    for (const VqkComponentPtr& component : components) component->CheckRead();
  });
}

}  // namespace

StudyFileDocumentStore::StudyFileDocumentStore(VqkFF& file) : m_File(file) {}

StudyFileDocumentStore::StudyFileDocumentStore(Calpeno::auto_ptr<VqkFF> file)
    : m_Owned(file.release()), m_File(*m_Owned) {
  if (!m_Owned) throw std::invalid_argument("StudyFileDocumentStore: no study file");
}

StudyFileDocumentStore::~StudyFileDocumentStore() = default;

ACE_CString StudyFileDocumentStore::GetFilePath() const { return m_File.path(); }

void StudyFileDocumentStore::ReadDocumentEntities(const std::function<void(const XmlZEntities&)>& reader) {
  TransactionGuard guard(m_File, 0);
  m_File.OpenComponents(guard, DOCUMENT_TYPE, VqkComponent::AttribLive);
  std::vector<VqkComponentPtr> components;
  guard.Components(components);
  XmlZEntities entities;
  for (const VqkComponentPtr& component : components)
    entities.emplace_back(component->UID().c_str(), reinterpret_cast<char*>(component->MappedRegion()),
                          static_cast<uint32_t>(component->UsedSize()), false);
  // The reader inflates the mapped bytes: what it made of them counts only
  // while the file still backs them (a cut raises BadFile naming it).
  ReadMapped(components, [&] { reader(entities); });
}

bool StudyFileDocumentStore::ReadComponent(const ACE_CString& name, int type,
                                           const std::function<void(const char*, uint32_t)>& reader) {
  TransactionGuard guard(m_File, 0);
  if (!m_File.HasComponent(name.c_str(), type)) return false;
  VqkComponentPtr component = m_File.OpenComponent(name.c_str(), type);
  guard.Add(component);
  ReadMapped({component}, [&] {
    reader(reinterpret_cast<const char*>(component->MappedRegion()), static_cast<uint32_t>(component->UsedSize()));
  });
  return true;
}

std::unique_ptr<IDocumentTransaction> StudyFileDocumentStore::BeginTransaction(int sync) {
  return std::unique_ptr<IDocumentTransaction>(new FileTransaction(m_File, sync));
}

bool StudyFileDocumentStore::HasComponent(const ACE_CString& name) {
  return m_File.HasComponent(name.c_str(), DOCUMENT_TYPE);
}

DocumentComponentPtr StudyFileDocumentStore::OpenComponent(const ACE_CString& name) {
  return std::make_shared<FileComponent>(m_File.OpenComponent(name.c_str(), DOCUMENT_TYPE));
}

DocumentComponentPtr StudyFileDocumentStore::CreateComponent(const ACE_CString& name, uint32_t allocatedSize) {
  return std::make_shared<FileComponent>(
      m_File.CreateComponent(name.c_str(), DOCUMENT_TYPE, static_cast<long>(allocatedSize), false));
}

DocumentComponentPtr StudyFileDocumentStore::Grow(const DocumentComponentPtr& component, uint32_t size) {
  // VqkFF::Grow replaces the pointer it is given by the grown component; the
  // old object, still held by the caller's handle, keeps its mapping.
  const std::shared_ptr<FileComponent> old = AsFileComponent(component);
  VqkComponentPtr grown = old->Component();
  m_File.Grow(grown, static_cast<long>(size));
  // The file copies the used bytes; bytes written beyond them (a stream's
  // not yet counted) come over as well. A component grown in place (same
  // data offset) already holds them, and handing its region out again would
  // cost the next checksum a read of every used byte.
  const long allocated = old->Component()->AllocatedSize();
  if (allocated > 0 && grown->Id() != old->Component()->Id())
    std::memcpy(grown->MappedRegion(), old->Component()->MappedRegion(), static_cast<size_t>(allocated));
  std::shared_ptr<FileComponent> result = std::make_shared<FileComponent>(grown);
  old->PassPendingTo(*result);
  return result;
}

void StudyFileDocumentStore::DeleteComponent(const ACE_CString& name) {
  m_File.DeleteComponent(name.c_str(), DOCUMENT_TYPE);
}

void StudyFileDocumentStore::RenameComponent(const ACE_CString& from, const ACE_CString& to) {
  m_File.RenameComponent(from.c_str(), to.c_str(), DOCUMENT_TYPE);
}

void StudyFileDocumentStore::Merge(IStudyDocumentStore& other) {
  StudyFileDocumentStore* file = dynamic_cast<StudyFileDocumentStore*>(&other);
  if (!file) throw std::invalid_argument("StudyFileDocumentStore::Merge: the other store is no study file");
  m_File.Merge(file->m_File);
}

}  // namespace StudyDoc
