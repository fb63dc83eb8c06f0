// The exam context menu as JSON for a browser page, written with tab
// indentation:
//   {"menu": {"sections": [{"items": [
//       {"label": "Show report", "disabled": false, "checked": false, "id": "SHOWREPORT"},
//       {"label": "Plug-in", "disabled": false, "checked": false, "id": "4500", "plugInItem": true,
//        "sections": [...]}]}]}}
// Separators end a section; the "id" of a command the client knows is its
// name, of any other its decimal id with "plugInItem" true (a submenu entry
// reads -1). A menu without sections gives "menu": null.
#pragma once

#include <map>
#include <string>

#include "addons/extapi/ExtapiExport.h"
#include "addons/extapi/MenuModel.h"

namespace extapi {

// names: command id -> command name.
EXTAPI_EXPORT std::string WriteExamMenuJson(const MenuModel& menu, const std::map<int, std::string>& names);

}  // namespace extapi
