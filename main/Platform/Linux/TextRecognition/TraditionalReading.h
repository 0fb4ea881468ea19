#pragma once
// The reading of a line of traditional Chinese chosen from several: the recognition
// model's (which lacks most traditional characters, reads them as their simplified
// forms or as look-alikes) and Tesseract's traditional Chinese ones (which know them
// but misread a character now and then), chosen character by character by what the
// readings agree on, how sure each was, and which choice spells words.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Linux/TextRecognition/LineRecognition.h"

namespace clipvane::platform::linux_impl {

// Chinese words, simplified and traditional, one a line, sorted by code point (the
// byte order of UTF-8): a file read whole and searched in place.
class ChineseLexicon {
 public:
  // The lexicon of the file at `path`; nullptr when there is none.
  static std::unique_ptr<ChineseLexicon> open(const std::string& path);
  explicit ChineseLexicon(std::string sortedLines);

  bool contains(const std::u32string& word) const;
  // Whether some word starts with `prefix` (or is it).
  bool startsAWord(const std::u32string& prefix) const;

 private:
  std::string text_;
  std::vector<std::string_view> words_;
};

enum class LineScript { Simplified, Traditional, Both };

// Which characters of the recognition model's reading are simplified Chinese that a
// line of both scripts keeps: a simplified character traditional text never writes,
// read surely, whose traditional form the model knows (`known`: its characters,
// sorted), so that it would have read that had it been there, within a word of
// `lexicon` (when there is one) read surely and holding no traditional form. A model
// that lacks a traditional character, or misreads one, reads it as its simplified
// form alone among traditional ones, and less surely.
std::vector<bool> keptSimplified(const DecodedLine& first, const std::u32string& known, const ChineseLexicon* lexicon);

// The script of a line from the recognition model's reading: simplified when it shows
// no traditional form, both when it shows kept simplified characters too, else
// traditional.
LineScript scriptOfReading(const DecodedLine& first, const std::u32string& known, const ChineseLexicon* lexicon);

// The reading of a traditional (or both-script) line from the model's reading `first`
// and the traditional readings `others` (each with character scores). The readings
// are aligned to the first; at each place the choices are what any reading saw there
// (and the traditional forms of a simplified character the model read), each scored
// by the sureness of the readings that saw it; the choice of all places that scores
// most, with words of `lexicon` (may be null) counting extra, is the reading. In a
// line of both scripts, the `kept` simplified characters of the first reading stay as
// read.
std::string chosenTraditionalReading(const DecodedLine& first, const std::vector<DecodedLine>& others,
                                     const ChineseLexicon* lexicon, const std::vector<bool>& kept = {});

}  // namespace clipvane::platform::linux_impl
