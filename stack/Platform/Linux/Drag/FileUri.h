#pragma once
// File URIs as drag-and-drop peers exchange them: the URI a dragged file is offered
// under, and the local path of a URI a target names as the place of a promised file.
#include <optional>
#include <string>

namespace clipvane::stack::linux_impl {

// "file://" and the absolute path, percent-encoded but for unreserved characters and
// "/".
std::string fileUri(const std::string& path);

// The path a file: URI names on this machine (no host, "localhost" or this
// machine's name), percent escapes decoded, line ends at its end ignored; empty for
// any other URI, a query or fragment, or an escaped NUL.
std::optional<std::string> localPathOfFileUri(std::string uri);

}  // namespace clipvane::stack::linux_impl
