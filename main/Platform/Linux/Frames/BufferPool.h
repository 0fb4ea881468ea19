#pragma once
// The buffers of a capture stream's frames in flight.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/ScreenCapture.h"

namespace clipvane::platform::linux_impl {

// Frames in flight: a fixed number of buffers, made on demand by `make` on the
// thread that acquires, handed out and given back when the last holder lets go,
// whichever thread that is on.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  BufferPool(int capacity, std::function<Bitmap()> make) : capacity_(std::max(1, capacity)), make_(std::move(make)) {}

  // A writable buffer and the handle that returns it; empty when all are in flight.
  std::pair<Bitmap*, PixelBuffer> acquire() {
    std::unique_ptr<Bitmap> buffer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      } else if (allocated_ < capacity_) {
        ++allocated_;
      } else {
        return {nullptr, nullptr};
      }
    }
    if (!buffer) buffer = std::make_unique<Bitmap>(make_());
    Bitmap* raw = buffer.release();
    std::weak_ptr<BufferPool> weak = weak_from_this();
    PixelBuffer handle(raw, [weak](const Bitmap* b) {
      std::unique_ptr<Bitmap> owned(const_cast<Bitmap*>(b));
      if (auto pool = weak.lock()) {
        std::lock_guard<std::mutex> lock(pool->mutex_);
        pool->free_.push_back(std::move(owned));
      }
    });
    return {raw, std::move(handle)};
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Bitmap>> free_;
  int allocated_ = 0;
  const int capacity_;
  const std::function<Bitmap()> make_;
};

}  // namespace clipvane::platform::linux_impl
