/*
 * Reads IS_LUA afresh on each call and derives the classes subtree from it.
 */
#include "memory/memutil/ManageLUA.h"

#include <cstdlib>
#include <cstring>

bool ManageLUA::isLUARequired() {
  const char* value = std::getenv("IS_LUA");
  if (!value) return false;
  char buffer[20] = {};
  // Copies at most 19 bytes, so the buffer's last zero still ends the string.
  std::strncpy(buffer, value, sizeof buffer - 1);
  return std::atoi(buffer) != 0;
}

Platform::HRESULT ManageLUA::RedirectRegistryForLUA(std::string& classesRoot) {
  classesRoot = isLUARequired() ? "HKEY_CURRENT_USER\\Software\\Classes" : "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";
  return Platform::S_OK;
}
