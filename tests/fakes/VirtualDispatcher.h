#pragma once
// A dispatcher on a virtual clock. Everything runs on the test's thread: queued work
// runs in order of its due time, and waiting (Dispatcher::wait) runs queued work and
// moves the clock forward to the next due item until the awaited signal is set.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "Platform/Dispatch.h"

namespace clipvane::fakes {

class VirtualClock : public platform::Clock {
 public:
  double now() const override { return now_; }
  void set(double t) { now_ = t; }

 private:
  double now_ = 0;
};

class VirtualDispatcher : public platform::Dispatcher, public std::enable_shared_from_this<VirtualDispatcher> {
 public:
  explicit VirtualDispatcher(double start = 0) { clock_.set(start); }

  platform::Clock& clock() override { return clock_; }
  double now() const { return clock_.now(); }
  std::shared_ptr<platform::SerialQueue> makeQueue(const std::string& label) override;
  std::shared_ptr<platform::TimerSource> makeTimer(std::shared_ptr<platform::SerialQueue> queue) override;
  void global(std::function<void()> work) override { schedule(now(), nullptr, std::move(work)); }
  void detachThread(std::function<void()> work) override { schedule(now(), nullptr, std::move(work)); }
  void wait(platform::Signal& signal) override;

  // Runs everything due up to `t` (in order), leaving the clock at `t`.
  void runUntil(double t);
  void advance(double seconds) { runUntil(now() + seconds); }
  // Runs everything due now, without moving the clock.
  void runReady() { runUntil(now()); }
  // Runs until nothing is left or the next item lies beyond `limit`.
  void runUntilIdle(double limit = 1e9);
  // Work at an absolute virtual time, on `queue` (or on no queue).
  void at(double t, std::shared_ptr<platform::SerialQueue> queue, std::function<void()> work);
  bool idle() const { return items_.empty(); }
  std::size_t pending() const { return items_.size(); }

  // Internal: used by the virtual queues and timers.
  void schedule(double t, const platform::SerialQueue* queue, std::function<void()> work);
  const platform::SerialQueue* current() const { return current_; }

 private:
  bool step(double limit);

  VirtualClock clock_;
  std::uint64_t sequence_ = 0;
  std::map<std::tuple<double, std::uint64_t>, std::pair<const platform::SerialQueue*, std::function<void()>>> items_;
  const platform::SerialQueue* current_ = nullptr;
};

}  // namespace clipvane::fakes
