#include "Platform/Linux/Sound/PulseDevices.h"
#include "Platform/Linux/Sound/PulseSources.h"

#include <pulse/pulseaudio.h>

#include <chrono>

namespace clipvane::platform::linux_impl {
namespace {

struct Listing {
  std::vector<AudioDevice> devices;
  bool done = false;
  bool failed = false;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* listing = static_cast<Listing*>(userdata);
  if (eol != 0) {
    listing->done = true;
    if (eol < 0) listing->failed = true;
    return;
  }
  if (!info) return;
  const PulseSource source = sourceOf(*info);
  if (isMicrophone(source)) listing->devices.push_back(AudioDevice{source.name, source.description});
}

class PulseAudioDevices : public AudioDevices {
 public:
  std::vector<AudioDevice> microphones() override {
    Listing listing;
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return {};
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "clipvane-capture");
    if (!context) {
      pa_mainloop_free(loop);
      return {};
    }
    // Never start a sound server just to find that there are no microphones.
    bool requested = false;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < deadline && !listing.done) {
        pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
        if (state == PA_CONTEXT_READY && !requested) {
          pa_operation* op = pa_context_get_source_info_list(context, onSource, &listing);
          if (!op) break;
          // Drops only our reference; the request goes on and onSource is still called.
          pa_operation_unref(op);
          requested = true;
        }
        // Waits at most 100 ms (given in microseconds), so a silent server cannot hold up the
        // deadline check.
        if (pa_mainloop_prepare(loop, 100 * 1000) < 0 || pa_mainloop_poll(loop) < 0 ||
            pa_mainloop_dispatch(loop) < 0)
          break;
      }
      pa_context_disconnect(context);
    }
    // The context uses the loop's API, so it is released before the loop.
    pa_context_unref(context);
    pa_mainloop_free(loop);
    if (!listing.done || listing.failed) return {};
    return listing.devices;
  }
};

}  // namespace

std::shared_ptr<AudioDevices> makePulseAudioDevices() { return std::make_shared<PulseAudioDevices>(); }

}  // namespace clipvane::platform::linux_impl
