#include "Platform/Linux/Sound/PulseMicrophone.h"
#include "Platform/Linux/Sound/PulseSources.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace clipvane::platform::linux_impl {
namespace {

constexpr const char* kErrorDomain = kSoundErrorDomain;
// How long a request to the sound server may take before it counts as failed.
constexpr pa_usec_t kRequestTimeoutUsec = 5 * PA_USEC_PER_SEC;
// Capture fragments of 20 ms: small enough for lip sync, large enough to be cheap.
constexpr double kFragmentSeconds = 0.020;
// Timestamps follow the sample count; the server's latency estimate only corrects
// them when the two disagree by more than this (a lost fragment, a clock drift).
constexpr double kReanchorSeconds = 0.020;
// How often a lost sound server is looked for again while devices are watched.
constexpr double kReconnectSeconds = 0.5;

class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(loop_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};


CaptureDevice deviceOf(const PulseSource& e) { return CaptureDevice{e.name, e.description, true}; }

struct Observer {
  DeviceChange change;
  std::function<void(const CaptureDevice&)> callback;
};

// One connection to the sound server, shared by the device look-ups, the device
// notifications and every capture session. All libpulse calls happen with the
// mainloop lock held; callbacks run on the mainloop's thread with it held.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Dispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {
    loop_ = pa_threaded_mainloop_new();
    notifications_ = dispatcher_->makeQueue("clipvane.microphone.devices");
  }
  ~Connection() {
    if (!loop_) return;
    if (started_) pa_threaded_mainloop_stop(loop_);
    dropContext();
    pa_threaded_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  Clock& clock() { return dispatcher_->clock(); }

  // With the lock held: a ready context, connecting first when needed; null when
  // there is no server.
  pa_context* ready() {
    if (!loop_) return nullptr;
    if (!started_) {
      if (pa_threaded_mainloop_start(loop_) < 0) return nullptr;
      started_ = true;
    }
    if (context_) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return context_;
      if (PA_CONTEXT_IS_GOOD(state)) {
        waitFor([&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
                             pa_context_get_state(context_) == PA_CONTEXT_READY; });
        return pa_context_get_state(context_) == PA_CONTEXT_READY ? context_ : nullptr;
      }
      dropContext();
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "clipvane-capture");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "clipvane-capture", props);
    pa_proplist_free(props);
    if (!context_) return nullptr;
    pa_context_set_state_callback(context_, &Connection::onContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      dropContext();
      return nullptr;
    }
    waitFor([&] {
      auto state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      dropContext();
      return nullptr;
    }
    return context_;
  }

  // With the lock held: waits (releasing the lock meanwhile) until `done` holds or
  // the request time-out passes. Returns `done()`.
  template <class Pred>
  bool waitFor(Pred done) {
    bool timedOut = false;
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool* flag;
    } alarm{loop_, &timedOut};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, kRequestTimeoutUsec);
    pa_time_event* event = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
          auto* a = static_cast<Alarm*>(userdata);
          *a->flag = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    while (!done() && !timedOut) pa_threaded_mainloop_wait(loop_);
    api->time_free(event);
    return done();
  }

  // With the lock held: waits for an operation to finish; false on time-out.
  bool await(pa_operation* op) {
    if (!op) return false;
    bool ok = waitFor([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  // With the lock held: the source named `name` now, if any.
  std::optional<PulseSource> source(const std::string& name) {
    pa_context* context = ready();
    if (!context) return std::nullopt;
    struct Query {
      std::optional<PulseSource> entry;
      pa_threaded_mainloop* loop;
    } query{std::nullopt, loop_};
    pa_operation* op = pa_context_get_source_info_by_name(
        context, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
          auto* q = static_cast<Query*>(userdata);
          if (eol == 0 && info) q->entry = sourceOf(*info);
          if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (!await(op)) return std::nullopt;
    return query.entry;
  }

  DeviceObserverToken addObserver(DeviceChange change, std::function<void(const CaptureDevice&)> callback) {
    DeviceObserverToken token;
    {
      std::lock_guard<std::mutex> guard(observersMutex_);
      token = ++lastToken_;
      observers_[token] = Observer{change, std::move(callback)};
    }
    MainloopLock lock(loop_);
    subscribe();
    return token;
  }

  void removeObserver(DeviceObserverToken token) {
    std::lock_guard<std::mutex> guard(observersMutex_);
    observers_.erase(token);
  }

 private:
  // With the lock held: starts following the sources, once per context.
  void subscribe() {
    pa_context* context = ready();
    if (!context || subscribed_) return;
    subscribed_ = true;
    pa_context_set_subscribe_callback(context, &Connection::onSubscription, this);
    pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr);
    if (op) pa_operation_unref(op);
    // The sources present now are known without being announced, so that a later
    // removal can be told by name.
    op = pa_context_get_source_info_list(
        context,
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
          auto* self = static_cast<Connection*>(userdata);
          if (eol == 0 && info) {
            PulseSource entry = sourceOf(*info);
            self->sources_[info->index] = entry;
            // Back after the server went away: what it has now has come back.
            if (self->lost_ && isMicrophone(entry)) self->post(DeviceChange::Connected, deviceOf(entry));
          }
          if (eol != 0) {
            self->lost_ = false;
            pa_threaded_mainloop_signal(self->loop_, 0);
          }
        },
        this);
    if (!await(op)) subscribed_ = false;  // tried again on the next occasion
  }

  static void onContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    auto state = pa_context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(state)) {
      // The server went away: every device it had is gone for us, and comes back
      // (announced as connected) when a server answers again.
      bool wasFollowing = self->subscribed_;
      for (auto& [index, entry] : self->sources_)
        if (isMicrophone(entry)) self->post(DeviceChange::Disconnected, deviceOf(entry));
      self->sources_.clear();
      self->subscribed_ = false;
      if (wasFollowing) self->lost_ = true;
      if (self->lost_) self->scheduleReconnect();
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  // With the lock held: tries to follow the sources again a little later, from the
  // notification queue (connecting waits, which the mainloop's thread may not).
  void scheduleReconnect() {
    if (reconnectPending_) return;
    reconnectPending_ = true;
    std::weak_ptr<Connection> weak = weak_from_this();
    notifications_->asyncAfter(kReconnectSeconds, std::make_shared<WorkItem>([weak] {
      if (auto self = weak.lock()) self->reconnect();
    }));
  }

  void reconnect() {
    {
      std::lock_guard<std::mutex> guard(observersMutex_);
      if (observers_.empty()) {
        MainloopLock lock(loop_);
        reconnectPending_ = false;
        return;  // nobody listens any more
      }
    }
    MainloopLock lock(loop_);
    reconnectPending_ = false;
    subscribe();
    if (!subscribed_) scheduleReconnect();
  }

  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                             void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      auto it = self->sources_.find(index);
      if (it == self->sources_.end()) return;
      PulseSource entry = it->second;
      self->sources_.erase(it);
      if (isMicrophone(entry)) self->post(DeviceChange::Disconnected, deviceOf(entry));
      return;
    }
    if (kind != PA_SUBSCRIPTION_EVENT_NEW) return;
    pa_operation* op = pa_context_get_source_info_by_index(
        context, index,
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
          auto* self = static_cast<Connection*>(userdata);
          if (eol != 0 || !info) return;
          bool known = self->sources_.count(info->index) != 0;
          PulseSource entry = sourceOf(*info);
          self->sources_[info->index] = entry;
          if (!known && isMicrophone(entry)) self->post(DeviceChange::Connected, deviceOf(entry));
        },
        self);
    if (op) pa_operation_unref(op);
  }

  // Observers run on the notification queue, never on the mainloop's thread, so they
  // may call back into this layer. The observer list is read at delivery time, so a
  // removed observer hears nothing more.
  void post(DeviceChange change, CaptureDevice device) {
    std::weak_ptr<Connection> weak = weak_from_this();
    notifications_->async([weak, change, device] {
      auto self = weak.lock();
      if (!self) return;
      std::vector<std::function<void(const CaptureDevice&)>> callbacks;
      {
        std::lock_guard<std::mutex> guard(self->observersMutex_);
        for (auto& [token, observer] : self->observers_)
          if (observer.change == change) callbacks.push_back(observer.callback);
      }
      for (auto& callback : callbacks) callback(device);
    });
  }

  void dropContext() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    subscribed_ = false;
    sources_.clear();
  }

  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<SerialQueue> notifications_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  bool subscribed_ = false;
  bool lost_ = false;              // the server went away while we followed it
  bool reconnectPending_ = false;
  std::map<uint32_t, PulseSource> sources_;  // under the mainloop lock

  std::mutex observersMutex_;
  std::map<DeviceObserverToken, Observer> observers_;
  DeviceObserverToken lastToken_ = 0;
};

class PulseDeviceInput : public CaptureDeviceInput {
 public:
  explicit PulseDeviceInput(CaptureDevice device) : device_(std::move(device)) {}
  const CaptureDevice& device() const override { return device_; }

 private:
  CaptureDevice device_;
};

class PulseDataOutput : public AudioDataOutput {
 public:
  void setAudioSettings(const LinearPCMFormat& format) override {
    std::lock_guard<std::mutex> guard(mutex_);
    format_ = format;
  }
  void setSampleBufferDelegate(std::weak_ptr<AudioSampleDelegate> delegate,
                               std::shared_ptr<SerialQueue> queue) override {
    std::lock_guard<std::mutex> guard(mutex_);
    delegate_ = std::move(delegate);
    queue_ = std::move(queue);
  }
  LinearPCMFormat format() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return format_;
  }
  void deliver(AudioSampleBuffer buffer) {
    std::weak_ptr<AudioSampleDelegate> delegate;
    std::shared_ptr<SerialQueue> queue;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      delegate = delegate_;
      queue = queue_;
    }
    if (!queue) return;
    queue->async([delegate, buffer = std::move(buffer)] {
      if (auto d = delegate.lock()) d->captureOutputDidOutput(buffer);
    });
  }

 private:
  mutable std::mutex mutex_;
  LinearPCMFormat format_;
  std::weak_ptr<AudioSampleDelegate> delegate_;
  std::shared_ptr<SerialQueue> queue_;
};

// One record stream from one source into one data output. Lives on the mainloop's
// side: created, read and destroyed with the lock held.
struct Recording {
  Connection* connection = nullptr;
  pa_stream* stream = nullptr;
  std::shared_ptr<PulseDataOutput> output;
  LinearPCMFormat format;
  bool anchored = false;
  double anchor = 0;               // host seconds of the sample counted from
  std::int64_t framesSinceAnchor = 0;

  static void onState(pa_stream*, void* userdata) {
    auto* r = static_cast<Recording*>(userdata);
    pa_threaded_mainloop_signal(r->connection->loop(), 0);
  }

  static void onRead(pa_stream* s, size_t, void* userdata) {
    auto* r = static_cast<Recording*>(userdata);
    const std::size_t frameBytes = sizeof(std::int16_t) * std::size_t(r->format.channels);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      double arrival = r->connection->clock().now();
      pa_usec_t latency = 0;
      int negative = 0;
      const std::int64_t frames = std::int64_t(bytes / frameBytes);
      if (pa_stream_get_latency(s, &latency, &negative) != 0) {
        // Before the first timing report nobody knows when this sound was recorded;
        // it belongs to the very start of capture, before anything is recorded.
        r->anchored = false;
        pa_stream_drop(s);
        continue;
      }
      const double duration = double(frames) / r->format.sampleRate;
      // The first sample of this fragment was recorded `latency` ago. Sound cannot have
      // been recorded after it arrived, whatever a source reports (a pipe source
      // reports negative latencies): such an estimate is no later than the fragment
      // ending as it arrives.
      double latencySeconds = negative ? 0.0 : double(latency) / double(PA_USEC_PER_SEC);
      double measured = std::min(arrival - latencySeconds, arrival - duration);
      double predicted = r->anchor + double(r->framesSinceAnchor) / r->format.sampleRate;
      if (!r->anchored || std::fabs(measured - predicted) > kReanchorSeconds) {
        r->anchored = true;
        r->anchor = measured;
        r->framesSinceAnchor = 0;
        predicted = measured;
      }
      r->framesSinceAnchor += frames;
      if (data && frames > 0) {
        auto samples = std::make_shared<std::vector<std::int16_t>>(std::size_t(frames) * std::size_t(r->format.channels));
        std::memcpy(samples->data(), data, std::size_t(frames) * frameBytes);
        AudioSampleBuffer buffer;
        buffer.samples = std::move(samples);
        buffer.format = r->format;
        buffer.presentationTime = predicted;
        buffer.duration = duration;
        r->output->deliver(std::move(buffer));
      }
      // A hole (no data) only moves the timeline on.
      pa_stream_drop(s);
    }
  }
};

class PulseSession : public CaptureSession {
 public:
  explicit PulseSession(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~PulseSession() override {
    std::lock_guard<std::mutex> guard(mutex_);
    closeStream();
  }

  bool canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // One source per session: sound is recorded from one microphone.
    return input && dynamic_cast<PulseDeviceInput*>(input.get()) && inputs_.empty();
  }
  void addInput(std::shared_ptr<CaptureDeviceInput> input) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!input || !inputs_.empty()) return;
    inputs_.push_back(std::move(input));
    applyLocked();
  }
  void removeInput(const std::shared_ptr<CaptureDeviceInput>& input) override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase(inputs_, input);
    applyLocked();
  }
  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return inputs_;
  }
  bool canAddOutput(const std::shared_ptr<AudioDataOutput>& output) override {
    std::lock_guard<std::mutex> guard(mutex_);
    return output && dynamic_cast<PulseDataOutput*>(output.get()) && !output_;
  }
  void addOutput(std::shared_ptr<AudioDataOutput> output) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto pulse = std::dynamic_pointer_cast<PulseDataOutput>(output);
    if (!pulse || output_) return;
    output_ = std::move(pulse);
    applyLocked();
  }
  bool isRunning() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return running_;
  }
  void startRunning() override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (running_) return;
    running_ = true;
    applyLocked();
  }
  void stopRunning() override {
    std::lock_guard<std::mutex> guard(mutex_);
    running_ = false;
    closeStream();
  }
  std::optional<ErrorInfo> recordingError() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!running_ || inputs_.empty() || !output_) return std::nullopt;
    return error_;
  }

 private:
  // Brings the record stream in line with the committed configuration: one stream
  // from the input's source while running, none otherwise. A stream whose source
  // went away is replaced when the configuration is committed again.
  void applyLocked() {
    std::shared_ptr<CaptureDeviceInput> input = inputs_.empty() ? nullptr : inputs_.front();
    bool wanted = running_ && input && output_;
    if (!wanted) {
      closeStream();
      error_.reset();
      return;
    }
    if (recording_ && streamInput_ == input && streamAlive()) return;
    closeStream();
    error_ = openStream(input);
  }

  bool streamAlive() {
    MainloopLock lock(connection_->loop());
    return recording_ && PA_STREAM_IS_GOOD(pa_stream_get_state(recording_->stream));
  }

  // Empty when the stream records; otherwise why not.
  std::optional<ErrorInfo> openStream(const std::shared_ptr<CaptureDeviceInput>& input) {
    const std::string& source = input->device().uniqueId;
    auto refused = [&](int code, const std::string& why) {
      return ErrorInfo{kErrorDomain, code, "无法从麦克风“" + source + "”录音：" + why + "。"};
    };
    MainloopLock lock(connection_->loop());
    pa_context* context = connection_->ready();
    if (!context) return refused(PA_ERR_CONNECTIONREFUSED, "声音服务没有响应");
    LinearPCMFormat format = output_->format();
    format.bitDepth = 16;
    format.isFloat = false;
    format.isBigEndian = false;
    format.isNonInterleaved = false;
    pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(format.sampleRate), uint8_t(format.channels)};
    if (!pa_sample_spec_valid(&spec)) return refused(PA_ERR_INVALID, "不支持的声音格式");
    pa_stream* stream = pa_stream_new(context, "Clipvane recording", &spec, nullptr);
    if (!stream) return refused(pa_context_errno(context), pa_strerror(pa_context_errno(context)));
    auto recording = std::make_unique<Recording>();
    recording->connection = connection_.get();
    recording->stream = stream;
    recording->output = output_;
    recording->format = format;
    pa_stream_set_state_callback(stream, &Recording::onState, recording.get());
    pa_stream_set_read_callback(stream, &Recording::onRead, recording.get());
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(pa_usec_to_bytes(pa_usec_t(kFragmentSeconds * PA_USEC_PER_SEC), &spec));
    // Never follow the server to another source when ours goes away: that would
    // record some other device (or an output's monitor) under the chosen name.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                   PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
    recording_ = std::move(recording);
    streamInput_ = input;
    if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
      int code = pa_context_errno(context);
      closeStreamLocked();
      return refused(code, pa_strerror(code));
    }
    connection_->waitFor([&] {
      auto state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
      int code = pa_context_errno(context);
      closeStreamLocked();
      return refused(code, code ? pa_strerror(code) : "声音服务没有及时响应");
    }
    return std::nullopt;
  }

  void closeStream() {
    if (!recording_) return;
    MainloopLock lock(connection_->loop());
    closeStreamLocked();
  }

  void closeStreamLocked() {
    if (!recording_) return;
    pa_stream* stream = recording_->stream;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    recording_.reset();
    streamInput_.reset();
  }

  std::shared_ptr<Connection> connection_;
  mutable std::mutex mutex_;
  bool running_ = false;
  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs_;
  std::shared_ptr<PulseDataOutput> output_;
  std::unique_ptr<Recording> recording_;
  std::shared_ptr<CaptureDeviceInput> streamInput_;
  std::optional<ErrorInfo> error_;  // of the latest attempt to open the stream
};

class PulseMicrophoneCapture : public MicrophoneCapture {
 public:
  explicit PulseMicrophoneCapture(std::shared_ptr<Dispatcher> dispatcher)
      : dispatcher_(dispatcher), connection_(std::make_shared<Connection>(std::move(dispatcher))) {}

  // Nobody asks on this platform: the sound server decides who may record.
  MicrophoneAuthorization authorizationStatus() override { return MicrophoneAuthorization::Authorized; }
  void requestAccess(std::function<void(bool)> completion) override {
    dispatcher_->global([completion = std::move(completion)] { completion(true); });
  }

  std::shared_ptr<const CaptureDevice> deviceWithUniqueId(const std::string& uniqueId) override {
    if (!connection_->loop()) return nullptr;
    MainloopLock lock(connection_->loop());
    auto entry = connection_->source(uniqueId);
    if (!entry || !isMicrophone(*entry)) return nullptr;
    return std::make_shared<const CaptureDevice>(deviceOf(*entry));
  }

  std::shared_ptr<CaptureDeviceInput> makeDeviceInput(const std::shared_ptr<const CaptureDevice>& device) override {
    std::optional<PulseSource> entry;
    if (device && connection_->loop()) {
      MainloopLock lock(connection_->loop());
      entry = connection_->source(device->uniqueId);
    }
    if (!entry || !isMicrophone(*entry))
      throw PlatformError(kErrorDomain, PA_ERR_NOENTITY,
                          "无法打开麦克风“" + (device ? device->uniqueId : std::string()) + "”。");
    return std::make_shared<PulseDeviceInput>(deviceOf(*entry));
  }

  std::shared_ptr<CaptureSession> makeSession() override { return std::make_shared<PulseSession>(connection_); }
  std::shared_ptr<AudioDataOutput> makeAudioDataOutput() override { return std::make_shared<PulseDataOutput>(); }

  DeviceObserverToken addDeviceObserver(DeviceChange change,
                                        std::function<void(const CaptureDevice&)> observer) override {
    if (!connection_->loop()) return 0;
    return connection_->addObserver(change, std::move(observer));
  }
  void removeDeviceObserver(DeviceObserverToken token) override { connection_->removeObserver(token); }

 private:
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<MicrophoneCapture> makePulseMicrophoneCapture(std::shared_ptr<Dispatcher> dispatcher) {
  return std::make_shared<PulseMicrophoneCapture>(std::move(dispatcher));
}

}  // namespace clipvane::platform::linux_impl
