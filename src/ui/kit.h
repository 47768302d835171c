#pragma once
// The window kit: what every window shares. The application's look (style
// sheet, palette) and the object names the sheet picks widgets by, the
// status colours, three small widget helpers, background jobs (`bg`,
// `bg_service`) and `guarded`.
//
// Threads: everything here runs on the GUI thread, except the work function
// of a job, which runs on Qt's global thread pool (bg) or on the one thread
// of the service jobs (bg_service). A job's handlers come back on the GUI
// thread, queued, in the order the jobs finish.
//
//   bg(this, [api] { return api->tree(); },                // pool thread
//      [this](Json tree) { show(tree); },                  // GUI thread
//      [this](const QString& text) { msg->setText(text); });
//
// A handler never runs once its context object (`this` above) has been
// destroyed; a job cannot be cancelled, so its work runs to its end anyway
// and must not touch widgets or the context.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <QObject>
#include <QPalette>
#include <QString>

class QApplication;
class QLabel;
class QPushButton;
class QThreadPool;
class QUrl;

namespace qvn::ui {

// The application's style sheet; start-up applies it to the whole
// application. Object names it styles: "page" (the widget that fills a
// window), "status", "muted" (secondary text) and "code" (labels); the
// button property `flat` = "true" marks secondary buttons (see flat()).
extern const char* const STYLE;

// The sheet's rules that show pictures from `dir` (the spin boxes' arrows,
// the check box's tick), and the whole sheet start-up applies: STYLE, then
// those rules for assets_dir().
QString picture_rules(const QString& dir);
QString style_sheet();

// The application's palette, dark like the sheet: item views, pop-ups,
// menus, pickers and scroll bars, which the sheet does not reach, get
// the sheet's colours from it; disabled text is dimmed.
QPalette dark_palette();
// The look start-up gives the whole application: the Fusion style (it
// draws from the palette everywhere), dark_palette() and style_sheet().
void apply_style(QApplication& app);

// The text colour of the status label for each status key of the service.
struct StatusColor {
  const char* key;
  const char* color;
};
inline constexpr StatusColor STATUS_COLORS[] = {
    {"ok", "#34d399"},      {"syncing", "#5ab4ff"}, {"paused", "#fbbf24"},
    {"offline", "#fbbf24"}, {"attention", "#f87171"}, {"error", "#f87171"},
    {"signin", "#f87171"},  {"idle", "#9db2cc"},
};
// The sheet's default text colour, for keys without a colour of their own.
inline constexpr const char* DEFAULT_TEXT_COLOR = "#e8eef7";
QString status_color(const QString& key);

// The pictures folder: "assets" beside the program, read at run time.
QString assets_dir();
// Tests point the kit at another folder; an empty text restores the default.
void _set_assets_dir(const QString& dir);

// A new label without a parent showing files-logo.png `height` pixels high
// (aspect kept, smooth), centred. A missing or unreadable picture gives an
// empty label and no message.
QLabel* logo_label(int height = 96);

// Marks `btn` as a secondary button (the style sheet's flat look) and
// returns it, so a button can be made, marked and placed in one expression.
QPushButton* flat(QPushButton* btn);

// True for an address the browser may be given: http or https, with a
// host. A server or a settings file could name javascript:, file: or a
// local program's scheme; those never leave the program.
bool is_web_address(const QUrl& url);

// A byte count or byte rate as short text: "0 B", "1.5 KB", "1024.0 TB",
// up to "PB". Exact halves round to even; the decimal point is "." in
// every locale, with no digit grouping.
QString human(double n);

// Runs `f`; anything it throws is logged with `where` and goes no
// further. Wrap every slot, timer handler and thread entry in it: an
// exception must never cross Qt's event loop or leave a thread.
void _report_escape(const char* where, const char* what) noexcept;
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    _report_escape(where, e.what());
  } catch (...) {
    _report_escape(where, "unknown failure");
  }
}

// --- background jobs -------------------------------------------------------

using ErrFn = std::function<void(const QString& text)>;

namespace detail {

// The job's two reports. It lives on the GUI thread and is every handler's
// Qt context, so the handlers run there, queued, even though the job emits
// on a pool thread.
class JobSignals : public QObject {
  Q_OBJECT
 signals:
  void done();
  void fail(const QString& text);
};

// `work` runs on `pool` and keeps its own result; `on_ok` hands it over.
void start_job(QThreadPool* pool, QObject* ctx, std::function<void()> work,
               std::function<void()> on_ok, ErrFn on_err);

// Qt's global pool, and the one thread of the service jobs.
QThreadPool* any_pool();
QThreadPool* service_pool();

template <class Fn, class Ok>
void start_typed(QThreadPool* pool, QObject* ctx, Fn fn, Ok ok, ErrFn err) {
  using R = std::invoke_result_t<Fn&>;
  constexpr bool has_ok = !std::is_same_v<std::decay_t<Ok>, std::nullptr_t>;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> on_ok;
    if constexpr (has_ok) on_ok = std::move(ok);
    start_job(pool, ctx, std::move(fn), std::move(on_ok), std::move(err));
  } else {
    auto box = std::make_shared<std::optional<R>>();
    std::function<void()> on_ok;
    if constexpr (has_ok) {
      on_ok = [box, ok = std::move(ok)]() mutable { ok(std::move(**box)); };
    }
    start_job(
        pool, ctx, [box, fn = std::move(fn)]() mutable { box->emplace(fn()); }, std::move(on_ok),
        std::move(err));
  }
}

}  // namespace detail

// Jobs started and not yet fully handled (GUI thread only). A job stays
// counted until its handler has returned, including a failure box that is
// still open.
std::size_t jobs_pending();

// Runs `fn` (no arguments, any result) on the global thread pool. Then, on
// the GUI thread: `ok(result)` (or `ok()` for a void `fn`) when it
// returned; `err(text)` with the failure's own message when it threw; with
// no `err`, a warning box (no parent, title APP_NAME, plain text) shows the
// message. Nothing runs once `ctx` has been destroyed; a null `ctx` means
// the handlers always run. Call on the GUI thread only.
template <class Fn, class Ok = std::nullptr_t>
void bg(QObject* ctx, Fn fn, Ok ok = nullptr, ErrFn err = {}) {
  detail::start_typed(detail::any_pool(), ctx, std::move(fn), std::move(ok), std::move(err));
}

// As bg, for work that changes the sync service or its settings (approve,
// forget_link, the links, apply_settings): these jobs run on one thread of
// their own, one at a time, in the order they were started, so two changes
// never cross and each sees the one before it done. Their handlers come
// back in the same order.
template <class Fn, class Ok = std::nullptr_t>
void bg_service(QObject* ctx, Fn fn, Ok ok = nullptr, ErrFn err = {}) {
  detail::start_typed(detail::service_pool(), ctx, std::move(fn), std::move(ok), std::move(err));
}

}  // namespace qvn::ui
