/*
 * Runs a private Xvfb display, optionally with a tray program on it, and drives it over one Xlib
 * connection as a user would. The constructor starts the server, learns its display number,
 * connects and only then starts the tray, since each step needs the one before. Window questions
 * are put to the X server afresh and icon questions are answered from the tray's printed output,
 * so no copy of the desktop's state is kept here. The wait methods repeat those questions until
 * they hold or the time is up.
 */
#include "support/desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qvn::test {

using std::chrono::milliseconds;

struct Desktop::X {
  Display* dpy = nullptr;
  ~X() {
    // When the constructor throws before a display is open, x_ is still destroyed, with dpy null.
    if (dpy) XCloseDisplay(dpy);
  }
};

namespace {

template <class F>
bool poll_until(F cond, milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the clock, so even a bound of zero gets one try, and a
  // condition that came true during the last sleep still counts.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

std::string window_name(Display* dpy, Window w) {
  char* name = nullptr;
  std::string s;
  // A window without a name gives an empty string.
  if (XFetchName(dpy, w, &name) && name) s = name;
  if (name) XFree(name);
  return s;
}

// The top-level windows, bottom to top.
std::vector<Window> top_levels(Display* dpy) {
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &kids, &n)) {
    out.assign(kids, kids + n);
  }
  if (kids) XFree(kids);
  return out;
}

bool viewable(Display* dpy, Window w, bool* override_redirect = nullptr) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return false;
  if (override_redirect) *override_redirect = a.override_redirect;
  return a.map_state == IsViewable;
}

}  // namespace

Desktop::Desktop(bool with_tray) : x_(std::make_unique<X>()) {
  // Xvfb picks a free display and writes its number to our pipe.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  server_ = std::make_unique<Child>(
      "/usr/bin/Xvfb",
      std::vector<std::string>{"-displayfd", std::to_string(fds[1]), "-screen", "0",
                               "1280x1024x24", "-nolisten", "tcp"});
  ::close(fds[1]);
  std::string num;
  // The number may come in pieces and ends with a newline. Each poll waits at most 100 ms, so the
  // loop keeps close to its 20 s limit.
  pollfd p{fds[0], POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (num.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 100) > 0) {
      char buf[32];
      const ssize_t r = ::read(fds[0], buf, sizeof buf);
      // End of file comes once no process holds the write end, which is why our own copy was
      // closed above; a server that exits early is then noticed at once.
      if (r <= 0) break;
      num.append(buf, static_cast<std::size_t>(r));
    }
  }
  ::close(fds[0]);
  if (num.find('\n') == std::string::npos) {
    throw std::runtime_error("Xvfb did not start: " + server_->output());
  }
  // The text "99\n" becomes ":99".
  display_ = ":" + num.substr(0, num.find('\n'));
  x_->dpy = XOpenDisplay(display_.c_str());
  if (!x_->dpy) throw std::runtime_error("cannot open " + display_);
  if (with_tray) {
    tray_ = std::make_unique<Child>(QVN_TRAY_HOST, std::vector<std::string>{},
                                    std::map<std::string, std::string>{{"DISPLAY", display_}});
    if (!tray_->wait_output("ready", std::chrono::seconds(20))) {
      throw std::runtime_error("the tray did not start: " + tray_->output());
    }
  }
}

Desktop::~Desktop() {
  // Clients go before the server. Left to member order, server_ would be destroyed before x_, and
  // the connection would be closed after its server.
  tray_.reset();
  x_.reset();
  server_.reset();
}

std::map<std::string, std::string> Desktop::env() const {
  return {{"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", ""}};
}

int Desktop::shown(const std::string& title) {
  int n = 0;
  for (Window w : top_levels(x_->dpy)) {
    if (viewable(x_->dpy, w) && window_name(x_->dpy, w) == title) ++n;
  }
  return n;
}

bool Desktop::wait_shown(const std::string& title, int n, milliseconds bound) {
  return poll_until([&] { return shown(title) >= n; }, bound);
}

bool Desktop::close(const std::string& title) {
  Window found = 0;
  for (Window w : top_levels(x_->dpy)) {
    // The list runs from bottom to top, so the last match is the topmost window.
    if (viewable(x_->dpy, w) && window_name(x_->dpy, w) == title) found = w;
  }
  if (!found) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = found;
  e.xclient.message_type = XInternAtom(x_->dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  // Format 32 means the data is read as longs: l[0] names the protocol, l[1] carries the time.
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_->dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(x_->dpy, found, False, NoEventMask, &e);
  // Xlib only queues requests; without the flush the event could stay in our buffer.
  XFlush(x_->dpy);
  return true;
}

int Desktop::icons() const {
  if (!tray_) return 0;
  const std::string out = tray_->output();
  int n = 0;
  // The count comes from the tray's whole output so far: three "docked" lines and one "gone" line
  // give 2.
  for (auto at = out.find("docked 0x"); at != std::string::npos; at = out.find("docked 0x", at + 1)) ++n;
  for (auto at = out.find("gone 0x"); at != std::string::npos; at = out.find("gone 0x", at + 1)) --n;
  return n;
}

bool Desktop::wait_icon(int n, milliseconds bound) {
  return poll_until([&] { return icons() >= n; }, bound);
}

void Desktop::click_icon(int button) {
  const std::string out = tray_ ? tray_->output() : std::string();
  const auto at = out.rfind("docked 0x");
  if (at == std::string::npos) throw std::runtime_error("no icon in the tray");
  // The prefix "docked 0x" is 9 characters long; strtoul then reads hex digits up to the first
  // other character.
  const Window icon = std::strtoul(out.c_str() + at + 9, nullptr, 16);
  XWindowAttributes a;
  if (!XGetWindowAttributes(x_->dpy, icon, &a)) throw std::runtime_error("the icon is gone");
  int x = 0, y = 0;
  Window child;
  // XTest moves the pointer in root coordinates, so the icon's centre is translated: a 24x24 icon
  // at (100, 0) is clicked at (112, 12).
  XTranslateCoordinates(x_->dpy, icon, DefaultRootWindow(x_->dpy), a.width / 2, a.height / 2, &x,
                        &y, &child);
  XTestFakeMotionEvent(x_->dpy, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(x_->dpy, static_cast<unsigned>(button), True, CurrentTime);
  // The release follows 20 ms after the press.
  XTestFakeButtonEvent(x_->dpy, static_cast<unsigned>(button), False, 20);
  XFlush(x_->dpy);
}

bool Desktop::wait_popup(milliseconds bound) {
  return poll_until(
      [&] {
        for (Window w : top_levels(x_->dpy)) {
          bool over = false;
          if (viewable(x_->dpy, w, &over) && over) return true;
        }
        return false;
      },
      bound);
}

void Desktop::key(const char* name) {
  const KeyCode code = XKeysymToKeycode(x_->dpy, XStringToKeysym(name));
  XTestFakeKeyEvent(x_->dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(x_->dpy, code, False, 20);
  XFlush(x_->dpy);
}

}  // namespace qvn::test
