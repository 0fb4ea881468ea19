#pragma once
// Microphone capture for recordings: permission, devices looked up by unique id, a
// capture session with one device input and one data output that hands linear PCM
// sound to a delegate on a queue of the caller's, and notifications when devices
// come and go.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Error.h"

namespace clipvane::platform {

enum class MicrophoneAuthorization : int { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

// Delivery format of a data output. Samples are always signed 16-bit integers.
struct LinearPCMFormat {
  double sampleRate = 48000;
  int channels = 1;
  int bitDepth = 16;
  bool isFloat = false;
  bool isBigEndian = false;
  bool isNonInterleaved = false;
  bool operator==(const LinearPCMFormat&) const = default;
};

// Captured sound, interleaved. The samples are shared, never copied, when a buffer
// is handed on with other timing.
struct AudioSampleBuffer {
  std::shared_ptr<const std::vector<std::int16_t>> samples;
  LinearPCMFormat format;
  double presentationTime = 0;  // host seconds of the first sample
  double duration = 0;          // seconds
  bool dataReady = true;

  std::int64_t frameCount() const {
    if (!samples || format.channels <= 0) return 0;
    return static_cast<std::int64_t>(samples->size()) / format.channels;
  }
};

struct CaptureDevice {
  std::string uniqueId;
  std::string localizedName;
  bool hasAudio = true;
};

// A device attached to a session as its source of sound.
class CaptureDeviceInput {
 public:
  virtual ~CaptureDeviceInput() = default;
  virtual const CaptureDevice& device() const = 0;
};

class AudioSampleDelegate {
 public:
  virtual ~AudioSampleDelegate() = default;
  virtual void captureOutputDidOutput(const AudioSampleBuffer& buffer) = 0;
};

class AudioDataOutput {
 public:
  virtual ~AudioDataOutput() = default;
  virtual void setAudioSettings(const LinearPCMFormat& format) = 0;
  // Buffers go to `delegate` (held weakly) on `queue`, in capture order.
  virtual void setSampleBufferDelegate(std::weak_ptr<AudioSampleDelegate> delegate,
                                       std::shared_ptr<SerialQueue> queue) = 0;
};

// Each change takes effect at once. A running session whose device went away keeps
// running without sound and records again once an input for a present device is
// added.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  virtual bool canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) = 0;
  virtual void addInput(std::shared_ptr<CaptureDeviceInput> input) = 0;
  virtual void removeInput(const std::shared_ptr<CaptureDeviceInput>& input) = 0;
  virtual std::vector<std::shared_ptr<CaptureDeviceInput>> inputs() const = 0;
  virtual bool canAddOutput(const std::shared_ptr<AudioDataOutput>& output) = 0;
  virtual void addOutput(std::shared_ptr<AudioDataOutput> output) = 0;
  virtual bool isRunning() const = 0;
  // Both return once the session has started or stopped.
  virtual void startRunning() = 0;
  virtual void stopRunning() = 0;
  // Why the session, running with an input, records nothing from it (the sound
  // server refused to record from the device, or is gone); empty while it records or
  // has nothing to record.
  virtual std::optional<ErrorInfo> recordingError() const = 0;
};

enum class DeviceChange { Connected, Disconnected };
using DeviceObserverToken = std::uint64_t;

class MicrophoneCapture {
 public:
  virtual ~MicrophoneCapture() = default;
  virtual MicrophoneAuthorization authorizationStatus() = 0;
  // `completion` runs once, on a thread of the platform's.
  virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
  // Empty when no such device exists now.
  virtual std::shared_ptr<const CaptureDevice> deviceWithUniqueId(const std::string& uniqueId) = 0;
  // Throws PlatformError when the device cannot be opened.
  virtual std::shared_ptr<CaptureDeviceInput> makeDeviceInput(const std::shared_ptr<const CaptureDevice>& device) = 0;
  // A new session with nothing attached; making one touches no device or server.
  virtual std::shared_ptr<CaptureSession> makeSession() = 0;
  virtual std::shared_ptr<AudioDataOutput> makeAudioDataOutput() = 0;
  // `observer` runs on a thread of the platform's for every device that appears or
  // goes away, until the token is removed.
  virtual DeviceObserverToken addDeviceObserver(DeviceChange change,
                                                std::function<void(const CaptureDevice&)> observer) = 0;
  virtual void removeDeviceObserver(DeviceObserverToken token) = 0;
};

}  // namespace clipvane::platform
