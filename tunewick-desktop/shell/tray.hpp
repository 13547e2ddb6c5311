// The tray icon, through the system's indicator library loaded at run time
// (libayatana-appindicator3), so the program starts on a system without it.
//
// The indicator exports its menu on the session bus for the desktop's tray
// host; a secondary click on the icon activates the menu's first item. UI
// thread only.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "shared/error.hpp"
#include "tunewick-desktop/shell/menus.hpp"

namespace tunewick_desktop::shell {

class Tray {
 public:
  // The icon `id` with this title and the program's RGBA icon pixels; none
  // (said on standard error) when the library is missing. An icon that
  // cannot be made is an error.
  static tunewick::Result<std::unique_ptr<Tray>> create(const std::string& id, const std::string& title,
                                                        std::span<const unsigned char> icon, int icon_size);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The icon's menu of plain items (tray hosts draw check boxes for items
  // that look stateful); choosing one calls `activate` with its id.
  void set_menu(const Menu& menu, std::function<void(const std::string& id)> activate);

  struct Library;

 private:
  Tray(const Library& library, void* indicator) : library_(library), indicator_(indicator) {}
  const Library& library_;
  void* indicator_;  // AppIndicator*
  std::function<void(const std::string&)> activate_;
};

}  // namespace tunewick_desktop::shell
