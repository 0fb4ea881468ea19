#pragma once
// Control lines of a recording: one JSON object per line whose "command" is a string.
#include <memory>
#include <optional>
#include <string>

namespace clipvane {

// A blocking source of lines without their terminator ("\n" or "\r\n").
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line, or empty at the end of input.
  virtual std::optional<std::string> readLine() = 0;
};

// Lines of a file descriptor (standard input for a recording). A last line without a
// terminator still counts; a read error counts as the end of input.
std::unique_ptr<LineSource> makeDescriptorLineSource(int fd);

// The command word of a control line, or empty when the line is not a JSON object
// with a string "command" (such lines are ignored).
std::optional<std::string> controlCommand(const std::string& line);

}  // namespace clipvane
