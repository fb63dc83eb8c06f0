// What the application information page asks of its host once the user has
// agreed that the application ends so that the prepared plug-ins can be
// installed.
#pragma once

#include "installer/InstallerExport.h"

class TAVIOINSTALLER_EXPORT AppInfoPageCallback {
 public:
  virtual ~AppInfoPageCallback();
  // Called once per agreed installation, after the dialog has let go of the
  // products.
  virtual void ProceedWithInstall() = 0;
};
