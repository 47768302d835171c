#pragma once
// Path texts as the folder dialog reads, stores and compares them. Paths
// are UTF-8 texts here; std::filesystem::path appears only where the disk
// is asked (canonical_form, to_fs).
//
// Everything but canonical_form works on the text alone, in the rules of
// one system (`PathStyle`), so the Windows rules are tested on every
// system:
//   absolute_form("docs/../Photos/", "/home/ann", PathStyle::Posix)
//       == "/home/ann/Photos"
//   same_path("C:\\Data", "c:/data", PathStyle::Windows)         -> true
//   lies_inside("C:\\Data2", "C:\\Data", PathStyle::Windows)     -> false
//   is_root("\\\\nas\\share\\", PathStyle::Windows)              -> true
//
// Threads: pure functions; safe on any thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qvnsync/paths.h"

namespace qvn::ui {

// Windows: "\" and "/" both separate, roots are "C:\" or "\\server\share\",
// letters compare without regard to case. Posix: "/" separates, "/" is the
// one root, letters compare exactly.
enum class PathStyle { Posix, Windows };
inline constexpr PathStyle NATIVE_STYLE = IS_WIN ? PathStyle::Windows : PathStyle::Posix;

// A path text taken apart: its root ("/", "C:\", "\\server\share\", "\"
// for a Windows path rooted on no drive; empty when relative) and its
// components, empty ones dropped, "." and ".." kept as written.
struct SplitPath {
  std::string root;
  std::vector<std::string> parts;
};
SplitPath split_path(std::string_view text, PathStyle style = NATIVE_STYLE);

// The absolute form of a typed path: a relative text is taken against
// `cwd` (an absolute path), "." and ".." are resolved by text (".." never
// climbs above the root), separators become the style's own ("\" on
// Windows), no separator is left at the end except the root's, letter case
// stays as typed and links are not followed. A Windows text rooted on no
// drive ("\Data") takes the drive of `cwd`; a drive-relative one ("D:x")
// is taken against that drive's root.
std::string absolute_form(std::string_view text, std::string_view cwd,
                          PathStyle style = NATIVE_STYLE);

// The canonical form of a path on this computer: its absolute form (against
// the process's current folder) with symbolic links and junctions followed
// as far as the path exists; the rest is kept as text. When the system
// cannot resolve it (a loop of links, say), the absolute form. Asks the
// disk.
std::string canonical_form(std::string_view text);

// Whether two paths name the same folder: equal roots and equal
// components, compared whole (on Windows without regard to letter case).
// Both are taken as they are: pass absolute or canonical forms.
bool same_path(std::string_view a, std::string_view b, PathStyle style = NATIVE_STYLE);
// Whether `a` lies inside `b`: `b` is the same as one of `a`'s ancestors.
// Components compare whole: "/data2" does not lie inside "/data".
bool lies_inside(std::string_view a, std::string_view b, PathStyle style = NATIVE_STYLE);
// Whether `p` is a root: a path that is its own parent ("/", "C:\", the
// root of a network share).
bool is_root(std::string_view p, PathStyle style = NATIVE_STYLE);
// The last component of a path; empty for a root.
std::string last_component(std::string_view p, PathStyle style = NATIVE_STYLE);

// UTF-8 text to and from the system's path type (wide on Windows): the
// core's path_from_utf8 and utf8_of under the names the windows use.
std::filesystem::path to_fs(std::string_view utf8);
std::string from_fs(const std::filesystem::path& p);

}  // namespace qvn::ui
