#pragma once
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/StringHash.h"

namespace larkspire {

// The blendshape weights of one decoded tracking packet: each name once, with the value last given
// for it, in the order names first appeared. Built per datagram, so it allocates little: names are
// copied into one character buffer (or referenced, when they have static storage), values kept in
// one vector, and duplicates found through a small open-addressing index that also keeps each
// name's hash for the ingest.
// Kept for BM_Decode_* (bench/tracking_decode.cpp) and BM_IngestPacket (bench/ingest_packet.cpp).
class TrackingWeights {
 public:
  struct Entry {
    const char* staticName;  // null: the name is in the buffer at `offset`
    uint32_t offset;
    uint32_t length;
    std::size_t hash;  // StringHash of the name
    float value;
    bool present;  // false once erased
  };

  using value_type = std::pair<std::string_view, float>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TrackingWeights::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const { return {owner_->nameOf(*entry_), entry_->value}; }
    const Entry& entry() const { return *entry_; }
    const_iterator& operator++() {
      ++entry_;
      skipErased();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return entry_ == other.entry_; }

   private:
    friend class TrackingWeights;
    const_iterator(const TrackingWeights* owner, const Entry* entry) : owner_(owner), entry_(entry) {
      skipErased();
    }
    void skipErased() {
      const Entry* end = owner_->entries_.data() + owner_->entries_.size();
      while (entry_ != end && !entry_->present) ++entry_;
    }
    const TrackingWeights* owner_ = nullptr;
    const Entry* entry_ = nullptr;
  };
  using iterator = const_iterator;

  TrackingWeights() = default;
  TrackingWeights(std::initializer_list<value_type> items) {
    for (const auto& [name, value] : items) set(name, value);
  }

  // Room for `count` names of `nameBytes` characters in all, so that a datagram allocates its
  // entries, its names and (on the first set) its index once each.
  void reserve(std::size_t count, std::size_t nameBytes = 0);

  // Sets `name` to `value`: a new entry, or the same entry's value when the name is present.
  void set(std::string_view name, float value);
  // The same for a name whose characters outlive this object (e.g. a string literal): not copied.
  void setStatic(std::string_view name, float value);
  // Appends a static name known to be absent, with its StringHash (the Live Link curves).
  void appendDistinctStatic(std::string_view name, std::size_t hash, float value) {
    entries_.push_back(Entry{name.data(), 0, static_cast<uint32_t>(name.size()), hash, value, true});
    ++size_;
  }
  // Removes `name`; false when it was absent.
  bool erase(std::string_view name);
  void clear();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const float* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The same for a name whose StringHash is known.
  bool contains(std::string_view name, std::size_t hash) const {
    const Entry* entry = findEntry(name, hash);
    return entry && entry->present;
  }
  // Throws std::out_of_range for an absent name, as a map's at() does.
  float at(std::string_view name) const {
    if (const float* value = find(name)) return *value;
    throw std::out_of_range("TrackingWeights::at");
  }

  // The heap memory this object holds (its capacity, not only what is used).
  std::size_t heapBytes() const {
    return names_.capacity() + entries_.capacity() * sizeof(Entry) + index_.capacity() * sizeof(uint32_t);
  }

  const_iterator begin() const { return {this, entries_.data()}; }
  const_iterator end() const { return {this, entries_.data() + entries_.size()}; }
  // Every entry, erased ones included (check `present`).
  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view nameOf(const Entry& entry) const {
    return {entry.staticName ? entry.staticName : names_.data() + entry.offset, entry.length};
  }

  // The same names with equal values, in any order.
  friend bool operator==(const TrackingWeights& a, const TrackingWeights& b);

 private:
  Entry* findEntry(std::string_view name, std::size_t hash);
  const Entry* findEntry(std::string_view name, std::size_t hash) const {
    return const_cast<TrackingWeights*>(this)->findEntry(name, hash);
  }
  void setEntry(std::string_view name, float value, bool copyName);
  void indexPending();
  void growIndex(std::size_t forEntries);

  std::string names_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> index_;  // power-of-two table of entry number + 1; 0 is empty
  std::size_t indexed_ = 0;      // entries_[0, indexed_) are in the index
  std::size_t size_ = 0;         // entries present
};

}  // namespace larkspire
