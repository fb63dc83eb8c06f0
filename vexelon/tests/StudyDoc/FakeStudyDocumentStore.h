// A study file in memory for the study document writer's tests: named
// study-document components in creation order, grown as new objects (the old
// one stays readable while held), transactions that count commits, and a
// stop at the N-th durable step (create, grow, used size, commit, delete,
// rename), thrown as FakeStudyDocumentStore::Stop, to stand for a crash: the
// state reached so far stays, as it would on disc.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexelon/StudyDoc/IStudyDocumentStore.h"

namespace StudyDocTest {

// Each change calls Step before it touches anything, so a stop at step N leaves exactly the N - 1
// changes before it. Reading and looking up take no step.
class FakeStudyDocumentStore : public StudyDoc::IStudyDocumentStore {
 public:
  // A type of its own, so a test can tell the planned stop from the plain runtime_error thrown for
  // a missing or existing component.
  struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stopped at a durable step") {}
  };

  class Component : public StudyDoc::IDocumentComponent {
   public:
    // The size is fixed for the life of the object, which starts zeroed with nothing used; Grow
    // makes a new object instead of resizing this one.
    Component(FakeStudyDocumentStore& store, uint32_t size) : m_Bytes(size, 0), m_Store(store) {}
    uint32_t UsedSize() const override { return m_Used; }
    uint32_t AllocatedSize() const override { return static_cast<uint32_t>(m_Bytes.size()); }
    char* Data() override { return m_Bytes.data(); }
    // The step comes first, so a stop here leaves the old used size. Bytes already written through
    // Data take no step and remain, lying beyond what readers are given if they were appended.
    void SetUsedSize(uint32_t used) override {
      m_Store.Step();
      m_Used = used;
    }
    std::vector<char> m_Bytes;
    uint32_t m_Used = 0;

   private:
    // A plain reference, so the store must outlive the components handed out if they are still to
    // be changed.
    FakeStudyDocumentStore& m_Store;
  };

  // Changes take effect as they are made and not at Commit. Dropping a transaction without a
  // commit therefore undoes nothing.
  class Transaction : public StudyDoc::IDocumentTransaction {
   public:
    explicit Transaction(FakeStudyDocumentStore& store) : m_Store(store) {}
    void Add(const StudyDoc::DocumentComponentPtr&) override {}
    void Commit() override {
      // A commit that is stopped is not counted in commits.
      m_Store.Step();
      ++m_Store.commits;
    }

   private:
    FakeStudyDocumentStore& m_Store;
  };

  // -1: never stop.
  int stopAt = -1;
  // Counted even when nothing stops, so a full run with stopAt at -1 tells how many stopping
  // points a later run can try.
  int steps = 0;
  int commits = 0;
  std::string path = "/data/1.2.vqk";
  std::vector<std::pair<std::string, std::shared_ptr<Component>>> components;

  // With stopAt at 3, the first two steps pass and the third throws before its change is made.
  // Since the test is >=, later steps throw as well until stopAt is changed, so code that catches
  // the stop cannot go on writing.
  void Step() {
    ++steps;
    if (stopAt >= 0 && steps >= stopAt) throw Stop();
  }

  std::shared_ptr<Component> Find(const ACE_CString& name) const {
    for (const auto& entry : components)
      if (entry.first == name.c_str()) return entry.second;
    return nullptr;
  }

  ACE_CString GetFilePath() const override { return path.c_str(); }
  // Hands over the used bytes only, not the allocated ones. The vector is local, so the reader
  // must not keep a reference to it.
  void ReadDocumentEntities(const std::function<void(const StudyDoc::XmlZEntities&)>& reader) override {
    StudyDoc::XmlZEntities entities;
    for (const auto& entry : components)
      entities.emplace_back(entry.first.c_str(), entry.second->Data(), entry.second->UsedSize(), false);
    reader(entities);
  }
  bool ReadComponent(const ACE_CString& name, int,
                     const std::function<void(const char*, uint32_t)>& reader) override {
    // Holding the shared pointer keeps the bytes alive for the reader even if the component is
    // replaced or deleted meanwhile.
    const std::shared_ptr<Component> component = Find(name);
    if (!component) return false;
    reader(component->Data(), component->UsedSize());
    return true;
  }
  std::unique_ptr<StudyDoc::IDocumentTransaction> BeginTransaction(int) override {
    return std::unique_ptr<StudyDoc::IDocumentTransaction>(new Transaction(*this));
  }
  bool HasComponent(const ACE_CString& name) override { return Find(name) != nullptr; }
  // A missing component is an error here, whereas ReadComponent answers false and does not call
  // the reader.
  StudyDoc::DocumentComponentPtr OpenComponent(const ACE_CString& name) override {
    const std::shared_ptr<Component> component = Find(name);
    if (!component) throw std::runtime_error("no such component");
    return component;
  }
  StudyDoc::DocumentComponentPtr CreateComponent(const ACE_CString& name, uint32_t size) override {
    // Refused before the step, so a duplicate name does not count as a durable step.
    if (Find(name)) throw std::runtime_error("component exists");
    Step();
    components.emplace_back(name.c_str(), std::make_shared<Component>(*this, size));
    return components.back().second;
  }
  // The new size must be no smaller than the old one, because all the old bytes are copied in,
  // used or not; the rest stays zero.
  StudyDoc::DocumentComponentPtr Grow(const StudyDoc::DocumentComponentPtr& component, uint32_t size) override {
    Step();
    auto grown = std::make_shared<Component>(*this, size);
    const auto& old = static_cast<const Component&>(*component);
    std::copy(old.m_Bytes.begin(), old.m_Bytes.end(), grown->m_Bytes.begin());
    grown->m_Used = old.m_Used;
    // The entry is found by object, not by name, so the component passed in must be the current
    // one for the store to take the grown copy.
    for (auto& entry : components)
      if (entry.second.get() == component.get()) entry.second = grown;
    return grown;
  }
  // The step counts even if no component has the name.
  void DeleteComponent(const ACE_CString& name) override {
    Step();
    for (auto it = components.begin(); it != components.end(); ++it)
      if (it->first == name.c_str()) {
        // Erasing invalidates the iterator, so the search ends here. A holder of the shared
        // pointer can still read the component.
        components.erase(it);
        return;
      }
  }
  void RenameComponent(const ACE_CString& from, const ACE_CString& to) override {
    Step();
    for (auto& entry : components)
      if (entry.first == from.c_str()) entry.first = to.c_str();
  }
  // Only counted: neither store changes and no step is taken.
  void Merge(StudyDoc::IStudyDocumentStore&) override { ++merges; }
  int merges = 0;
};

}  // namespace StudyDocTest

namespace StudyDocTest {

// A writer's own handle on a fake store that outlives it (a file reopened
// after a crash is the same file).
class StoreHandle : public StudyDoc::IStudyDocumentStore {
 public:
  // The stop point, the counters and the components belong to the fake, so they carry on when one
  // handle is destroyed and another is made.
  explicit StoreHandle(FakeStudyDocumentStore& store) : m_Store(store) {}
  ACE_CString GetFilePath() const override { return m_Store.GetFilePath(); }
  void ReadDocumentEntities(const std::function<void(const StudyDoc::XmlZEntities&)>& reader) override {
    m_Store.ReadDocumentEntities(reader);
  }
  bool ReadComponent(const ACE_CString& name, int type,
                     const std::function<void(const char*, uint32_t)>& reader) override {
    return m_Store.ReadComponent(name, type, reader);
  }
  std::unique_ptr<StudyDoc::IDocumentTransaction> BeginTransaction(int sync) override {
    return m_Store.BeginTransaction(sync);
  }
  bool HasComponent(const ACE_CString& name) override { return m_Store.HasComponent(name); }
  StudyDoc::DocumentComponentPtr OpenComponent(const ACE_CString& name) override { return m_Store.OpenComponent(name); }
  StudyDoc::DocumentComponentPtr CreateComponent(const ACE_CString& name, uint32_t size) override {
    return m_Store.CreateComponent(name, size);
  }
  StudyDoc::DocumentComponentPtr Grow(const StudyDoc::DocumentComponentPtr& component, uint32_t size) override {
    return m_Store.Grow(component, size);
  }
  void DeleteComponent(const ACE_CString& name) override { m_Store.DeleteComponent(name); }
  void RenameComponent(const ACE_CString& from, const ACE_CString& to) override { m_Store.RenameComponent(from, to); }
  void Merge(StudyDoc::IStudyDocumentStore& other) override { m_Store.Merge(other); }

 private:
  FakeStudyDocumentStore& m_Store;
};

}  // namespace StudyDocTest
