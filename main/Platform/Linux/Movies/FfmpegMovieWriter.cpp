// The movie writer on FFmpeg: libavformat's MP4 muxer, H.264 from libx264 and AAC
// from FFmpeg's own encoder, both through libavcodec; libswscale turns BGRA frames
// into BT.709 4:2:0.
//
// Appends queue the media; one thread per writer converts, encodes and muxes. The
// file is fragmented: an empty moov first, then a fragment cut on every boundary of
// the fragment interval. A process that dies keeps a movie that plays up to its last
// fragment, and each fragment reaches the file as soon as it is cut.
//
// A fragment need not begin with a key frame: the file is only ever read from its
// start (a player, or the movie a killed process left), and key frames keep their
// own interval. A key frame forced on each boundary as well would cost a whole
// picture more every fragment, which on a still screen is most of what the movie
// costs.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <variant>

#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/Movies/FragmentedMp4Header.h"
#include "Platform/MovieWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace clipvane::platform::linux_impl {
namespace {

constexpr const char* kDomain = kMovieWriterErrorDomain;
// Frames in flight between the caller and the encoder: a little slack for a slow
// frame, without holding many of the capture's pooled buffers.
constexpr std::size_t kVideoQueueCapacity = 4;
constexpr std::size_t kAudioQueueCapacity = 64;
constexpr int kAudioFrameSize = 1024;
// The encoder's look-ahead, in frames (rc-lookahead below).
constexpr int kLookAheadFrames = 10;
// How much coarser (in quantiser steps) a key frame of a picture that has not changed
// since the key frame before it is coded. The encoder derives a key frame's quantiser
// from the frames before it, finer still (its I/P ratio); the frames repeating a still
// picture cost next to nothing and so get a fine one, and each key frame of a still
// screen came out finer and a sixth larger than the picture's first one, every two
// seconds. Five steps bring it back to about the first one's size and quality.
constexpr int kUnchangedKeyFrameOffset = 5;

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

ErrorInfo writerError(std::int64_t code, const std::string& text) { return ErrorInfo{kDomain, code, text}; }

// The message of a failed write; a full disk is what users meet, so it says so.
std::string writeFailure(int status) {
  if (status == AVERROR(ENOSPC) || status == AVERROR(EDQUOT)) return "录制文件写入失败：磁盘空间已满。";
  return "录制文件写入失败：" + avError(status);
}

// Cores this process may run on (its affinity, as a container or taskset limits it).
std::int64_t cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

struct VideoJob {
  PixelBuffer buffer;
  MediaTime time;
};
struct AudioJob {
  AudioSamples samples;
};
struct FinishJob {
  std::function<void()> completion;
};
using Job = std::variant<VideoJob, AudioJob, FinishJob>;

class FfmpegWriter;

class FfmpegInput : public MovieWriterInput {
 public:
  FfmpegInput(std::weak_ptr<FfmpegWriter> writer, MediaType type) : writer_(std::move(writer)), type_(type) {}
  MediaType mediaType() const override { return type_; }
  void setExpectsMediaDataInRealTime(bool realTime) override { realTime_ = realTime; }
  bool isReadyForMoreMediaData() const override;
  bool appendAudio(const AudioSamples& samples) override;
  void markAsFinished() override { finished_.store(true); }
  bool isFinished() const { return finished_.load(); }

  VideoOutputSettings video;
  AudioOutputSettings audio;

 private:
  std::weak_ptr<FfmpegWriter> writer_;
  MediaType type_;
  bool realTime_ = false;
  std::atomic<bool> finished_{false};
};

class FfmpegAdaptor : public PixelBufferAdaptor {
 public:
  FfmpegAdaptor(std::weak_ptr<FfmpegWriter> writer, std::shared_ptr<FfmpegInput> input)
      : writer_(std::move(writer)), input_(std::move(input)) {}
  bool append(const PixelBuffer& buffer, MediaTime time) override;

 private:
  std::weak_ptr<FfmpegWriter> writer_;
  std::shared_ptr<FfmpegInput> input_;
};

// Encoder and muxer state; after startWriting only the writer's thread touches it.
struct Encoding {
  int fd = -1;
  std::int64_t written = 0;  // bytes the muxer handed to the file
  std::optional<FragmentedMp4Header> header;
  double videoEnd = 0;  // seconds of each track in the file's fragments so far
  double audioEnd = 0;
  std::int64_t completeBytes = 0;  // the file up to its last complete fragment
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVPacket* packet = nullptr;

  AVCodecContext* video = nullptr;
  AVStream* videoStream = nullptr;
  AVFrame* picture = nullptr;
  SwsContext* scaler = nullptr;
  PixelBuffer converted;  // the buffer `picture` holds, so repeats skip the conversion
  std::int64_t lastVideoPts = -1;
  std::int64_t keyFrameInterval = 0;  // frames; 0: the encoder places key frames
  std::int64_t sentFrames = 0;        // frames handed to the encoder
  bool changedSinceKeyFrame = true;
  std::int64_t fragmentMicros = 0;  // the fragment interval; 0: not fragmented
  std::int64_t fragment = -1;       // the interval the last packet of the leading track began in

  AVCodecContext* audio = nullptr;
  AVStream* audioStream = nullptr;
  AVFrame* sound = nullptr;
  std::vector<float> pending;     // mono or interleaved-by-plane later; see encodeAudio
  std::int64_t pendingStart = 0;  // sample index of pending[0]
  bool audioStarted = false;

  ~Encoding() { release(); }
  void release() {
    if (scaler) sws_freeContext(scaler);
    scaler = nullptr;
    av_frame_free(&picture);
    av_frame_free(&sound);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    av_packet_free(&packet);
    if (format) avformat_free_context(format);
    format = nullptr;
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int writeToFile(void* opaque, std::uint8_t* data, int size) {
  auto* e = static_cast<Encoding*>(opaque);
  int left = size;
  while (left > 0) {
    ssize_t n = ::write(e->fd, data, static_cast<std::size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    data += n;
    left -= static_cast<int>(n);
    e->written += n;
  }
  return size;
}

std::int64_t seekInFile(void* opaque, std::int64_t offset, int whence) {
  int fd = static_cast<Encoding*>(opaque)->fd;
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : AVERROR(errno);
  }
  off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// Writes the header's durations for the tracks as long as they are in the file.
bool updateDurations(Encoding& e) {
  if (!e.header) return true;
  for (const auto& [offset, bytes] : e.header->durations(e.videoEnd, e.audioEnd)) {
    if (::pwrite(e.fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
      return false;
  }
  return true;
}

// The header the muxer has just written, with the movie-extends header added. Without
// it (a header we do not recognise) the movie still plays; players then find its
// length from the fragments.
void rewriteHeader(Encoding& e) {
  std::int64_t size = avio_tell(e.io);
  if (size <= 0 || size > (1 << 20)) return;
  std::string written(static_cast<std::size_t>(size), '\0');
  if (::pread(e.fd, written.data(), written.size(), 0) != size) return;
  e.header = FragmentedMp4Header::prepare(written);
  if (!e.header) return;
  avio_seek(e.io, 0, SEEK_SET);
  avio_write(e.io, reinterpret_cast<const unsigned char*>(e.header->bytes().data()),
             static_cast<int>(e.header->bytes().size()));
  avio_flush(e.io);
}

const char* x264Profile(const std::string& level) {
  if (level.rfind("H264_Baseline", 0) == 0) return "baseline";
  if (level.rfind("H264_Main", 0) == 0) return "main";
  return "high";
}

AVColorPrimaries primaries(const std::string& name) {
  return name == kColorITU_R_709_2 ? AVCOL_PRI_BT709 : AVCOL_PRI_UNSPECIFIED;
}
AVColorTransferCharacteristic transfer(const std::string& name) {
  return name == kColorITU_R_709_2 ? AVCOL_TRC_BT709 : AVCOL_TRC_UNSPECIFIED;
}
AVColorSpace matrix(const std::string& name) { return name == kColorITU_R_709_2 ? AVCOL_SPC_BT709 : AVCOL_SPC_UNSPECIFIED; }

class FfmpegWriter : public MovieWriter, public std::enable_shared_from_this<FfmpegWriter> {
 public:
  explicit FfmpegWriter(std::string path) : path_(std::move(path)) {
    // The encoders' own reports would end up on the tool's standard error.
    av_log_set_level(AV_LOG_ERROR);
  }
  ~FfmpegWriter() override {
    abortThread();
    // A writer dropped without finishing leaves the file as a crash would: playable
    // up to its last fragment.
  }

  void setMovieFragmentInterval(MediaTime interval) override { fragmentInterval_ = interval; }

  std::shared_ptr<MovieWriterInput> makeVideoInput(const VideoOutputSettings& settings) override {
    auto input = std::make_shared<FfmpegInput>(weak_from_this(), MediaType::Video);
    input->video = settings;
    return input;
  }
  std::shared_ptr<MovieWriterInput> makeAudioInput(const AudioOutputSettings& settings) override {
    auto input = std::make_shared<FfmpegInput>(weak_from_this(), MediaType::Audio);
    input->audio = settings;
    return input;
  }
  bool canAddInput(const std::shared_ptr<MovieWriterInput>& base) override {
    auto input = std::dynamic_pointer_cast<FfmpegInput>(base);
    if (!input || status_.load() != WriterStatus::Unknown) return false;
    if (input->mediaType() == MediaType::Video) {
      const auto& v = input->video;
      return !videoInput_ && v.codec == kVideoCodecH264 && v.width >= 2 && v.height >= 2 && v.width % 2 == 0 &&
             v.height % 2 == 0 && v.width <= 16384 && v.height <= 16384 && avcodec_find_encoder_by_name("libx264");
    }
    const auto& a = input->audio;
    return !audioInput_ && a.formatId == kAudioFormatMPEG4AAC && a.sampleRate > 0 && a.channels >= 1 &&
           a.channels <= 2 && avcodec_find_encoder(AV_CODEC_ID_AAC);
  }
  void addInput(std::shared_ptr<MovieWriterInput> base) override {
    auto input = std::dynamic_pointer_cast<FfmpegInput>(base);
    if (!input) return;
    (input->mediaType() == MediaType::Video ? videoInput_ : audioInput_) = input;
  }
  std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor(std::shared_ptr<MovieWriterInput> videoInput,
                                                             const PixelBufferAttributes&) override {
    return std::make_shared<FfmpegAdaptor>(weak_from_this(), std::dynamic_pointer_cast<FfmpegInput>(videoInput));
  }

  bool startWriting() override;
  void startSession(MediaTime time) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionStart_ = time;
  }
  void endSession(MediaTime time) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionEnd_ = time;
  }
  void finishWriting(std::function<void()> completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (thread_.joinable() && !aborting_) {
        jobs_.push_back(FinishJob{std::move(completion)});
        cv_.notify_all();
        return;
      }
    }
    // Nothing is being written: report at once, from a thread of ours as promised.
    if (status_.load() == WriterStatus::Writing || status_.load() == WriterStatus::Unknown)
      fail(writerError(-11800, "录制文件尚未开始写入。"));
    std::thread([completion] { completion(); }).detach();
  }
  void cancelWriting() override {
    WriterStatus before = status_.load();
    if (before == WriterStatus::Completed || before == WriterStatus::Cancelled) return;
    abortThread();
    encoding_.release();
    status_.store(WriterStatus::Cancelled);
    if (created_) ::unlink(path_.c_str());
  }
  WriterStatus status() const override { return status_.load(); }
  double playableSeconds() const override { return playable_.load(); }
  std::optional<ErrorInfo> error() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

  // From the inputs and the adaptor.
  bool ready(MediaType type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_.load() != WriterStatus::Writing || aborting_) return false;
    return type == MediaType::Video ? queuedVideo_ < kVideoQueueCapacity : queuedAudio_ < kAudioQueueCapacity;
  }
  bool enqueue(Job job, MediaType type, const std::shared_ptr<FfmpegInput>& input) {
    if (!input || input->isFinished()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_.load() != WriterStatus::Writing || aborting_ || !thread_.joinable()) return false;
    if (input != (type == MediaType::Video ? videoInput_ : audioInput_)) return false;
    (type == MediaType::Video ? queuedVideo_ : queuedAudio_)++;
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    return true;
  }
  std::shared_ptr<FfmpegInput> videoInput() const { return videoInput_; }
  std::shared_ptr<FfmpegInput> audioInput() const { return audioInput_; }

 private:
  bool setUpVideo(std::string& problem);
  bool setUpAudio(std::string& problem);
  void loop();
  bool encodeVideo(const VideoJob& job);
  bool sendPicture();
  bool encodeAudio(const AudioJob& job, bool flushAll);
  bool sendAndWrite(AVCodecContext* codec, AVStream* stream, AVFrame* frame);
  bool finish();
  void fail(const ErrorInfo& error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = error;
    }
    // What a failed write left of a fragment goes again: the file ends with its last
    // complete fragment, as the header says, and plays to the end.
    auto& e = encoding_;
    if (e.fd >= 0 && e.completeBytes > 0 && ::ftruncate(e.fd, e.completeBytes) != 0) {
      // The file keeps a torn fragment at its end; players stop there. Nothing more
      // can be done about a file system that refuses even this.
    }
    status_.store(WriterStatus::Failed);
  }
  // A fragment has reached the file whole.
  void fragmentWritten() {
    auto& e = encoding_;
    e.completeBytes = avio_tell(e.io);
    playable_.store(e.video ? e.videoEnd : e.audioEnd);
  }
  void abortThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      aborting_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    // Completions of a finish that never ran still arrive.
    std::deque<Job> left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      left.swap(jobs_);
    }
    for (auto& job : left)
      if (auto* finishJob = std::get_if<FinishJob>(&job)) finishJob->completion();
  }

  const std::string path_;
  MediaTime fragmentInterval_;
  std::shared_ptr<FfmpegInput> videoInput_;
  std::shared_ptr<FfmpegInput> audioInput_;
  std::atomic<WriterStatus> status_{WriterStatus::Unknown};
  std::atomic<double> playable_{0};
  bool created_ = false;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t queuedVideo_ = 0;
  std::size_t queuedAudio_ = 0;
  bool aborting_ = false;
  std::optional<ErrorInfo> error_;
  MediaTime sessionStart_ = MediaTime::zero();
  std::optional<MediaTime> sessionEnd_;
  std::thread thread_;

  Encoding encoding_;
};

bool FfmpegInput::isReadyForMoreMediaData() const {
  auto writer = writer_.lock();
  return writer && !finished_.load() && writer->ready(type_);
}

bool FfmpegInput::appendAudio(const AudioSamples& samples) {
  auto writer = writer_.lock();
  if (!writer || type_ != MediaType::Audio || !samples.samples || !samples.presentationTime.isValid()) return false;
  if (samples.channels != audio.channels || samples.sampleRate != audio.sampleRate) return false;
  return writer->enqueue(AudioJob{samples}, MediaType::Audio, writer->audioInput());
}

bool FfmpegAdaptor::append(const PixelBuffer& buffer, MediaTime time) {
  auto writer = writer_.lock();
  if (!writer || !buffer || buffer->layout != PixelLayout::BGRA || buffer->width <= 0 || buffer->height <= 0 ||
      !time.isValid())
    return false;
  return writer->enqueue(VideoJob{buffer, time}, MediaType::Video, input_);
}

bool FfmpegWriter::setUpVideo(std::string& problem) {
  const auto& v = videoInput_->video;
  auto& e = encoding_;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    problem = "系统缺少 H.264 编码器。";
    return false;
  }
  e.video = avcodec_alloc_context3(codec);
  int rate = std::max(1, static_cast<int>(std::lround(v.expectedSourceFrameRate > 0 ? v.expectedSourceFrameRate : 30)));
  e.video->width = static_cast<int>(v.width);
  e.video->height = static_cast<int>(v.height);
  e.video->pix_fmt = AV_PIX_FMT_YUV420P;
  e.video->time_base = AVRational{1, rate};
  e.video->framerate = AVRational{rate, 1};
  e.video->sample_aspect_ratio = AVRational{1, 1};
  if (v.quality) {
    // Constant quality under a ceiling: x264's rate factor, with the decoder buffer
    // model holding the bit rate down only where the picture would need more.
    av_opt_set_double(e.video->priv_data, "crf", std::clamp(*v.quality, 0.0, 51.0), 0);
    if (v.maxBitRate > 0) {
      e.video->rc_max_rate = v.maxBitRate;
      double window = v.bitRateWindowSeconds > 0 ? v.bitRateWindowSeconds : 2;
      e.video->rc_buffer_size = static_cast<int>(std::min<double>(double(v.maxBitRate) * window, INT32_MAX));
    }
  } else if (v.averageBitRate > 0) {
    e.video->bit_rate = v.averageBitRate;
  }
  if (v.maxKeyFrameInterval > 0) e.video->gop_size = static_cast<int>(v.maxKeyFrameInterval);
  e.video->color_primaries = primaries(v.color.primaries);
  e.video->color_trc = transfer(v.color.transferFunction);
  e.video->colorspace = matrix(v.color.yCbCrMatrix);
  e.video->color_range = AVCOL_RANGE_MPEG;
  // Frame threads as the encoder would pick them for the cores we may use; each one
  // delays the output by a frame, so not more than 12.
  e.video->thread_count = static_cast<int>(std::clamp<std::int64_t>(cpuCount() * 3 / 2, 1, 12));
  if (e.format->oformat->flags & AVFMT_GLOBALHEADER) e.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(e.video->priv_data, "profile", x264Profile(v.profileLevel), 0);
  // A live recording: a fast preset, and a short look-ahead so that a fragment
  // leaves the encoder soon after its last frame came in. No B-frames: frames are
  // decoded in the order they are shown, so the first one is shown at 0 in every
  // player, with no edit list (which a fragmented header written ahead cannot hold)
  // and also in a file whose writer was killed.
  // The superfast preset's motion search is enough for screens (text, windows and
  // pictures moving by whole pixels) and costs about a fifth less than veryfast's;
  // the macroblock tree it leaves out is put back: without it an unchanging picture
  // is refined frame after frame, and a still screen costs several times as much.
  av_opt_set(e.video->priv_data, "preset", "superfast", 0);
  av_opt_set(e.video->priv_data, "x264-params",
             ("rc-lookahead=" + std::to_string(kLookAheadFrames) + ":bframes=0:mbtree=1").c_str(), 0);
  // Key frames are placed here (sendPicture), on every interval counted in frames
  // from the first, so that a key frame of an unchanged picture is known as such.
  av_opt_set_int(e.video->priv_data, "forced-idr", 1, 0);
  e.keyFrameInterval = v.maxKeyFrameInterval;
  int status = avcodec_open2(e.video, codec, nullptr);
  if (status < 0) {
    problem = "无法打开 H.264 编码器：" + avError(status);
    return false;
  }
  e.videoStream = avformat_new_stream(e.format, nullptr);
  e.videoStream->time_base = e.video->time_base;
  e.videoStream->avg_frame_rate = e.video->framerate;
  avcodec_parameters_from_context(e.videoStream->codecpar, e.video);
  e.picture = av_frame_alloc();
  e.picture->format = AV_PIX_FMT_YUV420P;
  e.picture->width = e.video->width;
  e.picture->height = e.video->height;
  e.picture->color_primaries = e.video->color_primaries;
  e.picture->color_trc = e.video->color_trc;
  e.picture->colorspace = e.video->colorspace;
  e.picture->color_range = e.video->color_range;
  if (av_frame_get_buffer(e.picture, 0) < 0) {
    problem = "内存不足。";
    return false;
  }
  return true;
}

bool FfmpegWriter::setUpAudio(std::string& problem) {
  const auto& a = audioInput_->audio;
  auto& e = encoding_;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) {
    problem = "系统缺少 AAC 编码器。";
    return false;
  }
  e.audio = avcodec_alloc_context3(codec);
  e.audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
  e.audio->sample_rate = static_cast<int>(a.sampleRate);
  av_channel_layout_default(&e.audio->ch_layout, a.channels);
  e.audio->bit_rate = a.bitRate;
  e.audio->time_base = AVRational{1, e.audio->sample_rate};
  if (e.format->oformat->flags & AVFMT_GLOBALHEADER) e.audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int status = avcodec_open2(e.audio, codec, nullptr);
  if (status < 0) {
    problem = "无法打开 AAC 编码器：" + avError(status);
    return false;
  }
  e.audioStream = avformat_new_stream(e.format, nullptr);
  e.audioStream->time_base = e.audio->time_base;
  avcodec_parameters_from_context(e.audioStream->codecpar, e.audio);
  e.sound = av_frame_alloc();
  return true;
}

bool FfmpegWriter::startWriting() {
  if (status_.load() != WriterStatus::Unknown) return false;
  auto& e = encoding_;
  auto failStart = [&](const std::string& text) {
    e.release();
    if (created_) ::unlink(path_.c_str());
    created_ = false;
    fail(writerError(-11800, text));
    return false;
  };
  if (!videoInput_ && !audioInput_) return failStart("录制文件没有任何轨道。");

  // Never through an existing file or link: the file is new or nothing is written.
  e.fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (e.fd < 0) return failStart("无法创建录制文件：" + std::string(std::strerror(errno)) + "。");
  created_ = true;

  if (avformat_alloc_output_context2(&e.format, nullptr, "mp4", path_.c_str()) < 0 || !e.format)
    return failStart("无法创建 MP4 封装。");
  constexpr int kBufferSize = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  e.io = avio_alloc_context(buffer, kBufferSize, 1, &e, nullptr, writeToFile, seekInFile);
  e.format->pb = e.io;
  e.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  e.format->flush_packets = 1;
  e.packet = av_packet_alloc();

  std::string problem;
  if (videoInput_ && !setUpVideo(problem)) return failStart(problem);
  if (audioInput_ && !setUpAudio(problem)) return failStart(problem);

  AVDictionary* options = nullptr;
  if (fragmentInterval_.isValid() && fragmentInterval_.value > 0) {
    // Fragments are cut here (sendAndWrite), not by the muxer, which would cut only
    // at key frames.
    av_dict_set(&options, "movflags", "frag_custom+empty_moov+default_base_moof", 0);
    e.fragmentMicros = std::max<std::int64_t>(1, std::llround(fragmentInterval_.seconds() * 1e6));
  }
  int status = avformat_write_header(e.format, &options);
  av_dict_free(&options);
  if (status < 0) return failStart("无法写入录制文件头：" + avError(status));
  avio_flush(e.io);
  if (fragmentInterval_.isValid() && fragmentInterval_.value > 0) rewriteHeader(e);
  if (e.io->error < 0) return failStart("无法写入录制文件头：" + avError(e.io->error));
  e.completeBytes = avio_tell(e.io);

  status_.store(WriterStatus::Writing);
  thread_ = std::thread([this] { loop(); });
  return true;
}

void FfmpegWriter::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return aborting_ || !jobs_.empty(); });
      if (aborting_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    bool failed = status_.load() != WriterStatus::Writing;
    if (auto* video = std::get_if<VideoJob>(&job)) {
      if (!failed) encodeVideo(*video);
      std::lock_guard<std::mutex> lock(mutex_);
      --queuedVideo_;
    } else if (auto* audio = std::get_if<AudioJob>(&job)) {
      if (!failed) encodeAudio(*audio, false);
      std::lock_guard<std::mutex> lock(mutex_);
      --queuedAudio_;
    } else if (auto* done = std::get_if<FinishJob>(&job)) {
      if (!failed && finish()) status_.store(WriterStatus::Completed);
      encoding_.release();
      done->completion();
      return;
    }
  }
}

bool FfmpegWriter::sendAndWrite(AVCodecContext* codec, AVStream* stream, AVFrame* frame) {
  auto& e = encoding_;
  int status = avcodec_send_frame(codec, frame);
  if (status < 0 && status != AVERROR_EOF) {
    fail(writerError(-11821, "编码失败：" + avError(status)));
    return false;
  }
  for (;;) {
    status = avcodec_receive_packet(codec, e.packet);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) {
      fail(writerError(-11821, "编码失败：" + avError(status)));
      return false;
    }
    if (codec == e.video && e.packet->pts > e.lastVideoPts) continue;  // the look-ahead's padding (finish)
    if (e.packet->duration <= 0 && codec == e.video) e.packet->duration = 1;
    av_packet_rescale_ts(e.packet, codec->time_base, stream->time_base);
    e.packet->stream_index = stream->index;
    double end = double(e.packet->pts + e.packet->duration) * av_q2d(stream->time_base);
    // Not interleaved: the muxer keeps each fragment's samples per track anyway. The
    // picture leads (the sound when there is none): the fragment is cut just before
    // its first packet of a new interval, also when the slot on the boundary itself
    // was left out (a recorder that drops slots under load), and so reaches the file
    // in the very call that hands over the packet that begins the next one.
    std::int64_t before = e.written;
    if (e.fragmentMicros > 0 && (codec == e.video || !e.video)) {
      std::int64_t interval = av_rescale_q(e.packet->pts, stream->time_base, AVRational{1, 1000000}) / e.fragmentMicros;
      if (e.fragment >= 0 && interval != e.fragment) status = av_write_frame(e.format, nullptr);
      e.fragment = interval;
      if (status < 0) {
        fail(writerError(-11800, writeFailure(status)));
        return false;
      }
    }
    status = av_write_frame(e.format, e.packet);
    if (status < 0) {
      fail(writerError(-11800, writeFailure(status)));
      return false;
    }
    // A fragment is on disk: the header says so, for a process that dies from now on.
    // A failed update only leaves the header behind the fragments; the last one, when
    // the file is finished, is checked.
    if (e.written != before) {
      updateDurations(e);
      fragmentWritten();
    }
    double& trackEnd = codec == e.video ? e.videoEnd : e.audioEnd;
    trackEnd = std::max(trackEnd, end);
  }
}

bool FfmpegWriter::encodeVideo(const VideoJob& job) {
  auto& e = encoding_;
  if (!e.video) return false;
  MediaTime start, end;
  std::optional<MediaTime> sessionEnd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    start = sessionStart_;
    sessionEnd = sessionEnd_;
  }
  double t = job.time.seconds();
  if (t < start.seconds() || (sessionEnd && t >= sessionEnd->seconds())) return true;
  std::int64_t pts = av_rescale_q(job.time.value, AVRational{1, job.time.timescale}, e.video->time_base);
  if (pts <= e.lastVideoPts) return true;  // two appends in one slot: the first stays

  if (job.buffer != e.converted) {
    const Bitmap& source = *job.buffer;
    e.scaler = sws_getCachedContext(e.scaler, source.width, source.height, AV_PIX_FMT_BGRA, e.video->width,
                                    e.video->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!e.scaler) {
      fail(writerError(-11821, "无法转换画面格式。"));
      return false;
    }
    // Full-range RGB in, limited-range BT.709 out, as the stream's tags say.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(e.scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    if (av_frame_make_writable(e.picture) < 0) {
      fail(writerError(-11800, "内存不足。"));
      return false;
    }
    const std::uint8_t* planes[1] = {source.pixels.data()};
    int strides[1] = {static_cast<int>(source.bytesPerRow)};
    sws_scale(e.scaler, planes, strides, 0, source.height, e.picture->data, e.picture->linesize);
    e.converted = job.buffer;
    e.changedSinceKeyFrame = true;
  }
  e.picture->pts = pts;
  e.lastVideoPts = pts;
  return sendPicture();
}

// A still screen costs little more than its key frames, one every interval; a key
// frame of a picture unchanged since the key frame before is coded coarser by
// kUnchangedKeyFrameOffset. The encoder adds key frames of its own only at scene
// cuts, which a repeated picture never is.
bool FfmpegWriter::sendPicture() {
  auto& e = encoding_;
  const bool key = e.keyFrameInterval > 0 && e.sentFrames % e.keyFrameInterval == 0;
  e.picture->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  av_frame_remove_side_data(e.picture, AV_FRAME_DATA_REGIONS_OF_INTEREST);
  if (key && !e.changedSinceKeyFrame) {
    AVFrameSideData* side =
        av_frame_new_side_data(e.picture, AV_FRAME_DATA_REGIONS_OF_INTEREST, sizeof(AVRegionOfInterest));
    if (side) {
      auto* whole = reinterpret_cast<AVRegionOfInterest*>(side->data);
      *whole = AVRegionOfInterest{};
      whole->self_size = sizeof *whole;
      whole->right = e.picture->width;
      whole->bottom = e.picture->height;
      whole->qoffset = AVRational{kUnchangedKeyFrameOffset, 51};  // a fraction of the quantiser's range
    }
  }
  if (key) e.changedSinceKeyFrame = false;
  ++e.sentFrames;
  return sendAndWrite(e.video, e.videoStream, e.picture);
}

// Sound is laid end to end on the timeline: a buffer that starts after what was
// written leaves silence before it, one that overlaps loses its overlapping start.
bool FfmpegWriter::encodeAudio(const AudioJob& job, bool flushAll) {
  auto& e = encoding_;
  if (!e.audio) return false;
  int channels = e.audio->ch_layout.nb_channels;
  std::optional<MediaTime> sessionEnd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionEnd = sessionEnd_;
  }
  std::int64_t endSample = sessionEnd ? std::llround(sessionEnd->seconds() * e.audio->sample_rate) : INT64_MAX;

  if (job.samples.samples) {
    const auto& samples = *job.samples.samples;
    std::int64_t frames = job.samples.frameCount();
    std::int64_t first = std::llround(job.samples.presentationTime.seconds() * e.audio->sample_rate);
    if (!e.audioStarted) {
      // The sound track starts with the movie, at 0, like the picture (tracks that
      // start apart make the muxer stretch the picture's first frame, there being no
      // edit list to hold the gap). The encoder's priming comes first, so the
      // track's own samples begin right after it; sound that begins later is
      // preceded by silence.
      e.audioStarted = true;
      e.pendingStart = e.audio->initial_padding;
    }
    std::int64_t next = e.pendingStart + static_cast<std::int64_t>(e.pending.size()) / channels;
    std::int64_t skip = std::max<std::int64_t>(0, next - first);
    if (first > next) e.pending.resize(e.pending.size() + static_cast<std::size_t>((first - next) * channels), 0.f);
    for (std::int64_t i = skip; i < frames && first + i < endSample; ++i)
      for (int c = 0; c < channels; ++c)
        e.pending.push_back(float(samples[static_cast<std::size_t>(i * channels + c)]) / 32768.f);
  }

  int frameSize = e.audio->frame_size > 0 ? e.audio->frame_size : kAudioFrameSize;
  while (true) {
    std::int64_t available = static_cast<std::int64_t>(e.pending.size()) / channels;
    if (available == 0 || (available < frameSize && !flushAll)) return true;
    int n = static_cast<int>(std::min<std::int64_t>(available, frameSize));
    av_frame_unref(e.sound);
    e.sound->format = e.audio->sample_fmt;
    e.sound->sample_rate = e.audio->sample_rate;
    av_channel_layout_copy(&e.sound->ch_layout, &e.audio->ch_layout);
    e.sound->nb_samples = n;
    if (av_frame_get_buffer(e.sound, 0) < 0) {
      fail(writerError(-11800, "内存不足。"));
      return false;
    }
    for (int c = 0; c < channels; ++c) {
      auto* plane = reinterpret_cast<float*>(e.sound->data[c]);
      for (int i = 0; i < n; ++i) plane[i] = e.pending[static_cast<std::size_t>(i * channels + c)];
    }
    e.sound->pts = e.pendingStart;
    e.pending.erase(e.pending.begin(), e.pending.begin() + n * channels);
    e.pendingStart += n;
    if (!sendAndWrite(e.audio, e.audioStream, e.sound)) return false;
  }
}

bool FfmpegWriter::finish() {
  auto& e = encoding_;
  if (e.audio && !encodeAudio(AudioJob{}, true)) return false;
  // The last picture again for as long as the encoder looks ahead, encoded and thrown
  // away: the macroblock tree then sees the last frames copied as it sees every other
  // frame, and a key frame among them is not coded coarser than those before it (on
  // a still screen, the movie would end on a visibly worse picture).
  if (e.video && e.lastVideoPts >= 0) {
    const std::int64_t last = e.lastVideoPts;
    for (int k = 1; k <= kLookAheadFrames; ++k) {
      e.picture->pts = last + k;
      if (!sendPicture()) return false;
    }
  }
  if (e.video && !sendAndWrite(e.video, e.videoStream, nullptr)) return false;
  if (e.audio && !sendAndWrite(e.audio, e.audioStream, nullptr)) return false;
  int status = av_write_trailer(e.format);
  if (status < 0) {
    fail(writerError(-11800, status == AVERROR(ENOSPC) ? writeFailure(status) : "录制文件封装失败：" + avError(status)));
    return false;
  }
  avio_flush(e.io);
  if (e.io->error < 0) {
    fail(writerError(-11800, writeFailure(e.io->error)));
    return false;
  }
  if (!updateDurations(e)) {
    fail(writerError(-11800, writeFailure(AVERROR(errno))));
    return false;
  }
  if (::close(e.fd) != 0) {
    e.fd = -1;
    fail(writerError(-11800, "录制文件写入失败：" + std::string(std::strerror(errno)) + "。"));
    return false;
  }
  e.fd = -1;
  playable_.store(e.video ? e.videoEnd : e.audioEnd);
  return true;
}

class FfmpegMovieWriterFactory : public MovieWriterFactory {
 public:
  std::shared_ptr<MovieWriter> makeWriter(const std::string& path, const std::string& fileType) override {
    if (fileType != kFileTypeMPEG4)
      throw PlatformError(kDomain, -11828, "不支持的影片格式：" + fileType + "。");
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) throw PlatformError(kDomain, -11823, "无法创建录制文件：文件已存在。");
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::string folder = parent.empty() ? std::string(".") : parent.string();
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
      throw PlatformError(kDomain, -11800, "无法创建录制文件：" + std::string(std::strerror(errno)) + "。");
    return std::make_shared<FfmpegWriter>(path);
  }
};

}  // namespace

std::shared_ptr<MovieWriterFactory> makeFfmpegMovieWriters() { return std::make_shared<FfmpegMovieWriterFactory>(); }

}  // namespace clipvane::platform::linux_impl
