#pragma once
// A movie writer that records what it is asked to do. Readiness, append failures,
// start failures and the outcome of finishing are scripted; finishing completes
// `finishDelay` seconds later on the dispatcher's clock. startWriting creates an
// empty file at the path and cancelWriting removes it, like the real writer.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/MovieWriter.h"

namespace clipvane::fakes {

// FakeWriterInput refers to the writer before it is defined, which is also why appendAudio has its
// body in the .cpp file.
class FakeMovieWriter;

// An input holds a plain reference to its writer and does not keep it alive, so audio must not be
// appended once the writer is destroyed.
class FakeWriterInput : public platform::MovieWriterInput {
 public:
  FakeWriterInput(FakeMovieWriter& writer, platform::MediaType type) : writer_(writer), type_(type) {}
  platform::MediaType mediaType() const override { return type_; }
  void setExpectsMediaDataInRealTime(bool realTime) override { expectsRealTime = realTime; }
  bool isReadyForMoreMediaData() const override { return ready; }
  bool appendAudio(const platform::AudioSamples& samples) override;
  void markAsFinished() override { finished = true; }

  // Only reported to the caller; neither kind of append looks at it.
  bool ready = true;
  bool expectsRealTime = false;
  // Closes this input alone: a finished video input stops frames while audio can still be
  // appended, and the other way round.
  bool finished = false;
  std::vector<platform::AudioSamples> audio;

 private:
  FakeMovieWriter& writer_;
  platform::MediaType type_;
};

// One accepted frame with its time as given; nothing checks that times increase.
struct AppendedFrame {
  platform::PixelBuffer buffer;
  platform::MediaTime time;
};

class FakeMovieWriter : public platform::MovieWriter, public std::enable_shared_from_this<FakeMovieWriter> {
 public:
  FakeMovieWriter(std::shared_ptr<platform::Dispatcher> dispatcher, std::string path)
      : path(std::move(path)), dispatcher_(std::move(dispatcher)) {}

  void setMovieFragmentInterval(platform::MediaTime interval) override { fragmentInterval = interval; }
  std::shared_ptr<platform::MovieWriterInput> makeVideoInput(const platform::VideoOutputSettings& settings) override;
  std::shared_ptr<platform::MovieWriterInput> makeAudioInput(const platform::AudioOutputSettings& settings) override;
  bool canAddInput(const std::shared_ptr<platform::MovieWriterInput>& input) override;
  void addInput(std::shared_ptr<platform::MovieWriterInput> input) override { inputs.push_back(input); }
  std::shared_ptr<platform::PixelBufferAdaptor> makePixelBufferAdaptor(
      std::shared_ptr<platform::MovieWriterInput> videoInput, const platform::PixelBufferAttributes& attributes) override;
  bool startWriting() override;
  void startSession(platform::MediaTime time) override { sessionStart = time; }
  void endSession(platform::MediaTime time) override { sessionEnd = time; }
  void finishWriting(std::function<void()> completion) override;
  void cancelWriting() override;
  platform::WriterStatus status() const override { return status_; }
  // Scripted, or by default every frame appended so far.
  double playableSeconds() const override { return playable ? *playable : double(frames.size()) / 30; }
  std::optional<platform::ErrorInfo> error() const override { return error_; }

  // Scripting.
  void fail(std::optional<platform::ErrorInfo> error) {
    // Takes effect at once from any state: later appends return false, and finishWriting keeps
    // this status and error unless finishFails is set.
    status_ = platform::WriterStatus::Failed;
    error_ = std::move(error);
  }
  bool refuseVideoInput = false;
  bool refuseAudioInput = false;
  bool failStart = false;
  // Used only with failStart. Left empty, the writer fails without an error to report.
  std::optional<platform::ErrorInfo> startError;
  // Refuses both audio and frames while the status stays Writing, unlike fail().
  bool failAppends = false;
  bool finishFails = false;
  std::optional<platform::ErrorInfo> finishError;
  // Read when finishWriting is called, so a later change does not move a completion already
  // scheduled.
  double finishDelay = 0.1;
  // Overrides playableSeconds. While empty, the answer follows the frame count at 30 per second:
  // 45 frames give 1.5 seconds.
  std::optional<double> playable;

  // Observations.
  const std::string path;
  platform::MediaTime fragmentInterval;
  std::optional<platform::VideoOutputSettings> videoSettings;
  std::optional<platform::AudioOutputSettings> audioSettings;
  std::optional<platform::PixelBufferAttributes> adaptorAttributes;
  std::vector<std::shared_ptr<platform::MovieWriterInput>> inputs;
  // The latest input made, whether or not it was added; inputs holds the added ones.
  std::shared_ptr<FakeWriterInput> videoInput;
  std::shared_ptr<FakeWriterInput> audioInput;
  std::vector<AppendedFrame> frames;
  // Empty until startSession, which tells a session starting at time zero from none at all.
  std::optional<platform::MediaTime> sessionStart;
  std::optional<platform::MediaTime> sessionEnd;
  int finishCalls = 0;
  int cancelCalls = 0;

  // Public because the adaptor, a separate class, hands its frames over through it.
  bool appendFrame(const platform::PixelBuffer& buffer, platform::MediaTime time);

 private:
  std::shared_ptr<platform::Dispatcher> dispatcher_;
  // Made by the first finishWriting and reused by later ones.
  std::shared_ptr<platform::SerialQueue> completionQueue_;
  platform::WriterStatus status_ = platform::WriterStatus::Unknown;
  std::optional<platform::ErrorInfo> error_;
};

class FakeMovieWriterFactory : public platform::MovieWriterFactory {
 public:
  explicit FakeMovieWriterFactory(std::shared_ptr<platform::Dispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}
  std::shared_ptr<platform::MovieWriter> makeWriter(const std::string& path, const std::string& fileType) override;

  // Scripting: applied to every new writer.
  std::optional<platform::ErrorInfo> makeError;
  std::function<void(FakeMovieWriter&)> configure;
  // Observations.
  std::vector<std::string> fileTypes;
  // Strong references, so a writer and its records can be examined after the code that asked for
  // it has let go.
  std::vector<std::shared_ptr<FakeMovieWriter>> writers;

 private:
  std::shared_ptr<platform::Dispatcher> dispatcher_;
};

}  // namespace clipvane::fakes
