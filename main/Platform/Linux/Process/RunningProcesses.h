#pragma once

#include <cstdint>
#include <vector>

namespace clipvane::platform::linux_impl {

// Every process running now (the numbers under /proc), or none when there is no
// process list: a left-out process may open its first window after a capture
// started, and its windows are left out all the same.
std::vector<std::int32_t> runningProcesses();

}  // namespace clipvane::platform::linux_impl
