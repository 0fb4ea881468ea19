#pragma once
// An 8-bit, four-channel picture in memory. Captured frames are BGRA; the picture
// tools work on premultiplied RGBA in sRGB.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace clipvane::platform {

enum class PixelLayout { BGRA, RGBA };

// Memory another owner lends a picture (a frame buffer the display server writes
// into, say), given back when the last picture using it goes.
class PixelMemory {
 public:
  virtual ~PixelMemory() = default;
};

// The bytes of a picture: its own, or lent. A copy always owns its bytes, so that
// copies of a lent frame never write into the lender's memory; writing through a
// lent store writes the lender's memory, which is what the lender hands it out for.
class PixelStore {
 public:
  PixelStore() = default;
  PixelStore(const PixelStore& other) : owned_(other.begin(), other.end()) {}
  PixelStore(PixelStore&& other) noexcept { *this = std::move(other); }
  PixelStore& operator=(const PixelStore& other) {
    if (this != &other) {
      std::vector<std::uint8_t> copy(other.begin(), other.end());
      lend({}, nullptr, 0);
      owned_.swap(copy);
    }
    return *this;
  }
  PixelStore& operator=(PixelStore&& other) noexcept {
    if (this != &other) {
      owned_ = std::move(other.owned_);
      other.owned_.clear();
      memory_ = std::move(other.memory_);
      lent_ = std::exchange(other.lent_, nullptr);
      lentSize_ = std::exchange(other.lentSize_, 0);
    }
    return *this;
  }

  static PixelStore lent(std::shared_ptr<PixelMemory> memory, std::uint8_t* data, std::size_t size) {
    PixelStore s;
    s.lend(std::move(memory), data, size);
    return s;
  }
  // The lender, for code that recognises its own memory; null for owned bytes.
  PixelMemory* memory() const { return memory_.get(); }

  std::uint8_t* data() { return memory_ ? lent_ : owned_.data(); }
  const std::uint8_t* data() const { return memory_ ? lent_ : owned_.data(); }
  std::size_t size() const { return memory_ ? lentSize_ : owned_.size(); }
  bool empty() const { return size() == 0; }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size(); }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::uint8_t& operator[](std::size_t i) { return data()[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data()[i]; }

  // These give the picture bytes of its own.
  void assign(std::size_t n, std::uint8_t value) {
    lend({}, nullptr, 0);
    owned_.assign(n, value);
  }
  template <class It>
  void assign(It first, It last) {
    std::vector<std::uint8_t> copy(first, last);
    lend({}, nullptr, 0);
    owned_.swap(copy);
  }
  void resize(std::size_t n) {
    if (memory_) {
      std::vector<std::uint8_t> copy(lent_, lent_ + std::min(n, lentSize_));
      lend({}, nullptr, 0);
      owned_.swap(copy);
    }
    owned_.resize(n);
  }

  friend bool operator==(const PixelStore& a, const PixelStore& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  void lend(std::shared_ptr<PixelMemory> memory, std::uint8_t* data, std::size_t size) {
    memory_ = std::move(memory);
    lent_ = data;
    lentSize_ = size;
    if (memory_) owned_ = {};
  }
  std::vector<std::uint8_t> owned_;
  std::shared_ptr<PixelMemory> memory_;
  std::uint8_t* lent_ = nullptr;
  std::size_t lentSize_ = 0;
};

struct Bitmap {
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  PixelLayout layout = PixelLayout::RGBA;
  bool premultiplied = true;
  // The fourth byte of each pixel is padding, not alpha: every pixel is opaque. Frames
  // read from the screen straight into their buffer are so; whoever makes a picture
  // of its own from one sets the byte.
  bool alphaIgnored = false;
  PixelStore pixels;

  static Bitmap make(int width, int height, PixelLayout layout, bool premultiplied = true) {
    Bitmap b;
    b.width = width;
    b.height = height;
    b.layout = layout;
    b.premultiplied = premultiplied;
    b.bytesPerRow = static_cast<std::size_t>(width) * 4;
    b.pixels.assign(b.bytesPerRow * static_cast<std::size_t>(height), 0);
    return b;
  }
  std::uint8_t* row(int y) { return pixels.data() + bytesPerRow * static_cast<std::size_t>(y); }
  const std::uint8_t* row(int y) const {
    return pixels.data() + bytesPerRow * static_cast<std::size_t>(y);
  }
};

}  // namespace clipvane::platform
