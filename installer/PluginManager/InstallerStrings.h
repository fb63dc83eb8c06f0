// The installer's string table: the texts the plug-in classes, the plug-in
// list and the application information page show to the user, by resource
// id. The texts are fixed at compile time. Those that take arguments hold
// "%s" and "%d" places; FormatInstallerString fills them in order with the
// argument texts, so an argument is never read as a format.
#pragma once

#include <string>
#include <vector>

#include "installer/InstallerExport.h"

enum InstallerStringId : unsigned {
  IDS_PROCEED_TERMINATES_APPLICATION = 6003,
  IDS_PACKAGE_NOT_AVAILABLE = 6004,  // %s package name, %s version, %s display name
  IDS_CONTACT_ADMINISTRATOR = 6005,
  IDS_INSTALLING_STEP = 6007,  // %d step, %d steps
  IDS_DOWNLOAD_ERROR = 6008,
  IDS_INSTALLATION_CANCELLED = 6011,
  IDS_COLUMN_PRODUCT = 6013,
  IDS_COLUMN_CURRENT_VERSION = 6014,
  IDS_COLUMN_AVAILABLE_VERSION = 6015,
  IDS_COLUMN_MANDATORY = 6016,
  IDS_COLUMN_ADMINISTRATOR = 6017,
  IDS_TIP_PRODUCT = 6018,
  IDS_TIP_CURRENT_VERSION = 6019,
  IDS_TIP_AVAILABLE_VERSION = 6020,
  IDS_TIP_MANDATORY = 6021,
  IDS_COLUMN_INSTALL = 6022,
  IDS_TIP_INSTALL = 6023,
  IDS_NO_UPDATE_AVAILABLE = 6024,
  IDS_ALL_DOWNLOADED = 6026,
  IDS_SOME_DOWNLOADED = 6027,
  IDS_NONE_DOWNLOADED = 6028,
  IDS_TIP_ADMINISTRATOR = 6029,
  IDS_NOT_APPLICABLE = 6025,
  IDS_INSTALLATION_FINISHED = 6030,
  IDS_YES = 6101,
  IDS_NO = 6102,
};

// The text of the id; "" for an id the table does not hold.
TAVIOINSTALLER_EXPORT const char* InstallerString(unsigned id);
// The text of the id with its places filled by the arguments in order (a
// place without an argument stays as it is; extra arguments are ignored).
TAVIOINSTALLER_EXPORT std::string FormatInstallerString(unsigned id, const std::vector<std::string>& arguments);
