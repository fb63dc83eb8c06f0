// The registry of the live pixel-data objects of the process, by (place,
// image key): every viewer of one location of a study, in this process or
// through the host, finds the one object of an image here. The place names
// the study and the location its object was initialised from (the study
// UID and the study transports a viewer named, as the coefficient provider
// spells them); the image key is the one of its parameters. Both are
// remembered in the object when it is added, and its final release (or its
// leaving, SAPixelData::LeaveRegistry) removes it under that key.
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
  SAPixelData* Find(const std::string& place, const std::string& imageKey);
  // Registers the object under the place and the image key of its pixel
  // data; false, and nothing changed, when the key is taken or the pixel
  // data have no parameters.
  bool Add(SAPixelData* object, const std::string& place);
  bool OnRelease(SAPixelData* object) override;

 private:
  std::mutex lock;
  std::map<SAPixelData::Key, SAPixelData*> objects;
};
