// A context menu as the client builds it and the host amends it: entries in
// order, each a command (text, command id, greyed and checked flags), a
// separator (empty text) or a submenu (command id -1, with its own entries).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MenuModel;

struct MenuEntry {
  static constexpr uint32_t Grayed = 1;
  static constexpr uint32_t Checked = 8;
  static constexpr int SubmenuCommand = -1;

  std::string text;  // empty for a separator
  uint32_t flags = 0;
  int commandID = 0;
  std::shared_ptr<MenuModel> submenu;  // only on a submenu entry
};

class MenuModel {
 public:
  void AppendItem(std::string text, int commandID, uint32_t flags = 0) {
    entries.push_back(MenuEntry{std::move(text), flags, commandID, nullptr});
  }
  void AppendSeparator() { entries.push_back(MenuEntry{}); }
  // The new submenu, to be filled.
  MenuModel& AppendSubmenu(std::string text, uint32_t flags = 0) {
    entries.push_back(MenuEntry{std::move(text), flags, MenuEntry::SubmenuCommand, std::make_shared<MenuModel>()});
    return *entries.back().submenu;
  }

  std::vector<MenuEntry> entries;
};
