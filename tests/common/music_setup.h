#pragma once
// The music layer set up as the program's start-up sets it up, for tests that play modules
// through it on whatever host is installed.
#include <cstdint>
#include <string>

#include "music/music.h"

namespace testmusic {

// The sound settings and the registrations of the start-up, in its order; `device` is the card
// the next sound_init opens (0: none chosen yet).
inline void register_as_the_program_does(uint16_t device = 0) {
  music::SoundSettings& s = music::sound_settings;
  s.mixing_rate = 44100;
  s.dma_buffer_size = 20000;
  s.mode_flags = 3;
  s.device = device;
  music::register_loader();
  music::register_driver(music::DriverRole::software_mixed);
  music::register_driver(music::DriverRole::plays_by_itself);
  music::register_tick_handler();
}

// load_module, player_init and the channel count, then play_start, as the program starts a
// module; nullptr (and nothing started) when the module does not load.
inline music::Module* start_playing(const std::string& file) {
  music::Module* m = music::load_module(file.c_str());
  if (!m) return nullptr;
  music::player_init(m);
  music::set_channel_count(m->channel_count);
  music::play_start();
  return m;
}

}  // namespace testmusic
