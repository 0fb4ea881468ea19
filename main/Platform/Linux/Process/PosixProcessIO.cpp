// Termination requests through a self-pipe: the handler only writes one byte into a
// non-blocking pipe (async-signal-safe); readers of standard input wait on both
// descriptors and take a readable pipe as the end of input. The byte is never read
// back, so the pipe stays readable: every later read ends at once as well.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Platform/Error.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/ProcessIO.h"

namespace clipvane::platform::linux_impl {
namespace {

// Written once, before the handler is installed; the handler only reads them.
int wakeRead = -1;
int wakeWrite = -1;
volatile sig_atomic_t requested = 0;

extern "C" void onTermination(int) {
  int saved = errno;
  requested = 1;
  char byte = 1;
  // A full pipe already says everything: the write may fail without harm.
  [[maybe_unused]] ssize_t ignored = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

class StandardInput : public InputStream {
 public:
  std::size_t read(char* buffer, std::size_t capacity) override {
    for (;;) {
      int wake = wakeRead;
      if (wake < 0) return plainRead(buffer, capacity);
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (fds[1].revents) return 0;
      if (fds[0].revents & POLLNVAL) return 0;
      if (fds[0].revents) return plainRead(buffer, capacity);
    }
  }

 private:
  static std::size_t plainRead(char* buffer, std::size_t capacity) {
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, capacity);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }
};

PlatformError setUpError() {
  return PlatformError(kPosixErrorDomain, errno, std::string("无法准备结束信号的处理：") + std::strerror(errno));
}

class StandardOutput : public OutputStream {
 public:
  void write(const char* data, std::size_t size) override {
    while (size > 0) {
      ssize_t n = ::write(STDOUT_FILENO, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // EPIPE and friends: the reader is gone (SIGPIPE is ignored).
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
};

class PosixProcessIO : public ProcessIO {
 public:
  std::unique_ptr<InputStream> standardInput() override { return std::make_unique<StandardInput>(); }
  std::shared_ptr<OutputStream> standardOutput() override { return std::make_shared<StandardOutput>(); }

  void endInputOnTermination() override {
    std::lock_guard<std::mutex> lock(installing_);
    if (wakeWrite >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw setUpError();
    wakeRead = fds[0];
    wakeWrite = fds[1];
    struct sigaction action {};
    action.sa_handler = onTermination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction before {};
      if (::sigaction(signal, nullptr, &before) != 0) throw setUpError();
      // A signal the starter chose to ignore (nohup, a background job) stays ignored.
      if (before.sa_handler == SIG_IGN) continue;
      if (::sigaction(signal, &action, nullptr) != 0) throw setUpError();
    }
  }

  bool terminationRequested() const override { return requested != 0; }

 private:
  std::mutex installing_;
};

}  // namespace

std::shared_ptr<ProcessIO> makePosixProcessIO() { return std::make_shared<PosixProcessIO>(); }

}  // namespace clipvane::platform::linux_impl
