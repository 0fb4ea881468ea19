#include "Platform/Linux/X11/X11ReadBack.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstring>

namespace clipvane::platform::linux_impl {

namespace {

// Copies rows of a picture without alpha channel into `out` at (ox, oy), opaque.
// Whole 32-bit pixels through restrict pointers, so that the compiler vectorises the
// loop: this copy is most of what a stream of a changing screen costs us.
void copyRow(const std::uint32_t* __restrict from, std::uint32_t* __restrict to, int w) {
  for (int x = 0; x < w; ++x) to[x] = from[x] | 0xff000000u;
}

void copyOpaque(const std::uint8_t* from, int w, int rows, Bitmap& out, int ox, int oy) {
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* src = from + std::size_t(r) * std::size_t(w) * 4;
    std::uint8_t* dst = out.row(oy + r) + std::size_t(ox) * 4;
    // Both are 4-byte aligned: the segment is page-aligned, replies and bitmap rows
    // hold whole pixels.
    copyRow(reinterpret_cast<const std::uint32_t*>(src), reinterpret_cast<std::uint32_t*>(dst), w);
  }
}

}  // namespace

X11ReadBack::X11ReadBack(X11Connection& x) : x_(x), haveShm_(x.has(&xcb_shm_id)) {}

X11ReadBack::~X11ReadBack() {
  // The server lets go of the segment with our connection; ours goes here.
  if (shmAddr_) shmdt(shmAddr_);
}

bool X11ReadBack::attach(std::size_t size) {
  if (shmSize_ >= size) return true;
  xcb_connection_t* c = x_.get();
  if (shmAddr_) {
    xcb_shm_detach(c, shmSeg_);
    shmdt(shmAddr_);
    shmAddr_ = nullptr;
    shmSize_ = 0;
  }
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  shmSeg_ = xcb_generate_id(c);
  auto error = x_.check(xcb_shm_attach_checked(c, shmSeg_, std::uint32_t(id), 0));
  shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
  if (error || x_.broken()) {
    shmdt(addr);
    return false;
  }
  shmAddr_ = addr;
  shmSize_ = size;
  return true;
}

bool X11ReadBack::read(xcb_drawable_t drawable, const PixelRect& area, Bitmap& out, int ox, int oy) {
  xcb_connection_t* c = x_.get();
  const int w = area.width, h = area.height;
  const std::size_t size = std::size_t(w) * std::size_t(h) * 4;
  if (haveShm_ && !attach(size)) haveShm_ = false;  // a remote server: plain GetImage from now on
  if (haveShm_) {
    auto r = x_.reply<xcb_shm_get_image_reply_t>(
        xcb_shm_get_image(c, drawable, std::int16_t(area.x), std::int16_t(area.y), std::uint16_t(w),
                          std::uint16_t(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0));
    if (r && r->size >= size) {
      copyOpaque(static_cast<const std::uint8_t*>(shmAddr_), w, h, out, ox, oy);
      return true;
    }
    if (x_.broken()) return false;
  }
  const int band = std::max(1, int((4u << 20) / (std::size_t(w) * 4)));
  for (int y = 0; y < h; y += band) {
    int rows = std::min(band, h - y);
    auto r = x_.reply<xcb_get_image_reply_t>(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable,
                                                           std::int16_t(area.x), std::int16_t(area.y + y),
                                                           std::uint16_t(w), std::uint16_t(rows), ~0u));
    if (!r || std::size_t(xcb_get_image_data_length(r.p)) < std::size_t(w) * rows * 4) return false;
    copyOpaque(xcb_get_image_data(r.p), w, rows, out, ox, oy + y);
  }
  return true;
}

}  // namespace clipvane::platform::linux_impl
