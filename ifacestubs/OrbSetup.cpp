#include "ifacestubs/OrbSetup.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/Registry.h"

namespace IfaceStubs {

const char* const CorbaSettingsKey = "HKLM\\SOFTWARE\\Calpeno\\Corba";
const char* const MaxMessageBytesSetting = "MaxMessageBytes";

uint32_t MaxMessageBytes() {
  const auto value = Platform::Registry::GetDWord(CorbaSettingsKey, MaxMessageBytesSetting);
  if (!value || *value == 0) return DefaultMaxMessageBytes;
  return *value < SmallestMaxMessageBytes ? SmallestMaxMessageBytes : *value;
}

CORBA::ORB_ptr initOrb(int& argc, char** argv, const char* const options[][2]) {
  const std::string maxMessage = std::to_string(MaxMessageBytes());
  std::vector<const char*> table;  // name, value, name, value, ..., null, null
  bool callerSetsSize = false;
  for (size_t i = 0; options && options[i][0]; ++i) {
    table.push_back(options[i][0]);
    table.push_back(options[i][1]);
    callerSetsSize = callerSetsSize || std::strcmp(options[i][0], "giopMaxMsgSize") == 0;
  }
  if (!callerSetsSize) {
    table.push_back("giopMaxMsgSize");
    table.push_back(maxMessage.c_str());
  }
  table.push_back(nullptr);
  table.push_back(nullptr);
  return CORBA::ORB_init(argc, argv, "omniORB4",
                         reinterpret_cast<const char* (*)[2]>(table.data()));
}

}  // namespace IfaceStubs
