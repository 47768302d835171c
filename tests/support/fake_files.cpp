/*
 * Plays a file-sync service over HTTP or HTTPS, with accounts, trees, versions and uploads held in
 * memory. A request goes through serve: it is checked, numbered and logged, may pick up a scripted
 * fault, waits at matching gates, and is then answered by handle and written by send. Worker
 * threads and the test's own calls share one State under a single mutex, whose condition variable
 * wakes those waiting for requests, delays and stalls. Stopping sets a flag and opens the gates
 * first, so that held requests let go before the server thread is joined.
 */
#include "support/fake_files.h"

#include <gtest/gtest.h>
#include <httplib.h>  // first: on Windows it brings Winsock in the order it needs

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <ctime>
#include <random>
#include <stdexcept>

#include "qvnsync/api/sha256.h"
#include "qvnsync/core/utf8.h"
#include "qvnsync/sides/names.h"

namespace qvn::test {

namespace {

// Gives the socket's local IPv4 port, or -1. Descriptors that are not sockets make getsockname
// fail, so the walk below may pass in whatever it finds.
int local_port(socket_t sock, sockaddr_storage& me) {
  socklen_t len = sizeof me;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&me), &len) != 0) return -1;
  if (me.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&me)->sin_port);
}

// Shuts down (both ways) each connected socket of this process whose local
// port is `port` and, when `peer_port` is set, whose peer's is `peer_port`.
// The library keeps no list of its connections, so the process's own open
// descriptors are walked: /proc/self/fd on Linux; on Windows every socket
// handle value up to 2^16 (handles are multiples of four).
void shut_connections(int port, std::optional<int> peer_port) {
  const auto visit = [&](socket_t sock) {
    sockaddr_storage me{}, peer{};
    if (local_port(sock, me) != port) return;
    socklen_t len = sizeof peer;
    // The listening socket has the same local port but no peer, so it fails here and stays open.
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
    // A client in this same process has the server's port as its peer port, not its local one, so
    // only the server's ends are shut.
    if (peer_port && ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) != *peer_port)
      return;
#ifdef _WIN32
    ::shutdown(sock, SD_BOTH);
#else
    ::shutdown(sock, SHUT_RDWR);
#endif
  };
#ifdef _WIN32
  for (socket_t h = 4; h < (1u << 16); h += 4) visit(h);
#else
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams and the descriptor that is reading this directory. The entries
    // "." and ".." turn into 0 and are skipped with them.
    if (fd <= 2 || fd == dirfd(d)) continue;
    visit(fd);
  }
  closedir(d);
#endif
}

constexpr const char* kEndpoint = "/sync-api.php";
// The most old versions a file keeps; new_version drops the oldest beyond it. The current content
// is not counted.
constexpr std::size_t kKeptVersions = 5;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char can hold, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The -1 for other characters lets url_decode test for a digit and convert it with one function.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank and %XX a byte.
std::string url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands: "%41" gives "A", while "%4"
    // and "%zz" stay unchanged.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an encoded separator stays part of its value:
// "?a=1&b&c=%26" gives (a, 1), (b, empty) and (c, &). Repeated names are kept in order.
FakeFiles::Pairs parse_query(const std::string& target) {
  FakeFiles::Pairs out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // Without a further "&", amp is npos and the part is all that remains.
    std::string_view part = rest.substr(0, amp);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(url_decode(part), "");
      else
        out.emplace_back(url_decode(part.substr(0, eq)), url_decode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// --- server-side name cleaning ---------------------------------------------


bool is_space(char32_t c) {
  // Goes beyond ASCII blanks: the no-break space (0xa0) and the ideographic space (0x3000) count
  // as well.
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 ||
         c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_ctl_or_sep(char32_t c) { return c <= 0x1f || c == 0x7f || c == '/' || c == '\\'; }

// Dots are junk only at the ends of a name; inside it they stay, as in "a.txt".
bool is_edge_junk(char32_t c) {
  return c == ' ' || c == '.' || c == '\t' || c == '\n' || c == '\r' || c == 0 || c == 0x0b;
}

}  // namespace

// The clean-up the service applies to every name it stores.
std::string FakeFiles::clean_name(std::string_view name) {
  // The steps run in this order: " ..a//b\tc. " loses its outer blanks, then the slashes and the
  // tab become single blanks ("..a b c."), then the edge dots go, which leaves "a b c". A name
  // made of junk alone comes out empty.
  std::u32string cps = utf8_decode(name);
  auto trim = [](std::u32string& s, bool (*pred)(char32_t)) {
    std::size_t a = 0, b = s.size();
    while (a < b && pred(s[a])) ++a;
    while (b > a && pred(s[b - 1])) --b;
    s = s.substr(a, b - a);
  };
  auto collapse = [](const std::u32string& s, bool (*pred)(char32_t)) {
    std::u32string out;
    bool in_run = false;
    for (char32_t c : s) {
      if (pred(c)) {
        if (!in_run) out += U' ';
        in_run = true;
      } else {
        out += c;
        in_run = false;
      }
    }
    return out;
  };
  trim(cps, is_space);
  cps = collapse(cps, is_ctl_or_sep);
  // The first pass can leave blanks side by side: "a /b" becomes "a", two blanks and "b". This
  // pass joins them into one.
  cps = collapse(cps, is_space);
  trim(cps, is_edge_junk);
  // The limit counts code points, not bytes, so a name in non-ASCII letters may encode to more
  // than 255 bytes.
  if (cps.size() > 255) cps.resize(255);
  return utf8_encode(cps);
}

// --- Request -----------------------------------------------------------------

std::optional<std::string> FakeFiles::Request::header(std::string_view name) const {
  // Header names match without regard to letter case, and the first match wins.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> FakeFiles::Request::param(std::string_view name) const {
  // Unlike header names, parameter names must match exactly. The first of several wins.
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

// Throws when the body is not JSON.
Json FakeFiles::Request::json() const { return Json::parse(body); }

// --- Fault -------------------------------------------------------------------

FakeFiles::Fault FakeFiles::Fault::answer(int status, std::string body,
                                          std::string content_type) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

FakeFiles::Fault FakeFiles::Fault::error(int status, const std::string& kind,
                                         const std::string& error) {
  // The same envelope that handle builds for a refusal, so a client can't tell a scripted error
  // from a real one.
  Json j;
  j["ok"] = false;
  j["kind"] = kind;
  j["error"] = error;
  return answer(status, j.dump());
}

FakeFiles::Fault FakeFiles::Fault::cut(std::size_t after_bytes) {
  Fault f;
  // Counted in body bytes. The full length is still announced, so the client sees a body that ends
  // too soon. A cut at or past the body's end changes nothing.
  f.cut_after = after_bytes;
  return f;
}

FakeFiles::Fault FakeFiles::Fault::stall(std::size_t after_bytes) {
  Fault f;
  // The operation is carried out first; only its answer stops after this many body bytes, until
  // release_stalls, stop or the fault's own time limit.
  f.stall_after = after_bytes;
  return f;
}

FakeFiles::Fault FakeFiles::Fault::close_connection() {
  Fault f;
  f.close = true;
  return f;
}

FakeFiles::Fault FakeFiles::Fault::redirect(std::string host) {
  Fault f;
  // An empty host stands for the one the client asked for; serve fills it in.
  f.redirect_host = std::move(host);
  return f;
}

FakeFiles::Fault FakeFiles::Fault::endless_body(int status, std::string prefix,
                                                std::string content_type) {
  // The prefix is sent once as the start of the body, and filler follows it without end.
  Fault f = answer(status, std::move(prefix), std::move(content_type));
  f.endless = true;
  return f;
}

FakeFiles::Fault FakeFiles::Fault::header(std::string name, std::string value) {
  Fault f;
  // No status is set, so the request is handled as usual and the header is added to its real
  // answer.
  f.headers.emplace_back(std::move(name), std::move(value));
  return f;
}

// --- Gate --------------------------------------------------------------------

void FakeFiles::Gate::release() {
  std::lock_guard lk(m_);
  // Stays true from here on: later arrivals pass without waiting and use up no passes.
  open_ = true;
  cv_.notify_all();
}

void FakeFiles::Gate::release_one() {
  std::lock_guard lk(m_);
  // Passes are counted, so one given before a request arrives is kept for it.
  ++passes_;
  cv_.notify_all();
}

int FakeFiles::Gate::arrived() const {
  std::lock_guard lk(m_);
  return arrived_;
}

bool FakeFiles::Gate::wait_arrived(int n, double timeout_s) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s),
                      [&] { return arrived_ >= n; });
}

void FakeFiles::Gate::pass() {
  std::unique_lock lk(m_);
  // Counted and announced before the wait, so wait_arrived can see a request that is still held.
  ++arrived_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return open_ || passes_ > 0; });
  // A pass is spent only while the gate is closed, so one release_one lets exactly one request
  // through.
  if (!open_) --passes_;
}

// Called by stop, so that no worker stays parked while the server thread is joined.
void FakeFiles::Gate::shut_down() { release(); }

// --- state -------------------------------------------------------------------

struct FakeFiles::Account {
  std::string login, password, name, email;
  // Entries are appended and never removed; trashing only sets a flag. The positions in folder_ix
  // and file_ix therefore stay right, but a pointer to an element does not survive the next
  // push_back.
  std::vector<FolderInfo> folders;
  std::map<Id, std::size_t> folder_ix;
  std::vector<FileInfo> files;
  std::map<Id, std::size_t> file_ix;
  // Raised by touch on each change that tree would show; the etag is made from it.
  std::int64_t etag_n = 1;

  // Finds trashed folders too; live_folder leaves them out. Null when the id is unknown.
  FolderInfo* folder(const Id& id) {
    auto it = folder_ix.find(id);
    return it == folder_ix.end() ? nullptr : &folders[it->second];
  }
  FileInfo* file(const Id& id) {
    auto it = file_ix.find(id);
    return it == file_ix.end() ? nullptr : &files[it->second];
  }
  // Query parameters carry ids as text: match by the id's text form.
  FolderInfo* folder_q(const std::string& text) {
    for (auto& f : folders)
      if (f.id.to_query() == text) return &f;
    return nullptr;
  }
  FileInfo* file_q(const std::string& text) {
    // Tried first as a text id, then as a number. The number must print back to the same text, so
    // "7" can find the number 7 but "007" can find only a text id. The errno check rejects values
    // that overflow.
    auto it = file_ix.find(Id(text));
    if (it != file_ix.end()) return &files[it->second];
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && end && *end == 0 && errno == 0 &&
        std::to_string(n) == text) {
      it = file_ix.find(Id(static_cast<std::int64_t>(n)));
      if (it != file_ix.end()) return &files[it->second];
    }
    return nullptr;
  }
  FolderInfo* live_folder(const Id& id) {
    auto* f = folder(id);
    return f && !f->trashed ? f : nullptr;
  }
  FileInfo* live_file(const Id& id) {
    auto* f = file(id);
    return f && !f->trashed ? f : nullptr;
  }
  // Neither trashed files nor old versions count towards the quota.
  std::int64_t used() const {
    std::int64_t n = 0;
    for (const auto& f : files)
      if (!f.trashed) n += f.size;
    return n;
  }
  void touch() { ++etag_n; }
};

// One sign-in by link. It holds its own copy of the script, and next is the position of the status
// that the next poll reports.
struct FakeFiles::LinkSession {
  std::string code;
  std::vector<std::string> script;
  std::size_t next = 0;
};

// What an operation answers, before send applies a fault to it.
struct FakeFiles::Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Pairs headers;
};

struct FakeFiles::State {
  // Guards everything in this struct. The helpers below don't lock; their callers hold it already.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<std::unique_ptr<Account>> accounts;
  std::map<std::string, std::string> tokens;  // token -> login
  // Contents are shared by files and versions and never removed, so a checksum stored in either
  // can be looked up with at().
  std::map<std::string, std::string> blobs;   // sha256 -> content
  std::map<Id, UploadInfo> uploads;
  std::map<Id, std::string> upload_owner;
  std::map<Id, LinkSession> links;
  std::int64_t counter = 0;
  bool text_ids = false;
  // Handed out before the counter is used.
  std::vector<Id> next_ids;
  std::int64_t tick = 0;
  std::mt19937_64 rng{std::random_device{}()};

  std::optional<Json> chunk_size;
  std::optional<std::size_t> chunk_keep;
  bool dedupe = true;
  std::optional<std::int64_t> quota;
  bool sha_header = true;
  bool ignore_range = false;
  std::chrono::milliseconds delay{0};
  std::vector<std::string> link_script{"pending", "approved"};
  std::optional<int> link_expires_in = 600;
  std::string link_account;

  std::vector<Request> log;
  std::vector<std::string> violations;
  int req_counter = 0;
  std::map<std::string, int> connections;
  // Searched in the order they were added; the first match is taken. A fault set for a request
  // number goes before these.
  std::vector<std::pair<std::string, Fault>> op_faults;
  std::map<int, Fault> num_faults;
  std::vector<std::shared_ptr<Gate>> gates;
  bool stopping = false;
  // A stalled answer waits for this number to change, so release_stalls frees the answers stalled
  // at that moment and not later ones.
  std::uint64_t stall_epoch = 0;

  Id new_id() {
    // A preset id does not move the counter, so the ids after it go on as if it had not been used.
    if (!next_ids.empty()) {
      Id id = next_ids.front();
      next_ids.erase(next_ids.begin());
      return id;
    }
    ++counter;
    if (!text_ids) return Id(counter);
    std::string s = std::to_string(counter);
    // Text ids have at least three digits: 7 becomes "007", 1234 stays "1234".
    if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
    return Id(s);
  }

  // Times whose text order is their time order, one second apart.
  std::string now_text() {
    // Moves on by one with each call and never reads the real clock, so the same steps give the
    // same times in each run.
    std::time_t t = 1735689600 + static_cast<std::time_t>(++tick);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
    return buf;
  }

  std::string random_hex(int bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < bytes; ++i) {
      // One byte gives two digits, so 2 bytes make 4 characters.
      auto v = static_cast<unsigned>(rng() & 0xff);
      out += digits[v >> 4];
      out += digits[v & 15];
    }
    return out;
  }

  Account* account(const std::string& login) {
    // An empty login means the first account, and one is made if there is none. Tests that need
    // only one account can leave the login out.
    if (login.empty()) {
      if (accounts.empty()) {
        accounts.push_back(std::make_unique<Account>(
            Account{"user", "password", "Test User", "user@example.com", {}, {}, {}, {}, 1}));
      }
      return accounts.front().get();
    }
    for (auto& a : accounts)
      if (a->login == login) return a.get();
    throw std::invalid_argument("FakeFiles: no account " + login);
  }
  const Account* account(const std::string& login) const {
    // May create the default account as well; the State behind the pointer is not const itself.
    return const_cast<State*>(this)->account(login);
  }

  std::string store(const std::string& content) {
    std::string sha = sha256_hex(content);
    // Does nothing when the checksum is already there, as the content is then the same.
    blobs.emplace(sha, content);
    return sha;
  }

  // Makes a new current version from content already stored.
  void new_version(Account& a, FileInfo& f, const std::string& sha, std::int64_t size) {
    // Saves the current state before the lines below overwrite it. It takes an id from new_id, so
    // preset ids are used up here too.
    VersionInfo v{new_id(), f.version, f.updated_at, f.size, f.sha256};
    f.versions.insert(f.versions.begin(), v);
    // The newest version stands first, so shortening the list drops the oldest.
    if (f.versions.size() > kKeptVersions) f.versions.resize(kKeptVersions);
    // The new number lies above those of the current and the kept versions: a file at version 3 is
    // saved as 3 and becomes 4.
    std::int64_t top = f.version;
    for (const auto& o : f.versions) top = std::max(top, o.version);
    f.version = top + 1;
    f.sha256 = sha;
    f.size = size;
    f.sha_known = true;
    f.updated_at = now_text();
    a.touch();
  }

  FileInfo& new_file(Account& a, const std::optional<Id>& folder, const std::string& name,
                     const std::string& sha, std::int64_t size) {
    FileInfo f;
    f.id = new_id();
    f.folder_id = folder;
    f.name = name;
    f.size = size;
    f.sha256 = sha;
    f.updated_at = now_text();
    // The position is noted before the push, and f.id must be read before f is moved from.
    a.file_ix[f.id] = a.files.size();
    a.files.push_back(std::move(f));
    a.touch();
    // The reference holds only until the next file is added to this account.
    return a.files.back();
  }
};

// --- JSON helpers ---------------------------------------------------------------

namespace {

// The most bytes one chunk may carry, from the chunk_size announced: a
// positive number or a text of digits; the default when none is usable.
std::int64_t announced_chunk(const std::optional<Json>& v) {
  constexpr std::int64_t kDefault = 8388608;
  if (!v) return kDefault;
  // The announced value can be a number or a text: 1024.9 allows 1024 bytes, "4096" allows 4096,
  // and 0 or "abc" falls back to the default.
  if (v->is_number() && v->get<double>() >= 1) {
    const double d = v->get<double>();
    // Converting a double too large for int64_t would be undefined, so such values are capped.
    return d >= 9.0e18 ? INT64_MAX : static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    const auto& t = v->get_ref<const std::string&>();
    // 18 digits always fit into int64_t, so stoll below can't overflow.
    if (t.empty() || t.size() > 18 ||
        !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return kDefault;
    const std::int64_t n = std::stoll(t);
    return n >= 1 ? n : kDefault;
  }
  return kDefault;
}

Json folder_json(const FakeFiles::FolderInfo& f) {
  Json j;
  j["id"] = f.id.to_json();
  j["parent_id"] = id_json(f.parent_id);
  j["name"] = f.name;
  return j;
}

Json file_json(const FakeFiles::FileInfo& f, bool force_sha = false) {
  Json j;
  j["id"] = f.id.to_json();
  j["folder_id"] = id_json(f.folder_id);
  j["name"] = f.name;
  j["size"] = f.size;
  // A checksum hidden by forget_sha is sent as null until a hash request brings it back; force_sha
  // shows it anyway.
  j["sha256"] = (f.sha_known || force_sha) ? Json(f.sha256) : Json(nullptr);
  j["updated_at"] = f.updated_at;
  return j;
}

Json version_json(const FakeFiles::VersionInfo& v) {
  Json j;
  j["id"] = v.id.to_json();
  j["version"] = v.version;
  j["saved_at"] = v.saved_at;
  j["size"] = v.size;
  j["sha256"] = v.sha256;
  return j;
}

// A failure the handlers throw; turned into the JSON error envelope.
struct Refusal {
  int status;
  std::string kind;
  std::string error;
  Json extra = Json::object();
};

// Never returns. The handlers rely on that: after "if (!f) not_found(...)" they use f without
// another test.
[[noreturn]] void refuse(int status, std::string kind, std::string error) {
  throw Refusal{status, std::move(kind), std::move(error)};
}

[[noreturn]] void not_found(const std::string& what) {
  refuse(404, "not_found", what + " was not found.");
}

Json ok_answer() {
  Json j;
  j["ok"] = true;
  return j;
}

const Json& field(const Json& body, const char* name) {
  // A missing field reads as null, the same as one sent as null. The static object keeps the
  // returned reference valid.
  static const Json null_json;
  auto it = body.find(name);
  return it == body.end() ? null_json : *it;
}

Id need_id(const Json& body, const char* name) {
  const Json& v = field(body, name);
  // An id may be an integer or a text; fractions, booleans and null are refused.
  if (!(v.is_number_integer() || v.is_string()))
    refuse(400, "error", std::string("Missing or bad field: ") + name + ".");
  return Id::from_json(v);
}

std::optional<Id> opt_id(const Json& body, const char* name) {
  const Json& v = field(body, name);
  // Missing and null both mean no id, but a value of a wrong type is still refused.
  if (v.is_null()) return std::nullopt;
  return need_id(body, name);
}

std::string need_text(const Json& body, const char* name) {
  const Json& v = field(body, name);
  if (!v.is_string()) refuse(400, "error", std::string("Missing or bad field: ") + name + ".");
  return v.get<std::string>();
}

std::optional<std::string> opt_text(const Json& body, const char* name) {
  const Json& v = field(body, name);
  if (v.is_null()) return std::nullopt;
  return need_text(body, name);
}

std::string clean_or_refuse(const std::string& name) {
  std::string clean = FakeFiles::clean_name(name);
  // A name such as ".." is nothing but edge junk, cleans to an empty text and is refused.
  if (clean.empty()) refuse(400, "bad_name", "That name can't be used.");
  return clean;
}

void check_sha(const std::optional<std::string>& expect, const std::string& current) {
  // Without an expected checksum the change goes through unconditionally. With one, a client that
  // worked from an older content gets 409 and does not overwrite newer work.
  if (expect && *expect != current)
    refuse(409, "conflict", "The file was changed on the server.");
}

}  // namespace

// --- lifetime -------------------------------------------------------------------

FakeFiles::FakeFiles() : FakeFiles(Options{}) {}

FakeFiles::FakeFiles(Options opts) : st_(std::make_unique<State>()), opts_(std::move(opts)) {
  // TLS needs both files; with only one of them the server speaks plain HTTP.
  if (!opts_.cert_file.empty() && !opts_.key_file.empty()) {
    svr_ = std::make_unique<httplib::SSLServer>(opts_.cert_file.c_str(),
                                                opts_.key_file.c_str());
    scheme_ = "https";
  } else {
    svr_ = std::make_unique<httplib::Server>();
    scheme_ = "http";
  }
  if (!svr_->is_valid()) throw std::runtime_error("FakeFiles: cannot set up the server (certificate?)");
  // At least two workers: with a single one, a request held at a gate or stalled would block the
  // rest.
  int threads = std::max(2, opts_.threads);
  // The library takes ownership of the pool and deletes it.
  svr_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr_->set_keep_alive_timeout(2);
  svr_->set_tcp_nodelay(true);
  // The library listens with a backlog of 5: a burst of connections from
  // many threads would wait a whole SYN retry. Widen it after the bind.
  auto listen_fd = std::make_shared<socket_t>(INVALID_SOCKET);
  // The library calls this while it sets up the listening socket, which is how we learn its
  // descriptor. Our callback replaces the default one, so the defaults are applied by hand.
  svr_->set_socket_options([listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    *listen_fd = sock;
  });
  // The library closes a kept-alive connection after a set number of requests; a limit this high
  // keeps that out of the tests.
  svr_->set_keep_alive_max_count(1000000);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  // One handler takes every path; handle itself answers 404 for paths other than the endpoint.
  svr_->Get(".*", h);
  svr_->Post(".*", h);
  svr_->Put(".*", h);
  svr_->Delete(".*", h);
  svr_->Patch(".*", h);
  // For exceptions that escape serve. A Refusal never gets here, because handle turns it into a
  // reply.
  svr_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        Json j;
        j["ok"] = false;
        j["kind"] = "error";
        j["error"] = "Stand-in failure: " + what;
        res.status = 500;
        res.set_content(j.dump(), "application/json");
      });
  // Port 0 asks the system for a free one, so servers of tests that run side by side don't
  // collide.
  if (opts_.port == 0) {
    port_ = svr_->bind_to_any_port(opts_.host);
    if (port_ <= 0) throw std::runtime_error("FakeFiles: cannot bind " + opts_.host);
  } else {
    if (!svr_->bind_to_port(opts_.host, opts_.port))
      throw std::runtime_error("FakeFiles: cannot bind " + opts_.host + ":" +
                               std::to_string(opts_.port));
    port_ = opts_.port;
  }
  // On Linux a second listen on the same socket just replaces its backlog.
  if (*listen_fd != INVALID_SOCKET) ::listen(*listen_fd, 256);
  // Set when the listening call returns. Without it, the loop below would spin for ever if the
  // server gave up before it ever ran.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::make_unique<std::thread>([this, ended] {
    svr_->listen_after_bind();
    *ended = true;
  });
  // A stop() that comes before the server runs would be lost, leaving the
  // thread listening for ever: wait until it runs.
  while (!svr_->is_running() && !*ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeFiles::~FakeFiles() {
  stop();
  if (!opts_.fail_on_violations) return;
  // Read without the lock: stop has joined the server thread, so no worker is left to write to it.
  for (const auto& v : st_->violations)
    ADD_FAILURE() << "The client broke the service's request envelope: " << v;
}

void FakeFiles::stop() {
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::lock_guard lk(st_->m);
    // A second call, such as the destructor's after a test's own stop, has nothing left to do.
    if (st_->stopping && !thread_) return;
    st_->stopping = true;
    // Copied so that the gates are opened after the State's mutex is released; the requests they
    // let go need it next.
    gates = st_->gates;
    // Ends delays and stalled answers, whose waits watch the stopping flag.
    st_->cv.notify_all();
  }
  for (auto& g : gates) g->shut_down();
  if (!thread_) return;
  svr_->stop();
  // Idle kept-alive connections would hold the workers until they time out.
  shut_connections(port_, std::nullopt);
  // Returns once the listening call has ended and its workers are finished, which is why gates,
  // stalls and idle connections had to go first.
  thread_->join();
  thread_.reset();
}

std::string FakeFiles::base_url() const { return base_url_as(opts_.host); }

std::string FakeFiles::base_url_as(const std::string& host) const {
  return scheme_ + "://" + host + ":" + std::to_string(port_);
}

std::string FakeFiles::api_url() const { return base_url() + kEndpoint; }

// --- serving --------------------------------------------------------------------

int FakeFiles::connection_number(const httplib::Request& req) {
  // Requests with the same client address and port came over the same connection, so tests can see
  // whether a client reused one. The first connection gets number 1. The caller holds the State's
  // mutex.
  std::string key = req.remote_addr + ":" + std::to_string(req.remote_port);
  auto [it, fresh] = st_->connections.emplace(key, 0);
  if (fresh) it->second = static_cast<int>(st_->connections.size());
  return it->second;
}

void FakeFiles::close_peer(const httplib::Request& req) {
  // The client's port picks out this one connection; the others stay open.
  shut_connections(port_, req.remote_port);
}

std::optional<FakeFiles::Fault> FakeFiles::take_fault(const Request& r) {
  // A fault for this request number comes first and is used once. A fault for the operation is
  // then left untouched for a later request.
  auto it = st_->num_faults.find(r.number);
  if (it != st_->num_faults.end()) {
    Fault f = it->second;
    st_->num_faults.erase(it);
    return f;
  }
  for (auto f = st_->op_faults.begin(); f != st_->op_faults.end(); ++f) {
    if (f->first != "*" && f->first != r.op) continue;
    // Copied before the countdown, because erase would destroy the original.
    Fault out = f->second;
    // With times 2 the fault serves two requests and is erased at the second. A negative count is
    // never used up.
    if (f->second.times > 0 && --f->second.times == 0) st_->op_faults.erase(f);
    return out;
  }
  return std::nullopt;
}

void FakeFiles::serve(const httplib::Request& req, httplib::Response& res) {
  // We answer Range ourselves; keep the library from slicing our bodies.
  const_cast<httplib::Request&>(req).ranges.clear();

  Request r;
  r.method = req.method;
  r.path = req.path;
  // Read from the raw target, so the log shows the parameters in the order they were sent,
  // repeated ones included.
  r.query = parse_query(req.target);
  r.op = r.param("op").value_or("");
  for (const auto& [k, v] : req.headers) {
    // The library adds these itself; they were not on the wire.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  r.remote_addr = req.remote_addr;

  std::optional<Fault> fault;
  std::vector<std::shared_ptr<Gate>> gates;
  EnvelopeCheck envelope;
  // Needs only the request, so it runs before the lock is taken. Other paths are not held to the
  // envelope.
  if (r.path == kEndpoint) envelope = check_envelope(r);
  {
    std::lock_guard lk(st_->m);
    // Number, log entry and choice of fault happen under one lock, so a fault set for request 3
    // meets the third request even when several arrive at once.
    r.number = ++st_->req_counter;
    r.connection = connection_number(req);
    st_->log.push_back(r);
    for (const auto& p : envelope.problems)
      st_->violations.push_back("request " + std::to_string(r.number) + " (" + r.op + "): " + p);
    fault = take_fault(r);
    // Only collected here. Waiting at a gate with the mutex held would block the other requests
    // and the test's own calls.
    for (auto& g : st_->gates)
      if (g->op() == "*" || g->op() == r.op) gates.push_back(g);
    st_->cv.notify_all();
  }
  // The request is already logged and announced, so wait_requests counts it while it is still held
  // here.
  for (auto& g : gates) g->pass();
  wait_delay();

  // The connection is shut before an answer is written, so the client never sees the status below.
  // The operation is not carried out.
  if (fault && fault->close) {
    close_peer(req);
    res.status = 500;
    return;
  }
  if (fault && fault->redirect_host) {
    std::string host = *fault->redirect_host;
    if (host.empty()) {
      host = req.get_header_value("Host");
      // The port is cut off because base_url_as adds our own: "localhost:8080" becomes
      // "localhost".
      auto colon = host.rfind(':');
      if (colon != std::string::npos && host.find(']') == std::string::npos)
        host.resize(colon);
      if (host.empty()) host = opts_.host;
    }
    Reply rep;
    rep.status = fault->redirect_status;
    rep.body = "";
    rep.content_type = "text/plain";
    // The target is kept with its query, so a client that follows gets the same operation on the
    // other host.
    rep.headers.emplace_back("Location", base_url_as(host) + req.target);
    for (const auto& h : fault->headers) rep.headers.push_back(h);
    // The fault's headers are already in the reply; passing the fault as well would add them
    // twice.
    send(req, res, std::move(rep), std::nullopt);
    return;
  }

  Reply rep;
  // A scripted status takes the place of the operation, so nothing changes on the server. Cuts,
  // stalls and extra headers differ: handle runs, and only the way the answer arrives is changed.
  if (fault && fault->status) {
    rep.status = *fault->status;
    rep.body = fault->body;
    rep.content_type = fault->content_type;
  } else {
    std::string bearer;
    // The token starts after the 7 characters of "Bearer ". With another scheme, or no header, it
    // stays empty and the request counts as not signed in.
    if (auto a = r.header("Authorization"); a && a->rfind("Bearer ", 0) == 0)
      bearer = a->substr(7);
    rep = handle(r, bearer, envelope.missing);
  }
  send(req, res, std::move(rep), fault);
}

void FakeFiles::wait_delay() {
  std::unique_lock lk(st_->m);
  if (st_->delay.count() <= 0) return;
  const auto until = std::chrono::steady_clock::now() + st_->delay;
  // The mutex is free during the wait, so delayed requests don't hold each other up. Other
  // notifications are ignored; only stop cuts the delay short.
  st_->cv.wait_until(lk, until, [&] { return st_->stopping; });
}

void FakeFiles::send(const httplib::Request&, httplib::Response& res, Reply reply,
                     const std::optional<Fault>& fault) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (fault)
    for (const auto& [k, v] : fault->headers) res.set_header(k, v);
  if (fault && fault->endless) {
    // The provider runs after this function has returned, so it must share ownership of the text.
    // The plain State pointer is good enough, as stop ends the workers before the State is
    // destroyed.
    auto prefix = std::make_shared<std::string>(std::move(reply.body));
    State* st = st_.get();
    res.set_chunked_content_provider(
        reply.content_type, [prefix, st](std::size_t offset, httplib::DataSink& sink) {
          {
            std::lock_guard lk(st->m);
            // Tested before each piece; otherwise a client that keeps reading would hold the
            // worker through stop.
            if (st->stopping) return false;
          }
          if (offset == 0 && !prefix->empty() && !sink.write(prefix->data(), prefix->size()))
            return false;
          static const std::string filler(65536, 'x');
          // Fails once the client has gone, which ends the body.
          return sink.write(filler.data(), filler.size());
        });
    return;
  }
  // An empty body has nothing to cut or stall, so it is sent normally.
  bool shaped = fault && (fault->cut_after || fault->stall_after) && !reply.body.empty();
  if (!shaped) {
    res.set_content(std::move(reply.body), reply.content_type);
    return;
  }
  auto body = std::make_shared<std::string>(std::move(reply.body));
  std::optional<std::size_t> cut = fault->cut_after;
  std::optional<std::size_t> stall = fault->stall_after;
  auto stall_for = fault->stall_for;
  State* st = st_.get();
  auto stalled = std::make_shared<bool>(false);
  // The provider announces the full length in advance. With a body of 100 bytes and a cut at 40,
  // the client is promised 100, gets 40 and then loses the connection.
  res.set_content_provider(
      body->size(), reply.content_type,
      [body, cut, stall, stall_for, st, stalled](std::size_t offset, std::size_t length,
                                                 httplib::DataSink& sink) {
        std::size_t end = offset + length;
        // Until the stall has happened, a piece ends at the stall point: with a body of 100 and a
        // stall at 30, the first call sends 30 bytes and waits, and the next sends the other 70.
        // The max keeps end from falling below offset.
        if (stall && !*stalled) end = std::min(end, std::max(*stall, offset));
        if (cut) end = std::min(end, *cut);
        if (end > offset && !sink.write(body->data() + offset, end - offset)) return false;
        if (cut && end >= *cut && end < body->size()) return false;  // drop the connection
        if (stall && !*stalled && end >= *stall) {
          *stalled = true;
          std::unique_lock lk(st->m);
          // Read under the lock, so only a release_stalls made after this point ends the wait.
          std::uint64_t epoch = st->stall_epoch;
          auto done = [&] { return st->stopping || st->stall_epoch != epoch; };
          if (stall_for)
            st->cv.wait_for(lk, *stall_for, done);
          else
            st->cv.wait(lk, done);
          // On stop the rest of the body is not sent.
          if (st->stopping) return false;
        }
        return true;
      });
}

// --- operations ---------------------------------------------------------------------

FakeFiles::Reply FakeFiles::handle(const Request& r, const std::string& bearer,
                                   const std::vector<std::string>& missing) {
  Reply rep;
  auto json_reply = [&](const Json& j, int status = 200) {
    rep.status = status;
    rep.body = j.dump();
    rep.content_type = "application/json";
    return rep;
  };
  // Answered in HTML, so a client with a wrong address meets an answer that is not JSON.
  if (r.path != kEndpoint) {
    rep.status = 404;
    rep.body = "<html><body>Not Found</body></html>";
    rep.content_type = "text/html";
    return rep;
  }
  // Held for the whole operation, so operations never mix. Code below must not call the public
  // methods that lock, as the mutex is not recursive.
  std::lock_guard lk(st_->m);
  State& st = *st_;
  // A rule broken that the envelope check can't see (it needs the state).
  auto violation = [&](const std::string& what) {
    st.violations.push_back("request " + std::to_string(r.number) + " (" + r.op + "): " + what);
  };
  // The handlers make their checks before their first change, so a refusal leaves the account's
  // files and folders as they were.
  try {
    const std::string& op = r.op;
    // An "always" field left out is refused, never read as null: a trash
    // without its checksum is no unconditional trash, a mkdir without a
    // parent no folder at the top.
    if (!missing.empty()) refuse(400, "error", "Missing field: " + missing.front() + ".");
    auto need_method = [&](const char* m) {
      if (r.method != m) refuse(405, "error", "Wrong method for " + op + ".");
    };
    // Stays an empty object until an operation calls parse_body.
    Json body = Json::object();
    auto parse_body = [&] {
      try {
        body = Json::parse(r.body);
      } catch (const std::exception&) {
        refuse(400, "error", "The request body is not JSON.");
      }
      if (!body.is_object()) refuse(400, "error", "The request body is not a JSON object.");
    };
    auto check_q = [&](const char* name) {
      auto v = r.param(name);
      if (!v) refuse(400, "error", std::string("Missing parameter: ") + name + ".");
      return *v;
    };

    // Sign-in operations need no token.
    if (op == "login") {
      need_method("POST");
      parse_body();
      std::string login = need_text(body, "login");
      std::string password = need_text(body, "password");
      for (auto& a : st.accounts) {
        // Either the login or the email will do. The test for an empty email keeps an account
        // without one from matching an empty login.
        if ((a->login == login || (!a->email.empty() && a->email == login)) &&
            a->password == password) {
          // Each sign-in adds a token; earlier ones stay valid until logout or revoke_token.
          std::string token = "qvt_" + st.random_hex(16);
          st.tokens[token] = a->login;
          Json j = ok_answer();
          j["token"] = token;
          j["user"] = {{"name", a->name}, {"email", a->email}};
          j["device_id"] = st.new_id().to_json();
          return json_reply(j);
        }
      }
      refuse(403, "bad_login", "Wrong user name or password.");
    }
    if (op == "link_start") {
      need_method("POST");
      parse_body();
      Id poll = st.new_id();
      LinkSession s;
      // Two groups of four hex digits, in capitals after the next line, such as "3F9A-0C71".
      s.code = st.random_hex(2) + "-" + st.random_hex(2);
      for (auto& c : s.code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Copied, so set_link_script affects only the sign-ins started after it.
      s.script = st.link_script;
      st.links[poll] = s;
      Json j = ok_answer();
      j["poll"] = poll.to_json();
      j["code"] = s.code;
      j["url"] = base_url() + "/link.php?code=" + s.code;
      if (st.link_expires_in) j["expires_in"] = *st.link_expires_in;
      return json_reply(j);
    }
    if (op == "link_poll") {
      need_method("POST");
      parse_body();
      Id poll = need_id(body, "poll");
      auto it = st.links.find(poll);
      if (it == st.links.end()) not_found("That sign-in");
      LinkSession& s = it->second;
      // The last status repeats: with "pending", "approved" the first poll is pending and the
      // later ones are approved. An empty script gives an answer without a status.
      std::string status = s.script.empty() ? "" : s.script[std::min(s.next, s.script.size() - 1)];
      ++s.next;
      Json j = ok_answer();
      if (!status.empty()) j["status"] = status;
      if (status == "approved") {
        // With no link account set, the empty login picks the first account.
        Account* a = st.account(st.link_account);
        std::string token = "qvt_" + st.random_hex(16);
        st.tokens[token] = a->login;
        j["token"] = token;
        j["user"] = {{"name", a->name}, {"email", a->email}};
        j["device_id"] = st.new_id().to_json();
      }
      return json_reply(j);
    }

    Account* acct = nullptr;
    // An unknown token leaves acct null; whether that is refused depends on the operation.
    if (!bearer.empty()) {
      auto t = st.tokens.find(bearer);
      if (t != st.tokens.end()) acct = st.account(t->second);
    }
    if (op == "hello") {
      // A greeting needs no sign-in, but a token that is sent must be valid.
      need_method("GET");
      if (!bearer.empty() && !acct) refuse(401, "auth", "Please sign in again.");
      Json j = ok_answer();
      j["api"] = "1.1.0";
      j["name"] = "Quilvane Files";
      return json_reply(j);
    }
    // The operations below this line need a signed-in account.
    if (!acct) refuse(401, "auth", "Please sign in again.");
    Account& a = *acct;

    if (op == "whoami") {
      need_method("GET");
      Json j = ok_answer();
      j["user"] = {{"name", a.name}, {"email", a.email}};
      j["login"] = a.login;
      return json_reply(j);
    }
    if (op == "logout") {
      need_method("POST");
      // Only the token used for this request; the account's other tokens stay valid.
      st.tokens.erase(bearer);
      return json_reply(ok_answer());
    }
    if (op == "tree") {
      need_method("GET");
      std::string etag = "etag-" + std::to_string(a.etag_n);
      // A client that holds the current etag gets a short answer without the lists.
      if (auto want = r.param("if_etag"); want && *want == etag) {
        Json j = ok_answer();
        j["unchanged"] = true;
        return json_reply(j);
      }
      Json j = ok_answer();
      j["etag"] = etag;
      Json folders = Json::array(), files = Json::array();
      for (const auto& f : a.folders)
        if (!f.trashed) folders.push_back(folder_json(f));
      for (const auto& f : a.files)
        if (!f.trashed) files.push_back(file_json(f));
      j["folders"] = std::move(folders);
      j["files"] = std::move(files);
      return json_reply(j);
    }
    if (op == "hash") {
      need_method("GET");
      FileInfo* f = a.file_q(check_q("id"));
      if (!f || f->trashed) not_found("The file");
      if (!f->sha_known) {
        f->sha_known = true;
        // The tree showed null for this checksum and now shows the value, so the etag has to
        // change.
        a.touch();
      }
      Json j = ok_answer();
      j["file"] = file_json(*f);
      return json_reply(j);
    }
    if (op == "mkdir") {
      need_method("POST");
      parse_body();
      std::optional<Id> parent = opt_id(body, "parent_id");
      std::string name = clean_or_refuse(need_text(body, "name"));
      if (parent && !a.live_folder(*parent)) not_found("The parent folder");
      // Names in one folder are compared without regard to letter case.
      const std::string k = key(name);
      // An existing folder of that name is returned as it is, with the etag unchanged, so
      // repeating a mkdir makes no second folder.
      for (const auto& f : a.folders) {
        if (!f.trashed && f.parent_id == parent && key(f.name) == k) {
          Json j = ok_answer();
          j["folder"] = folder_json(f);
          return json_reply(j);
        }
      }
      FolderInfo f{st.new_id(), parent, name, false};
      a.folder_ix[f.id] = a.folders.size();
      a.folders.push_back(f);
      a.touch();
      Json j = ok_answer();
      j["folder"] = folder_json(f);
      return json_reply(j);
    }
    if (op == "move") {
      need_method("POST");
      parse_body();
      std::string type = need_text(body, "type");
      Id id = need_id(body, "id");
      std::optional<std::string> name;
      if (body.contains("name")) name = clean_or_refuse(need_text(body, "name"));
      // Missing and null differ here: without parent_id the item stays where it is, with null it
      // moves to the top.
      bool reparent = body.contains("parent_id");
      std::optional<Id> parent = reparent ? opt_id(body, "parent_id") : std::nullopt;
      std::optional<std::string> expect = opt_text(body, "expect_sha256");
      if (reparent && parent && !a.live_folder(*parent)) not_found("The target folder");
      Json j = ok_answer();
      if (type == "file") {
        FileInfo* f = a.live_file(id);
        if (!f) not_found("The file");
        // Only files are checked against expect_sha256; folders have no checksum.
        check_sha(expect, f->sha256);
        if (name) f->name = *name;
        if (reparent) f->folder_id = parent;
        a.touch();
        j["file"] = file_json(*f);
      } else if (type == "folder") {
        FolderInfo* f = a.live_folder(id);
        if (!f) not_found("The folder");
        if (reparent) {
          // Climbs from the new parent to the top. Moving A into its own child B goes B, then A,
          // and is refused; otherwise the two would form a loop cut off from the top, and a later
          // climb through it would never end.
          for (std::optional<Id> p = parent; p; p = a.folder(*p)->parent_id)
            if (*p == id) refuse(400, "error", "A folder can't be moved into itself.");
          f->parent_id = parent;
        }
        if (name) f->name = *name;
        a.touch();
        j["folder"] = folder_json(*f);
      } else {
        refuse(400, "error", "Unknown item type.");
      }
      return json_reply(j);
    }
    if (op == "trash") {
      need_method("POST");
      parse_body();
      std::string type = need_text(body, "type");
      Id id = need_id(body, "id");
      if (type == "file") {
        FileInfo* f = a.live_file(id);
        if (!f) not_found("The file");
        check_sha(opt_text(body, "expect_sha256"), f->sha256);
        f->trashed = true;
      } else if (type == "folder") {
        FolderInfo* f = a.live_folder(id);
        if (!f) not_found("The folder");
        // Only live items make a folder non-empty; trashed ones inside don't count.
        for (const auto& c : a.folders)
          if (!c.trashed && c.parent_id == id)
            refuse(409, "not_empty", "The folder is not empty.");
        for (const auto& c : a.files)
          if (!c.trashed && c.folder_id == id)
            refuse(409, "not_empty", "The folder is not empty.");
        f->trashed = true;
      } else {
        refuse(400, "error", "Unknown item type.");
      }
      a.touch();
      return json_reply(ok_answer());
    }
    if (op == "versions") {
      need_method("GET");
      FileInfo* f = a.file_q(check_q("id"));
      if (!f || f->trashed) not_found("The file");
      Json j = ok_answer();
      // Shows the checksum even while the tree hides it.
      j["file"] = file_json(*f, true);
      Json vs = Json::array();
      for (const auto& v : f->versions) vs.push_back(version_json(v));
      j["versions"] = std::move(vs);
      return json_reply(j);
    }
    if (op == "restore_version") {
      need_method("POST");
      parse_body();
      FileInfo* f = a.live_file(need_id(body, "id"));
      if (!f) not_found("The file");
      Id vid = need_id(body, "version_id");
      auto v = std::find_if(f->versions.begin(), f->versions.end(),
                            [&](const VersionInfo& x) { return x.id == vid; });
      if (v == f->versions.end()) not_found("The version");
      check_sha(opt_text(body, "base_sha256"), f->sha256);
      // Copied because new_version inserts into the same list, which makes the iterator v invalid.
      VersionInfo old = *v;
      // The old content becomes a new current version, and the one it replaces joins the list, so
      // a restore can be undone.
      st.new_version(a, *f, old.sha256, old.size);
      Json j = ok_answer();
      j["file"] = file_json(*f);
      return json_reply(j);
    }
    if (op == "download" || op == "download_version") {
      need_method("GET");
      FileInfo* f = a.file_q(check_q("id"));
      if (!f || f->trashed) not_found("The file");
      // The current content, unless a version is asked for below. The file must be live in both
      // cases.
      std::string sha = f->sha256;
      if (op == "download_version") {
        std::string vq = check_q("version_id");
        auto v = std::find_if(f->versions.begin(), f->versions.end(),
                              [&](const VersionInfo& x) { return x.id.to_query() == vq; });
        if (v == f->versions.end()) not_found("The version");
        sha = v->sha256;
      }
      const std::string& data = st.blobs.at(sha);
      std::size_t start = 0;
      auto range = r.header("Range");
      if (range && !st.ignore_range && range->rfind("bytes=", 0) == 0) {
        std::string spec = range->substr(6);
        auto dash = spec.find('-');
        // Needs a start before the dash; a form such as "bytes=-5" is answered with the whole
        // file.
        if (dash != std::string::npos && dash > 0) {
          start = std::stoull(spec.substr(0, dash));
          // Nothing is left to send from here; the 416 reply tells the real size.
          if (start >= data.size()) {
            rep.status = 416;
            rep.headers.emplace_back("Content-Range", "bytes */" + std::to_string(data.size()));
            rep.body = "";
            rep.content_type = "text/plain";
            return rep;
          }
        }
      }
      // For a file of 100 bytes, "bytes=10-" gives 206 with 90 bytes and "bytes 10-99/100". A
      // start of 0 is answered as a plain 200.
      rep.status = start > 0 ? 206 : 200;
      if (start > 0)
        rep.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                      std::to_string(data.size() - 1) + "/" +
                                                      std::to_string(data.size()));
      // The checksum is that of the whole file, even when only its tail is sent, so a client can
      // check the joined result.
      if (st.sha_header) rep.headers.emplace_back("X-QVN-SHA256", sha);
      rep.body = data.substr(start);
      rep.content_type = "application/octet-stream";
      return rep;
    }
    if (op == "upload_start") {
      need_method("POST");
      parse_body();
      const Json& size_j = field(body, "size");
      if (!size_j.is_number_integer() || size_j.get<std::int64_t>() < 0)
        refuse(400, "error", "Missing or bad field: size.");
      std::int64_t size = size_j.get<std::int64_t>();
      std::string sha = need_text(body, "sha256");
      if (!is_sha256_hex(sha)) refuse(400, "error", "Bad checksum.");
      UploadInfo u;
      u.size = size;
      u.sha256 = sha;
      std::int64_t replaced = 0;
      if (body.contains("replace_file_id")) {
        u.replace_id = need_id(body, "replace_file_id");
        u.base_sha256 = opt_text(body, "base_sha256");
        FileInfo* f = a.live_file(*u.replace_id);
        if (!f) not_found("The file");
        check_sha(u.base_sha256, f->sha256);
        // The size that the upload will free. With a quota of 100, 80 used and a file of 30
        // replaced by one of 40, the sum is 90 and fits.
        replaced = f->size;
      } else {
        u.folder_id = opt_id(body, "folder_id");
        u.name = clean_or_refuse(need_text(body, "name"));
        if (u.folder_id && !a.live_folder(*u.folder_id)) not_found("The folder");
      }
      if (st.quota && a.used() - replaced + size > *st.quota)
        refuse(507, "quota", "Your storage is full.");
      auto blob = st.blobs.find(sha);
      // Content the server already holds needs no upload: the file is made at once and the answer
      // says "done". If the size sent doesn't match the stored content, a normal upload is
      // started.
      if (st.dedupe && blob != st.blobs.end() &&
          static_cast<std::int64_t>(blob->second.size()) == size) {
        FileInfo* f = nullptr;
        if (u.replace_id) {
          f = a.live_file(*u.replace_id);
          // Replacing a file with its own content makes no new version.
          if (f->sha256 != sha) st.new_version(a, *f, sha, size);
        } else {
          f = &st.new_file(a, u.folder_id, u.name, sha, size);
        }
        Json j = ok_answer();
        j["done"] = true;
        j["file"] = file_json(*f);
        return json_reply(j);
      }
      u.id = st.new_id();
      // Fixed when the upload starts; a later set_chunk_size affects only new uploads.
      u.chunk_limit = announced_chunk(st.chunk_size);
      st.upload_owner[u.id] = a.login;
      Json j = ok_answer();
      j["upload"] = u.id.to_json();
      // Sent just as the test set it, even when unusable; the limit above has then fallen back to
      // the default.
      if (st.chunk_size) j["chunk_size"] = *st.chunk_size;
      // Last, because u is moved from here and its id is needed before.
      st.uploads[u.id] = std::move(u);
      return json_reply(j);
    }
    auto find_upload = [&](const std::optional<Id>& by_id,
                           const std::string& by_text) -> UploadInfo& {
      // The id comes as text from a query or as a value from a body, so the uploads are walked and
      // compared either way. Another account's upload is reported as not found.
      for (auto& [id, u] : st.uploads) {
        bool hit = by_id ? id == *by_id : id.to_query() == by_text;
        if (hit && st.upload_owner[id] == a.login) return u;
      }
      not_found("The upload");
    };
    if (op == "upload_chunk") {
      need_method("PUT");
      UploadInfo& u = find_upload(std::nullopt, check_q("upload"));
      if (u.finished) not_found("The upload");
      std::string off_text = check_q("offset");
      char* end = nullptr;
      long long off = std::strtoll(off_text.c_str(), &end, 10);
      if (off_text.empty() || *end != 0) refuse(400, "error", "Bad offset.");
      // A chunk must start exactly where the received data ends. With 500 bytes held, offset 400
      // gets 416 and "received": 500, which tells the client where to go on.
      if (off != static_cast<long long>(u.data.size())) {
        Json j;
        j["ok"] = false;
        j["kind"] = "range";
        j["error"] = "The upload holds " + std::to_string(u.data.size()) + " bytes.";
        j["received"] = u.data.size();
        return json_reply(j, 416);
      }
      const auto sent = static_cast<std::int64_t>(r.body.size());
      if (off + sent > u.size) {
        // Refused and also recorded, so the test fails at the end even if the client recovers from
        // the refusal.
        violation("a chunk past the upload's size");
        refuse(400, "error", "The chunk goes past the size of the upload.");
      }
      if (sent > u.chunk_limit) {
        violation("a chunk larger than the chunk_size of the upload");
        refuse(413, "error", "The chunk is larger than the chunk size of the upload.");
      }
      std::string_view piece(r.body);
      // Takes only part of a chunk when the test asks for it: with a keep of 10, a chunk of 64
      // bytes raises "received" by 10, and the client has to send the rest again.
      if (st.chunk_keep) piece = piece.substr(0, std::min(piece.size(), *st.chunk_keep));
      // For a replacement, the size of the old file is added to the limit, as that space will be
      // freed.
      if (st.quota && a.used() + static_cast<std::int64_t>(u.data.size() + piece.size()) >
                          *st.quota + (u.replace_id && a.file(*u.replace_id)
                                           ? a.file(*u.replace_id)->size
                                           : 0))
        refuse(507, "quota", "Your storage is full.");
      u.data.append(piece);
      Json j = ok_answer();
      j["received"] = u.data.size();
      return json_reply(j);
    }
    if (op == "upload_status") {
      need_method("GET");
      UploadInfo& u = find_upload(std::nullopt, check_q("upload"));
      Json j = ok_answer();
      j["received"] = u.data.size();
      return json_reply(j);
    }
    if (op == "upload_finish") {
      need_method("POST");
      parse_body();
      UploadInfo& u = find_upload(need_id(body, "upload"), "");
      // A repeated finish gets the same file again, so a client that lost the first answer can
      // simply ask once more.
      if (u.finished) {
        FileInfo* f = a.file(*u.result);
        Json j = ok_answer();
        j["file"] = file_json(*f);
        return json_reply(j);
      }
      if (static_cast<std::int64_t>(u.data.size()) != u.size)
        refuse(409, "incomplete", "The upload is not complete.");
      if (sha256_hex(u.data) != u.sha256)
        refuse(422, "checksum", "The uploaded content does not match its checksum.");
      FileInfo* f = nullptr;
      std::int64_t replaced = 0;
      if (u.replace_id) {
        // Checked again although upload_start did so: the file may have been changed or trashed
        // while the chunks came in. The folder and the quota are checked again for the same
        // reason.
        f = a.live_file(*u.replace_id);
        if (!f) not_found("The file");
        check_sha(u.base_sha256, f->sha256);
        replaced = f->size;
      } else if (u.folder_id && !a.live_folder(*u.folder_id)) {
        not_found("The folder");
      }
      if (st.quota && a.used() - replaced + u.size > *st.quota)
        refuse(507, "quota", "Your storage is full.");
      st.blobs.emplace(u.sha256, u.data);
      if (u.replace_id) {
        // If the file already has this content, it stays as it is, with no new version.
        if (f->sha256 != u.sha256) st.new_version(a, *f, u.sha256, u.size);
      } else {
        f = &st.new_file(a, u.folder_id, u.name, u.sha256, u.size);
      }
      // The record stays, with the resulting file's id, for a repeated finish; only the data is
      // freed.
      u.finished = true;
      u.result = f->id;
      u.data.clear();
      u.data.shrink_to_fit();
      Json j = ok_answer();
      j["file"] = file_json(*f);
      return json_reply(j);
    }
    refuse(400, "error", "Unknown operation: " + op);
  } catch (const Refusal& e) {
    Json j;
    j["ok"] = false;
    j["kind"] = e.kind;
    j["error"] = e.error;
    return json_reply(j, e.status);
  }
}

// --- direct access for tests -------------------------------------------------------

void FakeFiles::add_account(const std::string& login, const std::string& password,
                            const std::string& name, const std::string& email) {
  std::lock_guard lk(st_->m);
  for (auto& a : st_->accounts)
    if (a->login == login) throw std::invalid_argument("FakeFiles: account exists: " + login);
  auto a = std::make_unique<Account>();
  a->login = login;
  a->password = password;
  a->name = name;
  a->email = email;
  st_->accounts.push_back(std::move(a));
}

// Signs in without a request, so nothing is added to the log.
std::string FakeFiles::issue_token(const std::string& login) {
  std::lock_guard lk(st_->m);
  Account* a = st_->account(login);
  std::string token = "qvt_" + st_->random_hex(16);
  st_->tokens[token] = a->login;
  return token;
}

void FakeFiles::revoke_token(const std::string& token) {
  std::lock_guard lk(st_->m);
  // The next request with this token gets 401, as after a sign-out elsewhere.
  st_->tokens.erase(token);
}

bool FakeFiles::token_valid(const std::string& token) const {
  std::lock_guard lk(st_->m);
  return st_->tokens.count(token) > 0;
}

void FakeFiles::set_link_script(std::vector<std::string> statuses) {
  std::lock_guard lk(st_->m);
  st_->link_script = std::move(statuses);
}

void FakeFiles::set_link_expires_in(std::optional<int> seconds) {
  std::lock_guard lk(st_->m);
  st_->link_expires_in = seconds;
}

void FakeFiles::set_link_account(const std::string& login) {
  std::lock_guard lk(st_->m);
  // Only for its check: an unknown login throws here, in the test, and not later in a poll.
  st_->account(login);
  st_->link_account = login;
}

void FakeFiles::set_text_ids(bool on) {
  std::lock_guard lk(st_->m);
  st_->text_ids = on;
}

void FakeFiles::push_next_id(Id id) {
  std::lock_guard lk(st_->m);
  // Whatever takes the next id gets it, be it a folder, file, version, upload, device or sign-in,
  // so push it right before the step meant to use it.
  st_->next_ids.push_back(std::move(id));
}

Id FakeFiles::add_folder(const std::optional<Id>& parent, const std::string& name,
                         const std::string& login) {
  std::lock_guard lk(st_->m);
  Account& a = *st_->account(login);
  if (parent && !a.live_folder(*parent))
    throw std::invalid_argument("FakeFiles: no folder " + parent->debug());
  // The name is stored as given, without clean_name, so a test can set up names the service would
  // not accept from a client.
  FolderInfo f{st_->new_id(), parent, name, false};
  a.folder_ix[f.id] = a.folders.size();
  a.folders.push_back(f);
  a.touch();
  return f.id;
}

Id FakeFiles::add_file(const std::optional<Id>& folder, const std::string& name,
                       const std::string& content, const std::string& login) {
  std::lock_guard lk(st_->m);
  Account& a = *st_->account(login);
  if (folder && !a.live_folder(*folder))
    throw std::invalid_argument("FakeFiles: no folder " + folder->debug());
  std::string sha = st_->store(content);
  // The reference from new_file is used at once, while it is still valid.
  return st_->new_file(a, folder, name, sha, static_cast<std::int64_t>(content.size())).id;
}

void FakeFiles::add_version(const Id& file, const std::string& content,
                            const std::string& login) {
  std::lock_guard lk(st_->m);
  Account& a = *st_->account(login);
  FileInfo* f = a.file(file);
  if (!f) throw std::invalid_argument("FakeFiles: no file " + file.debug());
  std::string sha = st_->store(content);
  st_->new_version(a, *f, sha, static_cast<std::int64_t>(content.size()));
}

void FakeFiles::forget_sha(const Id& file, const std::string& login) {
  std::lock_guard lk(st_->m);
  Account& a = *st_->account(login);
  FileInfo* f = a.file(file);
  if (!f) throw std::invalid_argument("FakeFiles: no file " + file.debug());
  // The tree now shows null for the checksum, until a hash request or a new version sets it again.
  f->sha_known = false;
  a.touch();
}

void FakeFiles::trash_item(const Id& id, const std::string& login) {
  std::lock_guard lk(st_->m);
  Account& a = *st_->account(login);
  // Files are looked up before folders. Unlike the trash operation, this checks neither the
  // checksum nor whether a folder is empty, so its children stay live.
  if (FileInfo* f = a.file(id)) {
    f->trashed = true;
  } else if (FolderInfo* d = a.folder(id)) {
    d->trashed = true;
  } else {
    throw std::invalid_argument("FakeFiles: no item " + id.debug());
  }
  a.touch();
}

void FakeFiles::rename_item(const Id& id, const std::string& name, const std::string& login) {
  std::lock_guard lk(st_->m);
  Account& a = *st_->account(login);
  // Like add_folder, stores the name without cleaning it.
  if (FileInfo* f = a.file(id)) {
    f->name = name;
  } else if (FolderInfo* d = a.folder(id)) {
    d->name = name;
  } else {
    throw std::invalid_argument("FakeFiles: no item " + id.debug());
  }
  a.touch();
}

std::optional<FakeFiles::FileInfo> FakeFiles::file(const Id& id,
                                                   const std::string& login) const {
  std::lock_guard lk(st_->m);
  auto* f = const_cast<Account*>(st_->account(login))->file(id);
  // A copy, so it does not follow later changes. Trashed files are found too; look at the flag.
  return f ? std::optional(*f) : std::nullopt;
}

std::optional<FakeFiles::FolderInfo> FakeFiles::folder(const Id& id,
                                                       const std::string& login) const {
  std::lock_guard lk(st_->m);
  auto* f = const_cast<Account*>(st_->account(login))->folder(id);
  return f ? std::optional(*f) : std::nullopt;
}

std::vector<FakeFiles::FileInfo> FakeFiles::files(const std::string& login) const {
  std::lock_guard lk(st_->m);
  // Includes trashed files, in the order they were created.
  return st_->account(login)->files;
}

std::vector<FakeFiles::FolderInfo> FakeFiles::folders(const std::string& login) const {
  std::lock_guard lk(st_->m);
  return st_->account(login)->folders;
}

namespace {

// Walks '/'-separated names from the top; returns the parent of the last
// name and that name, or nothing when a folder on the way is missing.
template <class Acct>
std::optional<std::pair<std::optional<Id>, std::string>> walk(const Acct& a,
                                                              const std::string& path) {
  std::optional<Id> parent;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    std::string name = path.substr(start, slash == std::string::npos ? std::string::npos
                                                                      : slash - start);
    // For "a/b/c.txt" this returns b's id and "c.txt"; for "c.txt" alone, no parent, which means
    // the top.
    if (slash == std::string::npos) return std::pair{parent, name};
    const FakeFiles::FolderInfo* hit = nullptr;
    // Names must match exactly here, letter case included, unlike in mkdir. Trashed folders are
    // passed over.
    for (const auto& f : a.folders)
      if (!f.trashed && f.parent_id == parent && f.name == name) {
        hit = &f;
        break;
      }
    if (!hit) return std::nullopt;
    parent = hit->id;
    start = slash + 1;
  }
}

}  // namespace

std::optional<FakeFiles::FileInfo> FakeFiles::file_at(const std::string& path,
                                                      const std::string& login) const {
  std::lock_guard lk(st_->m);
  const Account& a = *st_->account(login);
  auto w = walk(a, path);
  if (!w) return std::nullopt;
  // The last name is compared here rather than in walk, so the same walk serves files and folders.
  for (const auto& f : a.files)
    if (!f.trashed && f.folder_id == w->first && f.name == w->second) return f;
  return std::nullopt;
}

std::optional<FakeFiles::FolderInfo> FakeFiles::folder_at(const std::string& path,
                                                          const std::string& login) const {
  std::lock_guard lk(st_->m);
  const Account& a = *st_->account(login);
  auto w = walk(a, path);
  if (!w) return std::nullopt;
  for (const auto& f : a.folders)
    if (!f.trashed && f.parent_id == w->first && f.name == w->second) return f;
  return std::nullopt;
}

std::string FakeFiles::content(const Id& file, const std::string& login) const {
  std::lock_guard lk(st_->m);
  auto* f = const_cast<Account*>(st_->account(login))->file(file);
  if (!f) throw std::invalid_argument("FakeFiles: no file " + file.debug());
  // Works for trashed files too, since contents are never removed.
  return st_->blobs.at(f->sha256);
}

std::string FakeFiles::version_content(const Id& file, const Id& version,
                                       const std::string& login) const {
  std::lock_guard lk(st_->m);
  auto* f = const_cast<Account*>(st_->account(login))->file(file);
  if (!f) throw std::invalid_argument("FakeFiles: no file " + file.debug());
  for (const auto& v : f->versions)
    if (v.id == version) return st_->blobs.at(v.sha256);
  throw std::invalid_argument("FakeFiles: no version " + version.debug());
}

std::optional<std::string> FakeFiles::blob(const std::string& sha256) const {
  std::lock_guard lk(st_->m);
  auto it = st_->blobs.find(sha256);
  return it == st_->blobs.end() ? std::nullopt : std::optional(it->second);
}

std::string FakeFiles::etag(const std::string& login) const {
  std::lock_guard lk(st_->m);
  return "etag-" + std::to_string(st_->account(login)->etag_n);
}

std::optional<FakeFiles::UploadInfo> FakeFiles::upload(const Id& id) const {
  std::lock_guard lk(st_->m);
  auto it = st_->uploads.find(id);
  // A copy with the data received so far. After a finish the data is empty, and the result holds
  // the file's id.
  return it == st_->uploads.end() ? std::nullopt : std::optional(it->second);
}

std::vector<FakeFiles::UploadInfo> FakeFiles::uploads() const {
  std::lock_guard lk(st_->m);
  std::vector<UploadInfo> out;
  for (const auto& [id, u] : st_->uploads) out.push_back(u);
  return out;
}

void FakeFiles::set_chunk_size(std::optional<Json> value) {
  std::lock_guard lk(st_->m);
  st_->chunk_size = std::move(value);
}

void FakeFiles::set_chunk_keep(std::optional<std::size_t> n) {
  std::lock_guard lk(st_->m);
  st_->chunk_keep = n;
}

void FakeFiles::set_dedupe(bool on) {
  std::lock_guard lk(st_->m);
  st_->dedupe = on;
}

void FakeFiles::set_quota(std::optional<std::int64_t> bytes) {
  std::lock_guard lk(st_->m);
  st_->quota = bytes;
}

void FakeFiles::set_sha_header(bool on) {
  std::lock_guard lk(st_->m);
  st_->sha_header = on;
}

void FakeFiles::set_ignore_range(bool on) {
  std::lock_guard lk(st_->m);
  st_->ignore_range = on;
}

void FakeFiles::set_delay(std::chrono::milliseconds per_request) {
  std::lock_guard lk(st_->m);
  st_->delay = per_request;
}

std::vector<FakeFiles::Request> FakeFiles::requests() const {
  std::lock_guard lk(st_->m);
  return st_->log;
}

std::vector<FakeFiles::Request> FakeFiles::requests(const std::string& op) const {
  std::lock_guard lk(st_->m);
  std::vector<Request> out;
  for (const auto& r : st_->log)
    if (r.op == op) out.push_back(r);
  return out;
}

std::size_t FakeFiles::request_count() const {
  std::lock_guard lk(st_->m);
  return st_->log.size();
}

void FakeFiles::clear_requests() {
  std::lock_guard lk(st_->m);
  // Request numbers go on counting, so fault_at still means the number since the start.
  st_->log.clear();
}

bool FakeFiles::wait_requests(std::size_t n, double timeout_s) const {
  std::unique_lock lk(st_->m);
  // Counts the entries in the log now, that is, the requests since the last clear_requests.
  return st_->cv.wait_for(lk, std::chrono::duration<double>(timeout_s),
                          [&] { return st_->log.size() >= n; });
}

std::vector<std::string> FakeFiles::violations() const {
  std::lock_guard lk(st_->m);
  return st_->violations;
}

std::vector<std::string> FakeFiles::take_violations() {
  std::lock_guard lk(st_->m);
  // Empties the list, so the destructor no longer reports what the test has taken.
  return std::exchange(st_->violations, {});
}

void FakeFiles::fault(const std::string& op, Fault f) {
  std::lock_guard lk(st_->m);
  // take_fault counts down only from above zero, so a fault stored with 0 would never be used up;
  // it is dropped here.
  if (f.times == 0) return;
  st_->op_faults.emplace_back(op, std::move(f));
}

void FakeFiles::fault_at(int request_number, Fault f) {
  std::lock_guard lk(st_->m);
  // Numbers start at 1 and count requests to any path. A second fault for the same number replaces
  // the first.
  st_->num_faults[request_number] = std::move(f);
}

void FakeFiles::clear_faults() {
  std::lock_guard lk(st_->m);
  st_->op_faults.clear();
  st_->num_faults.clear();
}

void FakeFiles::release_stalls() {
  std::lock_guard lk(st_->m);
  ++st_->stall_epoch;
  st_->cv.notify_all();
}

std::shared_ptr<FakeFiles::Gate> FakeFiles::gate(const std::string& op) {
  auto g = std::make_shared<Gate>(op);
  std::lock_guard lk(st_->m);
  // stop has already taken its copy of the gates, so nothing would open this one later.
  if (st_->stopping) g->open_ = true;
  st_->gates.push_back(g);
  return g;
}

}  // namespace qvn::test
