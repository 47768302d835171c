#pragma once
// The way out of the program: Quit always quits, and so does the system's
// request to end (the user logging out, the computer shutting down).
//
//   auto* watch = new QuitWatch(window);   // window->closeEvent asks it
//   end_on_signals(&app, [] { QCoreApplication::exit(0); });
//
// Qt closes every top-level window before it quits, and a window that
// refuses to close (hiding to the tray instead) cancels the quit. A window
// that hides on close asks its QuitWatch first and closes when the
// application is quitting.
//
// SIGTERM, SIGINT and SIGHUP reach `on_end` on the GUI thread, through the
// event loop that runs (the setup's or the main one), never inside the
// signal handler. Nothing happens on Windows, where these signals don't
// stand for the end of a session.
//
// Threads: the GUI thread. The signal handler only writes a byte to a
// pipe.
#include <functional>

#include <QObject>

class QEvent;

namespace qvn::ui {

class QuitWatch : public QObject {
 public:
  // Watches the application's events for as long as `parent` lives.
  explicit QuitWatch(QObject* parent);
  // True once the application began to quit. It stays true: a quit that
  // something else cancelled leaves at worst a window closed instead of
  // hidden, which is the same to the user.
  bool quitting() const { return quitting_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool quitting_ = false;
};

// Calls `on_end` (guarded) whenever one of the end signals arrives. Call
// once per process, on the GUI thread, after the application object
// exists; `ctx` owns the watch. Raises std::system_error when the pipe
// cannot be made.
void end_on_signals(QObject* ctx, std::function<void()> on_end);

}  // namespace qvn::ui
