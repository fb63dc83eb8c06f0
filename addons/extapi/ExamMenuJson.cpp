/*
 * Turns a menu model into JSON text by two functions that call each other: one splits a menu into
 * sections, the other writes an entry and descends into its submenu. The depth passed along bounds
 * the recursion.
 */
#include "addons/extapi/ExamMenuJson.h"

#include <json/value.h>
#include <json/writer.h>

#include <sstream>

namespace extapi {

namespace {

// A submenu deeper than this is written without its entries.
constexpr int kMenuDepthLimit = 32;

Json::Value MenuObject(const MenuModel& menu, const std::map<int, std::string>& names, int depth);

Json::Value ItemObject(const MenuEntry& entry, const std::map<int, std::string>& names, int depth) {
  Json::Value item(Json::objectValue);
  item["label"] = entry.text;
  item["disabled"] = (entry.flags & MenuEntry::Grayed) != 0;
  item["checked"] = (entry.flags & MenuEntry::Checked) != 0;
  const auto name = names.find(entry.commandID);
  if (name != names.end()) {
    item["id"] = name->second;
  } else {
    item["id"] = std::to_string(entry.commandID);
    item["plugInItem"] = true;
  }
  // The top menu has depth 0, so entries down to depth 31 open their submenus and those at 32 do
  // not.
  if (entry.submenu && depth < kMenuDepthLimit) {
    const Json::Value submenu = MenuObject(*entry.submenu, names, depth + 1);
    // The sections move directly onto the item, without a menu object between; an empty submenu
    // adds no key.
    if (submenu.isMember("sections")) item["sections"] = submenu["sections"];
  }
  return item;
}

Json::Value MenuObject(const MenuModel& menu, const std::map<int, std::string>& names, int depth) {
  Json::Value sections(Json::arrayValue);
  Json::Value items(Json::arrayValue);
  for (const MenuEntry& entry : menu.entries) {
    // An empty text marks a separator. A, separator, separator, B gives three sections, the middle
    // one with no items, while a separator at the end adds no further section.
    if (entry.text.empty()) {
      sections.append(Json::Value(Json::objectValue))["items"] = items;
      items = Json::Value(Json::arrayValue);
    } else {
      items.append(ItemObject(entry, names, depth));
    }
  }
  if (!items.empty()) sections.append(Json::Value(Json::objectValue))["items"] = items;
  Json::Value object;  // null while there are no sections
  if (!sections.empty()) object["sections"] = sections;
  return object;
}

}  // namespace

std::string WriteExamMenuJson(const MenuModel& menu, const std::map<int, std::string>& names) {
  Json::Value root(Json::objectValue);
  root["menu"] = MenuObject(menu, names, 0);
  std::ostringstream out;
  Json::StyledStreamWriter("\t").write(out, root);
  return out.str();
}

}  // namespace extapi
