/*
 * Notes when the application starts to quit and turns end signals into a callback run by the event
 * loop. An event filter on the application object sets the flag that closing windows read. For
 * signals, the handler writes to a pipe whose read end wakes a socket notifier.
 */
#include "ui/quit.h"

#include <QCoreApplication>
#include <QEvent>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <QSocketNotifier>

#include "qvnsync/core/errors.h"
#endif

#include "ui/kit.h"

namespace qvn::ui {

QuitWatch::QuitWatch(QObject* parent) : QObject(parent) {
  QCoreApplication::instance()->installEventFilter(this);
}

bool QuitWatch::eventFilter(QObject* watched, QEvent* event) {
  // Seen before the application closes its windows for the quit.
  if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) quitting_ = true;
  return false;
}

#ifndef _WIN32

namespace {

// The pipe's write end: all the handler touches.
int end_pipe_in = -1;

extern "C" void on_end_signal(int) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] const auto n = ::write(end_pipe_in, &byte, 1);  // full pipe: one is enough
  errno = saved;
}

}  // namespace

void end_on_signals(QObject* ctx, std::function<void()> on_end) {
  int fds[2];
  // Non-blocking at both ends: a full pipe cannot stall the handler, and the draining read returns
  // -1 once empty instead of hanging the GUI thread.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw_os_error(errno, "cannot watch for the signals that end the program");
  }
  // Set before the handlers are installed, so none runs with -1.
  end_pipe_in = fds[1];
  auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, ctx);
  QObject::connect(notifier, &QSocketNotifier::activated, ctx,
                   [out = fds[0], on_end = std::move(on_end)] {
                     char buf[64];
                     // Emptying the pipe stops the notifier firing again; three signals already
                     // waiting give one on_end call.
                     while (::read(out, buf, sizeof buf) > 0) {
                     }
                     guarded("signal: end", on_end);
                   });
  struct sigaction sa {};
  sa.sa_handler = on_end_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

#else

void end_on_signals(QObject*, std::function<void()>) {}

#endif

}  // namespace qvn::ui
