#include "resources/tables.h"

namespace resources {

// Placeholder until the big font's character map is drawn: every line blank (code 0).
const std::array<TitleLine, 8> title_lines = {};

}  // namespace resources
