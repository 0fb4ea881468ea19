#include "Protocol/Events.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace clipvane {
namespace {

std::atomic<int> outputFd{1};

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EPIPE and friends: the host is gone; nothing to report to.
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::mutex& protocolLock() {
  static auto* lock = new std::mutex();  // never destroyed: threads may emit during exit
  return *lock;
}

void setEventOutputDescriptor(int fd) { outputFd.store(fd); }

void writeEventLine(const std::string& body) {
  std::lock_guard<std::mutex> guard(protocolLock());
  int fd = outputFd.load();
  writeAll(fd, body.data(), body.size());
  writeAll(fd, "\n", 1);
}

void emit(const Event& event) {
  auto body = serializeJson(event);
  if (!body) return;
  writeEventLine(*body);
}

}  // namespace clipvane
