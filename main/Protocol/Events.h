#pragma once
// The capture tool's only writer of standard output: one event, one line.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/ProcessIO.h"
#include "Protocol/Json.h"

namespace clipvane {

using Event = Json;
using EventSink = std::function<void(const Event&)>;

// The process-wide lock that keeps event lines whole. Held only while a line is
// queued or taken from the queue, never while writing.
std::mutex& protocolLock();

// Serialises `event` and hands it, with its line feed, to the event writer: one
// thread that writes whole lines to standard output, unbuffered, in the order they
// were emitted. A host that stops reading for a while never holds the emitter up
// (up to a bound of pending lines far above what a command emits). An unserialisable
// event is dropped silently; a failed write (the host closed the pipe) is silent too.
void emit(const Event& event);

// Hands an already serialised line body to the writer the same way.
void writeEventLine(const std::string& body);

// Returns once every line emitted so far has been written (before the process ends).
void flushEvents();

// Where event lines go: the process's standard output, which the front end sets
// first of all; tests set their own. Lines pending for the previous output are
// written to it first.
void setEventOutput(std::shared_ptr<platform::OutputStream> output);

}  // namespace clipvane
