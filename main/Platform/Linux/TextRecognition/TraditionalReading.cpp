#include "Platform/Linux/TextRecognition/TraditionalReading.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>

#include "Platform/Linux/TextRecognition/TextUnicode.h"

namespace clipvane::platform::linux_impl {

std::unique_ptr<ChineseLexicon> ChineseLexicon::open(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::make_unique<ChineseLexicon>(std::move(text));
}

ChineseLexicon::ChineseLexicon(std::string sortedLines) : text_(std::move(sortedLines)) {
  const std::string_view all(text_);
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    if (end > start) words_.push_back(all.substr(start, end - start));
    start = end + 1;
  }
}

bool ChineseLexicon::contains(const std::u32string& word) const {
  const std::string key = encodeUtf8(word);
  return std::binary_search(words_.begin(), words_.end(), std::string_view(key));
}

bool ChineseLexicon::startsAWord(const std::u32string& prefix) const {
  const std::string key = encodeUtf8(prefix);
  const auto it = std::lower_bound(words_.begin(), words_.end(), std::string_view(key));
  return it != words_.end() && it->starts_with(key);
}

namespace {

// A simplified character is read surely at this score; misread traditional ones
// rarely reach it (measured on the test pictures: simplified words of lines of both
// scripts at 0.99 and above, simplified forms in traditional lines mostly below 0.9).
constexpr float kSureScore = 0.95f;
constexpr std::size_t kLongestWord = 6;

bool isHan(char32_t c) {
  return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF);
}

}  // namespace

std::vector<bool> keptSimplified(const DecodedLine& first, const std::u32string& known, const ChineseLexicon* lexicon) {
  const std::u32string a = decodeUtf8(first.text);
  auto sure = [&](std::size_t i) { return i < first.characterScores.size() && first.characterScores[i] >= kSureScore; };
  std::vector<bool> kept(a.size(), false);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!isSimplifiedOnly(a[i]) || !sure(i)) continue;
    const std::u32string forms = traditionalForms(a[i]);
    if (!std::any_of(forms.begin(), forms.end(),
                     [&](char32_t f) { return std::binary_search(known.begin(), known.end(), f); }))
      continue;
    if (!lexicon) {
      kept[i] = true;
      continue;
    }
    for (std::size_t start = i >= kLongestWord ? i - kLongestWord + 1 : 0; start <= i && !kept[i]; ++start)
      for (std::size_t end = std::max(start + 2, i + 1); end <= std::min(a.size(), start + kLongestWord); ++end) {
        bool plain = true;
        for (std::size_t k = start; k < end && plain; ++k) plain = sure(k) && !isTraditionalForm(a[k]);
        if (plain && lexicon->contains(a.substr(start, end - start))) {
          kept[i] = true;
          break;
        }
      }
  }
  // The rest of a run of sure characters with no traditional form that holds such a
  // word is the same simplified text (这是简体字: 简体 is a word, 这 goes with it).
  for (std::size_t start = 0; start < a.size();) {
    std::size_t end = start;
    bool any = false;
    for (; end < a.size() && sure(end) && isHan(a[end]) && !isTraditionalForm(a[end]); ++end)
      if (kept[end]) any = true;
    for (std::size_t k = start; any && k < end; ++k) kept[k] = kept[k] || isSimplifiedOnly(a[k]);
    start = std::max(end, start + 1);
  }
  return kept;
}

LineScript scriptOfReading(const DecodedLine& first, const std::u32string& known, const ChineseLexicon* lexicon) {
  const std::u32string a = decodeUtf8(first.text);
  if (std::none_of(a.begin(), a.end(), isTraditionalForm)) return LineScript::Simplified;
  const std::vector<bool> kept = keptSimplified(first, known, lexicon);
  return std::find(kept.begin(), kept.end(), true) != kept.end() ? LineScript::Both : LineScript::Traditional;
}

namespace {

// What one place of the line may read: a character, a few (what one reading saw where
// the first saw nothing) or nothing; scored by the readings that saw it.
struct Choice {
  std::u32string text;
  float score = 0;
};
using Place = std::vector<Choice>;

void vote(Place& place, const std::u32string& text, float score) {
  for (auto& c : place)
    if (c.text == text) {
      c.score += score;
      return;
    }
  place.push_back({text, score});
}

// A reading aligned to the first: for each of the first's characters the character
// seen in its place (none: deleted), and what was seen before each (and at the end).
struct Alignment {
  std::vector<int> at;                    // index into the reading, −1 for none
  std::vector<std::vector<int>> before;   // size n + 1
};

bool sameCharacter(char32_t a, char32_t b) { return a == b || simplifiedForm(a) == simplifiedForm(b); }

Alignment align(const std::u32string& a, const std::u32string& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (sameCharacter(a[i - 1], b[j - 1]) ? 0 : 1)});
  Alignment out{std::vector<int>(n, -1), std::vector<std::vector<int>>(n + 1)};
  std::size_t i = n, j = m;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && d[i][j] == d[i - 1][j - 1] + (sameCharacter(a[i - 1], b[j - 1]) ? 0 : 1)) {
      out.at[i - 1] = static_cast<int>(j - 1);
      --i, --j;
    } else if (j > 0 && d[i][j] == d[i][j - 1] + 1) {
      out.before[i].insert(out.before[i].begin(), static_cast<int>(j - 1));
      --j;
    } else {
      --i;
    }
  }
  return out;
}

float scoreAt(const DecodedLine& line, std::size_t i) {
  return i < line.characterScores.size() ? line.characterScores[i] : line.confidence;
}

// Extra score of each character of a word: a reading that spells words beats one as
// sure that does not.
constexpr float kWordBonus = 0.6f;
// How surely the first reading's silence between two characters says nothing is
// there, of how surely it read them: a character the models lack is dropped (民眾 read
// 民), while over a photograph a second reader sees glyphs in the texture at the
// line's ends.
constexpr float kNothingWeight = 0.8f;

struct Tidied {
  std::u32string text;
  DecodedLine line;  // its scores, one per character of `text`
};

Tidied tidied(const DecodedLine& reading, const std::vector<bool>* kept, std::vector<bool>* keptOut) {
  Tidied out;
  out.line.confidence = reading.confidence;
  const std::u32string raw = decodeUtf8(reading.text);
  std::u32string& a = out.text;
  std::vector<float>& scores = out.line.characterScores;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char32_t c = raw[i];
    std::size_t back = a.size();
    while (back > 0 && a[back - 1] == U' ') --back;
    if (back > 0 && chinesePunctuation(c, a[back - 1]) != c) {
      while (a.size() > back) {
        a.pop_back(), scores.pop_back();
        if (keptOut) keptOut->pop_back();
      }
      a.push_back(chinesePunctuation(c, a.back()));
    } else if (c == U' ' && !a.empty() && ((a.back() >= 0xFF01 && a.back() <= 0xFF1F) || a.back() == U'、' || a.back() == U'。')) {
      continue;  // full-width punctuation holds its own space
    } else {
      a.push_back(c);
    }
    scores.push_back(scoreAt(reading, i));
    if (keptOut) keptOut->push_back(kept && i < kept->size() && (*kept)[i]);
  }
  return out;
}

}  // namespace

std::string chosenTraditionalReading(const DecodedLine& first, const std::vector<DecodedLine>& others,
                                     const ChineseLexicon* lexicon, const std::vector<bool>& kept) {
  // The readings with the punctuation Chinese text writes ("出發 ,以免" → "出發，以免"),
  // their characters' scores (and which are kept) in step.
  std::vector<bool> keptTidied;
  const Tidied firstTidied = tidied(first, &kept, &keptTidied);
  const std::u32string& a = firstTidied.text;
  std::vector<std::u32string> texts;
  std::vector<DecodedLine> tidiedOthers;
  std::vector<Alignment> alignments;
  for (const auto& other : others) {
    Tidied t = tidied(other, nullptr, nullptr);
    texts.push_back(t.text);
    tidiedOthers.push_back(std::move(t.line));
    alignments.push_back(align(a, texts.back()));
  }
  // Places in reading order: what was seen before the first's character i, then it.
  std::vector<Place> places;
  auto gapPlace = [&](std::size_t i) {
    Place place;
    // The first reading saw nothing here, about as surely as it saw its neighbours.
    const float around = a.empty() ? first.confidence
                                   : (scoreAt(firstTidied.line, i > 0 ? i - 1 : 0) + scoreAt(firstTidied.line, std::min(i, a.size() - 1))) / 2;
    vote(place, U"", kNothingWeight * around);
    bool any = false;
    for (std::size_t r = 0; r < others.size(); ++r) {
      const auto& seen = alignments[r].before[i];
      if (seen.empty()) {
        vote(place, U"", 0.5f * tidiedOthers[r].confidence);
        continue;
      }
      std::u32string text;
      float score = 0;
      for (int k : seen) {
        text.push_back(texts[r][static_cast<std::size_t>(k)]);
        score += scoreAt(tidiedOthers[r], static_cast<std::size_t>(k));
      }
      vote(place, text, score / static_cast<float>(seen.size()));
      any = true;
    }
    if (any) places.push_back(std::move(place));
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    gapPlace(i);
    const char32_t c = a[i];
    const float p = scoreAt(firstTidied.line, i);
    Place place;
    if (keptTidied[i]) {
      // A simplified word of a line of both scripts stays as the model read it.
      places.push_back({{std::u32string(1, c), 1}});
      continue;
    }
    const std::u32string forms = traditionalForms(c);
    if (forms.empty()) {
      vote(place, std::u32string(1, c), p);
    } else {
      // The model reads a traditional character it lacks as the simplified form: any
      // traditional form is as likely.
      for (char32_t f : forms) vote(place, std::u32string(1, f), p);
    }
    for (std::size_t r = 0; r < others.size(); ++r) {
      const int k = alignments[r].at[i];
      if (k < 0)
        vote(place, U"", 0.5f * tidiedOthers[r].confidence);
      else
        vote(place, std::u32string(1, texts[r][static_cast<std::size_t>(k)]), scoreAt(tidiedOthers[r], static_cast<std::size_t>(k)));
    }
    places.push_back(std::move(place));
  }
  gapPlace(a.size());

  // The best choice of every place: best[k] scores places before k; a step takes one
  // place's choice, or several places' choices that spell a word.
  const std::size_t n = places.size();
  std::vector<float> best(n + 1, -1e30f);
  std::vector<std::size_t> from(n + 1, 0);
  std::vector<std::vector<std::size_t>> picks(n + 1);
  best[0] = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (best[k] <= -1e29f) continue;
    for (std::size_t o = 0; o < places[k].size(); ++o) {
      const float s = best[k] + places[k][o].score;
      if (s > best[k + 1]) best[k + 1] = s, from[k + 1] = k, picks[k + 1] = {o};
    }
    if (!lexicon) continue;
    std::vector<std::size_t> chosen;
    std::function<void(std::size_t, const std::u32string&, float)> extend = [&](std::size_t m, const std::u32string& word,
                                                                                float score) {
      if (m >= n || m - k >= 2 * kLongestWord) return;
      for (std::size_t o = 0; o < places[m].size(); ++o) {
        const Choice& choice = places[m][o];
        if (!std::all_of(choice.text.begin(), choice.text.end(), isHan)) continue;
        const std::u32string spelled = word + choice.text;
        if (spelled.size() > kLongestWord) continue;
        if (!spelled.empty() && !lexicon->startsAWord(spelled)) continue;
        chosen.push_back(o);
        const float s = score + choice.score;
        if (spelled.size() >= 2 && !choice.text.empty() && lexicon->contains(spelled)) {
          const float total = best[k] + s + kWordBonus * static_cast<float>(spelled.size());
          if (total > best[m + 1]) best[m + 1] = total, from[m + 1] = k, picks[m + 1] = chosen;
        }
        extend(m + 1, spelled, s);
        chosen.pop_back();
      }
    };
    extend(k, U"", 0);
  }
  std::vector<std::size_t> choiceAt(n, 0);
  for (std::size_t k = n; k > 0;) {
    const std::size_t start = from[k];
    for (std::size_t j = 0; j < picks[k].size(); ++j) choiceAt[start + j] = picks[k][j];
    k = start;
  }
  std::u32string out;
  for (std::size_t k = 0; k < n; ++k)
    for (char32_t c : places[k][choiceAt[k]].text)
      if (!(c == U' ' && (out.empty() || out.back() == U' '))) out.push_back(c);
  while (!out.empty() && out.back() == U' ') out.pop_back();
  return encodeUtf8(out);
}

}  // namespace clipvane::platform::linux_impl
