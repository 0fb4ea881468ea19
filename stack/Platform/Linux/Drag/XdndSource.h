#pragma once
// The source side of one XDND drag, as a state machine over what it asks of the X
// connection. The addon holds no pointer grab (the host's toolkit has the implicit
// grab of the press), so the pointer is followed by a query on a short timer and the
// release comes from raw input events. Kept apart from the X calls so that its
// timing runs on the virtual clock of the tests.
//
// Not thread-safe: everything runs on the main queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"

namespace clipvane::stack::linux_impl {

// How often the pointer is queried while a drag runs, within 16–30 ms.
inline constexpr double kXdndPointerInterval = 0.02;
// How long a target may take to answer the last position after the release.
inline constexpr double kXdndStatusTimeout = 3.0;
// How long a target may take to finish a drop (it may first ask for the promised
// file to be copied).
inline constexpr double kXdndFinishTimeout = 30.0;
// After raw motion the image follows within this time, before the next timer tick;
// motion in between is taken in one pointer query.
inline constexpr double kXdndMotionDelay = 0.004;
// A drag whose pointer cannot be read this many times in a row (the X server went
// away or stopped answering) ends unaccepted.
inline constexpr int kXdndMaxFailedQueries = 3;
// The XDND version the source speaks, and the oldest a target may speak.
inline constexpr int kXdndVersion = 5;
inline constexpr int kXdndOldestVersion = 3;

struct XdndPointer {
  int x = 0, y = 0;  // root coordinates
  bool buttonDown = false;
  bool valid = false;  // false when the query failed
};

// A window that takes drops: the one carrying XdndAware (or naming a proxy that
// does), and the version it speaks.
struct XdndTarget {
  std::uint32_t window = 0;  // 0: nothing takes drops here
  int version = 0;
  // The window that receives the messages for it (XdndProxy); 0 when it is the
  // window itself.
  std::uint32_t proxy = 0;
};

// What the session asks of the X connection.
class XdndWire {
 public:
  virtual ~XdndWire() = default;
  virtual XdndPointer queryPointer() = 0;
  // The window under the pointer that takes drops, the drag image skipped.
  virtual XdndTarget targetAt(int x, int y) = 0;
  // Moves the drag image so that it stays centred on the pointer.
  virtual void moveImage(int x, int y) = 0;
  virtual void sendEnter(const XdndTarget& target) = 0;
  virtual void sendPosition(const XdndTarget& target, int x, int y) = 0;
  virtual void sendLeave(const XdndTarget& target) = 0;
  virtual void sendDrop(const XdndTarget& target) = 0;
  // From now on the session hears when the target's window (or its proxy) is
  // destroyed, through targetVanished.
  virtual void watch(const XdndTarget& target) = 0;
  // WM_CLASS names of the application window at the point; empty when none.
  virtual std::vector<std::string> windowClassesAt(int x, int y) = 0;
};

class XdndSource : public std::enable_shared_from_this<XdndSource> {
 public:
  using Ended = std::function<void(bool accepted, std::vector<std::string> windowClasses)>;

  XdndSource(std::shared_ptr<XdndWire> wire, std::shared_ptr<platform::SerialQueue> mainQueue, Ended ended);
  ~XdndSource();

  // Reads the pointer, shows the image there and starts following it.
  void start();
  // The primary button went up (a raw release event).
  void buttonReleased();
  // The user gave the drag up (Escape): the target is left, the drag ends unaccepted.
  void cancel();
  // The pointer moved (a raw motion event): the image follows promptly; targets
  // hear of it on the next tick.
  void pointerMoved();
  // XdndStatus and XdndFinished as they arrive; those that do not name the current
  // target (or its proxy) are ignored.
  void status(std::uint32_t window, bool accepts);
  void finished(std::uint32_t window);
  // The window was destroyed: when it is the current target (or its proxy), a drag
  // under way forgets it, and a drop that waits for its answer ends unaccepted.
  void targetVanished(std::uint32_t window);
  // Ends the session now, unaccepted, in any phase (the module is closing).
  void abort();

  bool running() const { return phase_ != Phase::Ended; }
  std::uint32_t currentTarget() const { return target_.window; }

 private:
  enum class Phase { Following, Releasing, Dropped, Ended };

  void tick();
  void follow(const XdndPointer& pointer);
  bool moveTo(const XdndPointer& pointer);
  void sendPositionNow();
  void release();
  void end(bool accepted);
  void arm(double seconds, std::function<void()> work);
  bool fromTarget(std::uint32_t window) const;

  std::shared_ptr<XdndWire> wire_;
  std::shared_ptr<platform::SerialQueue> main_;
  Ended ended_;
  Phase phase_ = Phase::Following;
  XdndTarget target_;
  int x_ = 0, y_ = 0;
  bool moved_ = false;          // a position is due that was not sent yet
  bool awaitingStatus_ = false; // a position was sent and not answered
  bool accepts_ = false;        // the target's last answer
  bool motionQueued_ = false;   // a prompt follow after raw motion is due
  int failedQueries_ = 0;
  std::shared_ptr<platform::WorkItem> timer_;
  std::shared_ptr<platform::WorkItem> timeout_;
};

}  // namespace clipvane::stack::linux_impl
