#include "stack/Platform/Linux/X11/SelectionConversion.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace clipvane::stack::linux_impl {

platform::ErrorInfo xError(StackXErrorCode code, std::string description) {
  return platform::ErrorInfo{platform::kStackXErrorDomain, code, std::move(description)};
}

SelectionConversion::SelectionConversion(std::shared_ptr<SelectionWire> wire,
                                         std::shared_ptr<platform::SerialQueue> mainQueue, ConversionOptions options,
                                         Done done)
    : wire_(std::move(wire)), mainQueue_(std::move(mainQueue)), options_(options), done_(std::move(done)) {}

std::shared_ptr<platform::WorkItem> SelectionConversion::after(double seconds, void (SelectionConversion::*fire)()) {
  std::weak_ptr<SelectionConversion> weak = weak_from_this();
  auto item = std::make_shared<platform::WorkItem>([weak, fire] {
    if (auto self = weak.lock()) (self.get()->*fire)();
  });
  mainQueue_->asyncAfter(seconds, item);
  return item;
}

void SelectionConversion::start() {
  timeout_ = after(options_.timeoutSeconds, &SelectionConversion::timedOut);
  wire_->requestConversion();
}

void SelectionConversion::timedOut() { fail(kConversionTimedOut, "拖放数据传送超时"); }

void SelectionConversion::stalled() { fail(kConversionTimedOut, "拖放数据传送中断"); }

void SelectionConversion::selectionNotified(bool refused) {
  if (finished_) return;
  if (refused) return fail(kConversionRefused, "拖放来源拒绝提供数据");
  read();
}

void SelectionConversion::transferChanged() {
  if (!finished_ && incremental_ && !reading_) read();
}

// At most one more 32-bit unit than allowed, so a longer value shows as bytes left
// over.
void SelectionConversion::read() {
  reading_ = true;
  const std::uint64_t units = std::min<std::uint64_t>(options_.maxBytes / 4 + 1, 0x3fffffff);
  std::weak_ptr<SelectionConversion> weak = weak_from_this();
  wire_->readTransfer(units, [weak](std::optional<TransferValue> value) {
    if (auto self = weak.lock()) self->received(std::move(value));
  });
}

void SelectionConversion::received(std::optional<TransferValue> value) {
  if (finished_) return;
  reading_ = false;
  if (!value) return fail(kRequestFailed, "读取拖放数据失败");
  const std::size_t length = value->bytes.size();
  if (!incremental_ && value->type == wire_->incrType()) {
    incremental_ = true;
    std::uint32_t lowerBound = 0;
    if (length >= 4) std::memcpy(&lowerBound, value->bytes.data(), 4);
    if (lowerBound > options_.maxBytes) return fail(kConversionTooLarge, "拖放数据过大");
    awaitPiece();
    return;  // the pieces follow as new values of the property
  }
  if (value->bytesAfter > 0 || data_.bytes.size() + length > options_.maxBytes) {
    return fail(kConversionTooLarge, "拖放数据过大");
  }
  if (data_.bytes.empty()) {
    data_.type = value->type;
    data_.format = value->format ? value->format : 8;
  }
  data_.bytes.insert(data_.bytes.end(), value->bytes.begin(), value->bytes.end());
  // A plain transfer ends with its one value, an INCR one with a piece of length zero.
  if (!incremental_ || length == 0) return finish(std::move(data_));
  awaitPiece();
}

// Each piece of an INCR transfer must come within stallSeconds of the last.
void SelectionConversion::awaitPiece() {
  if (options_.stallSeconds <= 0) return;
  if (stall_) stall_->cancel();
  stall_ = after(options_.stallSeconds, &SelectionConversion::stalled);
}

void SelectionConversion::fail(StackXErrorCode code, std::string description) {
  SelectionData data;
  data.error = xError(code, std::move(description));
  finish(std::move(data));
}

void SelectionConversion::cancel() {
  if (finished_) return;
  done_ = nullptr;
  finish({});
}

void SelectionConversion::finish(SelectionData data) {
  if (finished_) return;
  finished_ = true;
  if (timeout_) timeout_->cancel();
  if (stall_) stall_->cancel();
  wire_->close();
  if (auto done = std::exchange(done_, nullptr)) done(std::move(data));
}

}  // namespace clipvane::stack::linux_impl
