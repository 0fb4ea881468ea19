#pragma once
// Single text lines read by Tesseract: the second reading of lines whose characters
// the main recogniser does not know.
#include <opencv2/core.hpp>

#include <string>

#include "Platform/Linux/TextRecognition/LineRecognition.h"

namespace clipvane::platform::linux_impl {

// The folder holding Tesseract's language files: TESSDATA_PREFIX, else the bundle's
// share/clipvane/tessdata, else Debian's.
std::string tessdataFolder();
// Whether that folder is the bundle's own, whose language files are part of it.
bool tessdataShipped();
// The language file of traditional Chinese.
inline constexpr const char* kTraditionalLanguageFile = "chi_tra.traineddata";

// Reads one upright line (8-bit grey or BGR, as cut out of the picture) with the
// given Tesseract languages ("chi_tra"), with each character's confidence (0 … 1). `height`: the line's height as the recogniser sees it, 0 for the
// usual (small lines enlarged, others as they are). Punctuation after a Chinese
// character is the full-width form Chinese text uses. Engines are pooled per language
// for the life of the process; safe to call from several threads. Empty text when
// nothing reads. Throws PlatformError when no engine starts.
DecodedLine readLineWithTesseract(const cv::Mat& line, const std::string& languages, int height = 0);

}  // namespace clipvane::platform::linux_impl
