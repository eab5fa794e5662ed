/*
 * Turns a song's source text into a Song, stopping with a SongError at the first mistake. The text
 * is cut into numbered lines without comments, and these go one at a time to a parser that
 * remembers which block is open, so that an indented line can be added to the right instrument,
 * phrase or section. Names are looked up as they are met, so channels must be declared before the
 * sections and echoes that use them, and instruments before the kit. Only the order list waits
 * until the end, when its section names are resolved and the channel lines of all sections are
 * expanded once as a check.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "songc/song_parts.h"

namespace songc {

using namespace parts;

// Binary mode keeps the bytes as they are; the '\r' of a CRLF line end goes later with the
// trailing blanks in source_lines.
std::string read_song_source(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SongError(path + ": cannot open the song source");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Song::channel_index(const std::string& name) const {
  for (size_t i = 0; i < channels.size(); ++i)
    if (channels[i].name == name) return int(i);
  return -1;
}

// Counts from 1, unlike the channel and section lookups, so that 0 can mean "none" and the result
// can be tested as a truth value. Subtract 1 to index instruments.
int Song::instrument_index(const std::string& name) const {
  for (size_t i = 0; i < instruments.size(); ++i)
    if (instruments[i].name == name) return int(i) + 1;
  return 0;
}

int Song::section_index(const std::string& name) const {
  for (size_t i = 0; i < sections.size(); ++i)
    if (sections[i].name == name) return int(i);
  return -1;
}

namespace {

// The source as lines, comments gone: a comment starts with '#' at the start of a word (F#4 is
// a note); trailing blanks go too.
std::vector<std::string> source_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    for (size_t i = 0; i < l.size(); ++i)
      if (l[i] == '#' && (i == 0 || std::isspace(uint8_t(l[i - 1])))) {
        l.erase(i);
        break;
      }
    while (!l.empty() && std::isspace(uint8_t(l.back()))) l.pop_back();
    // Lines left empty are kept too: a line's place in the list gives the line number used in
    // error messages.
    lines.push_back(l);
  }
  return lines;
}

// Reads a song line by line: a directive starts a line, an indented line continues the block
// (instrument, phrase or section) above it.
class SongParser {
 public:
  explicit SongParser(const std::string& file) { song_.file = file; }

  void line(const std::string& l, int ln) {
    // An empty or comment-only line does not close the open block, so a block may have gaps in it.
    if (l.empty()) return;
    const std::vector<std::string> ws = words(l);
    if (std::isspace(uint8_t(l[0]))) {
      continuation(l, ws, ln);
      return;
    }
    // Closed before the directive runs; only instrument, phrase and section open a block again. An
    // indented line after "tempo", say, is therefore an error and not more text for an earlier
    // block.
    block_ = Block::none;
    directive(l, ws, ln);
  }

  // The order list resolved, every line checked; the song.
  Song finish(int last_line) {
    if (song_.channels.empty()) fail(song_, 1, "no channels declared");
    // Resolved only now, so an order line may stand above the sections it names. Each name carries
    // its own line number for the message.
    for (const auto& [name, ln] : order_names_) {
      const int s = song_.section_index(name);
      if (s < 0) fail(song_, ln, "order names section '" + name + "', which is not defined");
      song_.order.push_back(size_t(s));
    }
    if (song_.order.empty()) fail(song_, last_line, "no order list");
    if (song_.order.size() > 256)
      fail(song_, order_names_.back().second, "the order list holds at most 256 entries");
    // every line must expand: report mistakes at their lines even in sections the order skips
    for (const Song::Section& s : song_.sections)
      for (const auto& [ch, line] : s.lines) expand_line(song_, line, s.rows, song_.channels[ch].drum);
    return song_;
  }

 private:
  enum class Block { none, instrument, phrase, section };

  // Splits at the first '=', so a value may hold more of them. A key given again, on the same line
  // or a later one, replaces the earlier value.
  void add_params(InstrumentDef& def, const std::vector<std::string>& ws, size_t from, int ln) {
    for (size_t i = from; i < ws.size(); ++i) {
      const size_t eq = ws[i].find('=');
      if (eq == std::string::npos || eq == 0)
        fail(song_, ln, "instrument parameter '" + ws[i] + "' is not key=value");
      def.params.values[ws[i].substr(0, eq)] = ws[i].substr(eq + 1);
    }
  }

  void continuation(const std::string& l, const std::vector<std::string>& ws, int ln) {
    switch (block_) {
      case Block::instrument: add_params(song_.instruments.back(), ws, 0, ln); break;
      // The added space keeps the last word of one line from joining the first word of the next.
      case Block::phrase: song_.phrases[phrase_name_].text += " " + l; break;
      case Block::section: section_line(l, ws, ln); break;
      default: fail(song_, ln, "indented line outside an instrument, phrase or section");
    }
  }

  // "channel: events" starts a channel's line in the section; more lines continue it.
  void section_line(const std::string& l, const std::vector<std::string>& ws, int ln) {
    const std::string& w0 = ws[0];
    if (w0.size() > 1 && w0.back() == ':' && song_.channel_index(w0.substr(0, w0.size() - 1)) >= 0) {
      const size_t ch = size_t(song_.channel_index(w0.substr(0, w0.size() - 1)));
      // written_ holds the channels written in this section, not those copied by "like": a copied
      // line may be replaced, but only once.
      if (!written_.insert(ch).second)
        fail(song_, ln, "channel " + song_.channels[ch].name + " appears twice in section " + section_->name);
      // The assignment replaces the whole line, copied text and transposition included, so what a
      // section writes itself is not shifted by its "like" amount.
      channel_line_ = &section_->lines[ch];
      *channel_line_ = {{l.substr(l.find(':') + 1), ln}, 0};
    } else if (w0.back() == ':') {
      fail(song_, ln, "no channel named '" + w0.substr(0, w0.size() - 1) + "'");
    } else if (channel_line_) {
      // channel_line_ is null until the section writes a channel of its own, so text can't be
      // added to a line copied from the model.
      channel_line_->source.text += " " + l;
    } else {
      fail(song_, ln, "a section line starts with a channel name and ':'");
    }
  }

  void directive(const std::string& l, const std::vector<std::string>& ws, int ln) {
    const std::string& key = ws[0];
    // n counts the directive word too: need(2) asks for one value.
    auto need = [&](size_t n) {
      if (ws.size() < n) fail(song_, ln, key + " needs " + std::to_string(n - 1) + " value(s)");
    };
    if (key == "title") {
      // Taken from the raw line, not from the words, so that the spacing inside the title
      // survives.
      song_.title = l.substr(l.find("title") + 5);
      song_.title.erase(0, song_.title.find_first_not_of(" \t"));
      if (song_.title.size() > 20) fail(song_, ln, "title is longer than 20 characters");
    } else if (key == "tempo") {
      need(2), song_.tempo = parse_int(song_, ln, ws[1], 32, 255, "tempo");
    } else if (key == "speed") {
      need(2), song_.speed = parse_int(song_, ln, ws[1], 1, 31, "speed");
    } else if (key == "global") {
      need(2), song_.global_volume = parse_int(song_, ln, ws[1], 0, 64, "global volume");
    } else if (key == "gain") {
      need(2);
      // strtod gives 0 where it finds no number, which the range check below then refuses.
      song_.gain = std::strtod(ws[1].c_str(), nullptr);
      if (song_.gain <= 0 || song_.gain > 2)
        fail(song_, ln, "gain '" + ws[1] + "' is not a factor from 0 to 2");
    } else if (key == "channels") {
      need(2);
      channels(ws, ln);
    } else if (key == "instrument") {
      need(3);
      instrument(ws, ln);
    } else if (key == "kit") {
      kit(ws, ln);
    } else if (key == "phrase") {
      need(2);
      if (song_.phrases.count(ws[1])) fail(song_, ln, "phrase " + ws[1] + " is defined twice");
      phrase_name_ = ws[1];
      const size_t at = l.find(ws[1]) + ws[1].size();
      song_.phrases[phrase_name_] = {l.substr(at), ln};
      block_ = Block::phrase;
    } else if (key == "section") {
      need(2);
      section(ws, ln);
    } else if (key == "order") {
      order(ws, ln);
    } else if (key == "echo") {
      need(5);
      echo(ws, ln);
    } else {
      fail(song_, ln, "unknown directive '" + key + "'");
    }
  }

  void channels(const std::vector<std::string>& ws, int ln) {
    for (size_t i = 1; i < ws.size(); ++i) {
      std::stringstream ss(ws[i]);
      std::string part;
      Song::Channel ch;
      std::getline(ss, ch.name, ':');
      // The parts after the name come in either order. A panning of -100..100 becomes 1..255 with
      // 0 at 128: 20 gives 128 + 25.4, rounded to 153.
      while (std::getline(ss, part, ':')) {
        if (part == "drum")
          ch.drum = true;
        else
          ch.pan = int(std::lround(128 + 1.27 * parse_int(song_, ln, part, -100, 100, "channel panning")));
      }
      if (song_.channel_index(ch.name) >= 0) fail(song_, ln, "channel " + ch.name + " is named twice");
      song_.channels.push_back(ch);
    }
    // Counts all channels so far, since several "channels" lines add up.
    if (song_.channels.size() > 32) fail(song_, ln, "at most 32 channels");
  }

  void instrument(const std::vector<std::string>& ws, int ln) {
    if (song_.instrument_index(ws[1])) fail(song_, ln, "instrument " + ws[1] + " is defined twice");
    if (!is_known_kind(ws[2])) {
      // Called only for its exception, whose message lists the known kinds; it is thrown again
      // with the file and line in front.
      try {
        is_pitched(ws[2]);
      } catch (const SongError& e) {
        fail(song_, ln, e.what());
      }
    }
    InstrumentDef def;
    def.name = ws[1];
    def.kind = ws[2];
    // Stored before its parameters are read, because add_params and later indented lines both
    // write to the last stored instrument. instrument_lines stays in step with it, entry for
    // entry.
    song_.instruments.push_back(def);
    song_.instrument_lines.push_back(ln);
    add_params(song_.instruments.back(), ws, 3, ln);
    block_ = Block::instrument;
  }

  void kit(const std::vector<std::string>& ws, int ln) {
    for (size_t i = 1; i < ws.size(); ++i) {
      const std::string& w = ws[i];
      if (w.size() < 3 || w[1] != '=')
        fail(song_, ln, "kit entry '" + w + "' is not letter=instrument[:note[:volume]]");
      std::stringstream ss(w.substr(2));
      std::string name, note, vol;
      // A part that is missing leaves its string empty, and the entry then keeps its default note
      // or volume.
      std::getline(ss, name, ':'), std::getline(ss, note, ':'), std::getline(ss, vol, ':');
      Song::KitEntry e;
      e.instrument = song_.instrument_index(name);
      if (!e.instrument) fail(song_, ln, "no instrument named '" + name + "'");
      if (!note.empty()) {
        size_t used = 0;
        // Comparing the length read with the whole text refuses a note with something after it,
        // such as "C4x".
        e.note = parse_note(note, used);
        if (!e.note || used != note.size()) fail(song_, ln, "'" + note + "' is not a note");
      }
      if (!vol.empty()) {
        // Exactly two hex digits: "28" is 2 * 16 + 8 = 40, and "40" is the highest, 64. Any other
        // length leaves lo at -1 and fails.
        const int hi = hex_digit(vol[0]), lo = vol.size() == 2 ? hex_digit(vol[1]) : -1;
        if (hi < 0 || lo < 0 || hi * 16 + lo > 0x40)
          fail(song_, ln, "kit volume '" + vol + "' is not hex 00..40");
        e.volume = hi * 16 + lo;
      }
      song_.kit[w[0]] = e;
    }
  }

  // section NAME [ROWS] [like MODEL [+N|-N]]
  void section(const std::vector<std::string>& ws, int ln) {
    if (song_.section_index(ws[1]) >= 0) fail(song_, ln, "section " + ws[1] + " is defined twice");
    Song::Section s;
    s.name = ws[1];
    s.line = ln;
    size_t i = 2;
    // A leading digit tells a row count from "like". Without one the section keeps its default;
    // the model's row count is not taken over.
    if (i < ws.size() && std::isdigit(uint8_t(ws[i][0])))
      s.rows = parse_int(song_, ln, ws[i++], 1, 256, "row count");
    if (i < ws.size()) {
      if (ws[i] != "like" || i + 1 >= ws.size())
        fail(song_, ln, "after the row count write: like <section> [+N|-N]");
      // The new section is not stored yet, so it can't name itself as its model.
      const int model = song_.section_index(ws[i + 1]);
      if (model < 0) fail(song_, ln, "no section named '" + ws[i + 1] + "' before this one");
      int shift = 0;
      if (i + 2 < ws.size())
        shift = parse_int(song_, ln, ws[i + 2][0] == '+' ? ws[i + 2].substr(1) : ws[i + 2], -48, 48,
                          "transposition");
      // A copy of the model's finished lines with their transpositions, so shifts add up: like a
      // section already at +2, with +3, gives +5.
      s.lines = song_.sections[size_t(model)].lines;
      for (auto& [ch, line] : s.lines) line.transpose += shift;
      if (i + 3 < ws.size()) fail(song_, ln, "unexpected '" + ws[i + 3] + "'");
    }
    song_.sections.push_back(s);
    // Set again for each section because push_back may move the vector's elements. The pointer
    // holds until the next section is added.
    section_ = &song_.sections.back();
    channel_line_ = nullptr;
    written_.clear();
    block_ = Block::section;
  }

  void order(const std::vector<std::string>& ws, int ln) {
    for (size_t i = 1; i < ws.size(); ++i) {
      std::string name = ws[i];
      int times = 1;
      const size_t star = name.find('*');
      if (star != std::string::npos) {
        times = parse_int(song_, ln, name.substr(star + 1), 1, 256, "repeat count");
        name = name.substr(0, star);
      }
      // Repeats are written out: "A*3" becomes three entries. Further order lines continue the
      // list.
      for (int k = 0; k < times; ++k) order_names_.push_back({name, ln});
    }
  }

  // echo FROM TO DELAY VOLUME [TRANSPOSE]
  void echo(const std::vector<std::string>& ws, int ln) {
    Song::Echo e;
    const int from = song_.channel_index(ws[1]), to = song_.channel_index(ws[2]);
    if (from < 0 || to < 0) fail(song_, ln, "echo names a channel that does not exist");
    e.from = size_t(from), e.to = size_t(to);
    e.delay_rows = parse_int(song_, ln, ws[3], 1, 64, "echo delay");
    e.volume = std::strtod(ws[4].c_str(), nullptr);
    if (e.volume <= 0 || e.volume > 1)
      fail(song_, ln, "echo volume '" + ws[4] + "' is not a fraction from 0 to 1");
    if (ws.size() > 5)
      e.transpose =
          parse_int(song_, ln, ws[5][0] == '+' ? ws[5].substr(1) : ws[5], -48, 48, "echo transposition");
    // Their order matters: song_timeline applies echoes one after another, so an echo of an echo
    // must come after the one it repeats.
    song_.echoes.push_back(e);
  }

  Song song_;
  Block block_ = Block::none;
  Song::Section* section_ = nullptr;    // the section being read
  Song::Line* channel_line_ = nullptr;  // its channel line being read
  std::string phrase_name_;             // the phrase being read
  std::set<size_t> written_;            // channels the current section writes itself
  std::vector<std::pair<std::string, int>> order_names_;
};

}  // namespace

Song parse_song(const std::string& text, const std::string& file) {
  const std::vector<std::string> lines = source_lines(text);
  SongParser parser(file);
  // Line numbers in messages count from 1.
  for (size_t li = 0; li < lines.size(); ++li) parser.line(lines[li], int(li) + 1);
  return parser.finish(int(lines.size()));
}

}  // namespace songc
