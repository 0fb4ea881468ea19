#pragma once
// The frames of one portal stream: a PipeWire connection of its own (the portal's
// descriptor) and a stream to the node, on a thread loop of its own, negotiating
// shared-memory BGRx/BGRA buffers. The compositor sends a frame only when something
// changed, so the last good one is kept: it is the screen until the next one comes.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Bitmap.h"
#include "Platform/Linux/Frames/CursorImage.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace clipvane::platform::linux_impl {

struct StreamFrame {
  std::shared_ptr<const Bitmap> pixels;  // BGRA, the fourth byte padding
  std::uint64_t sequence = 0;            // 1 for the first frame, one more for each after
  double time = 0;                       // seconds of CLOCK_MONOTONIC, when the compositor made it
  // The pointer, where the desktop sends it apart from the pixels (cursor metadata):
  // its place in the frame's pixels; empty when it is not over the frame or is drawn
  // into the pixels.
  std::shared_ptr<const CursorImage> cursor;
  std::uint64_t cursorSequence = 0;  // one more whenever the pointer moved or changed
};

class PipeWireFrames {
 public:
  // Connects over `fd` (taken over, closed on failure too) to node `nodeId`; nullptr
  // when PipeWire refuses.
  static std::unique_ptr<PipeWireFrames> connect(int fd, std::uint32_t nodeId);
  ~PipeWireFrames();
  PipeWireFrames(const PipeWireFrames&) = delete;
  PipeWireFrames& operator=(const PipeWireFrames&) = delete;

  // The last frame; empty before the first.
  std::optional<StreamFrame> latest();
  // The first frame newer than `sequence`, waited for up to `seconds`; empty on
  // time-out or failure.
  std::optional<StreamFrame> newer(std::uint64_t sequence, double seconds);
  // The connection or the stream failed; no frame comes any more.
  bool failed();
  // Connects the stream to its node again. A compositor that sends frames on damage
  // only sends one on connection, and a first frame lost on a busy machine would
  // otherwise wait for something on the screen to change.
  void reconnect();
  bool reconnecting() const { return reconnecting_; }

  // PipeWire's callbacks (its loop's thread).
  void onFormat(std::uint32_t format, int width, int height);
  void onFrame();
  void onFailure();
  struct Hooks;  // the listeners (the implementation's own)

 private:
  PipeWireFrames() = default;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  std::unique_ptr<Hooks> hooks_;
  bool reconnecting_ = false;  // with the loop locked
  bool connectStream();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<Bitmap> latest_, spare_;
  std::uint64_t sequence_ = 0;
  double time_ = 0;
  std::shared_ptr<const CursorImage> cursor_;
  std::uint64_t cursorSequence_ = 0;
  bool failed_ = false;
  // The loop's thread only.
  int width_ = 0, height_ = 0;
  void readCursor(const void* meta);
  CursorImage shape_;  // the last picture sent, placed at the origin
  bool shapeVisible_ = false;
};

}  // namespace clipvane::platform::linux_impl
