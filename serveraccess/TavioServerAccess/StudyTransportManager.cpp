/*
 * Keeps a map from study key to object address and guards each lookup and change with one lock.
 * Add stores the key as the object's transport URL, and OnRelease later reads that URL to find the
 * entry again, so the URL must not change in between. Find either takes a reference on a living
 * object or drops the entry.
 */
#include "serveraccess/TavioServerAccess/StudyTransportManager.h"

#include "soloframe/Transport/SAStudyTransportBase.h"

namespace {

std::string KeyText(const ACE_CString& key) { return std::string(key.c_str(), key.length()); }

}  // namespace

StudyTransportManager::~StudyTransportManager() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& entry : transports_) entry.second->SetCallback(nullptr);
  transports_.clear();
}

SAStudyTransport* StudyTransportManager::Find(const ACE_CString& key) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = transports_.find(KeyText(key));
  if (found == transports_.end()) return nullptr;
  SAStudyTransport* const object = found->second;
  if (object->AddRefIfAlive()) return object;
  // Its last reference went; its OnRelease is on its way and finds the
  // entry gone (or another object's), which it leaves alone.
  object->SetCallback(nullptr);
  transports_.erase(found);
  return nullptr;
}

bool StudyTransportManager::Add(const ACE_CString& key, SAStudyTransport* object) {
  if (!object || !object->GetTransport()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  const std::string text = KeyText(key);
  if (transports_.count(text)) return false;
  object->GetTransport()->SetURL(key);
  object->SetCallback(this);
  transports_.emplace(text, object);
  return true;
}

bool StudyTransportManager::OnRelease(SAStudyTransport* object) {
  if (!object || !object->GetTransport()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = transports_.find(KeyText(object->GetTransport()->GetURL()));
  // The address is compared too: once Find has dropped a dying object, a new one may stand under
  // the same key, and the old object's late release must not remove it.
  if (found == transports_.end() || found->second != object) return false;
  transports_.erase(found);
  return true;
}
