#include "Platform/Linux/LinuxPlatform.h"

namespace clipvane::platform::linux_impl {

void installMovieFacilities(Platform& p) { p.movieWriters = makeFfmpegMovieWriters(); }

}  // namespace clipvane::platform::linux_impl
