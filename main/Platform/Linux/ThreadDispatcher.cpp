/*
 * Runs queued jobs on real threads. Each ThreadQueue starts one detached worker, and both sides
 * share a QueueCore whose mutex guards the job heap. Immediate and delayed work take the same
 * path: post pushes a job with a deadline, and loop sleeps until the earliest one is due. A
 * ThreadTimer has no thread of its own; it re-posts itself to its queue after each tick.
 */
#include "Platform/Linux/ThreadDispatcher.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace clipvane::platform::linux_impl {

double MonotonicClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

namespace {

// Identifies the queue whose worker this thread is. It stays null on other threads, so isCurrent
// is false there.
thread_local const void* currentQueue = nullptr;

struct Job {
  double deadline;
  std::uint64_t sequence;
  std::function<void()> work;
  // With std::greater this puts the earliest deadline on top. Equal deadlines fall back to the
  // sequence number, so jobs posted within one clock reading run in submission order.
  bool operator>(const Job& other) const {
    return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
  }
};

// The queue's state outlives the handle so that its thread can drain and end on its own.
struct QueueCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::priority_queue<Job, std::vector<Job>, std::greater<Job>> jobs;
  std::uint64_t sequence = 0;
  bool closing = false;
};

class ThreadQueue : public SerialQueue {
 public:
  ThreadQueue(std::string label, const Clock& clock)
      : label_(std::move(label)), clock_(clock), core_(std::make_shared<QueueCore>()) {
    auto core = core_;
    const Clock* clk = &clock_;
    const void* identity = core.get();
    std::thread([core, clk, identity] { loop(core, clk, identity); }).detach();
  }
  ~ThreadQueue() override {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->closing = true;
    }
    core_->cv.notify_all();
  }
  const std::string& label() const override { return label_; }
  void async(std::function<void()> work) override { post(clock_.now(), std::move(work)); }
  void sync(std::function<void()> work) override {
    // Waiting here for a job on the same queue would deadlock, since this thread is the one that
    // has to run it.
    if (isCurrent()) {
      work();
      return;
    }
    Signal done;
    // Capturing by reference works because this frame stays blocked until the job has notified.
    async([&] {
      work();
      done.notify();
    });
    done.blockUntilReady();
  }
  void asyncAfter(double seconds, std::shared_ptr<WorkItem> item) override {
    post(clock_.now() + seconds, [item] { item->perform(); });
  }
  bool isCurrent() const override { return currentQueue == core_.get(); }

 private:
  void post(double deadline, std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->jobs.push(Job{deadline, core_->sequence++, std::move(work)});
    }
    // The new job may be due before the one the worker is sleeping on, so it must wake and look at
    // the top again.
    core_->cv.notify_all();
  }
  static void loop(std::shared_ptr<QueueCore> core, const Clock* clock, const void* identity) {
    currentQueue = identity;
    std::unique_lock<std::mutex> lock(core->mutex);
    for (;;) {
      if (core->jobs.empty()) {
        // A closed queue still runs what was already submitted, timers excepted.
        if (core->closing) return;
        core->cv.wait(lock);
        continue;
      }
      double now = clock->now();
      const Job& top = core->jobs.top();
      if (top.deadline > now) {
        if (core->closing) return;  // delayed work of a released queue is dropped
        core->cv.wait_for(lock, std::chrono::duration<double>(top.deadline - now));
        continue;
      }
      // top() is const, but moving only the work out leaves deadline and sequence intact, which
      // pop still compares.
      auto work = std::move(const_cast<Job&>(top).work);
      core->jobs.pop();
      // Jobs run unlocked so that they can post to this queue themselves.
      lock.unlock();
      work();
      // Captured objects are destroyed before relocking, because their destructors may post here
      // or release the queue, which takes the same mutex.
      work = nullptr;
      lock.lock();
    }
  }

  std::string label_;
  const Clock& clock_;
  std::shared_ptr<QueueCore> core_;
};

class ThreadTimer : public TimerSource, public std::enable_shared_from_this<ThreadTimer> {
 public:
  ThreadTimer(std::shared_ptr<SerialQueue> queue, const Clock& clock) : queue_(std::move(queue)), clock_(clock) {}
  void setHandler(std::function<void()> handler) override { handler_ = std::move(handler); }
  void schedule(double startDelay, std::int64_t intervalNanos, std::int64_t) override {
    startDelay_ = startDelay;
    interval_ = double(intervalNanos) * 1e-9;
  }
  void resume() override {
    // A second resume would put a second chain of ticks on the queue.
    if (started_) return;
    started_ = true;
    next_ = clock_.now() + startDelay_;
    arm();
  }
  void cancel() override { cancelled_.store(true); }

 private:
  void arm() {
    // The queued item holds the timer weakly, so dropping the last handle ends the ticking without
    // a cancel.
    std::weak_ptr<ThreadTimer> weak = shared_from_this();
    double delay = next_ - clock_.now();
    auto item = std::make_shared<WorkItem>([weak] {
      auto self = weak.lock();
      if (!self || self->cancelled_.load()) return;
      if (self->handler_) self->handler_();
      // The handler may have cancelled its own timer. An interval of zero makes a one-shot.
      if (self->cancelled_.load() || self->interval_ <= 0) return;
      // Deadlines stay on the grid; a late tick does not shift later ones.
      self->next_ += self->interval_;
      // With next_ 10 and interval 1, a handler ending at 10.3 is followed by a tick at 11. One
      // ending at 12.5 gets a single tick at once, not a burst for the missed ones.
      double now = self->clock_.now();
      if (self->next_ < now) self->next_ = now;
      self->arm();
    });
    queue_->asyncAfter(delay < 0 ? 0 : delay, item);
  }

  std::shared_ptr<SerialQueue> queue_;
  const Clock& clock_;
  std::function<void()> handler_;
  double startDelay_ = 0;
  double interval_ = 0;
  double next_ = 0;
  bool started_ = false;
  std::atomic<bool> cancelled_{false};
};

class ThreadDispatcher : public Dispatcher {
 public:
  Clock& clock() override { return clock_; }
  std::shared_ptr<SerialQueue> makeQueue(const std::string& label) override {
    return std::make_shared<ThreadQueue>(label, clock_);
  }
  std::shared_ptr<TimerSource> makeTimer(std::shared_ptr<SerialQueue> queue) override {
    return std::make_shared<ThreadTimer>(std::move(queue), clock_);
  }
  void global(std::function<void()> work) override { std::thread(std::move(work)).detach(); }
  void detachThread(std::function<void()> work) override { std::thread(std::move(work)).detach(); }
  void wait(Signal& signal) override { signal.blockUntilReady(); }

 private:
  // Queues and timers refer to this clock without owning it, so the dispatcher has to outlive
  // them.
  MonotonicClock clock_;
};

}  // namespace

std::shared_ptr<Dispatcher> makeThreadDispatcher() { return std::make_shared<ThreadDispatcher>(); }

}  // namespace clipvane::platform::linux_impl
