#include "stack/Platform/Linux/X11/XdsReceiving.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "stack/Platform/Linux/Drag/FileUri.h"
#include "stack/Platform/Linux/Drag/XdndMessages.h"
#include "stack/Platform/StackFiles.h"

namespace clipvane::stack::linux_impl {

XdsReceiving::XdsReceiving(std::shared_ptr<XdsWire> wire, std::shared_ptr<platform::SerialQueue> mainQueue,
                           std::string directory, XdsOptions options, Done done)
    : wire_(std::move(wire)), mainQueue_(std::move(mainQueue)), directory_(std::move(directory)),
      options_(options), done_(std::move(done)) {}

void XdsReceiving::start() {
  if (step_ != Step::idle) return;
  if (!wire_->connected()) return fail("与 X 显示服务器的连接已断开");
  step_ = Step::name;
  alive_ = shared_from_this();
  std::weak_ptr<XdsReceiving> weak = weak_from_this();
  wire_->readProposedName([weak](std::optional<std::string> name) {
    if (auto self = weak.lock()) self->nameRead(std::move(name));
  });
}

void XdsReceiving::nameRead(std::optional<std::string> name) {
  if (step_ != Step::name) return;
  if (!wire_->connected()) return fail("与 X 显示服务器的连接已断开");
  if (!name) return fail("拖放来源没有提出文件名");
  if (!plainFileName(*name)) return fail("拖放来源提出的文件名无效");
  path_ = directory_ + "/" + *name;
  wire_->proposePath(fileUri(path_));
  step_ = Step::answer;
  std::weak_ptr<XdsReceiving> weak = weak_from_this();
  wire_->convert(XdsWire::Conversion::answer, options_.answer, [weak](SelectionData answer) {
    if (auto self = weak.lock()) self->answered(std::move(answer));
  });
}

void XdsReceiving::answered(SelectionData answer) {
  if (step_ != Step::answer) return;
  if (answer.error) return finish({std::move(answer.error), {}});
  if (!wire_->connected()) return fail("连接已断开");
  const char code = directSaveAnswer(answer.bytes);
  if (code == 'S') {
    // Archive managers write the file only once the drag has ended, that is when
    // they hear XdndFinished: the source has done its part.
    wire_->finishDrag();
    step_ = Step::looking;
    return look();
  }
  if (code != 'F') return fail("拖放来源未能保存文件");
  step_ = Step::bytes;
  std::weak_ptr<XdsReceiving> weak = weak_from_this();
  wire_->convert(XdsWire::Conversion::bytes, options_.bytes, [weak](SelectionData data) {
    if (auto self = weak.lock()) self->bytesArrived(std::move(data));
  });
}

// The file is taken once two looks in a row see it the same (size and time).
void XdsReceiving::look() {
  if (step_ != Step::looking) return;
  std::optional<XdsSavedFile> now = wire_->lookForFile(path_);
  if (now && lastLook_ && *now == *lastLook_) return finish({std::nullopt, now->path});
  if (!wire_->connected() || looks_ >= options_.looks) return fail("拖放来源说已保存，却没有留下文件");
  ++looks_;
  lastLook_ = std::move(now);
  std::weak_ptr<XdsReceiving> weak = weak_from_this();
  nextLook_ = std::make_shared<platform::WorkItem>([weak] {
    if (auto self = weak.lock()) self->look();
  });
  mainQueue_->asyncAfter(options_.lookSeconds, nextLook_);
}

void XdsReceiving::bytesArrived(SelectionData data) {
  if (step_ != Step::bytes) return;
  if (data.error) return finish({std::move(data.error), {}});
  if (auto error = wire_->writeNewFile(path_, data.bytes)) return finish({std::move(error), {}});
  finish({std::nullopt, path_});
}

void XdsReceiving::cancel() {
  if (step_ == Step::finished) return;
  if (step_ == Step::answer || step_ == Step::bytes) wire_->cancelConversion();
  done_ = nullptr;
  finish({});
}

void XdsReceiving::fail(std::string description) {
  finish({xError(kConversionRefused, std::move(description)), {}});
}

void XdsReceiving::finish(StackPromiseDelivery delivery) {
  if (step_ == Step::finished) return;
  step_ = Step::finished;
  if (nextLook_) nextLook_->cancel();
  const std::shared_ptr<XdsReceiving> alive = std::move(alive_);  // until this returns
  if (auto done = std::exchange(done_, nullptr)) done(std::move(delivery));
}

std::optional<XdsSavedFile> lookForSavedFile(const std::string& proposed) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::string found;
  if (fs::symlink_status(proposed, error).type() != fs::file_type::not_found && !error) {
    found = proposed;
  } else {
    std::vector<std::string> names;
    const fs::path folder = fs::path(proposed).parent_path();
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("received-", 0) != 0 && name != kDropFolderOwnerName) names.push_back(it->path().string());
    }
    if (names.empty()) return std::nullopt;
    found = *std::min_element(names.begin(), names.end());
  }
  XdsSavedFile look{found, 0, {}};
  // A link or anything else that is no regular file is handed on as it is, and
  // refused by the checks of the delivery.
  if (fs::is_regular_file(fs::symlink_status(found, error))) {
    look.size = fs::file_size(found, error);
    look.time = fs::last_write_time(found, error);
  }
  return look;
}

std::optional<platform::ErrorInfo> writeNewPromisedFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return platform::ErrorInfo{platform::kStackFilesErrorDomain, errno, std::strerror(errno)};
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) return std::nullopt;
  ::unlink(path.c_str());
  return platform::ErrorInfo{platform::kStackFilesErrorDomain, error, std::strerror(error)};
}

}  // namespace clipvane::stack::linux_impl
