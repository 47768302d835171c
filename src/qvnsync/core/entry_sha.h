#pragma once
// The checksum of a scanned file or of a base row: none, a Sha of its own,
// or a view of one a map keeps in its text store. It reads like a
// std::optional<Sha>.
//
// A run holds a checksum for every file of both sides and of the base, and
// in a steady run the three are the same: the base keeps each in its store,
// and a scan's entry whose checksum equals its base row's refers to that
// one instead of holding 33 bytes of its own (a pointer's 8 bytes instead).
// As with EntryPath, an entry outside a map owns its checksum, a map moves
// it into its store as the entry goes in (keep_in), a copy owns its own
// again, and a move takes over what it holds, a view included.
//
//   FileEntry e;
//   e.sha = Sha(hex);                       // e owns it
//   files.insert_or_assign(k, e);           // the map keeps its own copy
//   if (files.at(k).sha == base_row.sha)    // compares the checksums
//
// Only a well-formed checksum (a digest) goes into a store; any other text
// a server may send stays the entry's own.
#include <concepts>
#include <cstdint>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "qvnsync/core/sha.h"
#include "qvnsync/core/sorted_map.h"

namespace qvn {

class EntrySha {
 public:
  EntrySha() noexcept = default;
  EntrySha(std::nullopt_t) noexcept {}                                            // NOLINT: implicit on purpose
  EntrySha(Sha s) : w_(own(std::move(s))) {}                                      // NOLINT
  // From its text, as a Sha is made (so texts and checksums mix as before).
  template <class T>
    requires(std::constructible_from<Sha, T> && !std::same_as<std::remove_cvref_t<T>, Sha> &&
             !std::same_as<std::remove_cvref_t<T>, EntrySha>)
  EntrySha(T&& text) : EntrySha(Sha(std::forward<T>(text))) {}  // NOLINT
  EntrySha(const std::optional<Sha>& s) : w_(s ? own(Sha(*s)) : 0) {}            // NOLINT
  EntrySha(const EntrySha& o) : w_(o.w_ ? own(Sha(*o)) : 0) {}
  EntrySha(EntrySha&& o) noexcept : w_(std::exchange(o.w_, 0)) {}
  EntrySha& operator=(const EntrySha& o) {
    if (this != &o) *this = EntrySha(o);
    return *this;
  }
  EntrySha& operator=(EntrySha&& o) noexcept {
    if (this != &o) {
      release();
      w_ = std::exchange(o.w_, 0);
    }
    return *this;
  }
  EntrySha& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  ~EntrySha() { release(); }

  // A view of the checksum `kept` holds in a store (it must own none), for
  // an entry that refers to a row of a map whose store outlives it.
  static EntrySha unowned(const EntrySha& kept) {
    EntrySha s;
    if (!kept.owned()) s.w_ = kept.w_;
    else s = kept;  // not in a store: a copy of its own is the safe reading
    return s;
  }

  // Moves a digest this entry holds (its own or a view) into `store`; the
  // entry then owns nothing. Other texts stay its own.
  void keep_in(TextStore& store) {
    if (!w_ || !(*this)->is_digest()) return;
    *this = in(store, *get());
  }
  // `s` placed in `store` at once, when it is a digest.
  static EntrySha in(TextStore& store, Sha s) {
    EntrySha e;
    if (!s.is_digest()) {
      e.w_ = own(std::move(s));
    } else {
      // A digest's Sha frees nothing when destroyed, so the store may drop
      // it with its blocks.
      const Sha* kept = new (store.place(sizeof(Sha), 2)) Sha(std::move(s));
      e.w_ = reinterpret_cast<std::uintptr_t>(kept);
    }
    return e;
  }
  // True while the entry holds a checksum of its own (not in a store).
  bool owned() const noexcept { return (w_ & OWNED) != 0; }

  bool has_value() const noexcept { return w_ != 0; }
  explicit operator bool() const noexcept { return has_value(); }
  const Sha& operator*() const noexcept { return *get(); }
  const Sha* operator->() const noexcept { return get(); }
  const Sha& value() const {
    if (!w_) throw std::bad_optional_access();
    return *get();
  }
  void reset() noexcept { release(); }
  operator std::optional<Sha>() const {  // NOLINT: for interfaces that take an optional
    return w_ ? std::optional<Sha>(*get()) : std::nullopt;
  }
  // The checksum's text, or none: for interfaces that take it as text.
  std::optional<std::string> text() const { return w_ ? std::optional<std::string>(get()->hex()) : std::nullopt; }

  friend bool operator==(const EntrySha& a, const EntrySha& b) {
    if (a.w_ == b.w_) return true;
    return a.w_ && b.w_ && *a == *b;
  }
  friend bool operator==(const EntrySha& a, const Sha& b) { return a.w_ && *a == b; }
  friend bool operator==(const EntrySha& a, const std::optional<Sha>& b) { return b ? a == *b : !a.w_; }
  friend bool operator==(const EntrySha& a, std::nullopt_t) noexcept { return !a.w_; }
  template <class T>
    requires(std::constructible_from<Sha, const T&> && !std::same_as<T, Sha> && !std::same_as<T, EntrySha>)
  friend bool operator==(const EntrySha& a, const T& text) {
    return a == Sha(text);
  }
  friend std::ostream& operator<<(std::ostream& out, const EntrySha& s) {
    return s ? out << *s : out << "(none)";
  }

 private:
  // 0: none. A Sha of its own is on the heap, whose blocks are aligned, so
  // its address is even and the low bit marks it; one in a store is placed
  // at an even address and kept without the mark.
  static constexpr std::uintptr_t OWNED = 1;
  static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ % 2 == 0);
  std::uintptr_t w_ = 0;

  static std::uintptr_t own(Sha s) { return reinterpret_cast<std::uintptr_t>(new Sha(std::move(s))) | OWNED; }
  const Sha* get() const noexcept { return reinterpret_cast<const Sha*>(w_ & ~OWNED); }
  void release() noexcept {
    if (owned()) delete get();
    w_ = 0;
  }
};

}  // namespace qvn
