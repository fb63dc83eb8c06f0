/*
 * Finds the installer's fixed user texts by numeric id and builds finished messages from them. One
 * map, built at the first lookup, serves both functions; the formatter fetches its text through
 * the plain lookup, so an unknown id gives an empty result in either. Replacement is plain text
 * copying, with no printf-style conversion, so numbers must arrive already turned into text.
 */
#include "installer/PluginManager/InstallerStrings.h"

#include <map>

namespace {

const std::map<unsigned, const char*>& Table() {
  // A local static is built once, on first use, so the table is ready even for callers that run
  // during static initialisation.
  static const std::map<unsigned, const char*> table = {
      {IDS_PROCEED_TERMINATES_APPLICATION,
       "Application will be terminated if you want to proceed with installation!\n Press 'OK' to continue."},
      {IDS_PACKAGE_NOT_AVAILABLE, "The %s package, version %s is not available, hence %s cannot be deployed.\n"},
      {IDS_CONTACT_ADMINISTRATOR, "Please contact your system administrator."},
      {IDS_INSTALLING_STEP, "Installing... step %d/%d. Please wait. Do not log on."},
      {IDS_DOWNLOAD_ERROR, "Download error has occured!"},
      {IDS_INSTALLATION_CANCELLED, "Installation Cancelled by User!"},
      {IDS_COLUMN_PRODUCT, "Product"},
      {IDS_COLUMN_CURRENT_VERSION, "Current version"},
      {IDS_COLUMN_AVAILABLE_VERSION, "Available version"},
      {IDS_COLUMN_MANDATORY, "Mandatory"},
      {IDS_COLUMN_ADMINISTRATOR, "Administrator"},
      {IDS_TIP_PRODUCT, "Name of the product"},
      {IDS_TIP_CURRENT_VERSION, "The installed version of the product"},
      {IDS_TIP_AVAILABLE_VERSION, "The version of the product available for installation"},
      {IDS_TIP_MANDATORY, "Mandatoriness of installing the available version"},
      {IDS_COLUMN_INSTALL, "Install"},
      {IDS_TIP_INSTALL, "Select the products to install."},
      {IDS_NO_UPDATE_AVAILABLE, "There is no product update available."},
      {IDS_NOT_APPLICABLE, "N/A"},
      {IDS_ALL_DOWNLOADED, "All plug-ins have been downloaded successfully.\n"},
      {IDS_SOME_DOWNLOADED, "Not all plug-ins have been downloaded successfully.\n"},
      {IDS_NONE_DOWNLOADED, "No plug-in has been downloaded. Installation is aborted.\n"},
      {IDS_TIP_ADMINISTRATOR, "Administrator privileges required to install product"},
      {IDS_INSTALLATION_FINISHED, "Installation is finished. You can log on now."},
      {IDS_YES, "Yes"},
      {IDS_NO, "No"},
  };
  return table;
}

}  // namespace

const char* InstallerString(unsigned id) {
  const auto found = Table().find(id);
  return found == Table().end() ? "" : found->second;
}

std::string FormatInstallerString(unsigned id, const std::vector<std::string>& arguments) {
  const std::string text = InstallerString(id);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound test comes before the look at the next character, so a percent sign at the end of
    // the text is copied as it is.
    const bool place = text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == 'd');
    if (place && next < arguments.size()) {
      out += arguments[next++];
      // Steps over the letter of the place. With the arguments 2 and 5, "step %d/%d" becomes "step
      // 2/5"; with only 2 it becomes "step 2/%d".
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}
