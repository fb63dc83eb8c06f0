/*
 * Looks up languages in a fixed table, either by numeric id or by culture name. Both searches run
 * from the top and return a pointer into the static table, so the caller never frees it and it
 * stays valid while the program runs.
 */
#include "addons/extapi/LanguageTable.h"

#include <cctype>
#include <iterator>

namespace {

// Neutral forms (sublanguage 0) carry the language alone as culture name.
const LanguageEntry kLanguages[] = {
    {0x0007, "de", "DEU"},    {0x0407, "de-DE", "DEU"}, {0x0807, "de-CH", "DES"}, {0x0C07, "de-AT", "DEA"},
    {0x0009, "en", "ENU"},    {0x0409, "en-US", "ENU"}, {0x0809, "en-GB", "ENG"}, {0x0C09, "en-AU", "ENA"},
    {0x1009, "en-CA", "ENC"}, {0x000C, "fr", "FRA"},    {0x040C, "fr-FR", "FRA"}, {0x080C, "fr-BE", "FRB"},
    {0x0C0C, "fr-CA", "FRC"}, {0x100C, "fr-CH", "FRS"}, {0x0010, "it", "ITA"},    {0x0410, "it-IT", "ITA"},
    {0x0810, "it-CH", "ITS"}, {0x000A, "es", "ESN"},    {0x0C0A, "es-ES", "ESN"}, {0x080A, "es-MX", "ESM"},
    {0x0016, "pt", "PTB"},    {0x0416, "pt-BR", "PTB"}, {0x0816, "pt-PT", "PTG"}, {0x0013, "nl", "NLD"},
    {0x0413, "nl-NL", "NLD"}, {0x0813, "nl-BE", "NLB"}, {0x001D, "sv", "SVE"},    {0x041D, "sv-SE", "SVE"},
    {0x0006, "da", "DAN"},    {0x0406, "da-DK", "DAN"}, {0x0014, "no", "NOR"},    {0x0414, "nb-NO", "NOR"},
    {0x000B, "fi", "FIN"},    {0x040B, "fi-FI", "FIN"}, {0x0015, "pl", "PLK"},    {0x0415, "pl-PL", "PLK"},
    {0x0005, "cs", "CSY"},    {0x0405, "cs-CZ", "CSY"}, {0x000E, "hu", "HUN"},    {0x040E, "hu-HU", "HUN"},
    {0x0008, "el", "ELL"},    {0x0408, "el-GR", "ELL"}, {0x001F, "tr", "TRK"},    {0x041F, "tr-TR", "TRK"},
    {0x0019, "ru", "RUS"},    {0x0419, "ru-RU", "RUS"}, {0x0011, "ja", "JPN"},    {0x0411, "ja-JP", "JPN"},
    {0x0012, "ko", "KOR"},    {0x0412, "ko-KR", "KOR"}, {0x0004, "zh-Hans", "CHS"}, {0x0804, "zh-CN", "CHS"},
    {0x0404, "zh-TW", "CHT"},
};

// Letter case is ignored and '_' in the given name counts as '-', so "de_ch" equals "de-CH". Both
// texts must end together: "de" does not match "de-DE", because the known name still has
// characters left after the second one.
bool SameCultureName(const std::string& given, const char* known) {
  size_t i = 0;
  for (; i < given.size() && known[i] != '\0'; ++i) {
    char a = given[i] == '_' ? '-' : given[i];
    if (std::tolower(static_cast<unsigned char>(a)) != std::tolower(static_cast<unsigned char>(known[i]))) {
      return false;
    }
  }
  return i == given.size() && known[i] == '\0';
}

}  // namespace

// The id is compared at its full width, so a value above 0xFFFF finds nothing instead of being cut
// down to a known id.
const LanguageEntry* FindLanguageById(uint32_t id) {
  for (const LanguageEntry& entry : kLanguages) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// There is no fallback to the neutral form: "en-NZ" gives null although "en" is in the table.
const LanguageEntry* FindLanguageByName(const std::string& cultureName) {
  for (const LanguageEntry& entry : kLanguages) {
    if (SameCultureName(cultureName, entry.cultureName)) return &entry;
  }
  return nullptr;
}
