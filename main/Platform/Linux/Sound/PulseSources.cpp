#include "Platform/Linux/Sound/PulseSources.h"

namespace clipvane::platform::linux_impl {

PulseSource sourceOf(const pa_source_info& info) {
  PulseSource source;
  source.name = info.name ? info.name : "";
  source.description = info.description ? info.description : source.name;
  source.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return source;
}

}  // namespace clipvane::platform::linux_impl
