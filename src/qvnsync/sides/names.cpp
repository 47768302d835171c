#include "qvnsync/sides/names.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "qvnsync/core/utf8.h"

namespace qvn {
namespace {

using namespace std::string_view_literals;
using CodePoints = std::u32string;

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

CodePoints decode(std::string_view s) { return utf8_decode(s); }
std::string encode(const CodePoints& cps) { return utf8_encode(cps); }

// White space as the file service trims it: general category Zs or
// bidirectional class WS, B or S.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control_or_slash(char32_t c) { return c <= 0x1F || c == 0x7F || c == '/' || c == '\\'; }

bool is_edge_junk(char32_t c) {
  return c == ' ' || c == '.' || c == '\t' || c == '\n' || c == '\r' || c == 0 || c == '\v';
}

// One character against one character of a pattern, ignoring case by the
// simple case mappings: "K" (Kelvin sign) matches "k", "ı" and "İ" match
// "i", "ſ" matches "s".
bool ci_eq(char32_t c, char lit) {
  char32_t l = static_cast<unsigned char>(lit);
  if (c == l) return true;
  bool letter = (l >= 'a' && l <= 'z');
  if (!letter) return false;
  char32_t upper = l - 'a' + 'A';
  if (c == upper) return true;
  if (c < 0x80) return false;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))) == l ||
         static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))) == upper;
}

inline char32_t cp(char c) { return static_cast<unsigned char>(c); }
inline char32_t cp(char32_t c) { return c; }

// The matchers below take a sequence of code points: CodePoints, or, for
// names of plain ASCII, the bytes themselves.
template <class T>
bool ci_prefix(const T& t, std::size_t at, std::string_view lit) {
  if (t.size() < at + lit.size()) return false;
  for (std::size_t i = 0; i < lit.size(); ++i)
    if (!ci_eq(cp(t[at + i]), lit[i])) return false;
  return true;
}

template <class T>
bool ci_suffix(const T& t, std::string_view lit) {
  return t.size() >= lit.size() && ci_prefix(t, t.size() - lit.size(), lit);
}

template <class T>
bool has_newline(const T& t) {
  for (auto c : t)
    if (cp(c) == '\n') return true;
  return false;
}

// The candidates a pattern anchored with "$" is tried on: the name, and the
// name without a final line feed ("$" also matches just before one).
template <class F>
bool anchored(std::string_view name, F&& whole) {
  if (is_ascii(name)) {
    if (whole(name)) return true;
    return !name.empty() && name.back() == '\n' && whole(name.substr(0, name.size() - 1));
  }
  CodePoints t = decode(name);
  if (whole(t)) return true;
  if (!t.empty() && t.back() == '\n') {
    t.pop_back();
    return whole(t);
  }
  return false;
}

// ~\$.* | \.~lock\..*# | .*\.(tmp|partial|crdownload|part) | \.qvnsync.* |
// \.qvndl-.*  -- ignoring case; "." never matches a line feed.
template <class T>
bool ignore_pattern(const T& t) {
  if (has_newline(t)) return false;
  if (ci_prefix(t, 0, "~$")) return true;
  if (t.size() >= 8 && ci_prefix(t, 0, ".~lock.") && cp(t.back()) == '#') return true;
  for (std::string_view ext : {".tmp"sv, ".partial"sv, ".crdownload"sv, ".part"sv})
    if (ci_suffix(t, ext)) return true;
  return ci_prefix(t, 0, ".qvnsync") || ci_prefix(t, 0, ".qvndl-");
}

// (con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?  -- ignoring case.
template <class T>
bool reserved_pattern(const T& t) {
  std::size_t n = 0;
  for (std::string_view w : {"con"sv, "prn"sv, "aux"sv, "nul"sv})
    if (ci_prefix(t, 0, w)) n = 3;
  if (n == 0) {
    for (std::string_view w : {"com"sv, "lpt"sv})
      if (ci_prefix(t, 0, w) && t.size() > 3 && cp(t[3]) >= '1' && cp(t[3]) <= '9') n = 4;
  }
  if (n == 0) return false;
  if (t.size() == n) return true;
  if (cp(t[n]) != '.') return false;
  for (std::size_t i = n + 1; i < t.size(); ++i)
    if (cp(t[i]) == '\n') return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const icu::Normalizer2& nfc_instance() {
  static const icu::Normalizer2* n = [] {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* inst = icu::Normalizer2::getNFCInstance(err);
    if (U_FAILURE(err) || !inst) throw std::runtime_error("Unicode normalisation is not available");
    return inst;
  }();
  return *n;
}

void check(UErrorCode err, const char* what) {
  if (U_FAILURE(err)) throw std::runtime_error(std::string(what) + ": " + u_errorName(err));
}

// Full lower-case mapping with the root locale.
std::string lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())),
                            sink, nullptr, err);
  check(err, "lower-case mapping failed");
  return out;
}

}  // namespace

std::string nfc(std::string_view s) {
  if (is_ascii(s) || !valid_utf8(s)) return std::string(s);
  const auto& n = nfc_instance();
  icu::StringPiece sp(s.data(), static_cast<int32_t>(s.size()));
  UErrorCode err = U_ZERO_ERROR;
  if (n.isNormalizedUTF8(sp, err) && U_SUCCESS(err)) return std::string(s);
  err = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  n.normalizeUTF8(0, sp, sink, nullptr, err);
  check(err, "Unicode normalisation failed");
  return out;
}

std::string key(std::string_view path) {
  if (is_ascii(path) || !valid_utf8(path)) return ascii_lower(path);
  std::string norm = nfc(path);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT,
                         icu::StringPiece(norm.data(), static_cast<int32_t>(norm.size())),
                         sink, nullptr, err);
  check(err, "case folding failed");
  return out;
}

namespace {
bool ascii_unchanged(std::string_view s);
}  // namespace

std::string server_name(std::string_view name) {
  CodePoints in = decode(name);
  // 1. trim white space
  std::size_t b = 0, e = in.size();
  while (b < e && is_space(in[b])) ++b;
  while (e > b && is_space(in[e - 1])) --e;
  // 2. runs of controls, "/" and "\" -> one blank
  CodePoints step2;
  step2.reserve(e - b);
  bool prev_ctrl = false;
  for (std::size_t i = b; i < e; ++i) {
    bool ctrl = is_control_or_slash(in[i]);
    if (!ctrl) step2.push_back(in[i]);
    else if (!prev_ctrl) step2.push_back(' ');
    prev_ctrl = ctrl;
  }
  // 3. runs of white space -> one blank
  CodePoints step3;
  step3.reserve(step2.size());
  bool in_run = false;
  for (char32_t c : step2) {
    if (is_space(c)) {
      if (!in_run) step3.push_back(' ');
      in_run = true;
    } else {
      step3.push_back(c);
      in_run = false;
    }
  }
  // 4. trim blanks, dots and a few controls from both ends
  b = 0;
  e = step3.size();
  while (b < e && is_edge_junk(step3[b])) ++b;
  while (e > b && is_edge_junk(step3[e - 1])) --e;
  // 5. at most 255 code points
  if (e - b > 255) e = b + 255;
  return encode(CodePoints(step3.begin() + static_cast<std::ptrdiff_t>(b),
                           step3.begin() + static_cast<std::ptrdiff_t>(e)));
}

namespace {
// Whether server_name leaves a name of plain ASCII unchanged, without
// building the cleaned name.
bool ascii_unchanged(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() > 255) return false;
  if (is_edge_junk(cp(s.front())) || is_edge_junk(cp(s.back())) || is_space(cp(s.front())) ||
      is_space(cp(s.back())))
    return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = cp(s[i]);
    if (is_control_or_slash(c)) return false;
    if (c == ' ' && i > 0 && s[i - 1] == ' ') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> bad_for_server(std::string_view name) {
  if (is_ascii(name) ? !ascii_unchanged(name) : server_name(name) != name)
    return std::string(REASON_SERVER);
  return std::nullopt;
}

bool clutter(std::string_view name) {
  if (is_ascii(name)) {
    for (std::string_view n : IGNORE_NAMES)
      if (n.size() == name.size() && ci_prefix(name, 0, n)) return true;
    return false;
  }
  std::string low = lower(name);
  for (std::string_view n : IGNORE_NAMES)
    if (low == n) return true;
  return false;
}

bool ignored(std::string_view name) {
  return clutter(name) || anchored(name, [](const auto& t) { return ignore_pattern(t); });
}

std::optional<std::string> bad_for_disk(std::string_view name) {
  for (unsigned char c : name)
    if (c <= 0x1F || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' ||
        c == '*')
      return std::string(REASON_WIN_CHAR);
  if (!name.empty() && (name.back() == ' ' || name.back() == '.'))
    return std::string(REASON_SPACE_DOT);
  if (anchored(name, [](const auto& t) { return reserved_pattern(t); }))
    return std::string(REASON_RESERVED);
  return std::nullopt;
}

bool bad_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  // One pass over the name (find_first_of looks each character up in the
  // set with a call of its own): every path a side writes to is checked.
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return true;
  return false;
}

}  // namespace qvn
