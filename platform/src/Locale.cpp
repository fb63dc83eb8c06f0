/*
 * Turns a locale name into a numeric id by searching a fixed table. The name is split into
 * language and territory; an exact pair wins, then the language's first entry, then
 * DefaultLocaleId. The user's default comes from the environment, passed through the same search.
 */
#include "platform/Locale.h"

#include <cstdlib>

namespace Platform {

namespace {

struct LocaleEntry {
  const char* language;
  const char* territory;  // empty: the language's main territory
  uint32_t id;
};

// The language's main territory comes first among its entries.
constexpr LocaleEntry kLocales[] = {
    {"en", "US", 1033}, {"en", "GB", 2057}, {"en", "AU", 3081}, {"en", "CA", 4105},
    {"en", "NZ", 5129}, {"en", "IE", 6153}, {"de", "DE", 1031}, {"de", "CH", 2055},
    {"de", "AT", 3079}, {"fr", "FR", 1036}, {"fr", "BE", 2060}, {"fr", "CA", 3084},
    {"fr", "CH", 4108}, {"es", "ES", 3082}, {"es", "MX", 2058}, {"it", "IT", 1040},
    {"it", "CH", 2064}, {"nl", "NL", 1043}, {"nl", "BE", 2067}, {"pt", "BR", 1046},
    {"pt", "PT", 2070}, {"sv", "SE", 1053}, {"da", "DK", 1030}, {"nb", "NO", 1044},
    {"no", "NO", 1044}, {"fi", "FI", 1035}, {"pl", "PL", 1045}, {"cs", "CZ", 1029},
    {"hu", "HU", 1038}, {"ru", "RU", 1049}, {"tr", "TR", 1055}, {"el", "GR", 1032},
    {"ja", "JP", 1041}, {"ko", "KR", 1042}, {"zh", "CN", 2052}, {"zh", "TW", 1028},
    {"ar", "SA", 1025}, {"he", "IL", 1037},
};

}  // namespace

uint32_t LocaleIdOfName(const std::string& name) {
  // language[_territory][.codeset][@modifier]
  const size_t languageEnd = name.find_first_of("_.@");
  const std::string language = name.substr(0, languageEnd);
  // Stays empty for a name such as "de.UTF-8". No entry has an empty territory, so the search then
  // ends at the language's first entry.
  std::string territory;
  if (languageEnd != std::string::npos && name[languageEnd] == '_') {
    const size_t territoryEnd = name.find_first_of(".@", languageEnd + 1);
    territory = name.substr(languageEnd + 1, territoryEnd == std::string::npos ? std::string::npos
                                                                                : territoryEnd - languageEnd - 1);
  }
  const LocaleEntry* main = nullptr;
  for (const LocaleEntry& entry : kLocales) {
    if (language != entry.language) continue;
    // Kept while the search goes on: "de_LU" finds no exact pair and yields 1031, the id of
    // "de_DE".
    if (!main) main = &entry;
    if (territory == entry.territory) return entry.id;
  }
  return main ? main->id : DefaultLocaleId;
}

uint32_t UserDefaultLocaleId() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // A variable that is set but empty counts as unset. The first non-empty one decides, even when
    // its language is not in the table.
    if (value && *value) return LocaleIdOfName(value);
  }
  return DefaultLocaleId;
}

}  // namespace Platform
