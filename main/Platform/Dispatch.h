#pragma once
// Clock, serial queues, timers, delayed work items and one-shot continuations.
//
// System logic owns its state by confining it to a serial queue; it never takes a
// lock of its own. Everything that waits or fires later goes through a Dispatcher so
// that tests can run the same code on a virtual clock, deterministically and fast.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace clipvane::platform {

// The host clock: monotonic seconds as a double.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;
};

// A cancellable unit of delayed work (a watchdog, a time-out).
class WorkItem {
 public:
  explicit WorkItem(std::function<void()> body) : body_(std::move(body)) {}
  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }
  // Runs the body unless cancelled.
  void perform() {
    if (!cancelled_.load() && body_) body_();
  }

 private:
  std::function<void()> body_;
  std::atomic<bool> cancelled_{false};
};

class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  virtual const std::string& label() const = 0;
  // Runs `work` on the queue, after everything submitted before it.
  virtual void async(std::function<void()> work) = 0;
  // Runs `work` on the queue and returns when it has run. Called on the queue
  // itself, it runs `work` directly.
  virtual void sync(std::function<void()> work) = 0;
  // Runs `item` on the queue `seconds` from now (on the dispatcher's clock),
  // unless it was cancelled by then.
  virtual void asyncAfter(double seconds, std::shared_ptr<WorkItem> item) = 0;
  // True while the calling code runs on this queue.
  virtual bool isCurrent() const = 0;
};

// A repeating timer whose handler runs on one serial queue.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual void setHandler(std::function<void()> handler) = 0;
  // First deadline `startDelay` seconds from now, then every `intervalNanos`;
  // `leewayNanos` is how late a tick may fire.
  virtual void schedule(double startDelay, std::int64_t intervalNanos, std::int64_t leewayNanos) = 0;
  virtual void resume() = 0;
  virtual void cancel() = 0;
};

// A one-shot flag that a waiting task blocks on (see Dispatcher::wait).
class Signal {
 public:
  void notify() {
    // Notified under the lock: a waiter that wakes may destroy the signal at once, so
    // nothing of it may be touched after the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = true;
    cv_.notify_all();
  }
  bool ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
  }
  void blockUntilReady() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return ready_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Clock& clock() = 0;
  virtual std::shared_ptr<SerialQueue> makeQueue(const std::string& label) = 0;
  virtual std::shared_ptr<TimerSource> makeTimer(std::shared_ptr<SerialQueue> queue) = 0;
  // Runs `work` concurrently with the caller (a global concurrent queue).
  virtual void global(std::function<void()> work) = 0;
  // Runs `work` on a new detached thread (long blocking loops such as input readers).
  virtual void detachThread(std::function<void()> work) = 0;
  // Blocks the calling task until `signal` is notified. The virtual dispatcher runs
  // queued work and advances its clock meanwhile.
  virtual void wait(Signal& signal) = 0;
};

// A one-shot continuation: one side resumes it once with a value, the waiting task
// gets the value. Later resumptions are ignored.
template <class T>
class Continuation {
 public:
  // Returns false when the continuation had already been resumed.
  bool resume(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    signal_.notify();
    return true;
  }
  T await(Dispatcher& dispatcher) {
    dispatcher.wait(signal_);
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  Signal signal_;
};

}  // namespace clipvane::platform
