/*
 * Keeps one live provider per study UID and hands out references to it, all under one lock. Add
 * gives a provider its key and a pointer back here, so that its final release returns through
 * OnRelease and removes the entry. Find also drops an entry whose provider is already dying.
 */
#include "serveraccess/TavioServerAccess/ProviderManager.h"

ProviderManager::~ProviderManager() {
  std::lock_guard<std::mutex> guard(lock);
  for (auto& entry : providers) entry.second->SetCallback(nullptr);
}

TavioServerAccessLib::ISACoeffProvider* ProviderManager::Find(const std::string& studyUID) {
  std::lock_guard<std::mutex> guard(lock);
  const auto found = providers.find(studyUID);
  if (found == providers.end()) return nullptr;
  SACoeffProvider* const provider = found->second;
  if (provider->AddRefIfAlive()) return provider;
  // Its final release has begun; its OnRelease finds the entry gone.
  provider->SetCallback(nullptr);
  providers.erase(found);
  return nullptr;
}

bool ProviderManager::Add(const std::string& studyUID, SACoeffProvider* provider) {
  if (!provider) return false;
  std::lock_guard<std::mutex> guard(lock);
  if (providers.count(studyUID)) return false;
  provider->SetRegistrationKey(studyUID);
  provider->SetCallback(this);
  providers.emplace(studyUID, provider);
  return true;
}

bool ProviderManager::OnRelease(SACoeffProvider* provider) {
  if (!provider) return false;
  std::lock_guard<std::mutex> guard(lock);
  const auto found = providers.find(provider->GetRegistrationKey());
  // A newer provider may hold the UID by now, so the address must match too.
  if (found == providers.end() || found->second != provider) return false;
  providers.erase(found);
  return true;
}
