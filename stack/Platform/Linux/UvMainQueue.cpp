// libuv is the host's: the addon uses its headers only and never links it, so the
// handles below live on the very loop the host's script runs on.
#include "stack/Platform/Linux/UvMainQueue.h"

#include <uv.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace clipvane::stack::linux_impl {

// Shared by the queue and by each pending timer's TimerData. The handles are used on the loop's
// thread, except that other threads call uv_async_send on `wake` while holding `mutex`.
struct UvMainQueue::State {
  uv_loop_t* loop = nullptr;
  std::thread::id thread;
  std::shared_ptr<platform::Clock> clock;
  std::string label = "vantrix.stack.main";

  uv_async_t* wake = nullptr;
  uv_poll_t* poll = nullptr;
  std::function<void()> onReadable;
  std::set<uv_timer_t*> timers;  // touched on the loop's thread only

  std::mutex mutex;  // guards `pending` and `closed`: any thread posts
  std::deque<std::function<void()>> pending;
  bool closed = false;

  // Drains until the queue is empty, because libuv may merge several uv_async_send calls into one
  // wake-up. The lock is dropped before the work runs, so the work can post more, and that is run
  // in the same drain.
  void runPending() {
    for (;;) {
      // Declared inside the loop so that what the work captured is destroyed before the next item.
      // sync() relies on this to release its waiting caller.
      std::function<void()> work;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (pending.empty()) return;
        work = std::move(pending.front());
        pending.pop_front();
      }
      work();
    }
  }
};

namespace {

struct TimerData {
  std::shared_ptr<UvMainQueue::State> state;
  std::shared_ptr<platform::WorkItem> item;
};

// libuv still uses a handle after uv_close returns, so the memory is freed only in the close
// callback. Only a timer owns its `data`; for the other handles it is a borrowed State pointer.
void closeAndFree(uv_handle_t* handle) {
  uv_close(handle, [](uv_handle_t* closed) {
    if (closed->type == UV_TIMER) delete static_cast<TimerData*>(closed->data);
    switch (closed->type) {
      case UV_ASYNC: delete reinterpret_cast<uv_async_t*>(closed); break;
      case UV_POLL: delete reinterpret_cast<uv_poll_t*>(closed); break;
      case UV_TIMER: delete reinterpret_cast<uv_timer_t*>(closed); break;
      default: break;
    }
  });
}

}  // namespace

std::shared_ptr<UvMainQueue> UvMainQueue::create(uv_loop_s* loop, std::shared_ptr<platform::Clock> clock) {
  auto state = std::make_shared<State>();
  state->loop = loop;
  state->thread = std::this_thread::get_id();
  state->clock = std::move(clock);
  state->wake = new uv_async_t;
  state->wake->data = state.get();
  uv_async_init(loop, state->wake, [](uv_async_t* handle) { static_cast<State*>(handle->data)->runPending(); });
  uv_unref(reinterpret_cast<uv_handle_t*>(state->wake));
  return std::shared_ptr<UvMainQueue>(new UvMainQueue(std::move(state)));
}

UvMainQueue::UvMainQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Closes no handle. shutdown() has to run first, since `wake` and `poll` point at State without
// owning it.
UvMainQueue::~UvMainQueue() = default;

const std::string& UvMainQueue::label() const { return state_->label; }

void UvMainQueue::async(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->closed) return;
  state_->pending.push_back(std::move(work));
  // Sent under the lock: shutdown() sets `closed` under the same lock before it closes `wake`, so
  // a send cannot reach a closed handle.
  uv_async_send(state_->wake);
}

void UvMainQueue::sync(std::function<void()> work) {
  // On the loop's own thread waiting would block the thread that has to run the work.
  if (isCurrent()) {
    work();
    return;
  }
  // The caller is released when the work has run, and also when the work is dropped
  // unrun because the environment went away.
  struct Release {
    std::shared_ptr<platform::Signal> signal;
    ~Release() { signal->notify(); }
  };
  auto done = std::make_shared<platform::Signal>();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return;
    // std::function needs a copyable closure, hence the shared Release: the signal fires when the
    // last copy goes, whether after the run or through shutdown() clearing the queue.
    state_->pending.push_back([work = std::move(work), release = std::shared_ptr<Release>(new Release{done})] {
      work();
    });
    uv_async_send(state_->wake);
  }
  done->blockUntilReady();
}

void UvMainQueue::asyncAfter(double seconds, std::shared_ptr<platform::WorkItem> item) {
  auto state = state_;
  // Timers may be touched only on the loop's thread, so the timer is created by posted work and
  // the delay counts from when that work runs.
  async([state, seconds, item = std::move(item)]() mutable {
    auto* timer = new uv_timer_t;
    timer->data = new TimerData{state, std::move(item)};
    uv_timer_init(state->loop, timer);
    uv_unref(reinterpret_cast<uv_handle_t*>(timer));
    state->timers.insert(timer);
    // Rounded up so that a timer is not set shorter than asked: 0.0004 s becomes 1 ms, and a
    // negative delay becomes 0.
    const double millis = std::ceil(std::max(0.0, seconds) * 1000.0);
    uv_timer_start(
        timer,
        [](uv_timer_t* fired) {
          auto* data = static_cast<TimerData*>(fired->data);
          // Taken out of the set before the item runs, so that a shutdown() called from the item
          // does not close this timer a second time.
          data->state->timers.erase(fired);
          data->item->perform();
          closeAndFree(reinterpret_cast<uv_handle_t*>(fired));
        },
        static_cast<std::uint64_t>(millis), 0);
  });
}

bool UvMainQueue::isCurrent() const { return std::this_thread::get_id() == state_->thread; }

void UvMainQueue::watch(int fd, std::function<void()> onReadable) {
  unwatch();
  if (state_->closed) return;
  state_->onReadable = std::move(onReadable);
  state_->poll = new uv_poll_t;
  state_->poll->data = state_.get();
  if (uv_poll_init(state_->loop, state_->poll, fd) != 0) {
    // A handle whose initialisation failed must not go through uv_close, so it is deleted
    // directly.
    delete state_->poll;
    state_->poll = nullptr;
    return;
  }
  uv_unref(reinterpret_cast<uv_handle_t*>(state_->poll));
  uv_poll_start(state_->poll, UV_READABLE, [](uv_poll_t* handle, int status, int) {
    auto* state = static_cast<State*>(handle->data);
    // An error on the descriptor still goes to the reader, which finds the
    // connection broken and stops the watch.
    (void)status;
    if (state->onReadable) state->onReadable();
  });
}

void UvMainQueue::unwatch() {
  if (!state_->poll) return;
  uv_poll_stop(state_->poll);
  closeAndFree(reinterpret_cast<uv_handle_t*>(state_->poll));
  state_->poll = nullptr;
  state_->onReadable = nullptr;
}

void UvMainQueue::shutdown() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->pending.clear();
  }
  unwatch();
  for (uv_timer_t* timer : state_->timers) {
    uv_timer_stop(timer);
    closeAndFree(reinterpret_cast<uv_handle_t*>(timer));
  }
  state_->timers.clear();
  closeAndFree(reinterpret_cast<uv_handle_t*>(state_->wake));
  state_->wake = nullptr;
}

}  // namespace clipvane::stack::linux_impl
