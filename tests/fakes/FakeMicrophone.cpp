/*
 * Plays a scripted microphone on the dispatcher's clock: devices come and go, notices reach
 * observers, and sample buffers arrive at times the test sets. The ...At methods only schedule;
 * their effects happen when the dispatcher runs the block, against the state of that moment.
 * Blocks that need this object hold it weakly, so pending events neither keep it alive nor run on
 * a destroyed one. Devices, observers and sessions are shared by all these blocks, and deliverAt()
 * is where they meet, passing buffers from a plugged device through a running session to its
 * outputs.
 */
#include "fakes/FakeMicrophone.h"

namespace clipvane::fakes {

using namespace platform;

void FakeMicrophoneCapture::requestAccess(std::function<void(bool)> completion) {
  ++requestCalls;
  // The answer is fixed at the time of the request; changing accessAnswer during the delay does
  // not affect it.
  bool answer = accessAnswer;
  dispatcher_->at(dispatcher_->now() + accessDelay, nullptr, [completion, answer] { completion(answer); });
}

std::shared_ptr<const CaptureDevice> FakeMicrophoneCapture::deviceWithUniqueId(const std::string& uniqueId) {
  ++lookupCalls;
  auto it = devices_.find(uniqueId);
  if (it == devices_.end() || !it->second.plugged) return nullptr;
  return std::make_shared<const CaptureDevice>(it->second.device);
}

std::shared_ptr<CaptureDeviceInput> FakeMicrophoneCapture::makeDeviceInput(
    const std::shared_ptr<const CaptureDevice>& device) {
  ++inputCalls;
  if (inputError) throw PlatformError(*inputError);
  if (!device) throw PlatformError("FakeMicrophone", 1, "没有设备。");
  auto it = devices_.find(device->uniqueId);
  // The input remembers the device's current epoch. An unknown device gets -1, which matches no
  // epoch, as those start at 0 and go up.
  return std::make_shared<FakeDeviceInput>(*device, it == devices_.end() ? -1 : it->second.epoch);
}

std::shared_ptr<CaptureSession> FakeMicrophoneCapture::makeSession() {
  ++sessionCalls;
  auto session = std::make_shared<FakeCaptureSession>();
  // The accept flags are copied now, so later changes to them affect only sessions made
  // afterwards.
  session->acceptInputs = sessionsAcceptInputs;
  session->acceptOutputs = sessionsAcceptOutputs;
  sessions.push_back(session);
  return session;
}

std::shared_ptr<AudioDataOutput> FakeMicrophoneCapture::makeAudioDataOutput() {
  return std::make_shared<FakeDataOutput>();
}

DeviceObserverToken FakeMicrophoneCapture::addDeviceObserver(DeviceChange change,
                                                             std::function<void(const CaptureDevice&)> observer) {
  auto token = ++lastToken_;
  observers_[token] = {change, std::move(observer)};
  return token;
}

void FakeMicrophoneCapture::removeDeviceObserver(DeviceObserverToken token) { observers_.erase(token); }

void FakeMicrophoneCapture::addDevice(const std::string& uniqueId, const std::string& name, bool hasAudio) {
  devices_[uniqueId] = Device{CaptureDevice{uniqueId, name, hasAudio}, true, 0};
}

void FakeMicrophoneCapture::unplugAt(double t, const std::string& uniqueId) {
  std::weak_ptr<FakeMicrophoneCapture> weak = weak_from_this();
  dispatcher_->at(t, nullptr, [weak, uniqueId] {
    auto self = weak.lock();
    if (!self || !self->devices_.count(uniqueId)) return;
    auto& device = self->devices_[uniqueId];
    // The state changes before the notice goes out, so an observer that looks the device up
    // already finds it gone.
    device.plugged = false;
    self->post(DeviceChange::Disconnected, device.device);
  });
}

void FakeMicrophoneCapture::replugAt(double t, const std::string& uniqueId) {
  std::weak_ptr<FakeMicrophoneCapture> weak = weak_from_this();
  dispatcher_->at(t, nullptr, [weak, uniqueId] {
    auto self = weak.lock();
    if (!self || !self->devices_.count(uniqueId)) return;
    auto& device = self->devices_[uniqueId];
    if (device.plugged) return;
    device.plugged = true;
    // A new epoch cuts off inputs made before the replug: one made at epoch 0 gets no buffers once
    // the device is at 1, and the client has to make a new input.
    ++device.epoch;
    self->post(DeviceChange::Connected, device.device);
  });
}

// Sends the notice alone: the plugged state stays as it was, and the device need not have been
// added.
void FakeMicrophoneCapture::notifyAt(double t, DeviceChange change, const CaptureDevice& device) {
  std::weak_ptr<FakeMicrophoneCapture> weak = weak_from_this();
  dispatcher_->at(t, nullptr, [weak, change, device] {
    if (auto self = weak.lock()) self->post(change, device);
  });
}

// The observers are picked at postTime but called at deliverTime. With times 1.0 and 1.5, an
// observer removed at 1.2 is still called, which imitates a notice already under way.
void FakeMicrophoneCapture::notifyLateAt(double postTime, double deliverTime, DeviceChange change,
                                         const std::string& uniqueId) {
  std::weak_ptr<FakeMicrophoneCapture> weak = weak_from_this();
  dispatcher_->at(postTime, nullptr, [weak, deliverTime, change, uniqueId] {
    auto self = weak.lock();
    if (!self || !self->devices_.count(uniqueId)) return;
    std::vector<std::function<void(const CaptureDevice&)>> callbacks;
    for (auto& [token, observer] : self->observers_)
      if (observer.first == change) callbacks.push_back(observer.second);
    CaptureDevice device = self->devices_[uniqueId].device;
    self->dispatcher_->at(deliverTime, nullptr, [callbacks, device] {
      for (auto& callback : callbacks) callback(device);
    });
  });
}

void FakeMicrophoneCapture::post(DeviceChange change, const CaptureDevice& device) {
  // Observers are read at delivery time, like a notification centre does.
  std::weak_ptr<FakeMicrophoneCapture> weak = weak_from_this();
  dispatcher_->global([weak, change, device] {
    auto self = weak.lock();
    if (!self) return;
    // The callbacks are copied out first, because one of them may add or remove observers, and
    // that must not disturb the loop over the map.
    std::vector<std::function<void(const CaptureDevice&)>> callbacks;
    for (auto& [token, observer] : self->observers_)
      if (observer.first == change) callbacks.push_back(observer.second);
    for (auto& callback : callbacks) callback(device);
  });
}

void FakeMicrophoneCapture::deliverAt(double arrival, double presentationTime, int frames, std::int16_t value) {
  std::weak_ptr<FakeMicrophoneCapture> weak = weak_from_this();
  dispatcher_->at(arrival, nullptr, [weak, presentationTime, frames, value] {
    auto self = weak.lock();
    if (!self) return;
    for (auto& session : self->sessions) {
      if (!session->running || session->inputList.empty()) continue;
      auto input = std::dynamic_pointer_cast<FakeDeviceInput>(session->inputList.front());
      if (!input) continue;
      auto it = self->devices_.find(input->device().uniqueId);
      // Checked at arrival, so buffers scheduled earlier are dropped if the device has been
      // unplugged or replugged since.
      if (it == self->devices_.end() || !it->second.plugged || it->second.epoch != input->epoch) continue;
      for (auto& output : session->outputs) {
        if (!output || !output->queue) continue;
        AudioSampleBuffer buffer;
        buffer.format = output->settings.value_or(LinearPCMFormat{});
        buffer.samples = std::make_shared<const std::vector<std::int16_t>>(
            std::size_t(frames) * std::size_t(buffer.format.channels), value);
        buffer.presentationTime = presentationTime;
        buffer.duration = double(frames) / buffer.format.sampleRate;
        // Counts buffers queued, even if the delegate is gone by the time the queue runs.
        ++self->delivered;
        std::weak_ptr<AudioSampleDelegate> delegate = output->delegate;
        output->queue->async([delegate, buffer] {
          if (auto d = delegate.lock()) d->captureOutputDidOutput(buffer);
        });
      }
    }
  });
}

// Schedules back-to-back buffers that fit wholly between from and until, each arriving latency
// after its last frame. With 0, 0.03, 480 frames and latency 0.005, buffers start at 0, 0.01 and
// 0.02 and arrive at 0.015, 0.025 and 0.035. frames must be positive, or start would never
// advance.
void FakeMicrophoneCapture::streamBetween(double from, double until, int frames, double latency, std::int16_t value) {
  const double length = double(frames) / 48000.0;
  for (std::int64_t k = 0;; ++k) {
    // Multiplying rather than adding up keeps rounding errors from growing; the 1e-12 below keeps
    // a last buffer that ends right at until.
    double start = from + double(k) * length;
    if (start + length > until + 1e-12) break;
    deliverAt(start + length + latency, start, frames, value);
  }
}

}  // namespace clipvane::fakes
