#pragma once
// The host's main thread as a serial queue, on the libuv loop of its script
// environment. Work posted from any thread runs there between two turns of the loop;
// delayed work runs on loop timers. None of the handles keeps the host's loop alive.
#include <functional>
#include <memory>
#include <string>

#include "Platform/Dispatch.h"

struct uv_loop_s;

namespace clipvane::stack::linux_impl {

class UvMainQueue final : public platform::SerialQueue {
 public:
  // Must be called on the loop's own thread.
  static std::shared_ptr<UvMainQueue> create(uv_loop_s* loop, std::shared_ptr<platform::Clock> clock);
  ~UvMainQueue() override;

  const std::string& label() const override;
  void async(std::function<void()> work) override;
  void sync(std::function<void()> work) override;
  void asyncAfter(double seconds, std::shared_ptr<platform::WorkItem> item) override;
  bool isCurrent() const override;

  // Calls `onReadable` on the main thread whenever `fd` has something to read.
  void watch(int fd, std::function<void()> onReadable);
  // Stops watching the descriptor (before it is closed).
  void unwatch();

  // The environment goes away: every handle is closed, later work is dropped.
  void shutdown();

  struct State;

 private:
  explicit UvMainQueue(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace clipvane::stack::linux_impl
