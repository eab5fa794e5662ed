#pragma once
// The tables built into the program: the song table, title lines, file names, chunk tags and the
// closing text; constant, but for the buttons, whose layout is fixed while their images are set
// by load_resources and their fly-in state by the start-up and the fly-in.
#include <array>
#include <cstdint>

#include "display/blit.h"

namespace resources {

inline constexpr int kSongCount = 6;

struct SongButton {
  // The layout, built in and never changed.
  int16_t width = 0;
  int16_t height = 24;
  int16_t y = 0;
  int16_t start_x = 0;
  int16_t step_x = 0;
  int32_t image_size = 0;
  // The images, set by load_resources.
  const uint8_t* normal_image = nullptr;
  const uint8_t* highlight_image = nullptr;  // normal_image + 29,712
  // The fly-in's state: set up by the start-up, moved by the fly-in, read by the menu screen.
  int16_t flight_x = 0;        // x during the fly-in
  display::SpriteRect rect{};  // where the button was last drawn
  display::SpriteRect rect_prev{};
  display::SpriteRect rect_prev2{};
};
extern std::array<SongButton, kSongCount> song_buttons;

inline constexpr const char* module_files[kSongCount] = {"youreyes.xm", "eastern.xm", "onthengt.xm",
                                                         "weeping.xm",  "shadows.xm", "images.xm"};
inline constexpr const char* kResourceFileName = "quillmar.dat";
inline constexpr const char* kIntroModuleName = "quillmar.xm";
inline constexpr char kTagCmap[4] = {'C', 'M', 'A', 'P'};
inline constexpr char kTagBody[4] = {'B', 'O', 'D', 'Y'};

// 20 big-font glyph codes: 0..26 draw a 16-pixel glyph, 28 advances 8 pixels.
using TitleLine = std::array<uint8_t, 20>;
inline constexpr uint8_t kTitleGapCode = 28;
extern const std::array<TitleLine, 8> title_lines;  // six songs, the no-song title, the credits title
extern const TitleLine* const song_titles[7];
extern const TitleLine& credits_title;

inline constexpr int kClosingTextBytes = 236;
extern const char closing_text[kClosingTextBytes + 1];  // CP437, five lines, zero-terminated

}  // namespace resources
