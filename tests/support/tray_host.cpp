// tray-host: a small system tray for an X server without a desktop (Xvfb),
// so that programs under test find a tray and dock their icons in it.
//
//   DISPLAY=:5 tray-host &          prints "ready" once it is the tray,
//                                   then "docked 0x..." for every icon and
//                                   "gone 0x..." when one leaves
//
// It speaks just enough of the freedesktop system tray and XEmbed for Qt's
// tray icons: it owns the _NET_SYSTEM_TRAY_S<screen> selection, announces
// itself with a MANAGER message, and on a dock request takes the icon's
// window into its own strip (24 pixels high, at the screen's top right),
// icon after icon. It runs until killed or until its display goes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int ICON = 24;
constexpr int STRIP_WIDTH = 240;
constexpr long REQUEST_DOCK = 0;
constexpr long XEMBED_EMBEDDED_NOTIFY = 0;

struct Tray {
  Display* dpy;
  int screen;
  Window win;
  Atom selection, manager, opcode, xembed, orientation;
  std::vector<Window> icons;

  void layout() {
    for (std::size_t i = 0; i < icons.size(); ++i) {
      XMoveResizeWindow(dpy, icons[i], static_cast<int>(STRIP_WIDTH - (i + 1) * (ICON + 4)), 2,
                        ICON, ICON);
    }
  }

  void dock(Window icon) {
    XSelectInput(dpy, icon, StructureNotifyMask);
    XReparentWindow(dpy, icon, win, 0, 2);
    icons.push_back(icon);
    layout();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = icon;
    e.xclient.message_type = xembed;
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = XEMBED_EMBEDDED_NOTIFY;
    e.xclient.data.l[3] = static_cast<long>(win);
    XSendEvent(dpy, icon, False, NoEventMask, &e);
    XMapRaised(dpy, icon);
    XFlush(dpy);
    std::printf("docked 0x%lx\n", icon);
    std::fflush(stdout);
  }

  void forget(Window icon) {
    if (std::erase(icons, icon) == 0) return;
    layout();
    std::printf("gone 0x%lx\n", icon);
    std::fflush(stdout);
  }
};

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "tray-host: cannot open the display\n");
    return 1;
  }
  Tray t{};
  t.dpy = dpy;
  t.screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, t.screen);
  const int width = DisplayWidth(dpy, t.screen);

  XSetWindowAttributes a{};
  a.background_pixel = 0x1b2c44;  // a panel's dark blue
  a.event_mask = SubstructureNotifyMask | StructureNotifyMask;
  t.win = XCreateWindow(dpy, root, width - STRIP_WIDTH, 0, STRIP_WIDTH, ICON + 4, 0,
                        CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
  XStoreName(dpy, t.win, "tray-host");

  const std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(t.screen);
  t.selection = XInternAtom(dpy, sel.c_str(), False);
  t.manager = XInternAtom(dpy, "MANAGER", False);
  t.opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
  t.xembed = XInternAtom(dpy, "_XEMBED", False);
  t.orientation = XInternAtom(dpy, "_NET_SYSTEM_TRAY_ORIENTATION", False);
  const long horizontal = 0;
  XChangeProperty(dpy, t.win, t.orientation, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&horizontal), 1);
  XMapRaised(dpy, t.win);

  XSetSelectionOwner(dpy, t.selection, t.win, CurrentTime);
  if (XGetSelectionOwner(dpy, t.selection) != t.win) {
    std::fprintf(stderr, "tray-host: another tray runs on this display\n");
    return 1;
  }
  XEvent m{};
  m.xclient.type = ClientMessage;
  m.xclient.window = root;
  m.xclient.message_type = t.manager;
  m.xclient.format = 32;
  m.xclient.data.l[0] = CurrentTime;
  m.xclient.data.l[1] = static_cast<long>(t.selection);
  m.xclient.data.l[2] = static_cast<long>(t.win);
  XSendEvent(dpy, root, False, StructureNotifyMask, &m);
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == ClientMessage && e.xclient.message_type == t.opcode &&
        e.xclient.data.l[1] == REQUEST_DOCK) {
      t.dock(static_cast<Window>(e.xclient.data.l[2]));
    } else if (e.type == DestroyNotify) {
      t.forget(e.xdestroywindow.window);
    } else if (e.type == ReparentNotify && e.xreparent.parent != t.win &&
               e.xreparent.window != t.win) {
      t.forget(e.xreparent.window);  // the icon left the tray
    }
  }
}
