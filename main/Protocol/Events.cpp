#include "Protocol/Events.h"

#include <condition_variable>
#include <deque>
#include <thread>

namespace clipvane {
namespace {

// Lines wait here for a host that does not read for a while. A recording emits a
// few hundred bytes in all; only a flood of requests the host never reads the
// answers to reaches the bound, and then the emitters wait for the host.
constexpr std::size_t kPendingBytesBound = 1 << 20;

// Guarded by protocolLock.
struct Pending {
  std::condition_variable changed;
  std::deque<std::string> lines;
  std::size_t bytes = 0;
  bool writing = false;
  bool started = false;
  std::shared_ptr<platform::OutputStream> output;
};

Pending& pending() {
  static auto* p = new Pending();  // never destroyed, like the lock
  return *p;
}

// The only thread that writes event lines: a host that stops reading holds this
// thread, never the queue or thread that emitted.
void writeLines() {
  Pending& p = pending();
  std::unique_lock<std::mutex> lock(protocolLock());
  for (;;) {
    p.changed.wait(lock, [&] { return !p.lines.empty(); });
    std::string line = std::move(p.lines.front());
    p.lines.pop_front();
    p.writing = true;
    auto output = p.output;
    lock.unlock();
    // Without an output (before the front end sets it, in tests) lines go nowhere.
    if (output) output->write(line.data(), line.size());
    lock.lock();
    p.bytes -= line.size();
    p.writing = false;
    p.changed.notify_all();
  }
}

void waitUntilWritten(std::unique_lock<std::mutex>& lock) {
  Pending& p = pending();
  p.changed.wait(lock, [&] { return p.lines.empty() && !p.writing; });
}

}  // namespace

std::mutex& protocolLock() {
  static auto* lock = new std::mutex();  // never destroyed: threads may emit during exit
  return *lock;
}

void setEventOutput(std::shared_ptr<platform::OutputStream> output) {
  std::unique_lock<std::mutex> lock(protocolLock());
  waitUntilWritten(lock);
  pending().output = std::move(output);
}

void writeEventLine(const std::string& body) {
  std::string line;
  line.reserve(body.size() + 1);
  line.append(body).push_back('\n');
  Pending& p = pending();
  std::unique_lock<std::mutex> lock(protocolLock());
  if (!p.started) {
    std::thread(writeLines).detach();
    p.started = true;
  }
  p.changed.wait(lock, [&] { return p.bytes < kPendingBytesBound || p.lines.empty(); });
  p.bytes += line.size();
  p.lines.push_back(std::move(line));
  p.changed.notify_all();
}

void flushEvents() {
  std::unique_lock<std::mutex> lock(protocolLock());
  waitUntilWritten(lock);
}

void emit(const Event& event) {
  auto body = serializeJson(event);
  if (!body) return;
  writeEventLine(*body);
}

}  // namespace clipvane
