#pragma once
// The menu palette: one 256-colour palette for the footer, the menu background, the title bar,
// the divider and the buttons. Entries 191..255 are the panel colours that fade with the
// panels; everything that must stay lit lives below them.
#include "draw.h"

namespace art::menu {

inline constexpr Ramp kSky{1, 40};         // footer sky, zenith to the warm horizon
inline constexpr Ramp kMoon{41, 12};       // halo edge to the moon's face
inline constexpr Ramp kLand{53, 16};       // hazy far hills to the black foreground
inline constexpr Ramp kLights{69, 12};     // windows and lamps, dim amber to white gold
inline constexpr Ramp kStars{81, 6};       // star tints, brightest first
inline constexpr Ramp kChrome{87, 32};     // polished metal, black to white
inline constexpr Ramp kGlass{119, 24};     // the title bar's dark glass
inline constexpr Ramp kButton{143, 16};    // a button's face
inline constexpr Ramp kButtonHi{159, 16};  // the highlighted button's glowing face
// single entries for the buttons' letters
inline constexpr uint8_t kButtonText = 175, kButtonTextShade = 176, kButtonTextHi = 177,
                         kButtonTextHiShade = 178, kButtonEdgeHi = 179, kButtonGlow = 180;
inline constexpr uint8_t kTitleInk = 190;
inline constexpr uint8_t kPanelInk = 191;
inline constexpr Ramp kPanel{192, 64};  // the panel area's own colours
inline constexpr int kFirstPanelColour = 191;

Palette make_palette();

}  // namespace art::menu
