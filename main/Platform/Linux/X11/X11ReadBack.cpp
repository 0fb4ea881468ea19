#include "Platform/Linux/X11/X11ReadBack.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace clipvane::platform::linux_impl {

namespace {

// Copies rows of a picture without alpha channel into `out` at (ox, oy), opaque.
// Whole 32-bit pixels through restrict pointers, so that the compiler vectorises the
// loop (reads into a buffer shared with the server need no copy at all).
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

namespace {

// Memory shared with the server: a file's pages mapped here and handed over as a
// descriptor where the server takes them, else a System V segment.
struct SharedMemory {
  void* addr = nullptr;
  std::size_t size = 0;
  std::uint32_t seg = 0;  // its id on the connection
  bool mapped = false;    // by mmap, else by shmat
};

void unmap(const SharedMemory& m) {
  if (!m.addr) return;
  if (m.mapped)
    munmap(m.addr, m.size);
  else
    shmdt(m.addr);
}

}  // namespace

// A segment attached on one connection. The server lets go of it with the
// connection; while the connection lives, the last picture using it detaches it
// (from whichever thread: XCB sends requests from any).
struct X11ReadBack::Segment : PixelMemory {
  std::weak_ptr<X11Connection> x;
  SharedMemory memory;
  ~Segment() override {
    // Only XCB's own calls here: they are safe from any thread, the connection's
    // bookkeeping is not.
    if (auto c = x.lock(); c && !xcb_connection_has_error(c->get())) {
      xcb_shm_detach(c->get(), memory.seg);
      xcb_flush(c->get());
    }
    unmap(memory);
  }
};

// Kept for the next picture of its size.
struct X11ReadBack::Spare {
  std::mutex mutex;
  std::unique_ptr<Segment> segment;
};

namespace {

// A descriptor's pages: mapped memory is what every tool (the thread sanitizer among
// them) knows as fresh, where a System V segment may land on addresses others used.
std::optional<SharedMemory> attachDescriptor(X11Connection& x, std::size_t size) {
  int fd = memfd_create("clipvane-frame", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  void* addr = ftruncate(fd, off_t(size)) == 0 ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                                               : MAP_FAILED;
  if (addr == MAP_FAILED) {
    close(fd);
    return std::nullopt;
  }
  xcb_connection_t* c = x.get();
  const std::uint32_t seg = xcb_generate_id(c);
  // XCB closes the descriptor once it is sent; the mapping stays.
  auto error = x.check(xcb_shm_attach_fd_checked(c, seg, fd, 0));
  if (error || x.broken()) {
    munmap(addr, size);
    return std::nullopt;
  }
  return SharedMemory{addr, size, seg, true};
}

std::optional<SharedMemory> attachSystemV(X11Connection& x, std::size_t size) {
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return std::nullopt;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return std::nullopt;
  }
  xcb_connection_t* c = x.get();
  const std::uint32_t seg = xcb_generate_id(c);
  auto error = x.check(xcb_shm_attach_checked(c, seg, std::uint32_t(id), 0));
  shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
  if (error || x.broken()) {
    shmdt(addr);
    return std::nullopt;
  }
  return SharedMemory{addr, size, seg, false};
}

// `size` bytes shared here and with the server on `x`, or empty.
std::optional<SharedMemory> attachSegment(X11Connection& x, std::size_t size, bool descriptors) {
  if (descriptors) {
    if (auto m = attachDescriptor(x, size)) return m;
    if (x.broken()) return std::nullopt;
  }
  return attachSystemV(x, size);
}

// MIT-SHM 1.2 takes descriptors.
bool takesDescriptors(X11Connection& x) {
  auto r = x.reply<xcb_shm_query_version_reply_t>(xcb_shm_query_version(x.get()));
  return r && (r->major_version > 1 || (r->major_version == 1 && r->minor_version >= 2));
}

}  // namespace

X11ReadBack::X11ReadBack(std::shared_ptr<X11Connection> x)
    : x_(std::move(x)), spare_(std::make_shared<Spare>()), haveShm_(x_->has(&xcb_shm_id)),
      descriptors_(haveShm_ && takesDescriptors(*x_)) {}

X11ReadBack::~X11ReadBack() {
  // The server lets go of the segment with our connection; ours goes here.
  unmap(SharedMemory{shmAddr_, shmSize_, shmSeg_, shmMapped_});
}

bool X11ReadBack::attach(std::size_t size) {
  if (shmSize_ >= size) return true;
  if (shmAddr_) {
    xcb_shm_detach(x_->get(), shmSeg_);
    unmap(SharedMemory{shmAddr_, shmSize_, shmSeg_, shmMapped_});
    shmAddr_ = nullptr;
    shmSize_ = 0;
  }
  auto segment = attachSegment(*x_, size, descriptors_);
  if (!segment) return false;
  shmAddr_ = segment->addr;
  shmSeg_ = segment->seg;
  shmMapped_ = segment->mapped;
  shmSize_ = size;
  return true;
}

std::optional<Bitmap> X11ReadBack::sharedBitmap(int width, int height) {
  if (!haveShm_ || width <= 0 || height <= 0) return std::nullopt;
  const std::size_t size = std::size_t(width) * std::size_t(height) * 4;
  std::unique_ptr<Segment> segment;
  {
    std::lock_guard<std::mutex> lock(spare_->mutex);
    if (spare_->segment && spare_->segment->memory.size == size) segment = std::move(spare_->segment);
  }
  if (!segment) {
    auto attached = attachSegment(*x_, size, descriptors_);
    if (!attached) return std::nullopt;
    segment = std::make_unique<Segment>();
    segment->x = x_;
    segment->memory = *attached;
  }
  Bitmap b;
  b.width = width;
  b.height = height;
  b.bytesPerRow = std::size_t(width) * 4;
  b.layout = PixelLayout::BGRA;
  b.premultiplied = true;
  b.alphaIgnored = true;
  auto* bytes = static_cast<std::uint8_t*>(segment->memory.addr);
  // The last picture using the segment hands it back for the next one: a fresh
  // segment costs the kernel a fault and a cleared page for every 4 KiB the server
  // writes (10 ms of a 1920 x 1080 picture), one used before costs nothing.
  std::weak_ptr<Spare> spare = spare_;
  std::shared_ptr<PixelMemory> memory(segment.release(), [spare](PixelMemory* m) {
    std::unique_ptr<Segment> owned(static_cast<Segment*>(m));
    if (auto keep = spare.lock()) {
      std::lock_guard<std::mutex> lock(keep->mutex);
      if (!keep->segment) keep->segment = std::move(owned);
    }
    // One already kept: this one is detached here, outside the lock.
  });
  b.pixels = PixelStore::lent(std::move(memory), bytes, size);
  return b;
}

// Straight into `out` when it is a segment of this connection and the area fills
// whole rows of it. `done` tells whether this way was taken.
bool X11ReadBack::readShared(xcb_drawable_t drawable, const PixelRect& area, Bitmap& out, int ox, int oy,
                             bool& done) {
  auto* segment = dynamic_cast<Segment*>(out.pixels.memory());
  done = segment && segment->x.lock() == x_ && ox == 0 && oy >= 0 && area.width == out.width &&
         out.bytesPerRow == std::size_t(area.width) * 4 && oy + area.height <= out.height;
  if (!done) return false;
  const std::size_t size = std::size_t(area.width) * std::size_t(area.height) * 4;
  auto r = x_->reply<xcb_shm_get_image_reply_t>(xcb_shm_get_image(
      x_->get(), drawable, std::int16_t(area.x), std::int16_t(area.y), std::uint16_t(area.width),
      std::uint16_t(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->memory.seg, std::uint32_t(oy) * out.bytesPerRow));
  return r && r->size >= size;
}

bool X11ReadBack::read(xcb_drawable_t drawable, const PixelRect& area, Bitmap& out, int ox, int oy) {
  bool shared = false;
  if (readShared(drawable, area, out, ox, oy, shared) || (shared && x_->broken())) return !x_->broken();
  xcb_connection_t* c = x_->get();
  const int w = area.width, h = area.height;
  const std::size_t size = std::size_t(w) * std::size_t(h) * 4;
  if (haveShm_ && !attach(size)) haveShm_ = false;  // a remote server: plain GetImage from now on
  if (haveShm_) {
    auto r = x_->reply<xcb_shm_get_image_reply_t>(
        xcb_shm_get_image(c, drawable, std::int16_t(area.x), std::int16_t(area.y), std::uint16_t(w),
                          std::uint16_t(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0));
    if (r && r->size >= size) {
      copyOpaque(static_cast<const std::uint8_t*>(shmAddr_), w, h, out, ox, oy);
      return true;
    }
    if (x_->broken()) return false;
  }
  const int band = std::max(1, int((4u << 20) / (std::size_t(w) * 4)));
  for (int y = 0; y < h; y += band) {
    int rows = std::min(band, h - y);
    auto r = x_->reply<xcb_get_image_reply_t>(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable,
                                                           std::int16_t(area.x), std::int16_t(area.y + y),
                                                           std::uint16_t(w), std::uint16_t(rows), ~0u));
    if (!r || std::size_t(xcb_get_image_data_length(r.p)) < std::size_t(w) * rows * 4) return false;
    copyOpaque(xcb_get_image_data(r.p), w, rows, out, ox, oy + y);
  }
  return true;
}

}  // namespace clipvane::platform::linux_impl
