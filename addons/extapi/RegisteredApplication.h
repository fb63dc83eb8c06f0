// One outside application that a browser page registered: what the host
// keeps of it and offers in its menus. Texts are UTF-8 as the page wrote
// them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RegisteredApplication {
  std::string applicationID;
  std::string taskID;
  std::vector<std::string> aliases;              // document order
  std::vector<std::string> modalities;           // upper case, no duplicates
  std::vector<std::string> mandatoryModalities;  // upper case, no duplicates
  std::string category = "MM";                   // sub-applications only
  bool examLevel = false;
  bool seriesLevel = false;
  // The menu item chosen for the user's language: its culture as written
  // (a locale number is turned into the three-letter language name), its
  // language id (0 when none was chosen), name and description.
  std::string culture;
  uint16_t lcid = 0;
  std::string name;
  std::string description;
  std::string iconFileName;
};
