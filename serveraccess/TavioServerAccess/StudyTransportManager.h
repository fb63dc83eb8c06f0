// The registry of the live study-transport objects of one server-access
// object: a study key (compared exactly, letter case included) names the one
// object that serves it, so that every viewer process asking for that study
// shares one object and one open study. Registration writes the key into the
// object's transport URL and makes the registry the object's callback; the
// object's final release removes its entry.
//
// The registry holds addresses, never references: an object lives as long
// as its viewers hold it. Find therefore takes the caller's reference itself,
// under the registry's lock, and only while the object's count is above zero,
// so that it never hands out an object whose final release has begun.
//
// Threads: one lock serialises Find, Add and OnRelease, which run on the
// creating thread, the coefficient providers' threads and whichever thread
// drops an object's last reference. Destroying the registry detaches the
// objects still registered, so a later final release does not call it.
#pragma once

#include <ace/SString.h>

#include <map>
#include <mutex>
#include <string>

#include "serveraccess/TavioServerAccess/SAStudyTransport.h"
#include "serveraccess/TavioServerAccess/TavioServerAccessExport.h"

class TAVIOSERVERACCESS_EXPORT StudyTransportManager : public SAStudyTransport::Callback {
 public:
  StudyTransportManager() = default;
  ~StudyTransportManager() override;
  StudyTransportManager(const StudyTransportManager&) = delete;
  StudyTransportManager& operator=(const StudyTransportManager&) = delete;

  // The object of `key` with one new reference for the caller, or null when
  // there is none (or its final release has begun: the entry is dropped then,
  // and a new object may be added under the key).
  SAStudyTransport* Find(const ACE_CString& key);
  // Registers `object` (whose Create succeeded) under `key`: sets its
  // transport URL to the key and its callback to this registry. False, and
  // nothing changed, when the key is present.
  bool Add(const ACE_CString& key, SAStudyTransport* object);
  // Forgets the entry that the object's transport URL names, if it names
  // this object; false when there is no such entry.
  bool OnRelease(SAStudyTransport* object) override;

 private:
  std::mutex lock_;
  std::map<std::string, SAStudyTransport*> transports_;
};
