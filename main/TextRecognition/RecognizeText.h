#pragma once
// Text recognition of a picture file: the result event of "recognize-text".
#include <exception>
#include <string>

#include "Platform/Platform.h"
#include "Protocol/Errors.h"
#include "Protocol/Events.h"

namespace clipvane {

inline constexpr int kMaximumTextObservations = 5000;
inline constexpr std::size_t kMaximumTextUnits = 200'000;  // UTF-16 code units

// Loads the picture at `input`, checks its size from the header, recognises its text
// lines and returns {"type":"text-recognition-complete","lines":[…]}. Throws
// CaptureFailure or the recogniser's platform errors.
Event recognizeText(platform::Platform& platform, const std::string& input);

// Length of UTF-8 text in UTF-16 code units (characters outside the basic plane
// count twice).
std::size_t utf16Length(const std::string& utf8);

}  // namespace clipvane
