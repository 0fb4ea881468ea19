#include "Platform/Linux/Faces/DlibFaceModels.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <isa-l/crc.h>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/revision.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace clipvane::platform::linux_impl {
namespace {
// A picture handed to the face scanner to have its pyramid built on several threads.
struct ParallelPyramid {
  const dlib::array2d<dlib::rgb_pixel>& image;
};
}  // namespace
}  // namespace clipvane::platform::linux_impl

namespace dlib {
// The face scanner's own load (create_fhog_pyramid), for a picture handed over as a
// ParallelPyramid: the same levels made one from the other in the same order, but
// each level's features extracted on a thread of its own as soon as the level is there
// rather than one after the other. The features are the same to the bit; on a
// 2000 x 2000 scan the pyramid takes a third of the time.
template <>
template <>
void frontal_face_detector::image_scanner_type::load<clipvane::platform::linux_impl::ParallelPyramid>(
    const clipvane::platform::linux_impl::ParallelPyramid& source) {
  const array2d<rgb_pixel>& img = source.image;
  unsigned long width = 0, height = 0;
  compute_fhog_window_size(width, height);
  pyramid_type pyr;
  unsigned long levels = 0;
  rectangle rect = get_rect(img);
  do {
    rect = pyr.rect_down(rect);
    ++levels;
  } while (rect.width() >= min_pyramid_layer_width && rect.height() >= min_pyramid_layer_height &&
           levels < max_pyramid_levels);
  if (feats.max_size() < levels) feats.set_max_size(levels);
  feats.set_size(levels);

  std::vector<array2d<rgb_pixel>> smaller(levels - 1);
  std::vector<std::exception_ptr> failures(levels);
  std::vector<std::thread> extracting;
  extracting.reserve(levels);
  auto extract = [&](const array2d<rgb_pixel>* level, unsigned long i) {
    try {
      fe(*level, feats[i], cell_size, height, width);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  // Threads already started are joined whatever happens next.
  struct Joined {
    std::vector<std::thread>& threads;
    ~Joined() {
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joined{extracting};
  extracting.emplace_back(extract, &img, 0ul);
  const array2d<rgb_pixel>* previous = &img;
  for (unsigned long i = 1; i < levels; ++i) {
    pyr(*previous, smaller[i - 1]);
    previous = &smaller[i - 1];
    extracting.emplace_back(extract, previous, i);
  }
  for (auto& t : extracting) t.join();
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}
}  // namespace dlib

namespace clipvane::platform::linux_impl {
namespace {

// The model's numbers are private to dlib's class, which offers only its own slow
// serialisation. An explicit instantiation may name private members: each tag below
// receives a pointer to one of them, so the cache reads and writes exactly the
// fields dlib's own format holds, nothing recomputed.
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type memberOf(Tag) { return Member; }
};
struct InitialShape {
  using type = dlib::matrix<float, 0, 1> dlib::shape_predictor::*;
  friend type memberOf(InitialShape);
};
struct Forests {
  using type = std::vector<std::vector<dlib::impl::regression_tree>> dlib::shape_predictor::*;
  friend type memberOf(Forests);
};
struct Anchors {
  using type = std::vector<std::vector<unsigned long>> dlib::shape_predictor::*;
  friend type memberOf(Anchors);
};
struct Deltas {
  using type = std::vector<std::vector<dlib::vector<float, 2>>> dlib::shape_predictor::*;
  friend type memberOf(Deltas);
};
template struct Expose<InitialShape, &dlib::shape_predictor::initial_shape>;
template struct Expose<Forests, &dlib::shape_predictor::forests>;
template struct Expose<Anchors, &dlib::shape_predictor::anchor_idx>;
template struct Expose<Deltas, &dlib::shape_predictor::deltas>;

constexpr char kMagic[8] = {'c', 'l', 'v', 'l', 'm', 'k', '0', '1'};
constexpr const char* kPredictorCache = "face-landmarks-68.bin";
constexpr const char* kDetectorCache = "face-detector.dat";

// What the copy was made from: a changed model file makes it stale.
struct SourceIdentity {
  std::uint64_t size = 0, inode = 0, device = 0;
  std::int64_t modifiedNs = 0;
  bool operator==(const SourceIdentity&) const = default;
};

std::optional<SourceIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SourceIdentity{std::uint64_t(st.st_size), std::uint64_t(st.st_ino), std::uint64_t(st.st_dev),
                        std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// What a copy was made from, as bytes: the model file's identity, or the version of
// the library whose built-in model was copied.
using Identity = std::array<unsigned char, 32>;

Identity identityBytes(const SourceIdentity& source) {
  Identity bytes{};
  static_assert(sizeof(SourceIdentity) <= sizeof(Identity));
  std::memcpy(bytes.data(), &source, sizeof source);
  return bytes;
}

struct Header {
  char magic[8];
  Identity identity;
  std::uint64_t payloadSize;
  std::uint32_t payloadCrc;
  std::uint32_t reserved;
};

class Writer {
 public:
  void u32(std::uint64_t v) {
    const auto n = static_cast<std::uint32_t>(v);
    append(&n, sizeof n);
  }
  void floats(const float* p, std::size_t n) { append(p, n * sizeof(float)); }
  void append(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    out.insert(out.end(), b, b + n);
  }
  std::vector<unsigned char> out;
};

// Reads the compact form; false at the first thing out of place.
class Reader {
 public:
  Reader(const unsigned char* p, std::size_t n) : p_(p), end_(p + n) {}
  bool u32(std::uint32_t& v) { return take(&v, sizeof v); }
  bool count(std::size_t& n, std::size_t elementBytes) {
    std::uint32_t v = 0;
    if (!u32(v) || std::size_t(end_ - p_) / elementBytes < v) return false;
    n = v;
    return true;
  }
  bool floats(float* into, std::size_t n) { return take(into, n * sizeof(float)); }
  bool done() const { return p_ == end_; }

 private:
  bool take(void* into, std::size_t n) {
    if (std::size_t(end_ - p_) < n) return false;
    if (n) std::memcpy(into, p_, n);
    p_ += n;
    return true;
  }
  const unsigned char* p_;
  const unsigned char* end_;
};

bool readCompact(const unsigned char* bytes, std::size_t size, dlib::shape_predictor& model) {
  Reader in(bytes, size);
  auto& initial = model.*memberOf(InitialShape{});
  auto& forests = model.*memberOf(Forests{});
  auto& anchors = model.*memberOf(Anchors{});
  auto& deltas = model.*memberOf(Deltas{});
  std::size_t n = 0;
  if (!in.count(n, sizeof(float))) return false;
  initial.set_size(long(n));
  if (!in.floats(&initial(0), n)) return false;
  std::size_t cascades = 0;
  if (!in.count(cascades, 4)) return false;
  forests.assign(cascades, {});
  for (auto& forest : forests) {
    std::size_t trees = 0;
    if (!in.count(trees, 8)) return false;
    forest.resize(trees);
    for (auto& tree : forest) {
      std::size_t splits = 0;
      if (!in.count(splits, 12)) return false;
      tree.splits.resize(splits);
      for (auto& split : tree.splits) {
        std::uint32_t a = 0, b = 0;
        if (!in.u32(a) || !in.u32(b) || !in.floats(&split.thresh, 1)) return false;
        split.idx1 = a;
        split.idx2 = b;
      }
      std::size_t leaves = 0;
      if (!in.count(leaves, 4)) return false;
      tree.leaf_values.resize(leaves);
      for (auto& leaf : tree.leaf_values) {
        std::size_t length = 0;
        if (!in.count(length, sizeof(float))) return false;
        leaf.set_size(long(length));
        if (length && !in.floats(&leaf(0), length)) return false;
      }
    }
  }
  anchors.assign(cascades, {});
  for (auto& anchor : anchors) {
    if (!in.count(n, 4)) return false;
    anchor.resize(n);
    for (auto& index : anchor) {
      std::uint32_t v = 0;
      if (!in.u32(v)) return false;
      index = v;
    }
  }
  deltas.assign(cascades, {});
  for (auto& delta : deltas) {
    if (!in.count(n, 2 * sizeof(float))) return false;
    delta.resize(n);
    for (auto& d : delta) {
      float xy[2];
      if (!in.floats(xy, 2)) return false;
      d.x() = xy[0];
      d.y() = xy[1];
    }
  }
  return in.done() && initial.size() > 0 && initial.size() % 2 == 0;
}

std::optional<std::vector<unsigned char>> readWholeFile(const std::string& path) {
  // Non-blocking, so that something other than a file put in the copy's place (a pipe)
  // is refused at the check below instead of stalling the load.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::vector<unsigned char> bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) bytes.resize(std::size_t(st.st_size));
  std::size_t filled = 0;
  while (ok && filled < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else filled += std::size_t(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

// The CRC-32 of zlib and PNG: ISA-L's computes the same value several times faster,
// which matters on a copy of 64 MB read at every start.
std::uint32_t checksum(const unsigned char* bytes, std::size_t size) {
  return crc32_gzip_refl(0, bytes, std::uint64_t(size));
}

// A copy's bytes as read, its payload after the header (not moved to the front: that
// would cost another pass over 64 MB).
struct CachePayload {
  std::vector<unsigned char> file;
  const unsigned char* data() const { return file.data() + sizeof(Header); }
  std::size_t size() const { return file.size() - sizeof(Header); }
};

// The payload of a copy made from `identity`; empty when there is none, it is
// damaged (size or checksum) or it was made from something else.
std::optional<CachePayload> readCache(const std::string& path, const Identity& identity) {
  auto bytes = readWholeFile(path);
  if (!bytes || bytes->size() < sizeof(Header)) return std::nullopt;
  Header header;
  std::memcpy(&header, bytes->data(), sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.identity != identity ||
      header.payloadSize != bytes->size() - sizeof header)
    return std::nullopt;
  CachePayload payload{std::move(*bytes)};
  if (checksum(payload.data(), payload.size()) != header.payloadCrc) return std::nullopt;
  return payload;
}

// Written beside its final name and renamed over it, so that a reader never sees half
// a copy and two processes making it at once each leave a whole one.
bool writeCache(const std::string& folder, const std::string& name, const Identity& identity,
                const std::vector<unsigned char>& payload) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return false;
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.identity = identity;
  header.payloadSize = payload.size();
  header.payloadCrc = checksum(payload.data(), payload.size());
  std::string temporary = folder + "/." + name + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;
  for (auto [p, left] : {std::pair{reinterpret_cast<const unsigned char*>(&header), sizeof header},
                         std::pair{payload.data(), payload.size()}}) {
    while (ok && left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else p += n, left -= std::size_t(n);
    }
  }
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), (folder + "/" + name).c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// A byte stream over memory for dlib's deserialisation.
class MemoryBuffer : public std::streambuf {
 public:
  // Read only: the stream never writes through the get area.
  MemoryBuffer(const unsigned char* bytes, std::size_t size) {
    char* p = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    setg(p, p, p + size);
  }
};

}  // namespace

std::vector<unsigned char> compactShapePredictor(const dlib::shape_predictor& model) {
  const auto& initial = model.*memberOf(InitialShape{});
  const auto& forests = model.*memberOf(Forests{});
  const auto& anchors = model.*memberOf(Anchors{});
  const auto& deltas = model.*memberOf(Deltas{});
  Writer out;
  out.u32(std::size_t(initial.size()));
  if (initial.size()) out.floats(&initial(0), std::size_t(initial.size()));
  out.u32(forests.size());
  for (const auto& forest : forests) {
    out.u32(forest.size());
    for (const auto& tree : forest) {
      out.u32(tree.splits.size());
      for (const auto& split : tree.splits) {
        out.u32(split.idx1);
        out.u32(split.idx2);
        out.floats(&split.thresh, 1);
      }
      out.u32(tree.leaf_values.size());
      for (const auto& leaf : tree.leaf_values) {
        out.u32(std::size_t(leaf.size()));
        if (leaf.size()) out.floats(&leaf(0), std::size_t(leaf.size()));
      }
    }
  }
  for (const auto& anchor : anchors) {
    out.u32(anchor.size());
    for (unsigned long index : anchor) out.u32(index);
  }
  for (const auto& delta : deltas) {
    out.u32(delta.size());
    for (const auto& d : delta) {
      const float xy[2] = {d.x(), d.y()};
      out.floats(xy, 2);
    }
  }
  return std::move(out.out);
}

LandmarkModelLoad loadShapePredictor(const std::string& modelPath, const std::string& cacheFolder,
                                     dlib::shape_predictor& into) {
  LandmarkModelLoad result;
  const auto source = identityOf(modelPath);
  if (source) {
    auto payload = readCache(cacheFolder + "/" + kPredictorCache, identityBytes(*source));
    dlib::shape_predictor loaded;
    if (payload && readCompact(payload->data(), payload->size(), loaded)) {
      into = std::move(loaded);
      result.fromCache = true;
      return result;
    }
  }
  dlib::deserialize(modelPath) >> into;
  // Without a copy (a read-only folder, a full disk) the next load reads the model
  // file again: slower, nothing lost.
  if (source) result.cacheWritten = writeCache(cacheFolder, kPredictorCache, identityBytes(*source), compactShapePredictor(into));
  return result;
}

LandmarkModelLoad loadFaceDetector(const std::string& cacheFolder, dlib::frontal_face_detector& into) {
  LandmarkModelLoad result;
  // The detector is built into dlib's headers: its copy is as good as the version.
  Identity identity{};
  const std::string version = "dlib " + std::to_string(DLIB_MAJOR_VERSION) + "." +
                              std::to_string(DLIB_MINOR_VERSION) + "." + std::to_string(DLIB_PATCH_VERSION);
  std::memcpy(identity.data(), version.data(), std::min(version.size(), identity.size()));
  if (auto payload = readCache(cacheFolder + "/" + kDetectorCache, identity)) {
    try {
      MemoryBuffer buffer(payload->data(), payload->size());
      std::istream in(&buffer);
      dlib::frontal_face_detector loaded;
      dlib::deserialize(loaded, in);
      into = std::move(loaded);
      result.fromCache = true;
      return result;
    } catch (const dlib::serialization_error&) {
      // A copy with a valid checksum that dlib cannot read: made again below.
    }
  }
  into = dlib::get_frontal_face_detector();
  std::ostringstream out;
  dlib::serialize(into, out);
  const std::string bytes = std::move(out).str();
  result.cacheWritten = writeCache(cacheFolder, kDetectorCache, identity, std::vector<unsigned char>(bytes.begin(), bytes.end()));
  return result;
}

void loadFaceScanner(dlib::frontal_face_detector::image_scanner_type& scanner,
                     const dlib::array2d<dlib::rgb_pixel>& image) {
  scanner.load(ParallelPyramid{image});
}

std::vector<dlib::rect_detection> scanForFaces(const dlib::frontal_face_detector& detector,
                                               const dlib::array2d<dlib::rgb_pixel>& image) {
  using Scanner = dlib::frontal_face_detector::image_scanner_type;
  Scanner scanner;
  scanner.copy_configuration(detector.get_scanner());
  loadFaceScanner(scanner, image);
  // The same steps as the detector's own call, with the filters side by side: each
  // one's candidates, then all of them strongest first, then those that overlap a
  // stronger one dropped.
  const unsigned long filters = detector.num_detectors();
  const long dimensions = long(scanner.get_num_dimensions());
  std::vector<std::vector<std::pair<double, dlib::rectangle>>> candidates(filters);
  auto scan = [&](unsigned long i) {
    const auto bank = scanner.build_fhog_filterbank(detector.get_w(i));
    scanner.detect(bank, candidates[i], detector.get_w(i)(dimensions));
  };
  std::vector<std::thread> threads;
  for (unsigned long i = 1; i < filters; ++i) threads.emplace_back(scan, i);
  if (filters > 0) scan(0);
  for (auto& thread : threads) thread.join();
  std::vector<dlib::rect_detection> all;
  for (unsigned long i = 0; i < filters; ++i) {
    const double threshold = detector.get_w(i)(dimensions);
    for (const auto& [score, rect] : candidates[i]) {
      dlib::rect_detection found;
      found.detection_confidence = score - threshold;
      found.weight_index = i;
      found.rect = rect;
      all.push_back(found);
    }
  }
  if (filters > 1) std::sort(all.rbegin(), all.rend());
  std::vector<dlib::rect_detection> kept;
  for (const auto& found : all) {
    const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const dlib::rect_detection& k) {
      return detector.get_overlap_tester()(k.rect, found.rect);
    });
    if (!overlaps) kept.push_back(found);
  }
  return kept;
}

std::string landmarkCacheFolder() {
  Dl_info info{};
  std::filesystem::path holder;
  std::error_code unreadable;  // then the folder is relative to the working folder, still a cache
  if (::dladdr(reinterpret_cast<void*>(&landmarkCacheFolder), &info) && info.dli_fname && info.dli_fname[0] == '/')
    holder = info.dli_fname;
  else
    holder = std::filesystem::read_symlink("/proc/self/exe", unreadable);
  return (holder.parent_path() / "clipvane-cache").string();
}

}  // namespace clipvane::platform::linux_impl
