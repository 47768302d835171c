#pragma once
// The sign-in page: the user picks the file service's server and signs this
// computer in, with the browser (a short code the user approves on the
// service's web page, asked for every 2.5 s) or with a user name and
// password. A successful sign-in stores the token and the account record in
// the settings, then emits signed_in. The setup wizard holds the page.
//
// Threads: every call of the file service runs as a background job (`bg`)
// that gets its client and arguments when it starts and touches no widget;
// storing the token runs as a job too, because the system's credential
// store may wait on an unlock prompt. Everything else runs on the GUI
// thread. At most one status query is in flight (a tick while one waits
// asks nothing), each with a short time-out, so a server that does not
// answer never fills the pool that a password sign-in needs. Once an
// answer has ended the browser sign-in (poll_id reset), later answers are
// dropped, so a sign-in completes at most once.
//
// When the browser cannot be opened the page says so and shows the
// address to open by hand.
//
// A token is stored for, and sent to, the server that issued it alone.
// Each answer carries the server it came from: status queries go to the
// server that issued the code, a sign-in started for another server ends
// the browser sign-in, an answer from a server that is no longer the
// `server` setting is dropped, and the page stays disabled while a token
// is being stored.
//
// Time: local expiry of a browser code is read from the page's Clock.
#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "qvnsync/core/clock.h"
#include "qvnsync/core/id.h"
#include "qvnsync/core/json.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace qvn {
class Config;
class FilesAPI;
}  // namespace qvn

namespace qvn::ui {

class SignInPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int POLL_MS = 2500;
  static constexpr int DEFAULT_EXPIRES_IN = 600;  // when link_start names none
  // A code's life is taken within 0 and a day, whatever the server says.
  static constexpr int MAX_EXPIRES_IN = 24 * 3600;
  static constexpr double POLL_TIMEOUT_S = 10;  // one status query, at most

  // `cfg` is shared and must outlive the page and its jobs.
  explicit SignInPage(Config& cfg, Clock& clock = real_clock(), QWidget* parent = nullptr);

  Config& cfg;
  QLineEdit* server;
  QPushButton* browser_btn;
  QLabel* code;
  QLabel* code_note;
  QLineEdit* login;
  QLineEdit* pw;
  QPushButton* pw_btn;
  QLabel* msg;
  QTimer* poll_timer;
  // The browser sign-in being polled; nullopt when none is running.
  std::optional<Id> poll_id;
  // Wall-clock seconds after which the shown code counts as expired here.
  double poll_until = 0;

  // Stores the server typed on the page (trimmed, no trailing "/"; the
  // stored one when empty) and returns a client for it without a token.
  std::shared_ptr<FilesAPI> _api();
  void do_password();
  void start_browser();
  // One tick of the browser sign-in.
  void poll();
  // Finishes a successful sign-in with the answer of `server`; an answer
  // from a server that is no longer the `server` setting is dropped.
  void _done(const Json& j, const std::string& server);

 signals:
  void signed_in();

 private:
  void on_link_started(const Json& j, const std::string& server);
  void on_poll_answer(const Json& j, const std::string& server);
  void on_token_stored(const Json& j);
  // A sign-in for `server` starts: a browser sign-in with another server
  // ends at once.
  void end_browser_unless(const std::string& server);

  Clock& clock_;
  // The server that issued the browser sign-in's code; its status queries
  // go there.
  std::string poll_server_;
  // A token is being stored: a second successful answer meanwhile is
  // dropped, so the stored token and account always belong together.
  bool storing_ = false;
  // A status query is in flight.
  bool polling_ = false;
};

}  // namespace qvn::ui
