#pragma once
// A desktop for tests of the program as a user runs it: an X server of the
// test's own (Xvfb) with a system tray (tray-host), and a hand on it that
// looks at its windows, closes them, and clicks and types (XTest).
//
//   test::Desktop desk;                         // Xvfb + tray, ready
//   test::Child app(VELTRY, {"--tray"}, desk.env());
//   ASSERT_TRUE(desk.wait_icon());              // docked in the tray
//   desk.click_icon(3);                         // the context menu
//   ASSERT_TRUE(desk.wait_popup());
//   desk.key("Up"); desk.key("Return");         // its last entry
//
// Windows are found by their title among the top-level windows. There is
// no window manager: a window is shown when it is mapped, and closing one
// sends it WM_DELETE_WINDOW as a window manager's close button would.
// Test thread only.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/child.h"

namespace qvn::test {

class Desktop {
 public:
  explicit Desktop(bool with_tray = true);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // ":N", the display of this desktop.
  const std::string& display() const { return display_; }
  // What a program needs to run on this desktop: DISPLAY and the xcb
  // platform.
  std::map<std::string, std::string> env() const;

  // How many windows with this title are shown (mapped) now.
  int shown(const std::string& title);
  bool wait_shown(const std::string& title, int n = 1,
                  std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Closes the top window with this title as a user's close button does;
  // false when there is none.
  bool close(const std::string& title);

  // The tray's icons: how many are docked now; wait until n are.
  int icons() const;
  bool wait_icon(int n = 1, std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Presses and releases mouse `button` over the newest icon.
  void click_icon(int button);
  // Whether a pop-up (a menu: a mapped override-redirect window) shows.
  bool wait_popup(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Presses and releases a key, by its X key name ("Up", "Return").
  void key(const char* name);

 private:
  struct X;
  std::unique_ptr<X> x_;
  std::string display_;
  std::unique_ptr<Child> server_;
  std::unique_ptr<Child> tray_;
};

}  // namespace qvn::test
