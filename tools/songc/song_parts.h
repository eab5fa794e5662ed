#pragma once
// The pieces the song compiler's notation is made of, shared by its files: reading words,
// numbers, notes and effects (song_notation.cpp), how long an instrument's notes sound and the
// fades planned for libmikmod (song_fades.cpp), the panning the samples carry
// (song_timeline.cpp). song_parse.cpp reads a source into a Song, song_notation.cpp expands its
// lines into cells, song_timeline.cpp lays them end to end, song.cpp makes the module.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "songc/song.h"

namespace songc::parts {

inline constexpr uint8_t kFastFadeOut = 0x6F;  // volume column: slide down 15 a tick

std::vector<std::string> words(const std::string& s);
[[noreturn]] void fail(const Song& song, int line, const std::string& what);
int parse_int(const Song& song, int line, const std::string& s, int lo, int hi, const std::string& what);
int hex_digit(char c);
// "C4", "c#4", "Db3", "C-4": XM note 1..96, or 0 if s does not start with a note; `used` gets
// the number of characters read.
int parse_note(const std::string& s, size_t& used);
// An effect in tracker notation: "A05", "4A4", "ED3", "F50".
bool parse_effect(const std::string& s, uint8_t& effect, uint8_t& param);
bool is_global_effect(uint8_t effect);  // jumps, breaks, speed and global volume
// Whether a channel line writes anything: a note, a hold, a key off or a kit letter (a line of
// only /step and %instrument writes nothing).
bool writes_events(const Song& song, const Song::Line& line);

// The release of the instrument's volume envelope in seconds, or -1 without one.
double release_seconds(const InstrumentDef& def);
// How long a note of the instrument can sound when nothing stops it (roughly, from its
// parameters): for ever where its samples loop.
double sound_seconds(const InstrumentDef& def);
// Every row of the song in order: (entry, row).
std::vector<std::pair<size_t, int>> song_rows(const std::vector<xm::Pattern>& entries);
// Notes of instruments slid by tone portamento swell in in the pattern; returns which
// instruments swell so (see song_fades.cpp).
std::vector<bool> swell_attacks(const Song& song, std::vector<xm::Pattern>& entries, double ticks_per_second,
                                const std::function<uint8_t(int, int)>& scaled);
// Notes followed by a new one on their channel fade out over their last row (see song_fades.cpp).
void fade_before_new_notes(const Song& song, std::vector<xm::Pattern>& entries,
                           const std::function<uint8_t(int, int)>& scaled);
// How long the song lets each note of each instrument sound (XM notes 1..96 at 0..95), in
// seconds of the sample played at that note's pitch where it is the sample's own: what its
// samples must hold. kKeepWhole where that cannot be told.
std::vector<std::array<double, 96>> heard_seconds(const Song& song, const std::vector<xm::Pattern>& entries);
// The panning each instrument's samples carry, or -1 (see song_timeline.cpp).
std::vector<int> instrument_pans(const Song& song, const std::vector<xm::Pattern>& entries);

}  // namespace songc::parts
