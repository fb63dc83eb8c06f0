/*
 * Keeps a table of live pixel-data objects by place and image key, so that callers can share one
 * that is already held. Add enters an object without taking a reference, Find returns it with one
 * added, and the object's final release calls OnRelease to remove the entry. One mutex guards the
 * table throughout.
 */
#include "serveraccess/TavioServerAccess/PixelDataManager.h"

#include "soloframe/CoeffEngine/PixelData.h"

namespace {

std::string Text(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

}  // namespace

PixelDataManager& PixelDataManager::Instance() {
  // Objects still held at process exit may release into it: never destroyed.
  static PixelDataManager* const registry = new PixelDataManager;
  return *registry;
}

PixelDataManager::~PixelDataManager() {
  std::lock_guard<std::mutex> guard(lock);
  for (auto& entry : objects) entry.second->SetCallback(nullptr);
}

SAPixelData* PixelDataManager::Find(const std::string& place, const std::string& imageKey) {
  std::lock_guard<std::mutex> guard(lock);
  const auto found = objects.find({place, imageKey});
  if (found == objects.end()) return nullptr;
  SAPixelData* const object = found->second;
  // The reference is taken under the lock, so OnRelease cannot remove the entry in between. The
  // caller has to release it.
  if (object->AddRefIfAlive()) return object;
  // Its final release has begun; its OnRelease finds the entry gone.
  object->SetCallback(nullptr);
  objects.erase(found);
  return nullptr;
}

bool PixelDataManager::Add(SAPixelData* object, const std::string& place) {
  if (!object) return false;
  PixelData& pixels = object->GetPixelData();
  if (!pixels.GetPIParams()) return false;
  SAPixelData::Key key{place, Text(pixels.GetPIParams()->imageKey)};
  std::lock_guard<std::mutex> guard(lock);
  if (objects.count(key)) return false;
  // Stored in the object so that OnRelease looks up the same key later.
  object->SetRegistrationKey(key);
  object->SetCallback(this);
  objects.emplace(std::move(key), object);
  return true;
}

bool PixelDataManager::OnRelease(SAPixelData* object) {
  if (!object) return false;
  std::lock_guard<std::mutex> guard(lock);
  const auto found = objects.find(object->GetRegistrationKey());
  // Another object may have taken the key after Find dropped a dying one; comparing pointers keeps
  // that newer entry in place.
  if (found == objects.end() || found->second != object) return false;
  objects.erase(found);
  return true;
}
