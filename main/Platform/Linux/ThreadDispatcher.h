#pragma once
// Dispatcher on real threads and CLOCK_MONOTONIC: one worker thread per serial queue.
#include <memory>

#include "Platform/Dispatch.h"

namespace clipvane::platform::linux_impl {

class MonotonicClock : public Clock {
 public:
  double now() const override;
};

std::shared_ptr<Dispatcher> makeThreadDispatcher();

}  // namespace clipvane::platform::linux_impl
