#include "stack/Platform/Linux/Drag/XdndSource.h"

namespace clipvane::stack::linux_impl {

XdndSource::XdndSource(std::shared_ptr<XdndWire> wire, std::shared_ptr<platform::SerialQueue> mainQueue,
                       Ended ended)
    : wire_(std::move(wire)), main_(std::move(mainQueue)), ended_(std::move(ended)) {}

XdndSource::~XdndSource() {
  if (timer_) timer_->cancel();
  if (timeout_) timeout_->cancel();
}

void XdndSource::start() {
  const XdndPointer pointer = wire_->queryPointer();
  if (pointer.valid) {
    x_ = pointer.x;
    y_ = pointer.y;
  }
  wire_->moveImage(x_, y_);
  follow(pointer);
  tick();
}

void XdndSource::tick() {
  // A follow() that released or ended the drag has already left Following, so polling stops here
  // instead of arming another query.
  if (phase_ != Phase::Following) return;
  // The next query is armed first: a tick that ends the drag cancels it.
  std::weak_ptr<XdndSource> weak = weak_from_this();
  timer_ = std::make_shared<platform::WorkItem>([weak] {
    if (auto self = weak.lock()) {
      self->follow(self->wire_->queryPointer());
      self->tick();
    }
  });
  main_->asyncAfter(kXdndPointerInterval, timer_);
}

bool XdndSource::moveTo(const XdndPointer& pointer) {
  if (!pointer.valid) {
    // Failures from ticks and from raw motion share this count, and one valid query clears it: two
    // failures, a success and two more keep the drag alive.
    if (++failedQueries_ >= kXdndMaxFailedQueries) {
      if (target_.window) wire_->sendLeave(target_);
      end(false);
    }
    return false;
  }
  failedQueries_ = 0;
  if (pointer.x != x_ || pointer.y != y_) {
    x_ = pointer.x;
    y_ = pointer.y;
    wire_->moveImage(x_, y_);
    moved_ = true;
  }
  return true;
}

void XdndSource::pointerMoved() {
  if (phase_ != Phase::Following || motionQueued_) return;
  motionQueued_ = true;
  std::weak_ptr<XdndSource> weak = weak_from_this();
  main_->asyncAfter(kXdndMotionDelay, std::make_shared<platform::WorkItem>([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->motionQueued_ = false;
    if (self->phase_ == Phase::Following) self->moveTo(self->wire_->queryPointer());
  }));
}

void XdndSource::follow(const XdndPointer& pointer) {
  if (phase_ != Phase::Following || !moveTo(pointer)) return;
  const XdndTarget target = wire_->targetAt(x_, y_);
  if (target.window != target_.window) {
    if (target_.window) wire_->sendLeave(target_);
    target_ = target;
    accepts_ = false;
    awaitingStatus_ = false;
    if (target_.window) {
      wire_->watch(target_);
      wire_->sendEnter(target_);
      moved_ = true;
    }
  }
  if (target_.window && moved_ && !awaitingStatus_) sendPositionNow();
  // A release the raw events did not report (it happened before they were
  // selected) shows in the query.
  if (!pointer.buttonDown) release();
}

void XdndSource::sendPositionNow() {
  wire_->sendPosition(target_, x_, y_);
  moved_ = false;
  awaitingStatus_ = true;
}

void XdndSource::buttonReleased() {
  if (phase_ != Phase::Following) return;
  // The last position before the decision is where the button went up.
  XdndPointer pointer = wire_->queryPointer();
  // Keeps follow() from releasing by itself, so the release below runs once, and also when the
  // query failed and the last known point has to serve.
  pointer.buttonDown = true;
  follow(pointer);
  release();
}

void XdndSource::cancel() {
  // Once dropped, the target owns the outcome.
  if (phase_ != Phase::Following && phase_ != Phase::Releasing) return;
  if (target_.window) wire_->sendLeave(target_);
  end(false);
}

void XdndSource::release() {
  if (phase_ != Phase::Following && phase_ != Phase::Releasing) return;
  if (timer_) timer_->cancel();
  if (!target_.window) return end(false);
  if (awaitingStatus_ || moved_) {
    // The target has not answered where the drop happens: wait for it, briefly.
    if (phase_ == Phase::Following) {
      phase_ = Phase::Releasing;
      if (!awaitingStatus_) sendPositionNow();
      arm(kXdndStatusTimeout, [this] {
        wire_->sendLeave(target_);
        end(false);
      });
    }
    return;
  }
  if (!accepts_) {
    wire_->sendLeave(target_);
    return end(false);
  }
  phase_ = Phase::Dropped;
  wire_->sendDrop(target_);
  // This also replaces any status timeout. No leave follows on expiry, because the drop was
  // already sent.
  arm(kXdndFinishTimeout, [this] { end(false); });
}

bool XdndSource::fromTarget(std::uint32_t window) const {
  return target_.window && (window == target_.window || (target_.proxy && window == target_.proxy));
}

void XdndSource::status(std::uint32_t window, bool accepts) {
  if (!running() || !fromTarget(window)) return;
  awaitingStatus_ = false;
  accepts_ = accepts;
  if (phase_ == Phase::Releasing) {
    if (timeout_) timeout_->cancel();
    // The answer was for an older point. If the position at 100 was pending when the button went
    // up at 120, 120 is sent now and its answer decides, with a fresh timeout.
    if (moved_) {
      sendPositionNow();
      arm(kXdndStatusTimeout, [this] {
        wire_->sendLeave(target_);
        end(false);
      });
      return;
    }
    phase_ = Phase::Following;  // release() decides from here
    release();
    return;
  }
  // Motion during the wait collapses into one message: after moves to 110, 120 and 130, only 130
  // is sent.
  if (phase_ == Phase::Following && moved_) sendPositionNow();
}

void XdndSource::finished(std::uint32_t window) {
  if (phase_ != Phase::Dropped || !fromTarget(window)) return;
  // The finish message brings only a window here, so the result is the target's last status, which
  // may have arrived after the drop.
  end(accepts_);
}

void XdndSource::targetVanished(std::uint32_t window) {
  if (!running() || !fromTarget(window)) return;
  if (phase_ == Phase::Following) {
    // Nothing to leave: the next look under the pointer finds what is there now.
    target_ = {};
    accepts_ = false;
    awaitingStatus_ = false;
    return;
  }
  end(false);
}

void XdndSource::abort() {
  if (!running()) return;
  if (phase_ != Phase::Dropped && target_.window) wire_->sendLeave(target_);
  end(false);
}

void XdndSource::end(bool accepted) {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  if (timer_) timer_->cancel();
  if (timeout_) timeout_->cancel();
  std::vector<std::string> classes = wire_->windowClassesAt(x_, y_);
  // The callback may drop the last reference to this session.
  Ended ended = std::move(ended_);
  auto keep = shared_from_this();
  ended(accepted, std::move(classes));
}

void XdndSource::arm(double seconds, std::function<void()> work) {
  if (timeout_) timeout_->cancel();
  std::weak_ptr<XdndSource> weak = weak_from_this();
  timeout_ = std::make_shared<platform::WorkItem>([weak, work = std::move(work)] {
    // The work captures a bare this; the locked reference keeps the object alive while it runs,
    // even if end() releases the owner's.
    if (auto self = weak.lock()) work();
  });
  main_->asyncAfter(seconds, timeout_);
}

}  // namespace clipvane::stack::linux_impl
