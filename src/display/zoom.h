#pragma once
// A 320 x 200 picture over the whole mode 13h screen, magnified about its centre.
#include <cstdint>

namespace display {

// `scale`: 16.16 distance in picture pixels between neighbouring screen pixels, 1..65,535.
void zoom_blit(const uint8_t* picture, uint32_t scale);

}  // namespace display
