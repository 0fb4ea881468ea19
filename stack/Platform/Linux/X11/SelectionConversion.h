#pragma once
// One selection conversion as a state machine over what it asks of the X connection:
// the request, the reads of the transfer property (one value, or the pieces of an
// INCR transfer), the whole time-out and the stall of a piece. Kept apart from the X
// calls so that its timing runs on the virtual clock of the tests.
//
// Not thread-safe: everything runs on the main queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Error.h"

namespace clipvane::stack::linux_impl {

// Bytes of one selection conversion, or why there are none.
struct SelectionData {
  std::optional<platform::ErrorInfo> error;
  std::uint32_t type = 0;  // the property's type atom
  std::uint8_t format = 8;
  std::vector<std::uint8_t> bytes;
};

struct ConversionOptions {
  // The whole conversion, INCR chunks included, must end within this time.
  double timeoutSeconds = 10.0;
  // A source offering more than this fails the conversion as soon as it says so.
  std::uint64_t maxBytes = 100'000'000;
  // An INCR transfer whose next piece does not come within this time has stalled
  // (0: only the whole time-out applies).
  double stallSeconds = 0;
};

// Codes of platform::kStackXErrorDomain.
enum StackXErrorCode : std::int64_t {
  kConversionRefused = 1,    // the owner answered with property None
  kConversionTimedOut = 2,   // no (complete) answer in time
  kConversionTooLarge = 3,   // more than maxBytes
  kConnectionBroken = 4,     // the X connection went away
  kRequestFailed = 5,        // the server answered a request with an error
};

platform::ErrorInfo xError(StackXErrorCode code, std::string description);

// A value of the transfer property as GetProperty returns it.
struct TransferValue {
  std::uint32_t type = 0;
  std::uint8_t format = 0;
  std::uint32_t bytesAfter = 0;
  std::vector<std::uint8_t> bytes;  // in bytes, whatever the format
};

// What a conversion asks of the X connection, for its own requestor window.
class SelectionWire {
 public:
  virtual ~SelectionWire() = default;
  // Asks the selection's owner to convert into the transfer property.
  virtual void requestConversion() = 0;
  // Reads the transfer property and deletes it (which asks an INCR owner for the
  // next piece), at most `units` 32-bit units; empty on an error reply.
  virtual void readTransfer(std::uint64_t units, std::function<void(std::optional<TransferValue>)> done) = 0;
  // The type that announces an INCR transfer.
  virtual std::uint32_t incrType() const = 0;
  // The conversion has ended: its window and listener go.
  virtual void close() = 0;
};

class SelectionConversion : public std::enable_shared_from_this<SelectionConversion> {
 public:
  using Done = std::function<void(SelectionData data)>;

  SelectionConversion(std::shared_ptr<SelectionWire> wire, std::shared_ptr<platform::SerialQueue> mainQueue,
                      ConversionOptions options, Done done);

  // Sends the request and arms the whole time-out.
  void start();
  // The owner's SelectionNotify for the conversion's window: `refused` when it named
  // no property.
  void selectionNotified(bool refused);
  // A new value of the transfer property (an INCR piece).
  void transferChanged();
  // Ends the conversion with this failure (the connection broke, ...).
  void fail(StackXErrorCode code, std::string description);
  // Ends it without a word: the handler is never called.
  void cancel();
  bool finished() const { return finished_; }

 private:
  void read();
  void received(std::optional<TransferValue> value);
  void awaitPiece();
  void finish(SelectionData data);
  std::shared_ptr<platform::WorkItem> after(double seconds, void (SelectionConversion::*fire)());
  void timedOut();
  void stalled();

  std::shared_ptr<SelectionWire> wire_;
  std::shared_ptr<platform::SerialQueue> mainQueue_;
  ConversionOptions options_;
  Done done_;
  std::shared_ptr<platform::WorkItem> timeout_;
  std::shared_ptr<platform::WorkItem> stall_;  // armed while an INCR piece is awaited
  bool incremental_ = false;
  bool reading_ = false;  // a read of the transfer property is under way
  bool finished_ = false;
  SelectionData data_;
};

}  // namespace clipvane::stack::linux_impl
