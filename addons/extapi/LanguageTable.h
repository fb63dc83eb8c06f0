// The languages the registration reader knows: a Windows language id, its
// culture name and the three-letter abbreviated language name, for the
// languages the viewer ships and the common forms of them.
#pragma once

#include <cstdint>
#include <string>

#include "addons/extapi/ExtapiExport.h"

struct LanguageEntry {
  uint16_t id;
  const char* cultureName;      // "en-US"
  const char* abbreviatedName;  // "ENU"
};

// The entry of a language id; null when the table lacks it.
EXTAPI_EXPORT const LanguageEntry* FindLanguageById(uint32_t id);
// The entry of a culture name ("de-CH", "de_CH" or "de", any case); null
// when the table lacks it.
EXTAPI_EXPORT const LanguageEntry* FindLanguageByName(const std::string& cultureName);
