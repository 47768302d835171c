#pragma once
// Path keys and name rules: how names are compared and which names are
// synced at all. Pure functions without state, safe on any thread.
//
// Every map of files and folders is keyed by key(path): NFC followed by full
// Unicode case folding of the whole relative path. This is the one key of
// the program (the windows use it too); never substitute another library's
// case folding, whose tables differ, because keys are stored in the sync
// state and compared with keys computed later.
#include <optional>
#include <string>
#include <string_view>

namespace qvn {

// Files changed less than this many seconds before a scan are not hashed yet.
inline constexpr int BUSY_SECONDS = 3;

// The four reasons a name is refused.
inline constexpr std::string_view REASON_SPACE_DOT = "ends with a space or dot";
inline constexpr std::string_view REASON_RESERVED = "is a reserved Windows name";
inline constexpr std::string_view REASON_SERVER =
    "has extra spaces, a trailing dot or control characters the Files server removes";
// Why the engine leaves alone a link (or junction) that stands where a
// folder is synced: nothing through it is listed or written.
inline constexpr std::string_view REASON_LINK = "is a link, not a folder; nothing in it is synced";
inline constexpr std::string_view REASON_WIN_CHAR =
    "has a character Windows does not allow (< > : \" | ? *)";

// Lower-case names that are never synced ("icon" + CR is the macOS folder
// icon file).
inline constexpr std::string_view IGNORE_NAMES[] = {
    "desktop.ini", "thumbs.db", ".ds_store", ".localized", "icon\r"};

// The text in Unicode Normalization Form C. Text that is not valid UTF-8 is
// returned unchanged.
std::string nfc(std::string_view s);

// The path key of a relative path: nfc, then full case folding (the common
// and full mappings, not the Turkic ones): "Docs/Straße.TXT" gives
// "docs/strasse.txt". Nothing is trimmed and separators stay. Text that is
// not valid UTF-8 only has its ASCII letters folded.
std::string key(std::string_view path);

// The name as the file service stores it: white space trimmed, runs of
// control characters, "/" and "\" made one blank, runs of white space made
// one blank, blanks, dots and a few controls trimmed from both ends, cut to
// 255 code points. Bytes that are not valid UTF-8 become U+FFFD.
std::string server_name(std::string_view name);

// REASON_SERVER when the file service would store the name differently.
std::optional<std::string> bad_for_server(std::string_view name);

// True for the system's clutter, IGNORE_NAMES in any letter case: files
// the system makes in a folder beside the user's own.
bool clutter(std::string_view name);

// True for names that are never synced: system clutter, editors' lock and
// temporary files, partial downloads, and our own ".qvnsync*" / ".qvndl-*".
bool ignored(std::string_view name);

// A reason when the name cannot be written on Windows (and so on a share a
// Windows computer also uses), else nullopt.
std::optional<std::string> bad_for_disk(std::string_view name);

// True for a name that must never be used as one component of a path:
// empty, ".", "..", or holding "/", "\" or NUL.
bool bad_component(std::string_view name);

}  // namespace qvn
