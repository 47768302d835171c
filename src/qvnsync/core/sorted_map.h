#pragma once
// A map from text keys to values kept as one sorted vector: what a run
// holds for every file of both sides and of the base. Against std::map it
// saves a heap node (and its three pointers) per entry, and its keys lie
// end to end in blocks of its own (a TextStore) instead of one heap string
// each. It walks in key order like std::map, which the plan's merge of
// three key sets relies on.
//
//   SortedMap<FileEntry> files;
//   files.insert_or_assign("a.txt", entry);   // O(1) when keys come in order
//   if (const FileEntry* f = files.get("a.txt")) ...
//   for (const auto& [k, f] : files) ...      // k: a TextRef, in key (byte) order
//
// A key is a view into the map (a TextRef, which reads as a string_view):
// copy it (std::string(k)) to keep it beyond the map's life; a copy of the
// map copies its keys. A value with a `path`
// that can be kept in the map's store (EntryPath: FileEntry, FolderEntry,
// BaseRow) has its path copied there as it goes in, or made the key's own
// bytes when the two are equal, and so has a checksum kept there (EntrySha:
// FileEntry, BaseRow); so do the rows of a copy of the map.
// Inserting a key below the last one moves the entries after it: build a
// large map from its rows in any order with `from`, which sorts once.
// Unlike std::map, inserting or erasing invalidates iterators and pointers
// to entries: fill the map first, then hand pointers out. The store is
// shared with maps built to refer to this one's text (`from` with `lent`),
// so such a view stays valid while any of them lives.
#include <algorithm>
#include <compare>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn {

class TextStore;

// A value whose path the map keeps in its own store (see EntryPath).
template <class V>
concept KeepsPath = requires(V& v, TextStore& s, std::string_view k) {
  v.path.keep_in(s, k);
  { v.path.owned() } -> std::convertible_to<bool>;
};
// A value whose checksum the map keeps in its own store (see EntrySha).
template <class V>
concept KeepsSha = requires(V& v, TextStore& s) {
  v.sha.keep_in(s);
  { v.sha.owned() } -> std::convertible_to<bool>;
};

// A text that lies after its own length in a TextStore: one pointer where
// a string_view takes two, as a map holds one for every row. It reads as
// a string_view; the length takes a byte below 128 bytes of text, and a
// byte more for every seven bits above.
class TextRef {
 public:
  TextRef() noexcept = default;

  std::string_view view() const noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(p_);
    std::size_t n = *p & 0x7f;
    for (unsigned shift = 7; *p++ & 0x80; shift += 7) n |= std::size_t{*p & 0x7fu} << shift;
    return {reinterpret_cast<const char*>(p), n};
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit on purpose
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return *p_ == 0; }

  friend bool operator==(const TextRef& a, const TextRef& b) noexcept {
    return a.p_ == b.p_ || a.view() == b.view();
  }
  friend bool operator==(const TextRef& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const TextRef& a, const TextRef& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const TextRef& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::ostream& operator<<(std::ostream& out, const TextRef& t) { return out << t.view(); }

 private:
  friend class TextStore;
  explicit TextRef(const char* p) noexcept : p_(p) {}
  // At the length; the empty text's is a byte of static storage.
  const char* p_ = "";
};

// Texts copied end to end into blocks that never move: a view of one stays
// valid as long as the store, also after the store itself is moved.
class TextStore {
 public:
  TextStore() = default;
  // A store whose first block holds `first` bytes: for text whose size is
  // known about beforehand (the blocks after it double as usual).
  explicit TextStore(std::size_t first) : block_(std::max<std::size_t>(first, 1)) {}
  TextStore(TextStore&& o) noexcept
      : blocks_(std::move(o.blocks_)),
        next_(std::exchange(o.next_, nullptr)),
        left_(std::exchange(o.left_, 0)),
        block_(std::exchange(o.block_, FIRST_BLOCK)) {}
  TextStore& operator=(TextStore&& o) noexcept {
    blocks_ = std::move(o.blocks_);
    next_ = std::exchange(o.next_, nullptr);
    left_ = std::exchange(o.left_, 0);
    block_ = std::exchange(o.block_, FIRST_BLOCK);
    return *this;
  }

  std::string_view add(std::string_view text) {
    if (text.size() > left_) grow(text.size());
    std::copy(text.begin(), text.end(), next_);
    std::string_view kept(next_, text.size());
    next_ += text.size();
    left_ -= text.size();
    return kept;
  }
  // The text after its length (see TextRef), for a map's key.
  TextRef add_ref(std::string_view text);
  // `n` bytes at an address that is a multiple of `align` (a power of
  // two), for a value of that size to be placed there.
  void* place(std::size_t n, std::size_t align) {
    std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    if (pad + n > left_) {
      grow(n + align - 1);
      pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    }
    char* at = next_ + pad;
    next_ += pad + n;
    left_ -= pad + n;
    return at;
  }

 private:
  // Blocks double from 64 KiB to 2 MiB as the store grows: a small store
  // stays small, a large one (the text of 100,000 paths) takes few blocks.
  // They are not zeroed: every byte handed out is written first, and a
  // page of a block is only touched when text reaches it.
  static constexpr std::size_t FIRST_BLOCK = 64 * 1024;
  static constexpr std::size_t LAST_BLOCK = 2 * 1024 * 1024;
  void grow(std::size_t need) {
    const std::size_t n = std::max(need, block_);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
    next_ = blocks_.back().get();
    left_ = n;
    block_ = std::min(2 * block_, LAST_BLOCK);
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_ = FIRST_BLOCK;
};

inline TextRef TextStore::add_ref(std::string_view text) {
  if (text.size() > UINT32_MAX) throw std::length_error("TextStore: text too long");
  char len[5];
  std::size_t n = 0;
  for (std::size_t v = text.size();; v >>= 7) {
    len[n++] = static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    if (v <= 0x7f) break;
  }
  if (n + text.size() > left_) grow(n + text.size());
  const char* at = next_;
  std::copy(len, len + n, next_);
  std::copy(text.begin(), text.end(), next_ + n);
  next_ += n + text.size();
  left_ -= n + text.size();
  return TextRef(at);
}

template <class V>
class SortedMap {
 public:
  using key_type = TextRef;
  using mapped_type = V;
  using value_type = std::pair<TextRef, V>;  // the key lies in the map's TextStore
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  SortedMap() = default;
  SortedMap(std::initializer_list<std::pair<std::string, V>> rows)
      : SortedMap(from(std::vector<std::pair<std::string, V>>(rows))) {}
  SortedMap(const SortedMap& o) : v_(o.v_) {
    for (auto& row : v_) {
      row.first = store().add_ref(row.first);
      keep(store(), row);
    }
  }
  SortedMap& operator=(const SortedMap& o) {
    if (this != &o) *this = SortedMap(o);
    return *this;
  }
  SortedMap(SortedMap&&) noexcept = default;
  SortedMap& operator=(SortedMap&&) noexcept = default;

  // Takes rows in any order; of rows with the same key, the last one counts.
  static SortedMap from(std::vector<std::pair<std::string, V>>&& rows) {
    std::vector<value_type> views;
    TextStore keys;
    views.reserve(rows.size());
    for (auto& [k, v] : rows) {
      views.emplace_back(keys.add_ref(k), std::move(v));
      keep(keys, views.back());
    }
    rows = {};
    return from(std::move(views), std::move(keys));
  }
  // The same for rows whose keys lie in `keys` already. Paths the rows own
  // are moved into `keys`; a key or path that does not (EntryPath::keep_in
  // done by the caller) must lie in `keys`, or in one of `lent`: the text
  // of other maps, which the new map keeps alive.
  static SortedMap from(std::vector<value_type>&& rows, TextStore&& keys,
                        std::vector<std::shared_ptr<const TextStore>> lent = {}) {
    if constexpr (KeepsPath<V> || KeepsSha<V>) {
      for (auto& row : rows)
        if (owns_text(row.second)) keep(keys, row);
    }
    SortedMap m;
    m.keys_ = std::make_shared<TextStore>(std::move(keys));
    m.lent_ = std::move(lent);
    m.v_ = std::move(rows);
    auto by_key = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    if (!std::is_sorted(m.v_.begin(), m.v_.end(), by_key))
      std::stable_sort(m.v_.begin(), m.v_.end(), by_key);
    // Keep the last of each run of equal keys.
    auto out = m.v_.begin();
    for (auto it = m.v_.begin(); it != m.v_.end(); ++it) {
      auto next = std::next(it);
      if (next != m.v_.end() && next->first == it->first) continue;
      if (out != it) *out = std::move(*it);
      ++out;
    }
    m.v_.erase(out, m.v_.end());
    return m;
  }

  iterator begin() noexcept { return v_.begin(); }
  iterator end() noexcept { return v_.end(); }
  const_iterator begin() const noexcept { return v_.begin(); }
  const_iterator end() const noexcept { return v_.end(); }
  std::size_t size() const noexcept { return v_.size(); }
  bool empty() const noexcept { return v_.empty(); }
  void clear() noexcept { v_.clear(); }
  void reserve(std::size_t n) { v_.reserve(n); }

  iterator lower_bound(std::string_view k) { return begin() + (clower(k) - v_.cbegin()); }
  const_iterator lower_bound(std::string_view k) const { return clower(k); }
  iterator find(std::string_view k) { return begin() + (cfind(k) - v_.cbegin()); }
  const_iterator find(std::string_view k) const { return cfind(k); }
  std::size_t count(std::string_view k) const { return cfind(k) != end() ? 1 : 0; }
  bool contains(std::string_view k) const { return count(k) != 0; }

  // The value at `k`, or null.
  V* get(std::string_view k) {
    auto it = find(k);
    return it == end() ? nullptr : &it->second;
  }
  const V* get(std::string_view k) const {
    auto it = find(k);
    return it == end() ? nullptr : &it->second;
  }
  V& at(std::string_view k) { return const_cast<V&>(std::as_const(*this).at(k)); }
  const V& at(std::string_view k) const {
    if (const V* v = get(k)) return *v;
    throw std::out_of_range("SortedMap::at: no such key");
  }
  V& operator[](std::string_view k) { return try_emplace(k).first->second; }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view k, Args&&... args) {
    auto it = lower_bound(k);
    if (it != end() && it->first == k) return {it, false};
    it = v_.emplace(it, std::piecewise_construct, std::forward_as_tuple(store().add_ref(k)),
                    std::forward_as_tuple(std::forward<Args>(args)...));
    keep(store(), *it);
    return {it, true};
  }
  template <class M>
  std::pair<iterator, bool> emplace(std::string_view k, M&& v) {
    return try_emplace(k, std::forward<M>(v));
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(std::string_view k, M&& v) {
    auto [it, added] = try_emplace(k, std::forward<M>(v));
    if (!added) {
      it->second = std::forward<M>(v);
      keep(store(), *it);
    }
    return {it, added};
  }

  std::size_t erase(std::string_view k) {
    auto it = find(k);
    if (it == end()) return 0;
    v_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) { return v_.erase(it); }

  friend bool operator==(const SortedMap& a, const SortedMap& b) { return a.v_ == b.v_; }

  // The stores of this map's keys, paths and checksums (its own and those
  // it was lent), for another map built from the same text to refer to it
  // (see `from`); empty while it holds none.
  std::vector<std::shared_ptr<const TextStore>> texts() const {
    std::vector<std::shared_ptr<const TextStore>> out;
    if (keys_) out.push_back(keys_);
    out.insert(out.end(), lent_.begin(), lent_.end());
    return out;
  }

 private:
  // Shared with the maps that refer to it (`lent` of from), so a view of
  // it stays valid as long as any of them lives.
  std::shared_ptr<TextStore> keys_;
  std::vector<std::shared_ptr<const TextStore>> lent_;
  std::vector<value_type> v_;

  TextStore& store() {
    if (!keys_) keys_ = std::make_shared<TextStore>();
    return *keys_;
  }

  // Puts the row's path and checksum (when V has them) into `store`,
  // beside its key.
  static void keep(TextStore& store, value_type& row) {
    if constexpr (KeepsPath<V>) row.second.path.keep_in(store, row.first);
    if constexpr (KeepsSha<V>) row.second.sha.keep_in(store);
  }
  // True when the value holds text of its own that `keep` would move.
  static bool owns_text(const V& v) {
    bool owns = false;
    if constexpr (KeepsPath<V>) owns = owns || v.path.owned();
    if constexpr (KeepsSha<V>) owns = owns || v.sha.owned();
    return owns;
  }

  const_iterator clower(std::string_view k) const {
    // Keys mostly arrive in order: check the end first.
    if (v_.empty() || v_.back().first < k) return v_.end();
    return std::lower_bound(v_.begin(), v_.end(), k,
                            [](const value_type& row, std::string_view key) { return row.first < key; });
  }
  const_iterator cfind(std::string_view k) const {
    auto it = clower(k);
    return it != v_.end() && it->first == k ? it : v_.end();
  }
};

}  // namespace qvn
