#pragma once
// The relative path of a scanned file or folder, or of a base row: a view
// of text the entry's map keeps, or a copy of its own until a map takes it.
//
// A run holds a path for every file of both sides and of the base. In a map
// (SortedMap) an entry's path lies in the map's own text blocks beside the
// keys, and when a path equals its key byte for byte (a name without
// capitals, as most are) it is the key's own bytes: no second copy. Outside
// a map an entry owns its text, so one built from a literal or a temporary
// string never dangles:
//
//   FileEntry e;
//   e.path = some_string;              // e owns a copy of it
//   files.insert_or_assign(k, e);      // the map keeps its own copy
//   std::string_view p = files.at(k).path;   // valid while `files` lives
//   std::string kept(files.at(k).path);      // to keep it beyond that
//
// A copy of an entry owns its path again, so a copy taken out of a map
// outlives the map. A move does not copy: an entry moved out of a map
// still refers to the map's text. There is no implicit conversion to
// std::string; `std::string(path)` makes one where a caller keeps it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "qvnsync/core/sorted_map.h"

namespace qvn {

class EntryPath {
 public:
  EntryPath() noexcept = default;
  EntryPath(std::string_view text) { own(text); }                          // NOLINT: implicit on purpose
  EntryPath(const std::string& text) : EntryPath(std::string_view(text)) {}  // NOLINT
  EntryPath(const char* text) : EntryPath(std::string_view(text)) {}         // NOLINT
  EntryPath(const EntryPath& o) { own(o.view()); }
  EntryPath(EntryPath&& o) noexcept
      : p_(std::exchange(o.p_, "")), n_(std::exchange(o.n_, 0)), owned_(std::exchange(o.owned_, false)) {}
  EntryPath& operator=(const EntryPath& o) {
    if (this != &o) *this = EntryPath(o);
    return *this;
  }
  EntryPath& operator=(EntryPath&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, "");
      n_ = std::exchange(o.n_, 0);
      owned_ = std::exchange(o.owned_, false);
    }
    return *this;
  }
  EntryPath& operator=(std::string_view text) { return *this = EntryPath(text); }
  EntryPath& operator=(const std::string& text) { return *this = EntryPath(text); }
  EntryPath& operator=(const char* text) { return *this = EntryPath(text); }
  ~EntryPath() { release(); }

  // A path that refers to `text` without copying it: for a row about to be
  // kept in a map's store (keep_in) while `text` still lives. Anything
  // else wants the owning constructors.
  static EntryPath unowned(std::string_view text) noexcept {
    EntryPath p;
    p.p_ = text.data();
    p.n_ = static_cast<std::uint32_t>(text.size());
    return p;
  }

  // Moves the text into `store`, or refers to `key` when it is the same
  // bytes; `key` must lie in `store` (or live as long). The entry owns
  // nothing afterwards.
  void keep_in(TextStore& store, std::string_view key) {
    const std::string_view text = view();
    const std::string_view kept = text == key ? key : store.add(text);
    release();
    p_ = kept.data() ? kept.data() : "";
    n_ = static_cast<std::uint32_t>(kept.size());
  }
  // True while the entry holds a copy of its own (not yet kept in a map).
  bool owned() const noexcept { return owned_; }

  std::string_view view() const noexcept { return {p_, n_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit on purpose
  const char* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }

  friend bool operator==(const EntryPath& a, const EntryPath& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const EntryPath& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const EntryPath& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const EntryPath& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator==(const EntryPath& a, const TextRef& b) noexcept { return a.view() == b.view(); }
  friend std::string operator+(const std::string& a, const EntryPath& b) { return a + std::string(b.view()); }
  friend std::string operator+(const char* a, const EntryPath& b) { return a + std::string(b.view()); }
  friend std::string operator+(const EntryPath& a, std::string_view b) {
    std::string s(a.view());
    return s.append(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const EntryPath& p) { return out << p.view(); }

 private:
  // 16 bytes: a run holds three for every file.
  const char* p_ = "";
  std::uint32_t n_ = 0;
  bool owned_ = false;

  void own(std::string_view text) {
    if (text.size() > UINT32_MAX) throw std::length_error("EntryPath: path too long");
    if (text.empty()) return;
    char* copy = new char[text.size()];
    std::memcpy(copy, text.data(), text.size());
    p_ = copy;
    n_ = static_cast<std::uint32_t>(text.size());
    owned_ = true;
  }
  void release() noexcept {
    if (owned_) delete[] p_;
    p_ = "";
    n_ = 0;
    owned_ = false;
  }
};

}  // namespace qvn
