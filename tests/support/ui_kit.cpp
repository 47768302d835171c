/*
 * Lets window tests run unattended while Qt's event loop keeps turning. A repeating timer finds
 * modal windows and answers them from inside whichever event loop is running, and a QObject
 * registered with QDesktopServices keeps the URLs it is handed. The recorder is shared by the
 * whole process, so its list carries over from one test to the next until it is cleared.
 */
#include "support/ui_kit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QMessageBox>
#include <QTest>
#include <QThreadPool>
#include <QWidget>

#include "qvnsync/platform/credential_store.h"
#include "ui/kit.h"

namespace qvn::test {

bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
  return QTest::qWaitFor(cond, timeout_ms);
}

void drain_jobs(int timeout_ms) {
  if (!wait_until([] { return ui::jobs_pending() == 0; }, timeout_ms)) {
    ADD_FAILURE() << ui::jobs_pending() << " background job(s) still running at tear-down";
  }
  // waitForDone() blocks without running the event loop, so it follows the wait that does. With
  // both waits timing out, a drain takes about twice timeout_ms.
  QThreadPool::globalInstance()->waitForDone(timeout_ms);
  // Deferred deletions of finished jobs' signal objects.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

ConfigOptions failing_store_options(const std::filesystem::path& dir) {
  ConfigOptions o;
  o.dir = dir;
  // The return type is spelled out because a lambda that just throws would deduce void.
  o.open_store = []() -> std::unique_ptr<platform::CredentialStore> {
    throw platform::CredentialError("no credential store in tests");
  };
  return o;
}

std::unique_ptr<Config> ui_config(const std::filesystem::path& dir) {
  return std::make_unique<Config>(failing_store_options(dir));
}

// ------------------------------------------------------------------ modals

ModalDriver::ModalDriver() {
  timer_.setInterval(5);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  timer_.start();
}

ModalDriver::~ModalDriver() { timer_.stop(); }

void ModalDriver::then(Answer a) { answers_.push_back(std::move(a)); }

bool ModalDriver::wait_seen(std::size_t n, int timeout_ms) {
  // n counts from the driver's construction: after one window, wait_seen(2) waits for one more.
  return wait_until([&] { return seen_.size() >= n; }, timeout_ms);
}

void ModalDriver::tick() {
  QWidget* w = QApplication::activeModalWidget();
  // A window still open at the next 5 ms tick is the one in last_ and isn't answered twice. The
  // QPointer turns null when its window is destroyed, so a new window at the same address counts
  // as new.
  if (!w || w == last_.data() || !w->isVisible()) return;
  last_ = w;
  Seen s;
  s.class_name = QString::fromLatin1(w->metaObject()->className());
  s.title = w->windowTitle();
  s.has_parent = w->parentWidget() != nullptr;
  if (auto* box = qobject_cast<QMessageBox*>(w)) {
    s.text = box->text();
    s.text_format = static_cast<int>(box->textFormat());
  }
  seen_.push_back(s);
  // An answer may open a further modal window: its own event loop runs
  // this timer again, which answers that one too.
  if (!answers_.empty()) {
    Answer a = std::move(answers_.front());
    // Popped before the call, because a tick() nested inside a(w) must find the next answer at the
    // front.
    answers_.pop_front();
    a(w);
  } else if (auto* box = qobject_cast<QMessageBox*>(w)) {
    if (box->escapeButton()) {
      box->escapeButton()->click();
    } else {
      box->reject();
    }
  } else if (auto* dlg = qobject_cast<QDialog*>(w)) {
    dlg->reject();
  } else {
    w->close();
  }
}

// ------------------------------------------------------------------ URLs

namespace {

class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> urls;
 public slots:
  // setUrlHandler() finds this slot by the name "open", so the two must change together.
  void open(const QUrl& url) { urls.push_back(url); }
};

const char* const kSchemes[] = {"http", "https", "javascript", "file", "ftp",
                                "mailto", "data", "about", "vbscript"};

UrlRecorder*& recorder() {
  static UrlRecorder* r = nullptr;
  return r;
}

}  // namespace

void install_url_recorder() {
  if (recorder()) return;
  recorder() = new UrlRecorder;
  // Needs a live QApplication, which also deletes the recorder if it is still there at the end.
  recorder()->setParent(qApp);
  for (const char* scheme : kSchemes) {
    QDesktopServices::setUrlHandler(scheme, recorder(), "open");
  }
}

void remove_url_recorder() {
  if (!recorder()) return;
  // Unregistered before the delete, so no scheme is left pointing at a freed object.
  for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
  delete recorder();
  recorder() = nullptr;
}

std::vector<QUrl> opened_urls() { return recorder() ? recorder()->urls : std::vector<QUrl>{}; }

void clear_opened_urls() {
  if (recorder()) recorder()->urls.clear();
}

}  // namespace qvn::test

#include "ui_kit.moc"
