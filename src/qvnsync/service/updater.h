#pragma once
// Updates on request: ask the update server whether a newer version is
// published, download its installer, verify it, and start it.
//
//   auto latest = updater::check();                 // background job
//   if (!latest) { /* "the newest version is installed" */ }
//   // show (*latest)["version"] and (*latest)["notes"]; on agreement:
//   std::string exe = updater::download_and_verify(*latest);  // background job
//   updater::run_installer(exe);                    // window thread
//   // ...then the window quits
//
// An installer is started only when the update record's signed release
// record carries a good Ed25519 signature by the update server's key
// (UPDATE_KEY(), fixed at build time), names this product, the offered
// version and SHA-256 and a ".exe" file, and the downloaded bytes have that
// SHA-256. The installer goes into a private folder made for this download
// alone (0700 on Linux, an owner-only access list on Windows), so nobody
// can swap it between the check and the start.
//
// Failures are exceptions. UpdateError (core/errors.h) carries a text for
// the user for every refusal and mismatch; the HTTP layer's errors
// (TransportError and below), JSON parse errors and OS errors pass through
// unchanged. Nothing is retried.
//
// Threads: no state is shared between calls and nothing here locks; any
// number of calls may run at once on any threads. check() and
// download_and_verify() block on the network: never call them on the
// window's thread.
#include <array>
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qvnsync/core/callbacks.h"
#include "qvnsync/core/json.h"
#include "qvnsync/product.h"

namespace qvn::updater {

// Where updates come from and how they are checked. The defaults are the
// program's own; tests give their server, key and folder.
struct UpdateConfig {
  // The update server's base URL; paths are put directly after it.
  std::string server = UPDATE_URL();
  // The server's Ed25519 public key as URL-safe base64; empty: none.
  std::string key = UPDATE_KEY();
  // Where the private download folders are made; empty: the system's
  // folder for temporary files.
  std::filesystem::path temp_root;
  // Seconds allowed for connecting and for each wait for data.
  double check_timeout = 20;
  double download_timeout = 60;
};

// The sort key of a version text: four numbers, a release flag (1 for a
// release, 0 for a pre-release) and the pre-release text. Numbers are kept
// as their decimal digits without leading zeros ("0" for zero), so numbers
// of any length compare correctly.
struct VersionKey {
  std::array<std::string, 4> numbers{"0", "0", "0", "0"};
  int release = 1;
  std::string pre;

  friend std::strong_ordering operator<=>(const VersionKey& a, const VersionKey& b);
  friend bool operator==(const VersionKey&, const VersionKey&) = default;
};

// The key of `v`: leading "v"/"V" dropped; the text after the first "-" is
// the pre-release; the first four "."-separated pieces each read as the
// number their ASCII digits spell ("1a2" is 12, none is 0), missing ones 0.
// An empty text reads as "0".
VersionKey _vkey(std::string_view v);

// The product id of this build on the update server: PRODUCT.
std::string _product();

// Asks the update server for the newest version. Returns its update record
// (the answer's `latest` object, unchanged) when it is newer than
// APP_VERSION, else nullopt. One GET of server + "/api/v1/update/latest"
// with `product` and `v`, User-Agent "Quilvane Veltry <version>"; the HTTP
// status is not looked at, the body must be a JSON object of at most 1 MiB,
// nested at most 256 levels deep. UpdateError: the server refused (its
// `message`, else `error`, else "update check failed"), the answer is too
// large, too deep or not understood.
std::optional<Json> check(const UpdateConfig& cfg = {});

// Verifies the update record `latest` (from check()) against its signed
// release record, downloads the installer from server + latest["url"] into
// a new private folder below the temporary folder while computing its
// SHA-256, and returns the installer's full path (UTF-8). `progress`, when
// given, receives the byte count of each piece written (at most 1 MiB);
// it may throw (Interrupted, say) to give up the download. `stop`, when
// given, is asked before each piece but the first and about once a second
// while the body stalls; true gives up with Interrupted.
//
// Before any request: the signature, the product, version and SHA-256,
// the file name (its last component by Windows rules; not empty, "." or
// "..", no control character; ".exe" in any letter case) and the download
// address (it must begin with "/" and stay on the server's scheme, host
// and port). On every failure after the folder was made (an HTTP error
// status, a broken transfer, a digest that differs), the file and the
// folder are removed: nothing is left behind.
std::string download_and_verify(const Json& latest, const ProgressFn& progress = {},
                                const UpdateConfig& cfg = {}, const StopFn& stop = {});

// Starts the installer at `path` with "/SILENT", "/SUPPRESSMSGBOXES",
// "/NORESTART" and "/CLOSEAPPLICATIONS" and returns at once (see
// platform::start_detached). A failure to start raises std::system_error.
void run_installer(const std::string& path);

// The release record (the decoded JSON payload) of the signed release
// record `sig`: _verify with the prefix "QVNR1".
Json verify_release(std::string_view sig, std::string_view key = UPDATE_KEY());

// Verifies `text` = prefix "." payload "." signature, each of the last two
// URL-safe base64, the signature an Ed25519 signature by `key` over the
// text before the second ".". White space anywhere is ignored. Returns the
// payload parsed as JSON. UpdateError: no key; not three parts or another
// prefix (letter case counts); key or signature undecodable, a key not 32
// bytes, a signature that does not verify, a payload nested deeper than
// MAX_JSON_DEPTH (core/json.h). A payload that verifies but is not base64
// of JSON raises std::invalid_argument or the JSON parse error.
Json _verify(std::string_view prefix, std::string_view text,
             std::string_view key = UPDATE_KEY());

// Decodes URL-safe base64 ("-" and "_"), the closing "=" optional. Strict:
// any other character, "=" anywhere but at the end, a length of 1 mod 4 and
// non-zero unused bits raise std::invalid_argument.
std::string _b64d(std::string_view s);

}  // namespace qvn::updater
