#pragma once
// A module is the listener's own file: what the library loaded is checked before it plays.
#include <string>

struct MODULE;  // the library's

namespace music {

// Refuses what no clamp can mend (an empty string: the module may play, otherwise why not), and
// brings into range what the player would otherwise read past: envelope point counts, sustain
// and loop points, sample loops. `fixes` counts the fields changed.
std::string check_module(MODULE* module, int& fixes);

}  // namespace music
