// Menus as the program describes them to the shell: the application menu
// bar (submenus of items) and the tray icon's menu.
//
// An item is activated by its id: the shell hands the id to the program's
// menu hook. Editing items instead run the web view's own editing command
// (undo, redo, cut, copy, paste, select all) on the focused window.
#pragma once

#include <string>
#include <vector>

namespace tunewick_desktop::shell {

struct MenuItem {
  enum class Kind { action, edit, separator };
  Kind kind = Kind::action;
  // An action's id for the menu hook; an edit item's command: "undo",
  // "redo", "cut", "copy", "paste" or "select_all".
  std::string id;
  std::string label;

  static MenuItem action(std::string id, std::string label) { return {Kind::action, std::move(id), std::move(label)}; }
  static MenuItem edit(std::string command, std::string label) {
    return {Kind::edit, std::move(command), std::move(label)};
  }
  static MenuItem separator() { return {Kind::separator, {}, {}}; }
};

struct Menu {
  std::string title;  // a submenu's title; the tray menu has none
  std::vector<MenuItem> items;
};

struct MenuBar {
  std::vector<Menu> menus;
};

}  // namespace tunewick_desktop::shell
