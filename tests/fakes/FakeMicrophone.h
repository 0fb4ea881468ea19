#pragma once
// Scriptable microphones on the virtual clock: devices that can be unplugged and
// plugged back at chosen instants, a permission answer, refusals at every step of a
// session's configuration, and sound buffers delivered at chosen virtual times.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Microphone.h"
#include "fakes/VirtualDispatcher.h"

namespace clipvane::fakes {

class FakeMicrophoneCapture;

class FakeDeviceInput : public platform::CaptureDeviceInput {
 public:
  FakeDeviceInput(platform::CaptureDevice device, int epoch) : epoch(epoch), device_(std::move(device)) {}
  const platform::CaptureDevice& device() const override { return device_; }
  // The device's plug-in count when the input was made: an input made before an
  // unplugging stays dead after the device returns, as a real one does.
  const int epoch;

 private:
  platform::CaptureDevice device_;
};

class FakeDataOutput : public platform::AudioDataOutput {
 public:
  void setAudioSettings(const platform::LinearPCMFormat& format) override { settings = format; }
  void setSampleBufferDelegate(std::weak_ptr<platform::AudioSampleDelegate> delegate,
                               std::shared_ptr<platform::SerialQueue> queue) override {
    this->delegate = std::move(delegate);
    this->queue = std::move(queue);
  }

  std::optional<platform::LinearPCMFormat> settings;
  std::weak_ptr<platform::AudioSampleDelegate> delegate;
  std::shared_ptr<platform::SerialQueue> queue;
};

class FakeCaptureSession : public platform::CaptureSession {
 public:
  bool canAddInput(const std::shared_ptr<platform::CaptureDeviceInput>&) override { return acceptInputs; }
  void addInput(std::shared_ptr<platform::CaptureDeviceInput> input) override {
    ++addCalls;
    inputList.push_back(std::move(input));
  }
  void removeInput(const std::shared_ptr<platform::CaptureDeviceInput>& input) override {
    ++removeCalls;
    std::erase(inputList, input);
  }
  std::vector<std::shared_ptr<platform::CaptureDeviceInput>> inputs() const override { return inputList; }
  bool canAddOutput(const std::shared_ptr<platform::AudioDataOutput>&) override { return acceptOutputs; }
  void addOutput(std::shared_ptr<platform::AudioDataOutput> output) override {
    outputs.push_back(std::dynamic_pointer_cast<FakeDataOutput>(output));
  }
  bool isRunning() const override { return running; }
  void startRunning() override {
    ++startCalls;
    running = true;
  }
  void stopRunning() override {
    ++stopCalls;
    running = false;
  }
  std::optional<platform::ErrorInfo> recordingError() const override { return running ? failure : std::nullopt; }
  // Scripted: what a running session reports.
  std::optional<platform::ErrorInfo> failure;

  // Scripted.
  bool acceptInputs = true;
  bool acceptOutputs = true;
  // Observed.
  int addCalls = 0, removeCalls = 0, startCalls = 0, stopCalls = 0;
  bool running = false;
  std::vector<std::shared_ptr<platform::CaptureDeviceInput>> inputList;
  std::vector<std::shared_ptr<FakeDataOutput>> outputs;
};

class FakeMicrophoneCapture : public platform::MicrophoneCapture,
                              public std::enable_shared_from_this<FakeMicrophoneCapture> {
 public:
  explicit FakeMicrophoneCapture(std::shared_ptr<VirtualDispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}

  // platform::MicrophoneCapture
  platform::MicrophoneAuthorization authorizationStatus() override {
    ++statusCalls;
    return authorization;
  }
  void requestAccess(std::function<void(bool)> completion) override;
  std::shared_ptr<const platform::CaptureDevice> deviceWithUniqueId(const std::string& uniqueId) override;
  std::shared_ptr<platform::CaptureDeviceInput> makeDeviceInput(
      const std::shared_ptr<const platform::CaptureDevice>& device) override;
  std::shared_ptr<platform::CaptureSession> makeSession() override;
  std::shared_ptr<platform::AudioDataOutput> makeAudioDataOutput() override;
  platform::DeviceObserverToken addDeviceObserver(platform::DeviceChange change,
                                                  std::function<void(const platform::CaptureDevice&)> observer) override;
  void removeDeviceObserver(platform::DeviceObserverToken token) override;

  // Scripting.
  void addDevice(const std::string& uniqueId, const std::string& name = "Fake microphone", bool hasAudio = true);
  // The device goes away (or comes back) at virtual time `t`: from then on its sound
  // stops (or flows again into a session that attached it anew) and the observers hear
  // of it on a platform thread.
  void unplugAt(double t, const std::string& uniqueId);
  void replugAt(double t, const std::string& uniqueId);
  // A notification about a device that is none of ours.
  void notifyAt(double t, platform::DeviceChange change, const platform::CaptureDevice& device);
  // A notification that picks its observers at `postTime` but reaches them only at
  // `deliverTime`, as one that was on its way while an observer was being removed.
  void notifyLateAt(double postTime, double deliverTime, platform::DeviceChange change, const std::string& uniqueId);
  // At virtual time `arrival`, every running session whose input device is plugged
  // in gets one buffer of `frames` samples of `value` stamped `presentationTime`.
  void deliverAt(double arrival, double presentationTime, int frames, std::int16_t value = 1000);
  // Contiguous buffers of `frames` samples from `from` to `until`, each arriving
  // `latency` seconds after its last sample.
  void streamBetween(double from, double until, int frames = 480, double latency = 0.01, std::int16_t value = 1000);

  platform::MicrophoneAuthorization authorization = platform::MicrophoneAuthorization::Authorized;
  bool accessAnswer = true;
  double accessDelay = 0.5;                   // virtual seconds until the user answers
  std::optional<platform::ErrorInfo> inputError;  // makeDeviceInput throws it
  // Refusals applied to every session made from now on.
  bool sessionsAcceptInputs = true;
  bool sessionsAcceptOutputs = true;

  // Observations.
  int statusCalls = 0, requestCalls = 0, lookupCalls = 0, inputCalls = 0, sessionCalls = 0;
  std::vector<std::shared_ptr<FakeCaptureSession>> sessions;
  std::size_t observerCount() const { return observers_.size(); }
  int delivered = 0;  // buffers handed to delegates

 private:
  void post(platform::DeviceChange change, const platform::CaptureDevice& device);

  std::shared_ptr<VirtualDispatcher> dispatcher_;
  struct Device {
    platform::CaptureDevice device;
    bool plugged = true;
    int epoch = 0;
  };
  std::map<std::string, Device> devices_;
  std::map<platform::DeviceObserverToken,
           std::pair<platform::DeviceChange, std::function<void(const platform::CaptureDevice&)>>>
      observers_;
  platform::DeviceObserverToken lastToken_ = 0;
};

}  // namespace clipvane::fakes
