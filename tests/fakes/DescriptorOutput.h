#pragma once
// Event output into a descriptor of the test's (a pipe it reads back).
#include <unistd.h>

#include <memory>

#include "Platform/ProcessIO.h"

namespace clipvane::fakes {

class DescriptorOutput : public platform::OutputStream {
 public:
  explicit DescriptorOutput(int fd) : fd_(fd) {}
  void write(const char* data, std::size_t size) override {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

inline std::shared_ptr<platform::OutputStream> descriptorOutput(int fd) { return std::make_shared<DescriptorOutput>(fd); }

}  // namespace clipvane::fakes
