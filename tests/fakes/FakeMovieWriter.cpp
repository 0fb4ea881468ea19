/*
 * Takes a recorded movie through the writer's states and keeps what is appended on the way. Audio
 * comes in through the writer input and frames through the adaptor, and both are accepted only
 * between startWriting and the end of writing. finishWriting settles the outcome later on a queue,
 * while cancelWriting and a failed start change the status at once. The factory makes the writers
 * and keeps them for the test to look at.
 */
#include "fakes/FakeMovieWriter.h"

#include <filesystem>
#include <fstream>

namespace clipvane::fakes {

using namespace platform;

namespace {

class FakeAdaptor : public PixelBufferAdaptor {
 public:
  explicit FakeAdaptor(std::weak_ptr<FakeMovieWriter> writer) : writer_(std::move(writer)) {}
  bool append(const PixelBuffer& buffer, MediaTime time) override {
    // The adaptor does not keep its writer alive; once the writer is gone, appends just return
    // false.
    auto writer = writer_.lock();
    return writer && writer->appendFrame(buffer, time);
  }

 private:
  std::weak_ptr<FakeMovieWriter> writer_;
};

}  // namespace

bool FakeWriterInput::appendAudio(const AudioSamples& samples) {
  // Readiness is not checked, so samples appended while ready is false are still recorded.
  if (type_ != MediaType::Audio || writer_.status() != WriterStatus::Writing || finished || writer_.failAppends)
    return false;
  audio.push_back(samples);
  return true;
}

std::shared_ptr<MovieWriterInput> FakeMovieWriter::makeVideoInput(const VideoOutputSettings& settings) {
  videoSettings = settings;
  videoInput = std::make_shared<FakeWriterInput>(*this, MediaType::Video);
  return videoInput;
}

std::shared_ptr<MovieWriterInput> FakeMovieWriter::makeAudioInput(const AudioOutputSettings& settings) {
  audioSettings = settings;
  audioInput = std::make_shared<FakeWriterInput>(*this, MediaType::Audio);
  return audioInput;
}

bool FakeMovieWriter::canAddInput(const std::shared_ptr<MovieWriterInput>& input) {
  // Inputs can be added only before startWriting or any other change of status.
  if (status_ != WriterStatus::Unknown) return false;
  return input->mediaType() == MediaType::Video ? !refuseVideoInput : !refuseAudioInput;
}

std::shared_ptr<PixelBufferAdaptor> FakeMovieWriter::makePixelBufferAdaptor(std::shared_ptr<MovieWriterInput>,
                                                                            const PixelBufferAttributes& attributes) {
  adaptorAttributes = attributes;
  return std::make_shared<FakeAdaptor>(weak_from_this());
}

bool FakeMovieWriter::startWriting() {
  if (failStart) {
    status_ = WriterStatus::Failed;
    error_ = startError;
    return false;
  }
  status_ = WriterStatus::Writing;
  // The unnamed stream creates the file, or empties an existing one, and closes it at the end of
  // the statement.
  std::ofstream(path, std::ios::binary);
  return true;
}

bool FakeMovieWriter::appendFrame(const PixelBuffer& buffer, MediaTime time) {
  // videoInput is null until makeVideoInput is called, and frames are then accepted on status
  // alone.
  if (status_ != WriterStatus::Writing || failAppends || (videoInput && videoInput->finished)) return false;
  frames.push_back(AppendedFrame{buffer, time});
  return true;
}

void FakeMovieWriter::finishWriting(std::function<void()> completion) {
  ++finishCalls;
  // Keeps the writer alive until the completion has run, even if the caller lets go of it during
  // the delay.
  auto self = shared_from_this();
  auto item = std::make_shared<WorkItem>([self, completion] {
    // The outcome is read when the item runs, so it can still be scripted during the delay. A
    // writer cancelled meanwhile stays Cancelled unless finishFails is set, and the completion is
    // called either way.
    if (self->finishFails) {
      self->status_ = WriterStatus::Failed;
      self->error_ = self->finishError;
    } else if (self->status_ == WriterStatus::Writing) {
      self->status_ = WriterStatus::Completed;
    }
    completion();
  });
  // Completions arrive on a thread of the writer's: here, a queue of its own.
  if (!completionQueue_) completionQueue_ = dispatcher_->makeQueue("fake.writer");
  completionQueue_->asyncAfter(finishDelay, item);
}

void FakeMovieWriter::cancelWriting() {
  ++cancelCalls;
  status_ = WriterStatus::Cancelled;
  // The error_code overload keeps a missing file from throwing, as when cancelling before
  // startWriting.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::shared_ptr<MovieWriter> FakeMovieWriterFactory::makeWriter(const std::string& path, const std::string& fileType) {
  fileTypes.push_back(fileType);
  // The file type is already recorded here, but a refused writer never enters writers.
  if (makeError) throw PlatformError(*makeError);
  auto writer = std::make_shared<FakeMovieWriter>(dispatcher_, path);
  if (configure) configure(*writer);
  writers.push_back(writer);
  return writer;
}

}  // namespace clipvane::fakes
