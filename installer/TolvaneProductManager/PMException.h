// What the package-manager client throws when a query to the service fails
// or the service cannot be reached: a Framework::Exception whose message is
// the whole text (operation, HRESULT and any additional information).
#pragma once

#include <string>

#include "installer/InstallerExport.h"
#include "soloframe/Framework/ErrorManager.h"

class TAVIOINSTALLER_EXPORT PMException : public Framework::Exception {
 public:
  explicit PMException(const std::string& message);
};
