#pragma once
// Reading pixels back from the server: through a shared-memory segment (MIT-SHM)
// where the server is local, else with GetImage in bands that stay inside the
// server's request limits.
#include <xcb/xcb.h>

#include <cstddef>

#include "Platform/Bitmap.h"
#include "Platform/Linux/X11/X11Connection.h"
#include "Platform/Linux/X11/X11Pixels.h"

namespace clipvane::platform::linux_impl {

class X11ReadBack {
 public:
  explicit X11ReadBack(X11Connection& x);
  ~X11ReadBack();
  X11ReadBack(const X11ReadBack&) = delete;
  X11ReadBack& operator=(const X11ReadBack&) = delete;

  // Copies `area` of `drawable` (24 or 32 bits deep) into `out` with its top-left at
  // (ox, oy), opaque. False when the server did not deliver it.
  bool read(xcb_drawable_t drawable, const PixelRect& area, Bitmap& out, int ox, int oy);

 private:
  bool attach(std::size_t size);
  X11Connection& x_;
  bool haveShm_;
  int shmId_ = -1;
  void* shmAddr_ = nullptr;
  std::size_t shmSize_ = 0;
  std::uint32_t shmSeg_ = 0;
};

}  // namespace clipvane::platform::linux_impl
