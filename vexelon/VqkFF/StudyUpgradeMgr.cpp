#include "vexelon/VqkFF/StudyUpgradeMgr.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "basekit/OS/OSFile.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

StudyUpgradeMgr* StudyUpgradeMgr::instance() {
  static StudyUpgradeMgr* manager = new StudyUpgradeMgr;  // thread-safe first use; lives to process exit
  return manager;
}

StudyUpgradeMgr::StudyUpgradeMgr() {
  StudyUpgrader* steps[] = {new Ver1_0To1_1, new Ver1_1To1_2, new Ver1_2To1_3, new Ver1_3To1_4};
  for (StudyUpgrader* step : steps) AddUpgrader(".vqk", step->TargetVersion(), step);
}

std::string StudyUpgradeMgr::UpgradeKey(const char* path) {
  const std::string text = path ? path : "";
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos) return std::string();
  std::string key = text.substr(dot + 1);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!key.empty() && key[0] >= '2' && key[0] <= '9') return std::string();
  return key;
}

void StudyUpgradeMgr::AddUpgrader(const char* extensionOrName, const char* version, StudyUpgrader* upgrader) {
  std::unique_ptr<StudyUpgrader> owned(upgrader);
  Steps& steps = registry_[UpgradeKey(extensionOrName)];
  const std::string target = version ? version : "";
  if (steps.count(target)) {
    CALPENO_LOG_ID(2744, LM_WARNING, "StudyUpgradeMgr::AddUpgrader: Upgrader for version %s already installed",
                   target.c_str());
    return;
  }
  steps[target] = std::move(owned);
}

bool StudyUpgradeMgr::NeedsUpgrade(const char* path, const char* version, bool writable) const {
  const auto found = registry_.find(UpgradeKey(path));
  if (found == registry_.end()) return false;
  const std::string current = version ? version : "";
  for (const auto& step : found->second)
    if (step.first > current && step.second->IsAllowed(writable)) return true;
  return false;
}

void StudyUpgradeMgr::Upgrade(VqkFF& file) const {
  const auto found = registry_.find(UpgradeKey(file.path().c_str()));
  if (found == registry_.end()) return;
  for (const auto& step : found->second) {
    if (!(std::string(file.Version().c_str()) < step.first)) continue;
    try {
      step.second->Upgrade(file);
    } catch (const std::exception& e) {
      CALPENO_LOG_ID(2746, LM_CRITICAL,
                     "StudyUpgradeMgr::Upgrade: VqkFF Upgrade [Ver 3.0 to Ver 3.1] failed for file %s. Standard "
                     "Exception: %s.\n",
                     file.path().c_str(), e.what());
      return;
    }
    file.Version(step.first.c_str());
  }
}

int Ver1_0To1_1::Upgrade(VqkFF& file) {
  {
    // A "1.0" directory has no used size: all its slots count, the empty
    // ones zero. Give it the used size of its entries (and the version of
    // the first format that has one), so that adding does not copy it.
    VqkComponentPtr directory = file.OpenComponent(file.DirOffset());
    if (directory->Header().IsVersion1_0()) {
      TransactionGuard guard(directory, 1);
      const SDirInfo* entries = reinterpret_cast<const SDirInfo*>(directory->MappedRegion());
      long count = directory->AllocatedSize() / static_cast<long>(StudyFileLayout::DIR_ENTRY_SIZE);
      while (count > 0 && entries[count - 1].id() == 0) --count;
      // The used size before the version that makes it count: a stop
      // between the two leaves a "1.0" directory, never an empty one.
      directory->UsedSize(count * static_cast<long>(StudyFileLayout::DIR_ENTRY_SIZE));
      directory->Version("1.1");
      guard.Commit();
    }
  }
  {
    std::vector<ACE_CString> names;
    file.List(names, -1, VqkComponent::AttribLive);
    TransactionGuard guard(file, 1);
    for (const ACE_CString& listed : names) {
      const std::string name = listed.c_str();
      if (!EndsWith(name, "-b")) continue;
      const std::string baseName = name.substr(0, name.size() - 2);
      VqkComponentPtr copy = file.OpenComponent(name.c_str(), VqkComponent::TypeXmlStudyDoc);
      guard.Add(copy);
      VqkComponentPtr base = file.CreateComponent(baseName.c_str(), VqkComponent::TypeXmlStudyDoc,
                                                  copy->AllocatedSize(), true);
      const long used = copy->UsedSize();
      if (base->UsedSize() < used) {
        // The base may be smaller than what it takes over: grow it first.
        if (base->AllocatedSize() < used) file.Grow(base, used);
        guard.Add(base);
        std::memcpy(base->MappedRegion(), copy->MappedRegion(), static_cast<size_t>(used));
        base->Sync(-1);
        base->UsedSize(used);
        base->Sync(-1);
      }
      file.DeleteComponent(name.c_str(), VqkComponent::TypeXmlStudyDoc);
    }
    guard.Commit();
  }
  std::vector<ACE_CString> names;
  file.List(names, -1, VqkComponent::AttribLive);
  TransactionGuard guard(file, 1);
  for (const ACE_CString& listed : names) {
    const std::string name = listed.c_str();
    if (name.size() <= 2 || name.compare(0, 2, "##") != 0) continue;
    // Both calls pass over what an interrupted earlier run already did.
    file.ChangeComponentType(name.c_str(), VqkComponent::TypeXmlStudyDoc, VqkComponent::TypeXmlPresentationState);
    file.RenameComponent(name.c_str(), name.substr(2).c_str(), VqkComponent::TypeXmlPresentationState);
  }
  guard.Commit();
  return 0;
}

int Ver1_1To1_2::Upgrade(VqkFF& file) {
  const std::string name = std::string(Calpeno::fileNameRemoveX(file.UID()).c_str()) + StudyDoc::UPDATE_ENTITY_SUFFIX;
  if (!file.HasComponent(name.c_str(), VqkComponent::TypeXmlStudyDoc))
    file.CreateComponent(name.c_str(), VqkComponent::TypeXmlStudyDoc, 5120, false);
  return 0;
}

int Ver1_3To1_4::Upgrade(VqkFF& file) {
  std::vector<uint64_t> ids;
  file.List(ids, -1, VqkComponent::AttribLive);
  for (uint64_t id : ids) {
    VqkComponentPtr component = file.OpenComponent(id);
    if (!component.get()) continue;
    TransactionGuard guard(component, 1);
    // A "1.0" component has no used size of its own (it uses all it has):
    // store that before the version change makes the field count.
    if (component->Header().IsVersion1_0()) component->UsedSize(component->AllocatedSize());
    component->SetComponentCRC();
    component->Version("1.4");
    component->Sync(-1);
    guard.Commit();
  }
  return 0;
}
