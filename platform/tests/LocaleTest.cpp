/*
 * Checks how a locale name turns into a numeric locale id, and which of three environment
 * variables supplies the name for the user's default. Both paths end at 1033 when they have
 * nothing usable to go on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/Locale.h"

namespace {

// Encoding and modifier suffixes do not change the result. A country without an entry of its own
// falls back to its language, so de_LU gives 1031 like de, while _DE has no language to fall back
// to and gives 1033.
TEST(Locale, NamesGiveTheirLocaleNumbers) {
  const struct {
    const char* name;
    uint32_t id;
  } cases[] = {
      {"en_US.UTF-8", 1033}, {"en_GB.UTF-8", 2057}, {"de_DE.UTF-8", 1031}, {"de_CH.UTF-8", 2055},
      {"fr_CA", 3084},       {"fr_FR@euro", 1036},  {"ja_JP.eucJP", 1041}, {"pt_BR.UTF-8", 1046},
      {"de", 1031},          {"de_LU.UTF-8", 1031}, {"xx_YY.UTF-8", 1033}, {"C", 1033},
      {"POSIX", 1033},       {"C.UTF-8", 1033},     {"", 1033},            {"_DE", 1033},
  };
  for (const auto& c : cases) EXPECT_EQ(Platform::LocaleIdOfName(c.name), c.id) << c.name;
}

TEST(Locale, TheUsersLocaleComesFromTheFirstSetVariable) {
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string saved[3];
  bool had[3];
  // The values are copied because unsetenv and setenv may invalidate what getenv returned, and had
  // tells an unset variable from an empty one when they are put back.
  for (int i = 0; i < 3; ++i) {
    const char* value = std::getenv(names[i]);
    had[i] = value != nullptr;
    if (value) saved[i] = value;
    unsetenv(names[i]);
  }
  EXPECT_EQ(Platform::UserDefaultLocaleId(), 1033u);
  setenv("LANG", "fr_FR.UTF-8", 1);
  EXPECT_EQ(Platform::UserDefaultLocaleId(), 1036u);
  setenv("LC_MESSAGES", "it_IT.UTF-8", 1);
  EXPECT_EQ(Platform::UserDefaultLocaleId(), 1040u);
  setenv("LC_ALL", "", 1);  // empty: not set
  EXPECT_EQ(Platform::UserDefaultLocaleId(), 1040u);
  setenv("LC_ALL", "sv_SE", 1);
  EXPECT_EQ(Platform::UserDefaultLocaleId(), 1053u);
  for (int i = 0; i < 3; ++i) {
    if (had[i]) setenv(names[i], saved[i].c_str(), 1);
    else unsetenv(names[i]);
  }
}

}  // namespace
