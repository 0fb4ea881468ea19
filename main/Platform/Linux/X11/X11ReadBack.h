#pragma once
// Reading pixels back from the server: through a shared-memory segment (MIT-SHM)
// where the server is local, else with GetImage in bands that stay inside the
// server's request limits.
//
// Frame buffers can be shared segments themselves (sharedBitmap): a read that fills
// whole rows of such a buffer lands there directly, with no copy on our side, which
// is what a stream of a changing screen would otherwise spend most of its time on.
#include <xcb/xcb.h>

#include <cstddef>
#include <memory>
#include <optional>

#include "Platform/Bitmap.h"
#include "Platform/Linux/X11/X11Connection.h"
#include "Platform/Linux/X11/X11Pixels.h"

namespace clipvane::platform::linux_impl {

class X11ReadBack {
 public:
  explicit X11ReadBack(std::shared_ptr<X11Connection> x);
  ~X11ReadBack();
  X11ReadBack(const X11ReadBack&) = delete;
  X11ReadBack& operator=(const X11ReadBack&) = delete;

  // Copies `area` of `drawable` (24 or 32 bits deep) into `out` with its top-left at
  // (ox, oy), opaque. False when the server did not deliver it.
  bool read(xcb_drawable_t drawable, const PixelRect& area, Bitmap& out, int ox, int oy);

  // A BGRA picture whose bytes are a segment shared with the server on this
  // connection (its fourth bytes padding); empty without MIT-SHM. It may outlive the
  // connection and this reader.
  std::optional<Bitmap> sharedBitmap(int width, int height);

 private:
  struct Segment;
  struct Spare;  // the segment the last picture gave back
  bool attach(std::size_t size);
  bool readShared(xcb_drawable_t drawable, const PixelRect& area, Bitmap& out, int ox, int oy, bool& done);
  std::shared_ptr<X11Connection> x_;
  std::shared_ptr<Spare> spare_;
  bool haveShm_;
  bool descriptors_;  // the server maps memory we hand it as descriptors
  int shmId_ = -1;
  void* shmAddr_ = nullptr;
  std::size_t shmSize_ = 0;
  std::uint32_t shmSeg_ = 0;
  bool shmMapped_ = false;
};

}  // namespace clipvane::platform::linux_impl
