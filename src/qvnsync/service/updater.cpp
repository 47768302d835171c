#include "qvnsync/service/updater.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "qvnsync/api/http.h"
#include "qvnsync/api/sha256.h"
#include "qvnsync/core/errors.h"
#include "qvnsync/core/json.h"
#include "qvnsync/core/path_text.h"
#include "qvnsync/platform/private_dir.h"
#include "qvnsync/platform/spawn.h"

namespace fs = std::filesystem;

namespace qvn::updater {
namespace {

constexpr std::size_t MAX_CHECK_ANSWER = 1048576;
// Deeper JSON would overflow the stack when the record is copied; a real
// update record is two levels deep.
constexpr int MAX_ANSWER_DEPTH = 256;
constexpr std::string_view RELEASE_PREFIX = "QVNR1";

const char* const NO_KEY =
    "This program has no update server key configured, so updates can't be verified.";
const char* const NOT_A_RECORD = "The update's signature is not a release record of this program.";
const char* const BAD_SIGNATURE = "The update's signature check failed. Not installing it.";
const char* const TOO_DEEP =
    "The update's signed record is nested too deeply. Not installing it.";
const char* const MISMATCH =
    "The update's signed record doesn't match this program. Not installing it.";
const char* const BAD_NAME = "The update's file name can't be used. Not installing it.";
const char* const OFF_SERVER = "The update's download address is not on the update server.";
const char* const BAD_DIGEST =
    "The downloaded update didn't match its signature. Not installing it.";

// ---- JSON presence tests -------------------------------------------------

// False for absent, null, false, zero, an empty text, array or object.
bool truthy(const Json* j) {
  if (!j) return false;
  switch (j->type()) {
    case Json::value_t::boolean: return j->get<bool>();
    case Json::value_t::number_integer: return j->get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return j->get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return j->get<double>() != 0.0;
    case Json::value_t::string: return !j->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return !j->empty();
    default: return false;
  }
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// obj[key], which must be there. `what` names the object in the text.
const Json& required(const Json& obj, const char* key, const std::string& what) {
  if (!obj.is_object()) throw UpdateError(what + " is not a JSON object.");
  const Json* v = member(obj, key);
  if (!v) throw UpdateError(what + " has no \"" + key + "\".");
  return *v;
}

const std::string& required_text(const Json& obj, const char* key, const std::string& what) {
  const Json& v = required(obj, key, what);
  if (!v.is_string()) throw UpdateError(what + " has a \"" + key + "\" that is not text.");
  return v.get_ref<const std::string&>();
}

// The text of a true-like value for a message: itself when it is text,
// else its JSON, cut short.
std::string message_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string s = v.dump();
  if (s.size() > 200) s = s.substr(0, 200) + "...";
  return s;
}

// ---- the check -----------------------------------------------------------

// Keeps the body of an answer, refusing one larger than `cap`.
class CappedBody : public http::BodySink {
 public:
  explicit CappedBody(std::size_t cap) : cap_(cap) {}
  void on_headers(const http::Response&) override {}
  void on_data(const char* data, std::size_t n) override {
    if (n > cap_ - body.size()) throw UpdateError("The update server's answer is too large.");
    body.append(data, n);
  }
  std::string body;

 private:
  std::size_t cap_;
};

// "123" of "01a23"; "0" when there are no digits.
std::string number_of(std::string_view piece) {
  std::string digits;
  for (char c : piece)
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  return digits.empty() ? "0" : digits;
}

std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// ---- the release record --------------------------------------------------

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool ed25519_verifies(const std::string& key, const std::string& sig, std::string_view msg) {
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k, key.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              &EVP_MD_CTX_free);
  const bool ok =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  // A refusal leaves errors queued on this thread; they are no one's business.
  ERR_clear_error();
  return ok;
}

// ---- the download --------------------------------------------------------

// The last component of `file` by Windows rules: after the last "/" or "\"
// and after a leading drive such as "C:".
std::string installer_name(const std::string& file) {
  std::string_view s = file;
  if (s.size() >= 2 && s[1] == ':') s.remove_prefix(2);
  auto sep = s.find_last_of("/\\");
  if (sep != std::string_view::npos) s.remove_prefix(sep + 1);
  return std::string(s);
}

bool usable_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

bool ends_with_exe(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".exe";
}

struct Origin {
  std::string scheme, host, port;
};

// Scheme, host and port (the default one filled in) of an http or https
// URL; nullopt when libcurl can't parse it.
std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) throw std::bad_alloc();
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin o;
  auto part = [&](CURLUPart what, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u.get(), what, &v, flags) != CURLUE_OK) return false;
    out = v;
    curl_free(v);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return true;
  };
  if (!part(CURLUPART_SCHEME, o.scheme, 0) || !part(CURLUPART_HOST, o.host, 0) ||
      !part(CURLUPART_PORT, o.port, CURLU_DEFAULT_PORT))
    return std::nullopt;
  return o;
}

// server + path, refused unless `path` is a path on that same server.
std::string download_url(const std::string& server, const std::string& path) {
  const std::string url = server + path;
  const auto home = origin_of(server);
  if (!home) throw InvalidUrl("The update server's address is not valid: " + server);
  const auto there = origin_of(url);
  if (path.empty() || path.front() != '/' || !there || there->scheme != home->scheme ||
      there->host != home->host || there->port != home->port)
    throw UpdateError(OFF_SERVER);
  return url;
}

// Streams the installer into a new private folder, hashing as it writes.
// The folder and the file are made once the final answer turned out good;
// discard() removes whatever was made.
class InstallerSink : public http::BodySink {
 public:
  InstallerSink(fs::path parent, std::string name, const ProgressFn& progress)
      : parent_(std::move(parent)), name_(std::move(name)), progress_(progress) {}
  void on_headers(const http::Response& head) override {
    if (head.status >= 400 && head.status <= 599)
      throw UpdateError("The update server answered HTTP " + std::to_string(head.status) +
                        " to the download.");
    dir_ = platform::make_private_dir(parent_, "qvnsync-update-");
    path_ = dir_ / path_from_utf8(name_);
    file_ = platform::create_new(path_, 0700);
  }

  void on_data(const char* data, std::size_t n) override {
    file_.write_all(data, n);
    sha_.update(data, n);
    if (progress_) progress_(static_cast<std::int64_t>(n));
  }

  // Closes the file; a write failure that shows only now raises.
  void finish() {
    if (file_.is_open()) file_.close();
  }

  // Removes the file and the folder, if they were made. Never raises.
  void discard() noexcept {
    file_ = platform::File();
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
    fs::remove(dir_, ec);
  }

  std::string digest() { return sha_.hex(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path parent_;
  std::string name_;
  const ProgressFn& progress_;
  fs::path dir_, path_;
  platform::File file_;
  Sha256 sha_;
};

// Downloads `url` as `name`, checks its digest against `want`, and returns
// the installer's path.
std::string fetch_installer(const std::string& url, const std::string& name,
                            const Json& want, const ProgressFn& progress, const StopFn& stop,
                            const UpdateConfig& cfg) {
  const fs::path parent = cfg.temp_root.empty() ? fs::temp_directory_path() : cfg.temp_root;
  // No header of our own, not even a User-Agent: the session has none.
  http::Session session(http::SessionOptions{});
  http::Request req;
  req.url = url;
  req.timeout = cfg.download_timeout;
  req.piece = http::STREAM_PIECE;
  req.stop = stop;
  InstallerSink sink(parent, name, progress);
  try {
    session.send(req, sink);
    sink.finish();
    if (!want.is_string() || sink.digest() != want.get_ref<const std::string&>())
      throw UpdateError(BAD_DIGEST);
  } catch (...) {
    sink.discard();
    throw;
  }
  return utf8_of(sink.path());
}

}  // namespace

// ---- versions ------------------------------------------------------------

std::strong_ordering operator<=>(const VersionKey& a, const VersionKey& b) {
  for (std::size_t i = 0; i < a.numbers.size(); ++i)
    if (auto c = compare_numbers(a.numbers[i], b.numbers[i]); c != 0) return c;
  if (auto c = a.release <=> b.release; c != 0) return c;
  // std::string compares bytes as unsigned: UTF-8 sorts by code point.
  return a.pre.compare(b.pre) <=> 0;
}

VersionKey _vkey(std::string_view v) {
  if (v.empty()) v = "0";
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  const auto dash = v.find('-');
  std::string_view main = v.substr(0, dash);
  VersionKey k;
  if (dash != std::string_view::npos) k.pre = std::string(v.substr(dash + 1));
  k.release = k.pre.empty() ? 1 : 0;
  for (std::size_t i = 0; i < k.numbers.size(); ++i) {
    const auto dot = main.find('.');
    k.numbers[i] = number_of(main.substr(0, dot));
    if (dot == std::string_view::npos) break;
    main.remove_prefix(dot + 1);
  }
  return k;
}

std::string _product() { return PRODUCT; }

std::optional<Json> check(const UpdateConfig& cfg) {
  http::SessionOptions opt;
  opt.user_agent = user_agent();
  http::Session session(opt);
  http::Request req;
  req.url = cfg.server + "/api/v1/update/latest?product=" + http::url_encode(PRODUCT) +
            "&v=" + http::url_encode(APP_VERSION);
  req.timeout = cfg.check_timeout;
  CappedBody answer(MAX_CHECK_ANSWER);
  // The status is not looked at: a refusal sent with an error status
  // carries the server's own text.
  session.send(req, answer);
  const Json j = Json::parse(answer.body, [](int depth, Json::parse_event_t, Json&) {
    if (depth > MAX_ANSWER_DEPTH) throw UpdateError("The update server's answer is nested too deeply.");
    return true;
  });
  if (!j.is_object()) throw UpdateError("The update server's answer is not a JSON object.");
  if (!truthy(member(j, "ok"))) {
    for (const char* key : {"message", "error"})
      if (const Json* m = member(j, key); truthy(m)) throw UpdateError(message_text(*m));
    throw UpdateError("update check failed");
  }
  const Json* latest = member(j, "latest");
  if (!truthy(latest)) return std::nullopt;
  const Json& version = required(*latest, "version", "The update server's record");
  std::string offered;
  if (truthy(&version)) {
    if (!version.is_string())
      throw UpdateError("The update server's record has a \"version\" that is not text.");
    offered = version.get<std::string>();
  }
  if (_vkey(offered) <= _vkey(APP_VERSION)) return std::nullopt;
  return *latest;
}

// ---- the release record --------------------------------------------------

std::string _b64d(std::string_view s) {
  const auto bad = [] { return std::invalid_argument("not valid URL-safe base64 text"); };
  if (s.size() % 4 == 1) throw bad();
  std::string t(s);
  t.append((4 - t.size() % 4) % 4, '=');
  std::string out;
  out.reserve(t.size() / 4 * 3);
  for (std::size_t i = 0; i < t.size(); i += 4) {
    const bool last = i + 4 == t.size();
    std::uint32_t n = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = t[i + j];
      int v = 0;
      if (c == '=' && last && j >= 2) {
        ++pad;
      } else {
        v = b64_value(c);
        if (v < 0 || pad > 0) throw bad();  // a stray character, or data after "="
      }
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    // The bits that no output byte uses must be zero: one text per value.
    if ((pad == 2 && (n & 0xffff)) || (pad == 1 && (n & 0xff))) throw bad();
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

Json _verify(std::string_view prefix, std::string_view text, std::string_view key) {
  if (key.empty()) throw UpdateError(NO_KEY);
  std::string t;
  std::copy_if(text.begin(), text.end(), std::back_inserter(t), [](char c) { return !is_blank(c); });
  std::vector<std::string_view> parts;
  for (std::string_view rest = t;;) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 3 || parts[0] != prefix) throw UpdateError(NOT_A_RECORD);

  std::string pub, sig;
  try {
    pub = _b64d(key);
    sig = _b64d(parts[2]);
  } catch (const std::invalid_argument&) {
    throw UpdateError(BAD_SIGNATURE);
  }
  const std::string_view signed_text(t.data(), parts[0].size() + 1 + parts[1].size());
  if (pub.size() != 32 || !ed25519_verifies(pub, sig, signed_text))
    throw UpdateError(BAD_SIGNATURE);
  const std::string payload = _b64d(parts[1]);
  Json record = parse_json(payload);
  if (record.is_discarded()) {
    if (nests_too_deeply(payload)) throw UpdateError(TOO_DEEP);
    return Json::parse(payload);  // no JSON: the reader's own error
  }
  return record;
}

Json verify_release(std::string_view sig, std::string_view key) {
  return _verify(RELEASE_PREFIX, sig, key);
}

// ---- download and start --------------------------------------------------

std::string download_and_verify(const Json& latest, const ProgressFn& progress,
                                const UpdateConfig& cfg, const StopFn& stop) {
  const std::string record = "The update record";
  const std::string signed_record = "The update's signed record";
  const Json release = verify_release(required_text(latest, "signature", record), cfg.key);
  if (!release.is_object()) throw UpdateError(signed_record + " is not a JSON object.");

  // Equal as JSON values; a field the signed record lacks differs.
  const auto same = [&](const char* field, const Json& want) {
    const Json* v = member(release, field);
    return v && *v == want;
  };
  if (!same("prd", Json(_product())) || !same("ver", required(latest, "version", record)) ||
      !same("sha256", required(latest, "sha256", record)))
    throw UpdateError(MISMATCH);

  const std::string name = installer_name(required_text(release, "file", signed_record));
  if (!usable_name(name)) throw UpdateError(BAD_NAME);
  if (!ends_with_exe(name))
    throw UpdateError("The newest update (" + name + ") is not for this system.");
  const std::string url = download_url(cfg.server, required_text(latest, "url", record));
  return fetch_installer(url, name, release.at("sha256"), progress, stop, cfg);
}

void run_installer(const std::string& path) {
  platform::start_detached(path_from_utf8(path),
                           {"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"});
}

}  // namespace qvn::updater
