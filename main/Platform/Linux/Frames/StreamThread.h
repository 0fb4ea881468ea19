#pragma once
// The life of a capture stream that makes its frames on a thread of its own, the same
// for every desktop: the screen output and the queue it is called on, start and stop
// with their completions, the thread that sets up, runs and tears down, the wake-up
// that ends its sleep when a stop is asked for, and the delegate told when the stream
// stopped by itself. What a desktop's stream does on that thread is its own.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ScreenCapture.h"

namespace clipvane::platform::linux_impl {

class ThreadedCaptureStream : public CaptureStream, public std::enable_shared_from_this<ThreadedCaptureStream> {
 public:
  ~ThreadedCaptureStream() override;

  void addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                       std::shared_ptr<SerialQueue> queue) final;
  void removeStreamOutput(StreamOutputType type) final;
  void startCapture(StreamCompletion completion) final;
  void stopCapture(StreamCompletion completion) final;

 protected:
  // `errorDomain`: the domain of the stream's own errors (code 3: it cannot start).
  ThreadedCaptureStream(const char* errorDomain, std::weak_ptr<StreamDelegate> delegate);

  // ---- on the stream's thread ----------------------------------------------------
  // Before the start's completion: nullopt when the stream can run, else why not.
  virtual std::optional<ErrorInfo> setUp() = 0;
  // Runs until a stop is asked for (nullopt) or the stream ends by itself (why: the
  // delegate is told).
  virtual std::optional<ErrorInfo> loop() = 0;
  // After the loop, and after a failed set-up, before any completion.
  virtual void tearDown() = 0;

  bool stopRequested();
  // The clock of the stream's ticks: CLOCK_MONOTONIC, in seconds.
  static double now();
  // Sleeps until `time` (on that clock) or until a stop is asked for:
  // false when it was.
  bool sleepUntil(double time);
  // Hands `sample` to the screen output on its queue, if one is set.
  void output(SampleBuffer sample);

 private:
  enum class State { Idle, Starting, Running, Stopping, Ended };

  static void later(StreamCompletion completion, std::optional<ErrorInfo> error);
  void threadMain(StreamCompletion startCompletion);

  const std::string domain_;
  const std::weak_ptr<StreamDelegate> delegate_;

  // Shared with callers of the public operations.
  std::mutex mutex_;
  State state_ = State::Idle;
  std::weak_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> queue_;
  std::vector<StreamCompletion> stopCompletions_;
  int wakeFd_ = -1;
};

}  // namespace clipvane::platform::linux_impl
