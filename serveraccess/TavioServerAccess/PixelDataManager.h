// The registry of the live pixel-data objects of the process, by (study UID,
// image key): every coefficient provider, and so every viewer process, finds
// the one object of an image here. The study UID is the one of the
// load-balancing provider that initialised the object, the image key the one
// of its parameters; both are remembered in the object when it is added, and
// its final release removes it under that key.
//
// The registry holds addresses, never references. Find takes the caller's
// reference itself, under the registry's lock, and only while the object's
// count is above zero, so it never hands out an object whose final release
// has begun.
//
// There is one registry per process (Instance), never destroyed. Threads:
// every operation holds the registry's lock.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "serveraccess/TavioServerAccess/SAPixelData.h"
#include "serveraccess/TavioServerAccess/TavioServerAccessExport.h"

class TAVIOSERVERACCESS_EXPORT PixelDataManager : public SAPixelData::Callback {
 public:
  static PixelDataManager& Instance();

  PixelDataManager() = default;
  ~PixelDataManager() override;
  PixelDataManager(const PixelDataManager&) = delete;
  PixelDataManager& operator=(const PixelDataManager&) = delete;

  // The object of the image with one new reference for the caller, or null.
  SAPixelData* Find(const std::string& studyUID, const std::string& imageKey);
  // Registers the object under the key its pixel data gives; false, and
  // nothing changed, when the key is taken or the pixel data name no study.
  bool Add(SAPixelData* object);
  bool OnRelease(SAPixelData* object) override;

 private:
  std::mutex lock;
  std::map<SAPixelData::Key, SAPixelData*> objects;
};
