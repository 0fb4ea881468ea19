#pragma once
// Single text lines read by Tesseract: the second reading of lines whose characters
// the main recogniser does not know.
#include <opencv2/core.hpp>

#include <string>

#include "Platform/TextRecognition.h"

namespace clipvane::platform::linux_impl {

// The folder holding Tesseract's language files: TESSDATA_PREFIX, else the bundle's
// share/clipvane/tessdata, else Debian's.
std::string tessdataFolder();
// Whether that folder is the bundle's own, whose language files are part of it.
bool tessdataShipped();
// The language file of traditional Chinese.
inline constexpr const char* kTraditionalLanguageFile = "chi_tra.traineddata";

// Reads one upright line (8-bit grey or BGR, as cut out of the picture) with the
// given Tesseract languages ("chi_tra"). Engines are pooled per language for the life
// of the process; safe to call from several threads. Empty text when nothing reads.
// Throws PlatformError when no engine starts.
RecognizedText readLineWithTesseract(const cv::Mat& line, const std::string& languages);

}  // namespace clipvane::platform::linux_impl
