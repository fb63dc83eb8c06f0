// Fuzz target of the session configuration's reader. Invariants: no crash or
// undefined behaviour; a refused text leaves the object as it was; an
// accepted one carries an options text that the options accept, and reads
// the same into a second object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "soloframe/Framework/Configuration.h"
#include "soloframe/Framework/Options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TVSAConfiguration configuration;
  if (configuration.DeSerialize("<TVSAConfiguration><UserName>before</UserName></TVSAConfiguration>") != 0)
    std::abort();
  if (configuration.DeSerialize(text) != 0) {
    if (configuration.GetUserName() != "before" || !configuration.GetToken().empty()) std::abort();
    return 0;
  }
  if (!Options::Parse(configuration.GetOptions())) std::abort();
  TVSAConfiguration again;
  if (again.DeSerialize(text) != 0) std::abort();
  if (again.GetUserName() != configuration.GetUserName() || again.GetToken() != configuration.GetToken() ||
      again.GetServerSetting().serverUrl != configuration.GetServerSetting().serverUrl ||
      again.GetOption34() != configuration.GetOption34())
    std::abort();
  return 0;
}
