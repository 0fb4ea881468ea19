#include "Platform/Linux/Frames/StreamThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <thread>

namespace clipvane::platform::linux_impl {

namespace {

constexpr std::int64_t kCannotStart = 3;

constexpr const char* kNotRunningMessage = "屏幕捕捉没有在运行。";
constexpr const char* kAlreadyRunningMessage = "屏幕捕捉已在运行。";
constexpr const char* kNoOutputMessage = "屏幕捕捉没有这种输出。";

}  // namespace

ThreadedCaptureStream::ThreadedCaptureStream(const char* errorDomain, std::weak_ptr<StreamDelegate> delegate)
    : domain_(errorDomain), delegate_(std::move(delegate)) {}

ThreadedCaptureStream::~ThreadedCaptureStream() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ThreadedCaptureStream::addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                            std::shared_ptr<SerialQueue> queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (type != StreamOutputType::Screen || !queue) throw PlatformError(domain_, kCannotStart, kNoOutputMessage);
  output_ = std::move(output);
  queue_ = std::move(queue);
}

void ThreadedCaptureStream::removeStreamOutput(StreamOutputType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (type != StreamOutputType::Screen || !queue_) throw PlatformError(domain_, kCannotStart, kNoOutputMessage);
  output_.reset();
  queue_.reset();
}

void ThreadedCaptureStream::startCapture(StreamCompletion completion) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Idle) {
      later(std::move(completion), ErrorInfo{domain_, kCannotStart, kAlreadyRunningMessage});
      return;
    }
    state_ = State::Starting;
    if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  auto self = shared_from_this();
  std::thread([self, completion = std::move(completion)]() mutable { self->threadMain(std::move(completion)); })
      .detach();
}

void ThreadedCaptureStream::stopCapture(StreamCompletion completion) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == State::Starting || state_ == State::Running) {
    state_ = State::Stopping;
    stopCompletions_.push_back(std::move(completion));
    std::uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
    }
    return;
  }
  if (state_ == State::Stopping) {
    stopCompletions_.push_back(std::move(completion));
    return;
  }
  later(std::move(completion), ErrorInfo{domain_, kCannotStart, kNotRunningMessage});
}

void ThreadedCaptureStream::later(StreamCompletion completion, std::optional<ErrorInfo> error) {
  if (!completion) return;
  std::thread([completion = std::move(completion), error] { completion(error); }).detach();
}

void ThreadedCaptureStream::threadMain(StreamCompletion startCompletion) {
  std::optional<ErrorInfo> failure = setUp();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (failure) {
      // A stop asked for meanwhile ends with the failed start.
      state_ = State::Ended;
      auto stops = std::move(stopCompletions_);
      lock.unlock();
      tearDown();
      if (startCompletion) startCompletion(failure);
      for (auto& c : stops)
        if (c) c(std::nullopt);
      return;
    }
    if (state_ == State::Starting) state_ = State::Running;
  }
  if (startCompletion) startCompletion(std::nullopt);

  std::optional<ErrorInfo> stoppedBy = loop();

  std::vector<StreamCompletion> stops;
  bool requested;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requested = state_ == State::Stopping;
    state_ = State::Ended;
    stops = std::move(stopCompletions_);
  }
  tearDown();
  if (!requested && stoppedBy) {
    if (auto delegate = delegate_.lock()) delegate->streamDidStop(*this, *stoppedBy);
  }
  for (auto& c : stops)
    if (c) c(std::nullopt);
}

double ThreadedCaptureStream::now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

bool ThreadedCaptureStream::stopRequested() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::Stopping;
}

bool ThreadedCaptureStream::sleepUntil(double time) {
  for (;;) {
    if (stopRequested()) return false;
    const double t = now();
    if (t >= time) return true;
    pollfd wake{wakeFd_, POLLIN, 0};
    const double wait = time - t;
    timespec timeout{time_t(wait), long((wait - std::floor(wait)) * 1e9)};
    ::ppoll(&wake, 1, &timeout, nullptr);
  }
}

void ThreadedCaptureStream::output(SampleBuffer sample) {
  std::shared_ptr<SerialQueue> queue;
  std::weak_ptr<StreamOutput> output;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue = queue_;
    output = output_;
  }
  if (!queue) return;
  auto self = shared_from_this();
  queue->async([self, output, sample = std::move(sample)] {
    if (auto o = output.lock()) o->streamDidOutput(*self, sample, StreamOutputType::Screen);
  });
}

}  // namespace clipvane::platform::linux_impl
