#include "core/TrackingWeights.h"

#include <algorithm>
#include <bit>

namespace larkspire {

namespace {

// The index is kept at most half full.
std::size_t indexSizeFor(std::size_t entries) {
  return std::bit_ceil(std::max<std::size_t>(16, 2 * entries));
}

}  // namespace

void TrackingWeights::reserve(std::size_t count, std::size_t nameBytes) {
  entries_.reserve(count);
  names_.reserve(nameBytes);
}

void TrackingWeights::growIndex(std::size_t forEntries) {
  index_.assign(indexSizeFor(forEntries), 0);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t n = 0; n < indexed_; ++n) {
    std::size_t i = entries_[n].hash & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = static_cast<uint32_t>(n + 1);
  }
}

// Entries appended without the index (appendDistinctStatic) are indexed before the next change.
void TrackingWeights::indexPending() {
  if (indexed_ == entries_.size()) return;
  if (2 * entries_.size() > index_.size()) growIndex(entries_.size());
  const std::size_t mask = index_.size() - 1;
  for (; indexed_ < entries_.size(); ++indexed_) {
    std::size_t i = entries_[indexed_].hash & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = static_cast<uint32_t>(indexed_ + 1);
  }
}

TrackingWeights::Entry* TrackingWeights::findEntry(std::string_view name, std::size_t hash) {
  if (!index_.empty()) {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hash & mask; index_[i] != 0; i = (i + 1) & mask) {
      Entry& entry = entries_[index_[i] - 1];
      if (entry.hash == hash && nameOf(entry) == name) return &entry;
    }
  }
  for (std::size_t n = indexed_; n < entries_.size(); ++n)
    if (entries_[n].hash == hash && nameOf(entries_[n]) == name) return &entries_[n];
  return nullptr;
}

void TrackingWeights::setEntry(std::string_view name, float value, bool copyName) {
  if (indexed_ != entries_.size()) indexPending();
  // The index is made on the first change that needs it, for as many entries as were reserved.
  if (2 * (entries_.size() + 1) > index_.size())
    growIndex(std::max(entries_.size() + 1, entries_.capacity()));
  const std::size_t hash = StringHash{}(name);
  // One probe finds the name or the free slot for it.
  const std::size_t mask = index_.size() - 1;
  std::size_t i = hash & mask;
  for (; index_[i] != 0; i = (i + 1) & mask) {
    Entry& entry = entries_[index_[i] - 1];
    if (entry.hash == hash && nameOf(entry) == name) {
      entry.value = value;
      if (!entry.present) {
        entry.present = true;
        ++size_;
      }
      return;
    }
  }
  Entry entry{nullptr, 0, static_cast<uint32_t>(name.size()), hash, value, true};
  if (copyName) {
    entry.offset = static_cast<uint32_t>(names_.size());
    names_.append(name);
  } else {
    entry.staticName = name.data();
  }
  entries_.push_back(entry);
  index_[i] = static_cast<uint32_t>(entries_.size());
  indexed_ = entries_.size();
  ++size_;
}

void TrackingWeights::set(std::string_view name, float value) {
  setEntry(name, value, true);
}

void TrackingWeights::setStatic(std::string_view name, float value) {
  setEntry(name, value, false);
}

bool TrackingWeights::erase(std::string_view name) {
  Entry* entry = findEntry(name, StringHash{}(name));
  if (!entry || !entry->present) return false;
  entry->present = false;
  --size_;
  return true;
}

const float* TrackingWeights::find(std::string_view name) const {
  const Entry* entry = findEntry(name, StringHash{}(name));
  return entry && entry->present ? &entry->value : nullptr;
}

void TrackingWeights::clear() {
  names_.clear();
  entries_.clear();
  std::fill(index_.begin(), index_.end(), 0);
  indexed_ = 0;
  size_ = 0;
}

bool operator==(const TrackingWeights& a, const TrackingWeights& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : a) {
    const float* other = b.find(name);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

}  // namespace larkspire
