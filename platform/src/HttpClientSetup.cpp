#include "platform/HttpClientSetup.h"

#include "platform/Registry.h"

namespace Platform {

std::string ConfiguredHttpCaFile() {
  return Registry::GetString("HKLM\\SOFTWARE\\Calpeno\\Transport\\Http", "CAFile").value_or(std::string());
}

}  // namespace Platform
