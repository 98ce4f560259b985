#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ThreadCheck.h"

namespace larkspire {

// A synchronous change signal. Slots run on the emitting thread in connection order; a slot may
// connect, disconnect or emit again while it runs.
template <class... Args>
class Signal {
 public:
  using Slot = std::function<void(const Args&...)>;

  struct State {
    uint64_t nextId = 0;
    int emitting = 0;  // nesting depth of emit(); removals are deferred while > 0
    bool hasHoles = false;
    // Id 0 marks a removed slot; it is destroyed once no emit is running, so a slot that removes
    // itself (or another) while running is never destroyed under its own feet. Each slot lives on
    // the heap, so references to it survive the vector growing.
    std::vector<std::pair<uint64_t, std::unique_ptr<Slot>>> slots;
    void remove(uint64_t id) {
      for (auto& entry : slots)
        if (entry.first == id) {
          entry.first = 0;
          hasHoles = true;
        }
      compact();
    }
    void compact() {
      if (emitting == 0 && hasHoles) {
        std::erase_if(slots, [](const auto& entry) { return entry.first == 0; });
        hasHoles = false;
      }
    }
  };

  // Disconnects on destruction; movable, so observers can keep it as a member.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() {
      if (auto s = state_.lock()) s->remove(id_);
      state_.reset();
      id_ = 0;
    }

   private:
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  [[nodiscard]] Subscription connect(Slot slot) {
    uint64_t id = ++state_->nextId;
    state_->slots.emplace_back(id, std::make_unique<Slot>(std::move(slot)));
    return Subscription(state_, id);
  }

  void emit(const Args&... args) const {
    // Slots connected while emitting wait for the next emit; slots removed while emitting are
    // skipped and compacted afterwards. No allocation on the common path.
    std::shared_ptr<State> state = state_;  // the signal itself may go while a slot runs
    ++state->emitting;
    const std::size_t count = state->slots.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (state->slots[i].first == 0) continue;
      const Slot& slot = *state->slots[i].second;
      slot(args...);
    }
    --state->emitting;
    state->compact();
  }

  std::size_t slotCount() const { return state_->slots.size(); }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A published property: every assignment stores the value, runs the owner's side effect (if
// any) and then notifies observers, also when the value did not change.
template <class T>
class Published {
 public:
  Published() = default;
  explicit Published(T initial) : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  const T& operator()() const { return value_; }
  operator const T&() const { return value_; }

  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }
  void set(T value) {
    checkThread();
    value_ = std::move(value);
    publish();
  }
  // Changes the value in place (one notification), e.g. one entry of a dictionary.
  template <class F>
  void modify(F&& mutate) {
    checkThread();
    mutate(value_);
    publish();
  }
  // For the owner's hot paths: change the value through `mutableValue()`, then `publish()`.
  T& mutableValue() {
    checkThread();
    return value_;
  }
  void publish() {
    checkThread();
    ++revision_;
    if (didSet_) didSet_(value_);
    changed_.emit(value_);
  }
  // Counts assignments and changes; lets an owner know whether references it keeps into the
  // value may have been invalidated by someone else.
  uint64_t revision() const { return revision_; }
  // Sets the value without side effect or notification (creation only).
  void initialize(T value) {
    value_ = std::move(value);
    ++revision_;
  }

  [[nodiscard]] typename Signal<T>::Subscription subscribe(std::function<void(const T&)> observer) {
    return changed_.connect(std::move(observer));
  }
  // The owner's side effect of an assignment; runs before observers are notified.
  void setDidSet(std::function<void(const T&)> sideEffect) { didSet_ = std::move(sideEffect); }
  // From now on every change asserts that it runs on the main thread (where thread checks are on).
  void confineToMainThread() { mainThreadOnly_ = true; }

 private:
  void checkThread() const {
    if (mainThreadOnly_) LARKSPIRE_ASSERT_MAIN_THREAD();
  }

  T value_{};
  uint64_t revision_ = 0;
  std::function<void(const T&)> didSet_;
  bool mainThreadOnly_ = false;
  Signal<T> changed_;
};

}  // namespace larkspire
