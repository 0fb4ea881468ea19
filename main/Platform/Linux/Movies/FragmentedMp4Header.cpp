/*
 * Parses the box tree of an MP4 header held in a string, makes sure it has a mehd box, and notes
 * where each duration field lies. The work runs in two passes: the first finds the insertion point
 * in the muxer's bytes and grows the enclosing boxes, the second parses the edited bytes again so
 * that the recorded offsets fit the final layout. Afterwards the object is only read: durations()
 * turns seconds into big-endian patches for those offsets and leaves writing them to the caller.
 */
#include "Platform/Linux/Movies/FragmentedMp4Header.h"

#include <cmath>

namespace clipvane::platform::linux_impl {
namespace {

// The casts through uint8_t matter where char is signed: a byte such as 0xF0 would otherwise
// sign-extend over the higher bytes. The caller must make sure that four bytes exist at `at`.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + std::size_t(i)] = char((v >> (24 - 8 * i)) & 0xff);
}

// Fills from the last byte backwards. The narrow form keeps just the low 32 bits of `v`, so larger
// values must be clamped beforehand.
std::string bigEndian(std::uint64_t v, bool wide) {
  std::string out(wide ? 8 : 4, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[out.size() - 1 - i] = char((v >> (8 * i)) & 0xff);
  return out;
}

// Positions are absolute in the parsed string, and `size` includes the 8 bytes of size and type
// that body() skips.
struct Box {
  std::size_t start = 0;
  std::size_t size = 0;
  std::string type;
  std::size_t body() const { return start + 8; }
  std::size_t end() const { return start + size; }
};

// The boxes directly inside [from, to). Only 32-bit sizes: a header this small has
// no others. Empty when the bytes do not parse.
std::optional<std::vector<Box>> children(const std::string& s, std::size_t from, std::size_t to) {
  std::vector<Box> out;
  while (from < to) {
    if (to - from < 8) return std::nullopt;
    std::size_t size = be32(s, from);
    // A size below 8 could not cover its own header, and 0 would keep the loop from advancing. The
    // upper bound keeps a child inside its parent.
    if (size < 8 || size > to - from) return std::nullopt;
    out.push_back(Box{from, size, s.substr(from + 4, 4)});
    from += size;
  }
  return out;
}

// The result points into `boxes`, so it is valid only while that vector lives unchanged. The first
// match wins.
const Box* find(const std::vector<Box>& boxes, const char* type) {
  for (const auto& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

}  // namespace

std::optional<FragmentedMp4Header> FragmentedMp4Header::prepare(const std::string& written) {
  auto top = children(written, 0, written.size());
  if (!top) return std::nullopt;
  const Box* moov = find(*top, "moov");
  if (!moov) return std::nullopt;
  auto inMoov = children(written, moov->body(), moov->end());
  if (!inMoov) return std::nullopt;
  const Box* mvex = find(*inMoov, "mvex");
  if (!mvex) return std::nullopt;

  FragmentedMp4Header header;
  header.bytes_ = written;
  auto inMvex = children(written, mvex->body(), mvex->end());
  if (!inMvex) return std::nullopt;
  if (!find(*inMvex, "mehd")) {
    // Version 1: a 64-bit duration, so that no length of recording overflows it.
    std::string mehd = bigEndian(20, false) + "mehd" + std::string("\x01\0\0\0", 4) + bigEndian(0, true);
    // Both size fields lie before the insertion point, so their old offsets still hold after the
    // insert. The new box takes 20 bytes (4 size, 4 type, 4 version and flags, 8 duration): an
    // mvex of 40 becomes 60, and moov grows by the same 20.
    header.bytes_.insert(mvex->body(), mehd);
    put32(header.bytes_, moov->start, std::uint32_t(moov->size + mehd.size()));
    put32(header.bytes_, mvex->start, std::uint32_t(mvex->size + mehd.size()));
  }

  // The fields, in the header as it will be written.
  const std::string& s = header.bytes_;
  // Boxes behind the insertion point have moved by 20 bytes, so everything is looked up again
  // instead of correcting old offsets.
  auto edited = children(s, 0, s.size());
  if (!edited) return std::nullopt;
  moov = find(*edited, "moov");
  if (!moov) return std::nullopt;
  inMoov = children(s, moov->body(), moov->end());
  if (!inMoov) return std::nullopt;
  // Version 0 and 1 layouts of the movie and media headers: flags, two times, the
  // timescale, the duration.
  auto timed = [&s](const Box& box) {
    bool wide = s[box.body()] == 1;
    Field f;
    f.wide = wide;
    // Counted from the body, the timescale is at 12 in version 0 (4 + 2 × 4) and at 20 in version
    // 1 (4 + 2 × 8). The duration follows 4 bytes later.
    std::size_t timescale = box.body() + 4 + (wide ? 16 : 8);
    f.timescale = be32(s, timescale);
    f.offset = timescale + 4;
    return f;
  };
  const Box* mvhd = find(*inMoov, "mvhd");
  if (!mvhd) return std::nullopt;
  header.movie = timed(*mvhd);
  // The earlier pointer referred to the vector that `inMoov` has just replaced, hence the new
  // search.
  mvex = find(*inMoov, "mvex");
  if (!mvex) return std::nullopt;
  inMvex = children(s, mvex->body(), mvex->end());
  const Box* mehd = inMvex ? find(*inMvex, "mehd") : nullptr;
  if (!mehd) return std::nullopt;
  // The width is read from the box because a mehd that was already present may be version 0.
  header.extends.wide = s[mehd->body()] == 1;
  header.extends.offset = mehd->body() + 4;
  header.extends.timescale = header.movie.timescale;

  for (const auto& trak : *inMoov) {
    if (trak.type != "trak") continue;
    auto inTrak = children(s, trak.body(), trak.end());
    if (!inTrak) return std::nullopt;
    const Box* tkhd = find(*inTrak, "tkhd");
    const Box* mdia = find(*inTrak, "mdia");
    if (!tkhd || !mdia) return std::nullopt;
    auto inMdia = children(s, mdia->body(), mdia->end());
    if (!inMdia) return std::nullopt;
    const Box* mdhd = find(*inMdia, "mdhd");
    const Box* hdlr = find(*inMdia, "hdlr");
    // The handler type ends 20 bytes into the box: 8 of box header, 8 skipped, 4 read.
    if (!mdhd || !hdlr || hdlr->size < 20) return std::nullopt;
    Track track;
    std::string handler = s.substr(hdlr->body() + 8, 4);
    track.video = handler == "vide";
    track.audio = handler == "soun";
    track.header.wide = s[tkhd->body()] == 1;
    // tkhd has no timescale of its own. After version and flags come two times, the track ID and a
    // reserved word: 4 + 4 + 4 + 4 bytes, or 8 + 8 + 4 + 4 when wide.
    track.header.offset = tkhd->body() + 4 + (track.header.wide ? 24 : 16);
    track.header.timescale = header.movie.timescale;
    track.media = timed(*mdhd);
    header.tracks_.push_back(track);
  }
  return header;
}

std::vector<std::pair<std::size_t, std::string>> FragmentedMp4Header::durations(double videoSeconds,
                                                                                double audioSeconds) const {
  std::vector<std::pair<std::size_t, std::string>> out;
  auto value = [](const Field& f, double seconds) {
    // For example, 2.5 s at a timescale of 90000 gives 225000 units, written as 00 03 6E E8 in a
    // narrow field. Negative lengths count as 0.
    auto units = static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds) * f.timescale));
    // Saturates, since bigEndian would otherwise wrap: 4294967296 units would come out as 0.
    if (!f.wide) units = std::min<std::uint64_t>(units, 0xffffffffu);
    return bigEndian(units, f.wide);
  };
  double longest = 0;
  for (const auto& t : tracks_) {
    double seconds = t.video ? videoSeconds : t.audio ? audioSeconds : 0;
    // Tracks of other kinds keep the bytes they have and do not influence the movie's length.
    if (!t.video && !t.audio) continue;
    longest = std::max(longest, seconds);
    out.emplace_back(t.header.offset, value(t.header, seconds));
    out.emplace_back(t.media.offset, value(t.media, seconds));
  }
  // The movie lasts as long as its longest track. A length passed for a kind of track the file
  // lacks does not count, because `longest` grows only inside the loop.
  out.emplace_back(movie.offset, value(movie, longest));
  out.emplace_back(extends.offset, value(extends, longest));
  return out;
}

}  // namespace clipvane::platform::linux_impl
