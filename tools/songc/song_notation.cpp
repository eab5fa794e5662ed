/*
 * Turns the text of a channel line into pattern cells, one per row. flatten first splits the text
 * at whitespace, replaces phrases with their own text and unrolls repeat groups, giving a flat
 * token list in which each token carries its transposition. expand_line then walks that list once
 * with a running row, step and instrument, so a directive affects only what follows it.
 * writes_events uses the same flattening merely to see whether a line plays anything. Bad input
 * leaves through fail as a SongError that begins with the song's file and line.
 */
#include <cctype>
#include <sstream>

#include "songc/song_parts.h"

namespace songc::parts {

// Runs of whitespace count as one separator, so no word is ever empty; code that looks at the
// first character of a token relies on that.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

[[noreturn]] void fail(const Song& song, int line, const std::string& what) {
  throw SongError(song.file + ":" + std::to_string(line) + ": " + what);
}

int parse_int(const Song& song, int line, const std::string& s, int lo, int hi, const std::string& what) {
  char* end = nullptr;
  // strtol stops at the first character it cannot use, so *end rejects "4x", while "" needs its
  // own test because *end is already 0 there. A number too big for long is clamped to the limit of
  // long and then fails the range test. Both bounds are inclusive.
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || v < lo || v > hi)
    fail(
        song, line,
        what + " '" + s + "' is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return int(v);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(std::toupper(uint8_t(c)));
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "C4", "c#4", "Db3", "C-4": XM note 1..96, or 0 if s does not start with a note; `used` gets
// the number of characters read.
int parse_note(const std::string& s, size_t& used) {
  static const int semis[] = {9, 11, 0, 2, 4, 5, 7};  // a b c d e f g
  if (s.empty()) return 0;
  const char l = char(std::tolower(uint8_t(s[0])));
  if (l < 'a' || l > 'g') return 0;
  size_t i = 1;
  int semi = semis[l - 'a'];
  // The sign counts only with a digit right after it, which keeps "b4" (B) apart from "bb4" (B
  // flat). A '-' is mere padding.
  if (i + 1 < s.size() && (s[i] == '#' || s[i] == 'b' || s[i] == '-') && std::isdigit(uint8_t(s[i + 1]))) {
    if (s[i] == '#') ++semi;
    if (s[i] == 'b') --semi;
    ++i;
  }
  if (i >= s.size() || !std::isdigit(uint8_t(s[i]))) return 0;
  const int octave = s[i] - '0';
  used = i + 1;
  // C4 gives 4 * 12 + 0 + 1 = 49, and B#3 gives 3 * 12 + 12 + 1 = 49 too. Octaves up to 9 are
  // read, so the result can exceed 96; expand_line checks the range after transposing.
  return octave * 12 + semi + 1;
}

// An effect in tracker notation: "A05", "4A4", "ED3", "F50".
bool parse_effect(const std::string& s, uint8_t& effect, uint8_t& param) {
  if (s.size() != 3) return false;
  const char e = char(std::toupper(uint8_t(s[0])));
  if (e >= '0' && e <= '9')
    effect = uint8_t(e - '0');
  else if (e >= 'A' && e <= 'Z')
    effect = uint8_t(10 + e - 'A');
  else
    return false;
  const int hi = hex_digit(s[1]), lo = hex_digit(s[2]);
  // effect has been written by this point even when the digits are bad, so callers may use the
  // outputs only after true.
  if (hi < 0 || lo < 0 || effect > 0x23) return false;
  param = uint8_t(hi * 16 + lo);
  return true;
}

bool is_global_effect(uint8_t effect) {  // jumps, breaks, speed and global volume
  return effect == 0xB || effect == 0xD || effect == 0xF || effect == 16 || effect == 17;
}

namespace {

constexpr int kMaxPhraseDepth = 16;

// The shift is stored rather than applied because flatten does not tell notes from kit letters or
// directives; expand_line adds it to notes alone.
struct Token {
  std::string text;
  int transpose = 0;
};

// Splits a line into tokens with phrases substituted and repeat groups unrolled.
void flatten(const Song& song, const std::string& text, int transpose, int line, int depth,
             std::vector<Token>& out) {
  if (depth > kMaxPhraseDepth) fail(song, line, "phrases nest more than 16 deep (does a phrase use itself?)");
  std::vector<std::string> raw;
  for (std::string w : words(text)) {
    while (!w.empty() && w[0] == '(') raw.push_back("("), w.erase(0, 1);
    // "d4)x2" becomes "d4" and ")x2". Only the first ')' splits a word, so nested groups must
    // close in separate words, as in "d4)x2 )x3".
    const size_t close = w.find(')');
    if (close != std::string::npos) {
      if (close > 0) raw.push_back(w.substr(0, close));
      raw.push_back(w.substr(close));
    } else if (!w.empty()) {
      raw.push_back(w);
    }
  }
  // The bottom entry collects the line itself and each open '(' adds one on top, so exactly one
  // entry must remain at the end.
  std::vector<std::vector<Token>> stack(1);
  for (const std::string& w : raw) {
    if (w == "(") {
      stack.emplace_back();
    } else if (w[0] == ')') {
      if (stack.size() < 2) fail(song, line, "')' without '('");
      int times = 1;
      if (w.size() > 1) {
        if (w[1] != 'x' && w[1] != '*') fail(song, line, "after ')' write xN for N repeats, not '" + w + "'");
        times = parse_int(song, line, w.substr(2), 1, 256, "repeat count");
      }
      std::vector<Token> group = std::move(stack.back());
      stack.pop_back();
      // The copies go into the enclosing group, so nested counts multiply: "(c4 (d4)x2 )x3" plays
      // d4 six times.
      for (int i = 0; i < times; ++i) stack.back().insert(stack.back().end(), group.begin(), group.end());
    } else if (w[0] == '@') {
      std::string name = w.substr(1);
      int shift = 0;
      const size_t sign = name.find_first_of("+-");
      if (sign != std::string::npos) {
        // A '+' is skipped but a '-' stays as the number's sign: "@riff-3" looks up "riff" with
        // shift -3. A phrase name therefore cannot contain either character.
        shift = parse_int(song, line, name.substr(sign + (name[sign] == '+')), -96, 96, "transposition");
        name = name.substr(0, sign);
      }
      auto it = song.phrases.find(name);
      if (it == song.phrases.end()) fail(song, line, "no phrase named '" + name + "'");
      std::vector<Token> sub;
      // Shifts add up through nested phrases. The phrase gets a stack of its own, so its brackets
      // must balance within it, and errors name the line that used it.
      flatten(song, it->second.text, transpose + shift, line, depth + 1, sub);
      stack.back().insert(stack.back().end(), sub.begin(), sub.end());
    } else {
      stack.back().push_back({w, transpose});
    }
  }
  if (stack.size() != 1) fail(song, line, "'(' without ')'");
  out.insert(out.end(), stack[0].begin(), stack[0].end());
}

}  // namespace

// Whether a channel line writes anything: a note, a hold, a key off or a kit letter (a line of
// only /step and %instrument writes nothing).
bool writes_events(const Song& song, const Song::Line& line) {
  std::vector<Token> tokens;
  flatten(song, line.source.text, 0, line.source.line, 0, tokens);
  // A hold or a grid of nothing but dots still counts as writing.
  for (const Token& t : tokens)
    if (t.text[0] != '/' && t.text[0] != '%') return true;
  return false;
}

}  // namespace songc::parts

namespace songc {

using namespace parts;

std::vector<xm::Cell> expand_line(const Song& song, const Song::Line& line, int rows, bool drum) {
  const int ln = line.source.line;
  std::vector<Token> tokens;
  // A drum line ignores its own transposition, though shifts given on phrases still reach its
  // notes.
  flatten(song, line.source.text, drum ? 0 : line.transpose, ln, 0, tokens);
  std::vector<xm::Cell> cells(static_cast<size_t>(rows));
  int row = 0, step = 1, instrument = 0;
  auto room = [&](int n, const std::string& t) {
    if (row + n > rows)
      fail(song, ln,
           "'" + t + "' runs past the end of the section (row " + std::to_string(row) + " + " +
               std::to_string(n) + " > " + std::to_string(rows) + " rows)");
  };
  for (const Token& tk : tokens) {
    const std::string& t = tk.text;
    if (t[0] == '/') {
      step = parse_int(song, ln, t.substr(1), 1, 256, "step");
    } else if (t[0] == '%') {
      instrument = song.instrument_index(t.substr(1));
      if (!instrument) fail(song, ln, "no instrument named '" + t.substr(1) + "'");
    } else if (t[0] == '\'') {
      // Each character takes one row whatever the step is; '.' and '-' leave their row untouched.
      for (size_t i = 1; i < t.size(); ++i, ++row) {
        room(1, t);
        const char c = t[i];
        if (c == '.' || c == '-') continue;
        auto it = song.kit.find(c);
        if (it == song.kit.end())
          fail(song, ln, std::string("no kit letter '") + c + "' (declare it with kit)");
        xm::Cell& cell = cells[size_t(row)];
        cell.note = uint8_t(it->second.note);
        cell.instrument = uint8_t(it->second.instrument);
        if (it->second.volume >= 0) cell.volume = uint8_t(0x10 + it->second.volume);
      }
    } else {
      // an event: a note, '.' (hold) or '=' (key off), a duration, then modifiers
      size_t pos = 0;
      int note = 0;
      // Set only when the letter stands alone or before one of ":v+~*", so with a kit letter c,
      // "c:2" is the drum and "c4" is still a note.
      const Song::KitEntry* kit = nullptr;
      if (t[0] == '.')
        pos = 1;
      else if (t[0] == '=')
        note = xm::kNoteOff, pos = 1;
      else if (song.kit.count(t[0]) &&
               (t.size() == 1 || std::string(":v+~*").find(t[1]) != std::string::npos)) {
        kit = &song.kit.at(t[0]);  // a kit letter as an event of its own: s:2v20
        pos = 1;
      } else {
        note = parse_note(t, pos);
        if (!note)
          fail(song, ln,
               "'" + t + "' is not a note, kit letter, '.', '=', /step, %instrument, @phrase or 'grid");
        note += tk.transpose;
        if (note < 1 || note > 96) fail(song, ln, "'" + t + "' transposed lies outside C-0..B-7");
      }
      int dur = step;
      if (pos < t.size() && t[pos] == ':') {
        size_t e = pos + 1;
        while (e < t.size() && std::isdigit(uint8_t(t[e]))) ++e;
        dur = parse_int(song, ln, t.substr(pos + 1, e - pos - 1), 1, 256, "duration in '" + t + "'");
        pos = e;
      }
      // This must come before any cell is touched: with a duration of at least 1, it keeps the
      // first cell and every row the modifiers write inside the section.
      room(dur, t);
      xm::Cell& first = cells[size_t(row)];
      if (kit) {
        first.note = uint8_t(kit->note);
        first.instrument = uint8_t(kit->instrument);
        if (kit->volume >= 0) first.volume = uint8_t(0x10 + kit->volume);
      } else if (note) {
        first.note = uint8_t(note);
        if (note != xm::kNoteOff) first.instrument = uint8_t(instrument);
      }
      while (pos < t.size()) {
        const char m = t[pos];
        if (m == 'v' && pos + 2 < t.size()) {
          const int hi = hex_digit(t[pos + 1]), lo = hex_digit(t[pos + 2]);
          if (hi < 0 || lo < 0 || hi * 16 + lo > 0x40)
            fail(song, ln, "volume in '" + t + "' is not hex 00..40");
          // v20 is hex, 32, stored as 0x30. It replaces a volume the kit entry gave.
          first.volume = uint8_t(0x10 + hi * 16 + lo);
          pos += 3;
        } else if ((m == '+' || m == '~' || m == '*') && pos + 4 <= t.size()) {
          uint8_t e = 0, p = 0;
          if (!parse_effect(t.substr(pos + 1, 3), e, p))
            fail(song, ln, "effect in '" + t + "' is not like A05 or 4A4");
          // With a duration of 4, '+' writes row 0, '~' rows 1 to 3 and '*' rows 0 to 3. A cell
          // has one effect, so a later modifier overwrites an earlier one on shared rows.
          for (int r = (m == '~' ? 1 : 0); r < (m == '+' ? 1 : dur); ++r) {
            cells[size_t(row + r)].effect = e;
            cells[size_t(row + r)].param = p;
          }
          pos += 4;
        } else {
          fail(song, ln,
               "cannot read '" + t.substr(pos) + "' in '" + t + "' (vHH volume, +EPP, ~EPP or *EPP effect)");
        }
      }
      // a tone-portamento note slides the sounding voice: no instrument, so nothing restarts
      const bool slide = first.effect == 3 || first.effect == 5;
      // Checked after the modifiers because only they show whether the first row holds a slide,
      // which may come before any %instrument. Clearing the instrument is also what lets the fade
      // code recognise the slide.
      if (!kit && note && note != xm::kNoteOff) {
        if (slide)
          first.instrument = 0;
        else if (!instrument)
          fail(song, ln, "note '" + t + "' comes before any %instrument");
      }
      row += dur;
    }
  }
  return cells;
}

}  // namespace songc
