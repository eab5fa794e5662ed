#include "resources/tables.h"

namespace resources {

std::array<SongButton, kSongCount> song_buttons = {{
    {132, 24, 40, -201, +1, 3168},
    {228, 24, 80, 341, -1, 5472},
    {177, 24, 120, -223, +1, 4248},
    {234, 24, 160, 338, -1, 5616},
    {270, 24, 200, -270, +1, 6480},
    {197, 24, 240, 356, -1, 4728},
}};

const TitleLine* const song_titles[7] = {&title_lines[0], &title_lines[1], &title_lines[2], &title_lines[3],
                                         &title_lines[4], &title_lines[5], &title_lines[6]};
const TitleLine& credits_title = title_lines[7];

// An open frame whose top and bottom edges fade out in dots, around three lines of text.
#define H "\xC4"
#define D "\xFA"
#define H24 H H H H H H H H H H H H H H H H H H H H H H H H
#define SP25 "                         "
// clang-format off
const char closing_text[kClosingTextBytes + 1] =
    "\xDA" H24 D H D D H D D D "\n"
    "\xB3 This was the first real Zelkhamora production \n"
    D " Hope you like it !" "    " SP25 D "\n"
    "  by Zelkhamora, MMXXVI." SP25 "\xB3\n"
    "                 " D D D H D D H D H24 "\xD9\n";
// clang-format on
#undef H
#undef D
#undef H24
#undef SP25

}  // namespace resources
