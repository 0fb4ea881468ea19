#pragma once
// The header of our fragmented MP4 files. The muxer writes it before any fragment,
// with every duration 0 and no movie-extends header, so players that trust the
// header (GStreamer, browsers) know neither the movie's length nor where it ends.
// We add the movie-extends header (mehd) at the start and keep the durations in
// the header current as fragments reach the file and when the file is finished:
// finished or killed, the header tells what the file holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace clipvane::platform::linux_impl {

class FragmentedMp4Header {
 public:
  // `written`: the file's first bytes as the muxer wrote them (file type and movie
  // boxes). Empty when they are not such a header.
  static std::optional<FragmentedMp4Header> prepare(const std::string& written);

  // The header to write instead, with the movie-extends header in place.
  const std::string& bytes() const { return bytes_; }

  // Where the durations lie in bytes() and what to write there for tracks as long as
  // given (seconds; a track type that is missing is ignored).
  std::vector<std::pair<std::size_t, std::string>> durations(double videoSeconds, double audioSeconds) const;

 private:
  struct Field {
    std::size_t offset = 0;
    bool wide = false;  // 64 bits (version 1 boxes) or 32
    std::uint32_t timescale = 0;
  };
  struct Track {
    bool video = false;
    bool audio = false;
    Field header;  // tkhd: in the movie's timescale
    Field media;   // mdhd: in the track's own timescale
  };
  std::string bytes_;
  Field movie;    // mvhd
  Field extends;  // mehd, in the movie's timescale
  std::vector<Track> tracks_;
};

}  // namespace clipvane::platform::linux_impl
