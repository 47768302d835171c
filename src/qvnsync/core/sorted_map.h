#pragma once
// A map from text keys to values kept as one sorted vector: what a run
// holds for every file of both sides and of the base. Against std::map it
// saves a heap node (and its three pointers) per entry, and it walks in key
// order like one, which the plan's merge of three key sets relies on.
//
//   SortedMap<FileEntry> files;
//   files.insert_or_assign("a.txt", entry);   // O(1) when keys come in order
//   if (const FileEntry* f = files.get("a.txt")) ...
//   for (const auto& [k, f] : files) ...      // in key (byte) order
//
// Inserting a key below the last one moves the entries after it: build a
// large map from its rows in any order with `from`, which sorts once.
// Unlike std::map, inserting or erasing invalidates iterators and pointers
// to entries: fill the map first, then hand pointers out.
#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn {

template <class V>
class SortedMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  SortedMap() = default;
  SortedMap(std::initializer_list<value_type> rows) : SortedMap(from(std::vector<value_type>(rows))) {}

  // Takes rows in any order; of rows with the same key, the last one counts.
  static SortedMap from(std::vector<value_type>&& rows) {
    SortedMap m;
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
  V& operator[](std::string k) { return try_emplace(std::move(k)).first->second; }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string k, Args&&... args) {
    auto it = lower_bound(k);
    if (it != end() && it->first == k) return {it, false};
    it = v_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::move(k)),
                    std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  template <class K, class M>
  std::pair<iterator, bool> emplace(K&& k, M&& v) {
    return try_emplace(std::string(std::forward<K>(k)), std::forward<M>(v));
  }
  std::pair<iterator, bool> insert(value_type row) { return try_emplace(std::move(row.first), std::move(row.second)); }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(std::string k, M&& v) {
    auto [it, added] = try_emplace(std::move(k), std::forward<M>(v));
    if (!added) it->second = std::forward<M>(v);
    return {it, added};
  }

  std::size_t erase(std::string_view k) {
    auto it = find(k);
    if (it == end()) return 0;
    v_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) { return v_.erase(it); }

  // Moves in the rows of `other` whose keys are not here yet, as
  // std::map::merge does; the others stay in `other`.
  void merge(SortedMap& other) {
    if (other.empty()) return;
    if (empty()) return std::swap(v_, other.v_);
    if (v_.back().first < other.v_.front().first) {
      v_.insert(v_.end(), std::make_move_iterator(other.v_.begin()), std::make_move_iterator(other.v_.end()));
      other.v_.clear();
      return;
    }
    std::vector<value_type> both, left;
    both.reserve(v_.size() + other.v_.size());
    auto a = v_.begin(), b = other.v_.begin();
    while (a != v_.end() || b != other.v_.end()) {
      if (b == other.v_.end() || (a != v_.end() && a->first <= b->first)) {
        if (b != other.v_.end() && a->first == b->first) left.push_back(std::move(*b++));
        both.push_back(std::move(*a++));
      } else {
        both.push_back(std::move(*b++));
      }
    }
    v_ = std::move(both);
    other.v_ = std::move(left);
  }

  friend bool operator==(const SortedMap& a, const SortedMap& b) { return a.v_ == b.v_; }

 private:
  std::vector<value_type> v_;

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
