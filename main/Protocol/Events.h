#pragma once
// The capture tool's only writer of standard output: one event, one line.
#include <functional>
#include <mutex>
#include <string>

#include "Protocol/Json.h"

namespace clipvane {

using Event = Json;
using EventSink = std::function<void(const Event&)>;

// The process-wide lock that keeps event lines whole. Held only for the writes.
std::mutex& protocolLock();

// Serialises `event` and writes it plus a line feed to standard output as two
// unbuffered writes under protocolLock. An unserialisable event is dropped silently;
// a failed write (the host closed the pipe) is silent too.
void emit(const Event& event);

// Writes an already serialised line body the same way.
void writeEventLine(const std::string& body);

// Tests point the writer at another descriptor.
void setEventOutputDescriptor(int fd);

}  // namespace clipvane
