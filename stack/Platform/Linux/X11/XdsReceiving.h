#pragma once
// Receiving a file promise over X Direct Save as a state machine over what it asks of
// the X connection and the disk: the name the source proposes, the path written back
// into its window, its answer to the XdndDirectSave0 conversion ("S": saved, "F": the
// target is to write the bytes itself, "E": failed), then the file looked for in the
// drop's folder or the bytes written as a new file. Kept apart from the X calls so
// that its time-outs run on the virtual clock of the tests.
//
// Not thread-safe: everything runs on the main queue.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Error.h"
#include "stack/Platform/Linux/X11/SelectionConversion.h"
#include "stack/Platform/StackDesktop.h"

namespace clipvane::stack::linux_impl {

// A file in the drop's folder as one look saw it.
struct XdsSavedFile {
  std::string path;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type time;
  bool operator==(const XdsSavedFile&) const = default;
};

struct XdsOptions {
  ConversionOptions answer;  // the source's "S", "F" or "E"
  ConversionOptions bytes;   // the bytes of an "F"
  // After an "S", the folder is looked at this often until a file in it stays the
  // same between two looks, at most `looks` times more.
  double lookSeconds = 0.1;
  int looks = 100;
};

// What the receiving asks of the X connection (for the drag's source) and the disk.
class XdsWire {
 public:
  virtual ~XdsWire() = default;
  // False once the X connection is gone.
  virtual bool connected() const = 0;
  // The name the source proposes, from its window; empty when it has none as text.
  virtual void readProposedName(std::function<void(std::optional<std::string>)> done) = 0;
  // Tells the source where the file goes: a file URI in its window's property.
  virtual void proposePath(const std::string& uri) = 0;
  enum class Conversion { answer, bytes };
  // Converts the drag's selection to XdndDirectSave0 (the answer) or to
  // application/octet-stream (the bytes).
  virtual void convert(Conversion what, const ConversionOptions& options, std::function<void(SelectionData)> done) = 0;
  // The conversion under way ends; its handler is never called.
  virtual void cancelConversion() = 0;
  // The source has done its part: XdndFinished, taken.
  virtual void finishDrag() = 0;
  // The file the source left at the proposed path or, failing that, beside it.
  virtual std::optional<XdsSavedFile> lookForFile(const std::string& proposed) = 0;
  // Writes the bytes as the new file `path`.
  virtual std::optional<platform::ErrorInfo> writeNewFile(const std::string& path,
                                                          const std::vector<std::uint8_t>& bytes) = 0;
};

class XdsReceiving : public std::enable_shared_from_this<XdsReceiving> {
 public:
  using Done = std::function<void(StackPromiseDelivery)>;

  XdsReceiving(std::shared_ptr<XdsWire> wire, std::shared_ptr<platform::SerialQueue> mainQueue, std::string directory,
               XdsOptions options, Done done);

  // Asks the source for its name. The receiving keeps itself alive from here until it
  // has ended.
  void start();
  // Ends the receiving without a word: nothing more is asked, the handler is never
  // called.
  void cancel();
  bool finished() const { return step_ == Step::finished; }

 private:
  enum class Step { idle, name, answer, looking, bytes, finished };
  void nameRead(std::optional<std::string> name);
  void answered(SelectionData answer);
  void look();
  void bytesArrived(SelectionData data);
  void fail(std::string description);
  void finish(StackPromiseDelivery delivery);

  std::shared_ptr<XdsWire> wire_;
  std::shared_ptr<platform::SerialQueue> mainQueue_;
  std::string directory_;
  XdsOptions options_;
  Done done_;
  Step step_ = Step::idle;
  std::string path_;
  int looks_ = 0;
  std::optional<XdsSavedFile> lastLook_;
  std::shared_ptr<platform::WorkItem> nextLook_;
  std::shared_ptr<XdsReceiving> alive_;  // from the start to the end
};

// The disk's side of the wire. Archive managers answer "S" but save under the names
// the files have in the archive, beside the proposed one, and may still be writing
// when they answer: the drop's folder is fresh, so the first file in it that is not
// ours is the one.
std::optional<XdsSavedFile> lookForSavedFile(const std::string& proposed);
// Never replaces anything and never follows a link put in its place.
std::optional<platform::ErrorInfo> writeNewPromisedFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace clipvane::stack::linux_impl
