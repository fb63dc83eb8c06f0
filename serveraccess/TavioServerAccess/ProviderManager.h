// The registry of the live coefficient-provider objects of one server-access
// object, by study UID (compared exactly), so that every viewer process
// asking for a study's provider shares one. A provider is removed, at its
// final release, under the UID it was added with.
//
// The registry holds addresses, never references: Find takes the caller's
// reference under the registry's lock, and only while the provider's count
// is above zero. Destroying the registry detaches the providers still
// registered. Threads: every operation holds the registry's lock.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "serveraccess/TavioServerAccess/SACoeffProvider.h"
#include "serveraccess/TavioServerAccess/TavioServerAccessExport.h"

class TAVIOSERVERACCESS_EXPORT ProviderManager : public SACoeffProvider::Callback {
 public:
  ProviderManager() = default;
  ~ProviderManager() override;
  ProviderManager(const ProviderManager&) = delete;
  ProviderManager& operator=(const ProviderManager&) = delete;

  // The provider of the study as ISACoeffProvider with one new reference, or
  // null.
  TavioServerAccessLib::ISACoeffProvider* Find(const std::string& studyUID);
  // False, and nothing changed, when the UID is taken.
  bool Add(const std::string& studyUID, SACoeffProvider* provider);
  bool OnRelease(SACoeffProvider* provider) override;

 private:
  std::mutex lock;
  std::map<std::string, SACoeffProvider*> providers;
};
