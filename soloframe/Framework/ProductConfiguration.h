// The running product's configuration as the installer asks for it: the
// host product's name and version, which choose the packages the package
// service offers for this client, and whether plug-ins are handled at all.
//
// The name and version are strings in the registry store (platform/Registry.h) under
// "Software\Calpeno\ProductConfiguration" of HKEY_LOCAL_MACHINE, read when
// asked for (a changed value counts from the next call):
//
//   HostName     the host product's name, default "Viewer"
//   HostVersion  its version, default "4.4"
//
// An absent or empty value, or one of another type, gives the default.
//
//   PlugIns      DWORD; 0 switches plug-in handling off, anything else or
//                no value leaves it on
//
// Any thread may call these.
#pragma once

#include <string>

#include "soloframe/Framework/FrameworkExport.h"

class FRAMEWORK_EXPORT prodconfigFactory {
 public:
  static constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\Software\\Calpeno\\ProductConfiguration";
  static constexpr const char* kDefaultHostName = "Viewer";
  static constexpr const char* kDefaultHostVersion = "4.4";

  static prodconfigFactory& Instance();

  std::string GetHostName() const;
  std::string GetHostVersion() const;
  bool GetPlugInsEnabled() const;

 private:
  prodconfigFactory() = default;
};
