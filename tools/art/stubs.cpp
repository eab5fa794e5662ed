/*
 * Defines both zoom generators to return undrawn 320 x 200 pictures.
 */
#include "pictures.h"
namespace art {
PaletteImage make_zoom1() { return {Image(320, 200), {}}; }
PaletteImage make_zoom2() { return {Image(320, 200), {}}; }




}
