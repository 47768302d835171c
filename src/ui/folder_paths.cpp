/*
 * Takes path texts apart into a root and components, resolves the dots, and joins or compares the
 * result. The text operations all begin with split_path; the comparisons then go through normal(),
 * which resolves and folds both sides, while absolute_form joins the components again with the
 * style's separator. canonical_form is the one that asks the disk, and it passes the answer
 * through absolute_form again so that both of its outcomes have the same shape.
 */
#include "ui/folder_paths.h"

#include <system_error>

#include <unicode/uchar.h>

#include "qvnsync/core/path_text.h"
#include "qvnsync/core/utf8.h"

namespace qvn::ui {

namespace {

bool is_sep(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char sep_of(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

// The next component from `pos` on, skipping separators before it.
std::string_view next_part(std::string_view t, std::size_t& pos, PathStyle style) {
  while (pos < t.size() && is_sep(t[pos], style)) ++pos;
  // At the end of the text the result is empty, so after a trailing separator split_path has to
  // drop an empty part.
  const std::size_t start = pos;
  while (pos < t.size() && !is_sep(t[pos], style)) ++pos;
  return t.substr(start, pos - start);
}

// "." dropped, ".." takes the component before it away (none above the
// root, and a relative path keeps nothing above its start either).
std::vector<std::string> resolved(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    if (p == ".") continue;
    if (p == "..") {
      // The check keeps pop_back off an empty vector: {"..", "a"} gives {"a"}.
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  return out;
}

std::string join(const std::string& root, const std::vector<std::string>& parts,
                 PathStyle style) {
  std::string out = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The root brings its own separator, so one goes only between components: "C:\" with {"a",
    // "b"} gives "C:\a\b", and without components the root stands alone.
    if (i > 0) out += sep_of(style);
    out += parts[i];
  }
  return out;
}

// Windows compares names without regard to case: simple case folding of
// every code point (one code point to one, as the system's own table does).
std::string folded(std::string_view s, PathStyle style) {
  if (style != PathStyle::Windows) return std::string(s);
  std::u32string cps = utf8_decode(s);
  for (char32_t& c : cps) c = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c),
                                                               U_FOLD_CASE_DEFAULT));
  return utf8_encode(cps);
}

struct Normal {
  std::string root;
  std::vector<std::string> parts;
};

Normal normal(std::string_view text, PathStyle style) {
  SplitPath s = split_path(text, style);
  // split_path has already written the root's separators in the style's own form, so "c:/" and
  // "C:\" differ only in case here, and folding makes them equal.
  Normal n{folded(s.root, style), resolved(s.parts)};
  for (auto& p : n.parts) p = folded(p, style);
  return n;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr cuts at the end of s, so a text shorter than the prefix compares unequal instead of
  // reading past its end.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

SplitPath split_path(std::string_view t, PathStyle style) {
  SplitPath out;
  std::size_t pos = 0;
  if (style == PathStyle::Windows && t.size() >= 2 && is_sep(t[0], style) &&
      is_sep(t[1], style)) {
    // "\\server\share\..." : the share is part of the root.
    const std::string_view server = next_part(t, pos, style);
    // For "\\nas\share\x" the call above gives "nas" and this one "share", which leaves pos before
    // "\x" for the loop below.
    const std::string_view share = next_part(t, pos, style);
    out.root = "\\\\" + std::string(server) + "\\";
    if (!share.empty()) out.root += std::string(share) + "\\";
  } else if (style == PathStyle::Windows && t.size() >= 2 && is_letter(t[0]) && t[1] == ':') {
    // "C:\x" gets the root "C:\", but "C:x" only "C:"; absolute_form knows the second kind by its
    // length of two.
    const bool rooted = t.size() >= 3 && is_sep(t[2], style);
    out.root = std::string(t.substr(0, 2)) + (rooted ? "\\" : "");
    pos = rooted ? 3 : 2;
  } else if (!t.empty() && is_sep(t[0], style)) {
    out.root = std::string(1, sep_of(style));
    pos = 1;
  }
  while (pos < t.size()) {
    std::string_view part = next_part(t, pos, style);
    if (!part.empty()) out.parts.emplace_back(part);
  }
  return out;
}

std::string absolute_form(std::string_view text, std::string_view cwd, PathStyle style) {
  SplitPath s = split_path(text, style);
  std::vector<std::string> parts;
  // An empty cwd leaves the root empty too, so the result is then still relative.
  if (s.root.empty()) {
    SplitPath c = split_path(cwd, style);
    s.root = c.root;
    parts = std::move(c.parts);
  } else if (style == PathStyle::Windows && s.root == "\\") {
    // Rooted on no drive: the drive (or share) of the current folder.
    SplitPath c = split_path(cwd, style);
    // With cwd "C:\Users", "\Data" becomes "C:\Data". If cwd has no drive or share root that ends
    // in a separator, the root stays "\".
    if (c.root.size() > 1 && c.root.back() == '\\') s.root = c.root;
  } else if (style == PathStyle::Windows && s.root.size() == 2) {
    s.root += '\\';  // "D:x": against that drive's root
  }
  // Joined before resolving, so that a typed ".." can climb into cwd: "../b" against "/home/ann"
  // gives "/home/b".
  parts.insert(parts.end(), s.parts.begin(), s.parts.end());
  return join(s.root, resolved(parts), style);
}

std::string canonical_form(std::string_view text) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  const std::string abs = absolute_form(text, ec ? std::string() : from_fs(cwd));
  // This call sets ec afresh, so an error from current_path does not reach the check below.
  const std::filesystem::path real = std::filesystem::weakly_canonical(to_fs(abs), ec);
  if (ec) return abs;
  std::string r = from_fs(real);
  if constexpr (IS_WIN) {
    // The system may hand back its long-path spelling.
    if (starts_with(r, "\\\\?\\UNC\\")) {
      // Tested before the shorter prefix, which this spelling also begins with. Dropping 8
      // characters from "\\?\UNC\nas\share" leaves "nas\share", and the two backslashes are put
      // back.
      r = "\\\\" + r.substr(8);
    } else if (starts_with(r, "\\\\?\\")) {
      r = r.substr(4);
    }
  }
  return absolute_form(r, abs);
}

bool same_path(std::string_view a, std::string_view b, PathStyle style) {
  const Normal x = normal(a, style), y = normal(b, style);
  return x.root == y.root && x.parts == y.parts;
}

bool lies_inside(std::string_view a, std::string_view b, PathStyle style) {
  const Normal x = normal(a, style), y = normal(b, style);
  // Demanding strictly fewer components in y means a path does not lie inside itself, and it keeps
  // x.parts[i] in range below.
  if (x.root != y.root || y.parts.size() >= x.parts.size()) return false;
  for (std::size_t i = 0; i < y.parts.size(); ++i) {
    if (x.parts[i] != y.parts[i]) return false;
  }
  return true;
}

bool is_root(std::string_view p, PathStyle style) {
  const SplitPath s = split_path(p, style);
  // Components are resolved first, so "/a/.." counts as a root, while an empty text does not.
  return !s.root.empty() && resolved(s.parts).empty();
}

std::string last_component(std::string_view p, PathStyle style) {
  const auto parts = resolved(split_path(p, style).parts);
  return parts.empty() ? std::string() : parts.back();
}

std::filesystem::path to_fs(std::string_view utf8) { return path_from_utf8(utf8); }

std::string from_fs(const std::filesystem::path& p) { return utf8_of(p); }

}  // namespace qvn::ui
