// song-report: a built module measured as the listener hears it, channel by channel in
// libmikmod against libopenmpt, with the song source it was compiled from.
//   song-report <module.xm> [song source]   (the source defaults to assets/songs/<name>.song)
#include <cstdio>
#include <exception>
#include <string>

#include "analysis.h"
#include "haze.h"
#include "loudness.h"
#include "players.h"
#include "songc/song.h"

namespace {

// Clicks of each channel alone as the disk's ring card mixes it, against one write a tick: the
// card's pieces as they fall (each write that ends inside a tick's volume ramp turns the rest of it
// into a step) and through the card's writer, which keeps the ramps whole.
void print_ring_card_clicks(const std::string& module, const songs::SongMap& map) {
  const std::vector<char> xm = songs::read_bytes(module);
  std::printf("\nclicks per channel alone in the ring card's pieces and in whole ticks (libmikmod):\n");
  std::printf("%-8s %11s %11s %11s\n", "channel", "whole ticks", "pieces", "card");
  int sum_whole = 0, sum_pieces = 0, sum_card = 0;
  for (size_t ch = 0; ch < map.channel_names.size(); ++ch) {
    const std::vector<char> solo = songs::solo_module(xm, int(ch));
    const int whole = songs::count_clicks(songs::render_mikmod(solo).stereo);
    const int pieces =
        songs::count_clicks(songs::render_mikmod_ring_pieces(solo, songs::RingWrites::as_they_fall));
    const int card = songs::count_clicks(
        songs::render_mikmod_ring_pieces(solo, songs::RingWrites::through_the_cards_writer));
    std::printf("%-8s %11d %11d %11d\n", map.channel_names[ch].c_str(), whole, pieces, card);
    sum_whole += whole, sum_pieces += pieces, sum_card += card;
  }
  std::printf("%-8s %11d %11d %11d\n", "all", sum_whole, sum_pieces, sum_card);
}

// How far a menu song's late section stands above the choruses before it (libmikmod, one write
// a tick).
void print_late_section(const std::string& module, const songs::SongMap& map) {
  const songs::LateSection* late = songs::late_section_of(module);
  if (!late) return;
  const songs::Render r = songs::render_mikmod(songs::read_bytes(module));
  try {
    const songs::Height h = songs::late_height(r.stereo, map.entry_sections,
                                               songs::entry_starts_of(r, map.entry_sections.size()), *late);
    std::string names;
    for (const std::string& e : late->entries) names += " " + e;
    std::printf(
        "\nthe late section (%s, %.2f-%.2f s): %.1f LUFS over the mean of the %d choruses before it, %.1f "
        "LUFS: %+.2f LU (loudest 3 s over the choruses' loudest: %+.2f LU)\n",
        names.c_str() + 1, h.from, h.to, h.lufs, h.choruses, h.choruses_lufs, h.lu, h.short_term_lu);
  } catch (const std::exception& e) {
    std::printf("\nthe late section: %s\n", e.what());
  }
}

// The whole mix as a loudness meter reads it, and its clicks in both players.
void print_mix(const std::string& module) {
  const songs::MixReport m = songs::analyse_mix(module);
  std::printf(
      "\nthe mix: %.1f LUFS integrated, loudness range %.1f LU, true peak %.2f dBTP; clicks in the mix: "
      "libmikmod %d, libopenmpt %d\n",
      m.lufs, m.range_lu, m.true_peak_dbtp, m.clicks_mikmod, m.clicks_openmpt);
  std::printf("loudness every 3 s (LUFS):");
  for (size_t i = 0; i < m.curve.size(); ++i) std::printf("%s%6.1f", i % 10 ? "" : "\n  ", m.curve[i]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: song-report <module.xm> [song source]\n");
    return 2;
  }
  const std::string module = argv[1];
  std::string source = argc > 2 ? argv[2] : "";
  if (source.empty()) {
    std::string name = module.substr(module.find_last_of('/') + 1);
    name = name.substr(0, name.rfind('.'));
    source = std::string(QUILL_SOURCE_DIR) + "/assets/songs/" + name + ".song";
  }
  songs::SongMap map;
  try {
    map = songs::map_song(source);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "song-report: %s\n", e.what());
    return 1;
  }
  std::FILE* f = std::fopen(module.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "song-report: %s: cannot open the module\n", module.c_str());
    return 1;
  }
  std::fclose(f);
  const songs::SongReport r = songs::analyse(module, map);
  if (r.module_bytes != map.module_bytes.size())
    std::printf("note: %s is not what %s compiles to now (rebuild to measure the source as it stands)\n",
                module.c_str(), source.c_str());
  for (const std::string& w : map.warnings) std::printf("%s\n", w.c_str());
  const int minutes = int(r.seconds) / 60;
  std::printf("%s: %d:%04.1f (%.1f s), %zu bytes (%.2f MB)\n", module.c_str(), minutes,
              r.seconds - 60 * minutes, r.seconds, r.module_bytes, double(r.module_bytes) / 1e6);
  std::printf("peak %.2f dBFS, loudness %.1f LUFS (K-weighted, gated)\n", r.peak_dbfs, r.lufs);
  std::printf(
      "largest pitched onset difference %+.1f ms, deepest held-chord dip %.1f dB, longest sound where the "
      "notation is empty %.2f s\n",
      r.worst_onset_ms, r.deepest_dip_db, r.longest_empty_sound_s);
  std::printf("clicks: libmikmod %d, libopenmpt %d\n", r.clicks_mikmod, r.clicks_openmpt);
  std::printf("\n%-8s %7s %9s %8s %6s %9s %7s %8s %7s %6s %6s %6s\n", "channel", "onsets", "onset ms", "at s",
              "chords", "dip dB", "at s", "empty s", "at s", "clk mm", "clk mp", "L/R mm");
  for (const songs::ChannelReport& c : r.channels) {
    if (!c.sounds) {
      std::printf("%-8s silent\n", c.name.c_str());
      continue;
    }
    std::printf(
        "%-8s %7d %+9.1f %8.2f %6d %9.1f %7.2f %8.2f %7.2f %6d %6d %+6.1f (mp %+5.1f) level %+5.1f dB, "
        "spread %.1f dB\n",
        c.name.c_str(), c.onsets, c.worst_onset_ms, c.worst_onset_at, c.chord_changes, c.deepest_dip_db,
        c.deepest_dip_at, c.longest_empty_sound_s, c.longest_empty_sound_at, c.clicks_mikmod,
        c.clicks_openmpt, c.balance_mikmod_db, c.balance_openmpt_db, c.level_offset_db, c.level_spread_db);
  }
  std::printf("\nsections (libmikmod, K-weighted):\n");
  for (const songs::SectionLevel& s : r.sections)
    std::printf("  entry %2d %-12s %7.2f-%7.2f s  %6.1f LUFS\n", s.entry, s.section.c_str(), s.from, s.to,
                s.lufs);
  print_late_section(module, map);
  print_ring_card_clicks(module, map);
  print_mix(module);
  songs::print_haze(songs::analyse_haze(module, source));
  return 0;
}
