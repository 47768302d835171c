#include "ui/sign_in_page.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <QDesktopServices>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "qvnsync/api/files_api.h"
#include "qvnsync/paths.h"
#include "qvnsync/storage/config.h"
#include "ui/kit.h"

namespace qvn::ui {

namespace {

QString text_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// Whole seconds the code stays valid: the answer's expires_in with any
// fraction dropped, kept within 0 and MAX_EXPIRES_IN; the default when it
// is absent or not a number.
std::int64_t expires_in(const Json& j) {
  constexpr std::int64_t most = SignInPage::MAX_EXPIRES_IN;
  auto it = j.find("expires_in");
  if (it == j.end()) return SignInPage::DEFAULT_EXPIRES_IN;
  if (it->is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), most));
  }
  if (it->is_number_integer()) return std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, most);
  if (it->is_number_float() && !std::isnan(it->get<double>())) {
    // Clamped before the cast: a value outside the integer's range has none.
    return static_cast<std::int64_t>(
        std::trunc(std::clamp(it->get<double>(), 0.0, static_cast<double>(most))));
  }
  return SignInPage::DEFAULT_EXPIRES_IN;
}

QLabel* plain_label() {
  auto* l = new QLabel;
  l->setTextFormat(Qt::PlainText);  // server text is never markup
  return l;
}

}  // namespace

SignInPage::SignInPage(Config& cfg_, Clock& clock, QWidget* parent)
    : QWidget(parent), cfg(cfg_), clock_(clock) {
  setObjectName("page");
  server = new QLineEdit(QString::fromStdString(cfg.server()));
  browser_btn = new QPushButton("Sign in with browser");
  code = plain_label();
  code->setObjectName("code");
  code->setAlignment(Qt::AlignCenter);
  code->hide();
  code_note = plain_label();
  code_note->setObjectName("muted");
  code_note->setWordWrap(true);
  // It may hold the address to open by hand: it can be copied.
  code_note->setTextInteractionFlags(Qt::TextSelectableByMouse);
  login = new QLineEdit;
  login->setPlaceholderText("email or username");
  pw = new QLineEdit;
  pw->setEchoMode(QLineEdit::Password);
  pw_btn = new QPushButton("Sign in");
  msg = plain_label();
  msg->setWordWrap(true);
  msg->setStyleSheet("color:#ffb6c0");
  poll_timer = new QTimer(this);
  // Return in the password field signs in through returnPressed alone; a
  // default button would also fire (and one of them starts the browser).
  browser_btn->setAutoDefault(false);
  pw_btn->setAutoDefault(false);

  auto* lay = new QVBoxLayout(this);
  lay->addWidget(logo_label(150));
  auto* title = new QLabel("<h2>Sign in to Quilvane Files</h2>");
  title->setTextFormat(Qt::RichText);
  lay->addWidget(title);
  auto* form = new QFormLayout;
  form->addRow("Server", server);
  lay->addLayout(form);

  auto* browser_box = new QGroupBox("With your browser - Quilvane SSO, YubiKey or password");
  auto* bl = new QVBoxLayout(browser_box);
  bl->addWidget(browser_btn);
  bl->addWidget(code);
  bl->addWidget(code_note);
  lay->addWidget(browser_box);

  auto* pw_box = new QGroupBox("Or with your Files username and password");
  auto* pl = new QFormLayout(pw_box);
  pl->addRow("Email / username", login);
  pl->addRow("Password", pw);
  pl->addRow("", pw_btn);
  lay->addWidget(pw_box);
  lay->addWidget(msg);
  lay->addStretch(1);

  connect(browser_btn, &QPushButton::clicked, this,
          [this] { guarded("sign-in: browser", [this] { start_browser(); }); });
  connect(pw_btn, &QPushButton::clicked, this,
          [this] { guarded("sign-in: password", [this] { do_password(); }); });
  connect(pw, &QLineEdit::returnPressed, this,
          [this] { guarded("sign-in: password", [this] { do_password(); }); });
  connect(poll_timer, &QTimer::timeout, this,
          [this] { guarded("sign-in: poll", [this] { poll(); }); });

  poll_id.reset();
  poll_until = 0;
}

std::shared_ptr<FilesAPI> SignInPage::_api() {
  QString s = server->text().trimmed();
  while (s.endsWith('/')) s.chop(1);
  const std::string chosen = s.isEmpty() ? cfg.server() : s.toStdString();
  cfg.set("server", chosen);
  return std::make_shared<FilesAPI>(cfg.server(), std::nullopt, 60, clock_);
}

void SignInPage::do_password() {
  if (storing_) return;
  auto client = _api();
  const std::string server = cfg.server();  // what _api stored
  end_browser_unless(server);
  msg->clear();
  pw_btn->setEnabled(false);
  const std::string user = login->text().trimmed().toStdString();
  const std::string password = pw->text().toStdString();
  bg(
      this,
      [client, user, password] {
        return client->login(user, password, computer_name(), platform_name());
      },
      [this, server](Json j) {
        pw_btn->setEnabled(true);
        pw->clear();
        _done(j, server);
      },
      [this](const QString& text) {
        pw_btn->setEnabled(true);
        msg->setText(text);
      });
}

void SignInPage::start_browser() {
  if (storing_) return;
  auto client = _api();
  const std::string server = cfg.server();  // what _api stored
  end_browser_unless(server);
  msg->clear();
  bg(
      this, [client] { return client->link_start(computer_name(), platform_name()); },
      [this, server](Json j) { on_link_started(j, server); },
      [this](const QString& text) { msg->setText(text); });
}

void SignInPage::end_browser_unless(const std::string& server) {
  if (!poll_id || poll_server_ == server) return;
  // Its approval could only sign in the server it came from, which is no
  // longer the one being signed in to.
  poll_timer->stop();
  poll_id.reset();
}

void SignInPage::on_link_started(const Json& j, const std::string& server) {
  if (server != cfg.server()) return;  // another sign-in has started since
  poll_server_ = server;
  poll_id = Id::opt_from_json(j.contains("poll") ? j["poll"] : Json());
  poll_until = clock_.wall() + static_cast<double>(expires_in(j));
  code->setText(text_of(j, "code"));
  code->show();
  code_note->setText(
      "Your browser is opening Quilvane Files. Sign in any way you like, check the code "
      "matches this one, and press Approve. This window carries on by itself.");
  const QUrl url(text_of(j, "url"), QUrl::StrictMode);
  if (is_web_address(url)) {
    if (!QDesktopServices::openUrl(url)) {
      code_note->setText(
          "Your browser could not be opened. Open this address in a browser yourself: " +
          url.toString() +
          "\nSign in any way you like, check the code matches this one, and press Approve. "
          "This window carries on by itself.");
    }
  } else {
    msg->setText(
        "The sign-in address the server sent can't be opened in a browser: it is not a "
        "web address.");
  }
  poll_timer->start(POLL_MS);
}

void SignInPage::poll() {
  if (!poll_id) return;
  if (clock_.wall() > poll_until) {
    poll_timer->stop();
    code_note->setText("That code expired. Press Sign in with browser again.");
    return;
  }
  // One query at a time: a server that does not answer holds one
  // background thread, never the pool the other sign-ins need.
  if (polling_) return;
  // The code's own server, whatever the setting says by now.
  const std::string server = poll_server_;
  auto client = std::make_shared<FilesAPI>(server, std::nullopt, POLL_TIMEOUT_S, clock_);
  const Id pid = *poll_id;
  polling_ = true;
  // A failed query shows nothing: the next tick asks again.
  bg(
      this, [client, pid] { return client->link_poll(pid); },
      [this, server](Json j) {
        polling_ = false;
        on_poll_answer(j, server);
      },
      [this](const QString&) { polling_ = false; });
}

void SignInPage::on_poll_answer(const Json& j, const std::string& server) {
  if (!poll_id) return;  // this browser sign-in has already ended
  if (server != poll_server_) return;  // an earlier sign-in's answer
  const QString status = text_of(j, "status");
  if (status == "approved") {
    poll_id.reset();
    _done(j, server);
    return;
  }
  const char* note = status == "denied"    ? "Sign-in was denied in the browser."
                     : status == "expired" ? "That code expired. Try again."
                     : status == "used"    ? "That code was already used. Try again."
                                           : nullptr;
  if (!note) return;  // not decided yet
  poll_timer->stop();
  poll_id.reset();
  code_note->setText(note);
}

void SignInPage::_done(const Json& j, const std::string& server) {
  // A token is kept for, and later sent to, the server that issued it
  // alone: an answer from a server the user has moved away from is dropped.
  if (server != cfg.server()) return;
  poll_timer->stop();
  const QString token = text_of(j, "token");
  if (token.isEmpty()) {
    msg->setText("The server's answer signed nobody in (it held no sign-in token). Try again.");
    return;
  }
  if (storing_) return;
  storing_ = true;
  // The credential store may wait on the system's unlock prompt: off the
  // GUI thread, so the window keeps answering meanwhile. The page stays
  // disabled until then, so no new sign-in moves the server setting (the
  // store's key) before the token is in.
  setEnabled(false);
  Config* c = &cfg;
  bg(
      this, [c, t = token.toStdString()] { c->set_token(t); },
      [this, j] { on_token_stored(j); },
      [this](const QString& text) {
        storing_ = false;
        setEnabled(true);
        msg->setText("The sign-in could not be stored: " + text);
      });
}

void SignInPage::on_token_stored(const Json& j) {
  storing_ = false;
  setEnabled(true);
  Json user = j.contains("user") && j["user"].is_object() ? j["user"] : Json::object();
  Json account = Json::object();
  account["name"] = user.contains("name") ? user["name"] : Json("");
  account["email"] = user.contains("email") ? user["email"] : Json("");
  account["device_id"] = j.contains("device_id") ? j["device_id"] : Json();
  try {
    cfg.set("account", account);
  } catch (const std::exception& e) {
    msg->setText("The sign-in could not be stored: " + QString::fromUtf8(e.what()));
    return;
  }
  emit signed_in();
}

}  // namespace qvn::ui
