// A small program on the desktop host for the terminal tests: reports each key the console
// delivers, and ends the way it is told. After "w" its way out takes three seconds, as a slow
// orderly stop would.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "platform/desktop/desktop_host.h"
#include "platform/desktop/terminal.h"
#include "platform/pc.h"

namespace {
void say(const char* text) { pc::console_write(text); }
}  // namespace

int main() {
  std::setlocale(LC_CTYPE, "");
  desktop::TerminalSession terminal(0);
  desktop::DesktopHost host;
  pc::install_host(&host);
  say("ready\n");
  bool slow_exit = false;
  try {
    for (;;) {
      if (!pc::console_key_waiting()) {
        pc::pause_ms(5);
        continue;
      }
      const uint8_t b = pc::console_read_key();
      char line[40];
      std::snprintf(line, sizeof line, "key %02X port %02X\n", b, pc::keyboard_data_port());
      say(line);
      if (b == 'q') return 0;
      if (b == 'x') throw std::runtime_error("an exception nobody catches");
      if (b == 's') std::raise(SIGSEGV);
      if (b == 'f') say("\xDA\xC4\xB3\xD9\xFA\n");
      if (b == 'w') slow_exit = true;
    }
  } catch (const pc::QuitRequest&) {
    say("quit\n");
    if (slow_exit) pc::pause_ms(3000);
    return 3;
  }
}
