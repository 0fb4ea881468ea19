#pragma once
// The process's own input and output and its requests to end: standard input as a
// blocking byte stream, standard output as a blocking byte sink, and termination requests (the session ending, an interrupt from the
// terminal, the host killing its child politely) turned into the end of that input,
// so that long-running commands stop through their normal path.
#include <cstddef>
#include <memory>

namespace clipvane::platform {

// A blocking source of bytes.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Waits for bytes and copies at most `capacity` of them into `buffer`; 0 at the end
  // of input. A read error counts as the end of input.
  virtual std::size_t read(char* buffer, std::size_t capacity) = 0;
};

// A blocking sink of bytes.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes all of `data`, waiting while the reader is slow. A failure (the reader has
  // gone) drops the bytes: there is nobody left to tell.
  virtual void write(const char* data, std::size_t size) = 0;
};

class ProcessIO {
 public:
  virtual ~ProcessIO() = default;
  // Standard input. After a termination request (see below) it reports the end of
  // input at once and from then on, whatever is still unread.
  virtual std::unique_ptr<InputStream> standardInput() = 0;
  // Standard output, unbuffered.
  virtual std::shared_ptr<OutputStream> standardOutput() = 0;
  // From now on a termination request no longer ends the process: it ends standard
  // input instead. Requests that follow the first are taken the same way, so a
  // stop that is under way finishes. Set-up failures throw PlatformError.
  virtual void endInputOnTermination() = 0;
  // True once a termination request arrived after endInputOnTermination.
  virtual bool terminationRequested() const = 0;
};

}  // namespace clipvane::platform
