// The user's locale as a locale number of the kind the back-end services
// take (1033: English, United States).
//
// The user's locale is the one the C library would use for messages: the
// first non-empty of LC_ALL, LC_MESSAGES and LANG. Its language and
// territory ("de_CH.UTF-8" gives de and CH) are looked up in a small table of
// the languages the viewer ships; a territory not in the table falls back to
// the language's main territory, a language not in the table (and "C",
// "POSIX" or no locale at all) gives 1033.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Export.h"

namespace Platform {

constexpr uint32_t DefaultLocaleId = 1033;

// The locale number of a locale name such as "fr_CA.UTF-8@euro".
PLATFORM_EXPORT uint32_t LocaleIdOfName(const std::string& name);
// The locale number of the calling process's user (read from the
// environment each time).
PLATFORM_EXPORT uint32_t UserDefaultLocaleId();

}  // namespace Platform
