// The painter of shipped streams: the compositor on a connection of its own, with
// the filter's exclusion.
#include "Platform/Linux/X11/X11CaptureStream.h"
#include "Platform/Linux/X11/X11Compositor.h"

namespace clipvane::platform::linux_impl {

namespace {

class CompositorPainter : public StreamPainter {
 public:
  CompositorPainter(std::unique_ptr<X11Compositor> compositor, DisplayId display)
      : compositor_(std::move(compositor)), display_(display) {}

  bool paint(const Rect& source, Bitmap& into, const PixelRect& dest) override {
    // The cursor is the stream's: drawn from the same reading that decided the frame.
    return compositor_->renderInto(display_, source, into, dest.x, dest.y, dest.width, dest.height);
  }

  Bitmap makeFrameBuffer(int width, int height) override { return compositor_->frameBuffer(width, height); }

  bool windowsDrawOffScreen() const override { return compositor_->windowsDrawOffScreen(); }

  X11Connection* readsThrough() override { return &compositor_->connection(); }

  void idle() override {
    // Its events pile up otherwise while nothing in the captured area changes.
    compositor_->takeChanges(display_, std::nullopt, false);
  }

 private:
  std::unique_ptr<X11Compositor> compositor_;
  DisplayId display_;
};

}  // namespace

std::unique_ptr<StreamPainter> makeCompositorPainter(const ContentFilter& filter) {
  auto compositor = X11Compositor::open();
  compositor->prepare(filter);
  return std::make_unique<CompositorPainter>(std::move(compositor), filter.display.displayId);
}

}  // namespace clipvane::platform::linux_impl
