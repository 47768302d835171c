#pragma once
// The user's settings: one JSON document kept in settings.json in the data
// folder, read by key and written one top-level key at a time. Every write
// saves the whole file through settings.tmp, fsync and an atomic rename.
//
// Threads: reads return copies taken from an immutable snapshot, so a read
// never sees a half-written value and never waits for a save to reach the
// disk. Writes are serialised by a re-entrant lock: a write publishes a new
// snapshot, then saves it.
//
// The same object keeps the sign-in token (get_token / set_token): in the
// system's credential store, or in token.dat when the store fails.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnsync/core/id.h"
#include "qvnsync/core/json.h"

namespace qvn {

namespace platform {
class CredentialStore;
class TokenProtector;
}  // namespace platform
class TokenStore;

// The default settings document; its key order is the document's order.
extern const Json DEFAULTS;

// The weekly pause window as the settings hold it. `usable` is true only
// when every field is there and well-formed: `enabled` a truth value,
// `days` a list of weekday numbers 0 to 6 (0 = Monday), `start` and `end`
// "HH:MM" (24-hour, zero-padded). A schedule that is not usable never
// pauses; its other fields still hold what could be read (for a form).
struct Schedule {
  bool enabled = false;
  std::vector<int> days;  // the readable numbers, in order
  std::string start = "08:00";
  std::string end = "17:00";
  bool usable = false;
};

// The one reader of a `schedule` value, field by field.
Schedule read_schedule(const Json& v);
// True for "HH:MM" with HH 00-23 and MM 00-59.
bool is_hhmm(std::string_view s);

// Lenient readers for hand-edited values: nullopt when the value cannot be
// taken as what is asked. An integer also reads from a whole float or from
// decimal text ("30", " 30 "); a bool also from 0 and 1.
std::optional<std::int64_t> json_to_int(const Json& v);
std::optional<bool> json_to_bool(const Json& v);

// The settings file's text: 2-space indent, pure ASCII with lower-case
// \u escapes (surrogate pairs above U+FFFF), the system's line breaks, no
// final line break. Raises when a text in `doc` is not valid UTF-8.
std::string settings_text(const Json& doc);

struct ConfigOptions {
  // The data folder; empty means data_dir().
  std::filesystem::path dir{};
  // Opens the credential store for one token operation; empty means the
  // system's store. A factory that raises counts as a failing store.
  std::function<std::unique_ptr<platform::CredentialStore>()> open_store{};
  // Protects token.dat; null means the system's protection.
  std::shared_ptr<platform::TokenProtector> protector{};
};

class Config {
 public:
  // Loads settings.json from the data folder (creating the folder). A
  // missing, unreadable or damaged file leaves every default in place and
  // is not touched until the first write.
  Config();
  explicit Config(ConfigOptions opt);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A copy of the value under `key`; std::out_of_range when the document
  // has no such key (every key of DEFAULTS is always there).
  Json get(const std::string& key) const;
  Json operator[](const std::string& key) const { return get(key); }
  // The whole document as it is now; it never changes afterwards.
  std::shared_ptr<const Json> snapshot() const;

  // Replaces the value of `key` whole (a new key goes last) and saves the
  // file before returning. When the save fails the error reaches the
  // caller and the new value stays in memory for the next save. A value
  // with a text that is not valid UTF-8 is refused up front (it could
  // never be saved) and changes nothing.
  void set(const std::string& key, Json value);
  // Writes the whole document to settings.json.
  void save();

  // Typed readers with fallbacks, for values a user may have hand-edited:
  // one reader per setting, which the sync service and the windows share.
  std::string server() const;          // a text, else DEFAULT_SERVER
  std::int64_t interval() const;       // a whole number >= 1, else 30
  // speed.up_kbps / speed.down_kbps through kbps_from_json (a number cut
  // toward zero, or decimal digits; at most MAX_KBPS); else 0, no limit.
  std::int64_t up_kbps() const;
  std::int64_t down_kbps() const;
  bool autostart() const;              // else true
  bool setup_done() const;             // else false
  Schedule schedule() const;           // read_schedule of the setting
  Json links() const;                  // an array (of whatever it holds), else []
  Json account() const;                // an object, else {}

  // --- sign-in token
  // The stored token, or nullopt. The text may be empty (a token.dat of
  // white space only): callers treat that like no token.
  std::optional<std::string> get_token() const;
  // Stores a non-empty token; empty or nullopt clears it.
  void set_token(const std::optional<std::string>& token);
  // Clears the stored token only while it is still `token`, in the store
  // and in token.dat; returns whether anything was cleared. A sign-out
  // after the server refused `token` thus never clears a newer sign-in.
  bool clear_token_if(const std::string& token);
  // token.dat in the data folder (the folder is created on every call).
  std::filesystem::path _token_file() const;

 private:
  void write_settings(const std::string& text);
  void publish(std::shared_ptr<const Json> doc);
  std::filesystem::path dir() const;
  std::optional<std::string> token_account() const;

  bool own_dir_ = false;  // true: data_dir() is asked afresh each time
  std::filesystem::path fixed_dir_;
  std::filesystem::path path_;
  mutable std::mutex snap_m_;  // guards only the swap of the pointer below
  std::shared_ptr<const Json> data_;
  std::recursive_mutex lock_;  // serialises writers
  std::unique_ptr<TokenStore> tokens_;
};

// A new link record (not yet added to the settings): a random 12-digit
// hex id, the arguments in order, then "enabled": true.
Json new_link(const std::string& local, const std::optional<Id>& remote_folder_id,
              const std::string& remote_name, const std::string& mode = "sync",
              const std::string& target = "cloud", const std::string& nas_path = "");

}  // namespace qvn
