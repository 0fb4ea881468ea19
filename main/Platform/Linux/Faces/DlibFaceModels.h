#pragma once
// Loading dlib's face models quickly, and scanning with the detector on several
// threads.
//
// dlib's 68-point landmark model takes most of a second to read from its own file,
// which stores every number in a packed variable-length form. This keeps a compact
// copy (the same numbers as raw floats and indices, with a checksum) in a cache
// folder: made on the first load, read in a few hundredths of a second afterwards,
// and made again when it is damaged or the model file has changed.
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/shape_predictor.h>

#include <string>

namespace clipvane::platform::linux_impl {

struct LandmarkModelLoad {
  bool fromCache = false;     // read from the compact copy
  bool cacheWritten = false;  // a fresh copy was written
};

// Loads the model at `modelPath` into `into`, through the copy in `cacheFolder`
// (created when missing). Throws what dlib throws when the model file itself cannot
// be read; a cache that cannot be written only costs the next load its speed.
LandmarkModelLoad loadShapePredictor(const std::string& modelPath, const std::string& cacheFolder,
                                     dlib::shape_predictor& into);

// dlib's frontal face detector, which dlib rebuilds from compressed text on every
// construction (a third of a second), through its serialised copy in `cacheFolder`,
// made again when damaged or made by another version of dlib.
LandmarkModelLoad loadFaceDetector(const std::string& cacheFolder, dlib::frontal_face_detector& into);

// What `detector(image, found, 0.0)` finds, to the bit and in the same order: the
// picture's feature pyramid is built once and each of the detector's filters scans it
// on a thread of its own.
std::vector<dlib::rect_detection> scanForFaces(const dlib::frontal_face_detector& detector,
                                               const dlib::array2d<dlib::rgb_pixel>& image);

// What `scanner.load(image)` does, with each pyramid level's features extracted on a
// thread of its own: the same scanner to the bit.
void loadFaceScanner(dlib::frontal_face_detector::image_scanner_type& scanner,
                     const dlib::array2d<dlib::rgb_pixel>& image);

// The compact form of a model (exposed for the tests, which compare two models by it).
std::vector<unsigned char> compactShapePredictor(const dlib::shape_predictor& model);

// The cache folder beside the tool: "clipvane-cache" in the folder of the program
// or module holding this code.
std::string landmarkCacheFolder();

}  // namespace clipvane::platform::linux_impl
