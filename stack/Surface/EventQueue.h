#pragma once
// The events that wait for the host's next "poll". Everything that happens between two
// calls (drops, drag-outs ending, promised files written) is pushed here on the main
// thread; the peers that push are given the queue rather than the module.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace clipvane::stack {

// A JSON object with the string member "kind".
using Event = nlohmann::json;

inline constexpr std::size_t kMaxQueuedEvents = 256;

class StackEventQueue {
 public:
  // Starts recording: nothing is recorded before the first successful "configure".
  void open() {
    if (!events_) events_.emplace();
  }
  bool isOpen() const { return events_.has_value(); }

  // Dropped without a trace before open() and while kMaxQueuedEvents events wait.
  void push(Event event) {
    if (!events_ || events_->size() >= kMaxQueuedEvents) return;
    events_->push_back(std::move(event));
  }

  // Everything queued, oldest first; the queue is empty after.
  std::vector<Event> take() {
    std::vector<Event> taken;
    if (events_) taken.swap(*events_);
    return taken;
  }

  const std::vector<Event>* events() const { return events_ ? &*events_ : nullptr; }

 private:
  std::optional<std::vector<Event>> events_;
};

}  // namespace clipvane::stack
