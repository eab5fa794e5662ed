#pragma once
// The music layer over libmikmod 3: settings, drivers and devices, module loading, the player,
// the tick handler, song position and row, end of song, pattern skips and volume.
// Volume is in percent (0..100) and tempo in beats per minute here; the mapping onto the
// library's own ranges lives in music.cpp alone.
#include <cstdint>
#include <string>

#include "music/song_guard.h"

struct MODULE;  // the library's

namespace music {

struct SoundSettings {
  uint16_t device = 0;               // 1 = the card that plays by itself, 2 = the software-mixed card
  uint16_t mixing_rate = 44100;      // Hz
  uint16_t mode_flags = 3;           // bit 0 stereo, bit 1 16-bit
  uint16_t dma_buffer_size = 20000;  // bytes of the output ring
  uint8_t channel_count = 0;         // voices play_start opens
  uint8_t tempo = 125;               // beats per minute
};
extern SoundSettings sound_settings;

struct Module {
  MODULE* handle = nullptr;  // the library's module
  uint8_t channel_count = 0;
  uint16_t position_count = 0;  // entries of the order list
  LoopLimits loop_limits;       // what the song guard allows its pattern loops
};

void register_loader();  // the XM loader, once
// Called twice, the software-mixed card's driver first, then the card that plays by itself;
// the device numbers come out as the device menu's: 1 plays by itself, 2 is software-mixed.
enum class DriverRole { software_mixed, plays_by_itself };
void register_driver(DriverRole role);
void register_tick_handler();  // tick_handler as the player routine
// Opens sound_settings.device (0: the first card present); false when the number names no
// registered driver or the card cannot be opened. Called once, after the registrations.
bool sound_init();
void sound_exit();  // closes the card (stopping the music first); nothing when not open

// nullptr on failure (also before sound_init: the samples go to the open card), see load_error()
Module* load_module(const char* file_name);
// A module file larger than this is refused before loading: the disk's biggest is under 1 MB,
// and the library holds every sample in memory.
inline constexpr uint64_t kMaxModuleBytes = 64ull * 1024 * 1024;
const std::string& load_error();  // the library's reason for the last failure
const char* sound_error();        // the library's reason when sound_init failed
void player_init(Module* module);
void set_channel_count(uint8_t count);  // into sound_settings, before play_start
void play_start();
void play_stop();
void sound_update();     // the pump; nothing unless playing
bool player_finished();  // song_position >= position_count; false before any player_init
// At the next tick (several calls before it count as one, the last wins); nothing unless playing.
void next_position();
void previous_position();
void free_module(Module* module);  // nothing for nullptr

// Readings the tick publishes: they change only at a tick. On the software-mixed card the ticks
// run as the ring is filled, so they lead the sound heard by up to the ring's length.
int16_t song_position();
uint16_t pattern_row();
uint8_t player_tempo();
void set_player_volume(uint8_t percent);  // 0..100
uint8_t player_volume();

void tick_handler();  // player_tick, then set_tempo with player_tempo

// Underruns of the ring driver (device 2) since sound_init: the ring ran dry while playing.
uint32_t ring_underruns();

}  // namespace music
