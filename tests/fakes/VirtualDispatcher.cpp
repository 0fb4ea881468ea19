/*
 * Runs queues, timers and waiting on one thread against a clock that moves only when work falls
 * due. Queues and timers put their work into the dispatcher's single ordered map, and step takes
 * out the earliest item, advances the clock and runs it. A wait inside running work calls step
 * again, so items can nest. The dispatcher must be held by a shared pointer, since queues and
 * timers keep weak references to it.
 */
#include "fakes/VirtualDispatcher.h"

#include <stdexcept>

namespace clipvane::fakes {
namespace {

class VirtualQueue : public platform::SerialQueue {
 public:
  VirtualQueue(std::string label, std::weak_ptr<VirtualDispatcher> d) : label_(std::move(label)), d_(std::move(d)) {}
  const std::string& label() const override { return label_; }
  void async(std::function<void()> work) override {
    auto d = d_.lock();
    d->schedule(d->now(), this, std::move(work));
  }
  void sync(std::function<void()> work) override {
    // Single-threaded: running it in place keeps the queue's order for the caller.
    auto d = d_.lock();
    // Waiting here for an item on the same queue is avoided by running it directly. From elsewhere
    // the work is queued at the current time, so items already due run before it.
    if (isCurrent()) {
      work();
      return;
    }
    platform::Signal done;
    // Capturing by reference works because this frame stays alive until the wait below has seen
    // the signal.
    d->schedule(d->now(), this, [&] {
      work();
      done.notify();
    });
    d->wait(done);
  }
  void asyncAfter(double seconds, std::shared_ptr<platform::WorkItem> item) override {
    auto d = d_.lock();
    d->schedule(d->now() + seconds, this, [item] { item->perform(); });
  }
  bool isCurrent() const override {
    auto d = d_.lock();
    return d && d->current() == this;
  }

 private:
  std::string label_;
  std::weak_ptr<VirtualDispatcher> d_;
};

class VirtualTimer : public platform::TimerSource, public std::enable_shared_from_this<VirtualTimer> {
 public:
  VirtualTimer(std::shared_ptr<platform::SerialQueue> q, std::weak_ptr<VirtualDispatcher> d)
      : queue_(std::move(q)), d_(std::move(d)) {}
  void setHandler(std::function<void()> handler) override { handler_ = std::move(handler); }
  void schedule(double startDelay, std::int64_t intervalNanos, std::int64_t) override {
    startDelay_ = startDelay;
    intervalNanos_ = intervalNanos;
  }
  void resume() override {
    // Only the first resume counts. It fixes the start time, so the delay must be given to
    // schedule beforehand.
    if (started_) return;
    started_ = true;
    auto d = d_.lock();
    startTime_ = d->now() + startDelay_;
    arm(0);
  }
  // The queued item stays in the map and still moves the clock when due, but finds the flag and
  // does nothing.
  void cancel() override { cancelled_ = true; }

 private:
  void arm(std::int64_t n) {
    auto d = d_.lock();
    // A weak pointer lets a dropped timer end quietly instead of being kept alive by its own next
    // tick.
    std::weak_ptr<VirtualTimer> weak = shared_from_this();
    // Integer nanoseconds keep the grid exact however long the run.
    double t = startTime_ + double(n * intervalNanos_) * 1e-9;
    d->schedule(t, queue_.get(), [weak, n] {
      auto self = weak.lock();
      if (!self || self->cancelled_) return;
      if (self->handler_) self->handler_();
      // Checked again because the handler may have cancelled the timer. An interval of zero makes
      // it fire once.
      if (!self->cancelled_ && self->intervalNanos_ > 0) self->arm(n + 1);
    });
  }

  std::shared_ptr<platform::SerialQueue> queue_;
  std::weak_ptr<VirtualDispatcher> d_;
  std::function<void()> handler_;
  double startDelay_ = 0, startTime_ = 0;
  std::int64_t intervalNanos_ = 0;
  bool started_ = false, cancelled_ = false;
};

}  // namespace

std::shared_ptr<platform::SerialQueue> VirtualDispatcher::makeQueue(const std::string& label) {
  return std::make_shared<VirtualQueue>(label, weak_from_this());
}

std::shared_ptr<platform::TimerSource> VirtualDispatcher::makeTimer(std::shared_ptr<platform::SerialQueue> queue) {
  return std::make_shared<VirtualTimer>(std::move(queue), weak_from_this());
}

void VirtualDispatcher::schedule(double t, const platform::SerialQueue* queue, std::function<void()> work) {
  // Time never runs backwards: work asked for at 3 when the clock shows 5 is due at 5. The
  // sequence number puts it behind items already queued for that moment.
  if (t < now()) t = now();
  items_.emplace(std::make_tuple(t, sequence_++), std::make_pair(queue, std::move(work)));
}

void VirtualDispatcher::at(double t, std::shared_ptr<platform::SerialQueue> queue, std::function<void()> work) {
  schedule(t, queue.get(), std::move(work));
}

bool VirtualDispatcher::step(double limit) {
  if (items_.empty()) return false;
  auto it = items_.begin();
  double t = std::get<0>(it->first);
  if (t > limit) return false;
  // Taken out of the map before it runs, since the work may schedule more items or step again.
  auto [queue, work] = std::move(it->second);
  items_.erase(it);
  if (t > now()) clock_.set(t);
  // Restored afterwards so that isCurrent is right again for outer work whose wait ran this item.
  auto saved = current_;
  current_ = queue;
  work();
  current_ = saved;
  return true;
}

void VirtualDispatcher::runUntil(double t) {
  while (step(t)) {
  }
  // Moves on through the idle rest of the span; runUntilIdle leaves the clock at the last item
  // run.
  if (t > now()) clock_.set(t);
}

void VirtualDispatcher::runUntilIdle(double limit) {
  while (step(limit)) {
  }
}

void VirtualDispatcher::wait(platform::Signal& signal) {
  while (!signal.ready()) {
    // With one thread, an empty map means nobody is left to set the signal, so this throws instead
    // of hanging.
    if (!step(1e18)) throw std::logic_error("virtual dispatcher ran dry while a task was waiting");
  }
}

}  // namespace clipvane::fakes
