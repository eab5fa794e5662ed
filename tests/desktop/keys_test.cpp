// Keys as the program sees them: from the window (SDL events) and from the terminal (bytes and
// escape sequences), at the console and at port 60h.
#include <SDL2/SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/desktop/desktop_host.h"
#include "platform/desktop/keymap.h"
#include "platform/desktop/term_keys.h"
#include "platform/keyboard_port.h"

namespace {

using desktop::TermKey;
using desktop::TermKeyDecoder;

// For the keys of the main block the Linux input layer numbers keys by their set-1 make codes,
// which makes its header an independent table to check ours against.
TEST(Set1Codes, MainBlockMatchesTheLinuxKeyNumbers) {
  // clang-format off
  const struct {
    SDL_Scancode sdl;
    int linux_key;
  } keys[] = {
      {SDL_SCANCODE_ESCAPE, KEY_ESC}, {SDL_SCANCODE_1, KEY_1}, {SDL_SCANCODE_2, KEY_2}, {SDL_SCANCODE_3, KEY_3},
      {SDL_SCANCODE_4, KEY_4}, {SDL_SCANCODE_5, KEY_5}, {SDL_SCANCODE_6, KEY_6}, {SDL_SCANCODE_7, KEY_7},
      {SDL_SCANCODE_8, KEY_8}, {SDL_SCANCODE_9, KEY_9}, {SDL_SCANCODE_0, KEY_0}, {SDL_SCANCODE_MINUS, KEY_MINUS},
      {SDL_SCANCODE_EQUALS, KEY_EQUAL}, {SDL_SCANCODE_BACKSPACE, KEY_BACKSPACE}, {SDL_SCANCODE_TAB, KEY_TAB},
      {SDL_SCANCODE_Q, KEY_Q}, {SDL_SCANCODE_W, KEY_W}, {SDL_SCANCODE_E, KEY_E}, {SDL_SCANCODE_R, KEY_R},
      {SDL_SCANCODE_T, KEY_T}, {SDL_SCANCODE_Y, KEY_Y}, {SDL_SCANCODE_U, KEY_U}, {SDL_SCANCODE_I, KEY_I},
      {SDL_SCANCODE_O, KEY_O}, {SDL_SCANCODE_P, KEY_P}, {SDL_SCANCODE_LEFTBRACKET, KEY_LEFTBRACE},
      {SDL_SCANCODE_RIGHTBRACKET, KEY_RIGHTBRACE}, {SDL_SCANCODE_RETURN, KEY_ENTER}, {SDL_SCANCODE_LCTRL, KEY_LEFTCTRL},
      {SDL_SCANCODE_A, KEY_A}, {SDL_SCANCODE_S, KEY_S}, {SDL_SCANCODE_D, KEY_D}, {SDL_SCANCODE_F, KEY_F},
      {SDL_SCANCODE_G, KEY_G}, {SDL_SCANCODE_H, KEY_H}, {SDL_SCANCODE_J, KEY_J}, {SDL_SCANCODE_K, KEY_K},
      {SDL_SCANCODE_L, KEY_L}, {SDL_SCANCODE_SEMICOLON, KEY_SEMICOLON}, {SDL_SCANCODE_APOSTROPHE, KEY_APOSTROPHE},
      {SDL_SCANCODE_GRAVE, KEY_GRAVE}, {SDL_SCANCODE_LSHIFT, KEY_LEFTSHIFT}, {SDL_SCANCODE_BACKSLASH, KEY_BACKSLASH},
      {SDL_SCANCODE_Z, KEY_Z}, {SDL_SCANCODE_X, KEY_X}, {SDL_SCANCODE_C, KEY_C}, {SDL_SCANCODE_V, KEY_V},
      {SDL_SCANCODE_B, KEY_B}, {SDL_SCANCODE_N, KEY_N}, {SDL_SCANCODE_M, KEY_M}, {SDL_SCANCODE_COMMA, KEY_COMMA},
      {SDL_SCANCODE_PERIOD, KEY_DOT}, {SDL_SCANCODE_SLASH, KEY_SLASH}, {SDL_SCANCODE_RSHIFT, KEY_RIGHTSHIFT},
      {SDL_SCANCODE_KP_MULTIPLY, KEY_KPASTERISK}, {SDL_SCANCODE_LALT, KEY_LEFTALT}, {SDL_SCANCODE_SPACE, KEY_SPACE},
      {SDL_SCANCODE_CAPSLOCK, KEY_CAPSLOCK}, {SDL_SCANCODE_F1, KEY_F1}, {SDL_SCANCODE_F2, KEY_F2},
      {SDL_SCANCODE_F3, KEY_F3}, {SDL_SCANCODE_F4, KEY_F4}, {SDL_SCANCODE_F5, KEY_F5}, {SDL_SCANCODE_F6, KEY_F6},
      {SDL_SCANCODE_F7, KEY_F7}, {SDL_SCANCODE_F8, KEY_F8}, {SDL_SCANCODE_F9, KEY_F9}, {SDL_SCANCODE_F10, KEY_F10},
      {SDL_SCANCODE_NUMLOCKCLEAR, KEY_NUMLOCK}, {SDL_SCANCODE_SCROLLLOCK, KEY_SCROLLLOCK}, {SDL_SCANCODE_KP_7, KEY_KP7},
      {SDL_SCANCODE_KP_8, KEY_KP8}, {SDL_SCANCODE_KP_9, KEY_KP9}, {SDL_SCANCODE_KP_MINUS, KEY_KPMINUS},
      {SDL_SCANCODE_KP_4, KEY_KP4}, {SDL_SCANCODE_KP_5, KEY_KP5}, {SDL_SCANCODE_KP_6, KEY_KP6},
      {SDL_SCANCODE_KP_PLUS, KEY_KPPLUS}, {SDL_SCANCODE_KP_1, KEY_KP1}, {SDL_SCANCODE_KP_2, KEY_KP2},
      {SDL_SCANCODE_KP_3, KEY_KP3}, {SDL_SCANCODE_KP_0, KEY_KP0}, {SDL_SCANCODE_KP_PERIOD, KEY_KPDOT},
      {SDL_SCANCODE_NONUSBACKSLASH, KEY_102ND}, {SDL_SCANCODE_F11, KEY_F11}, {SDL_SCANCODE_F12, KEY_F12},
  };
  // clang-format on
  for (const auto& k : keys)
    EXPECT_EQ(desktop::set1_make_code(k.sdl), k.linux_key) << SDL_GetScancodeName(k.sdl);
  // The keys that send E0 first: port 60h ends on the code of the key they double.
  // clang-format off
  const struct {
    SDL_Scancode sdl;
    uint8_t code;
  } extended[] = {
      {SDL_SCANCODE_UP, 0x48}, {SDL_SCANCODE_DOWN, 0x50}, {SDL_SCANCODE_LEFT, 0x4B}, {SDL_SCANCODE_RIGHT, 0x4D},
      {SDL_SCANCODE_HOME, 0x47}, {SDL_SCANCODE_END, 0x4F}, {SDL_SCANCODE_PAGEUP, 0x49}, {SDL_SCANCODE_PAGEDOWN, 0x51},
      {SDL_SCANCODE_INSERT, 0x52}, {SDL_SCANCODE_DELETE, 0x53}, {SDL_SCANCODE_KP_ENTER, 0x1C},
      {SDL_SCANCODE_RCTRL, 0x1D}, {SDL_SCANCODE_RALT, 0x38}, {SDL_SCANCODE_KP_DIVIDE, 0x35},
  };
  // clang-format on
  for (const auto& k : extended)
    EXPECT_EQ(desktop::set1_make_code(k.sdl), k.code) << SDL_GetScancodeName(k.sdl);
  EXPECT_EQ(desktop::set1_make_code(SDL_SCANCODE_AUDIOPLAY), 0) << "no such key on a PC keyboard";
}

SDL_Event key(Uint32 type, SDL_Scancode sc, Uint16 mod = 0, Uint8 repeat = 0) {
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = type;
  e.key.type = type;
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.repeat = repeat;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
  e.key.keysym.mod = mod;
  return e;
}

SDL_Event text(const char* utf8) {
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = SDL_TEXTINPUT;
  e.text.type = SDL_TEXTINPUT;
  std::strncpy(e.text.text, utf8, sizeof e.text.text - 1);
  return e;
}

std::vector<uint8_t> drain_console() {
  std::vector<uint8_t> out;
  while (pc::console_key_waiting()) out.push_back(pc::console_read_key());
  return out;
}

class HostKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    null_fd_ = open("/dev/null", O_WRONLY);
    host_ = std::make_unique<desktop::DesktopHost>(desktop::HostOptions{-1, null_fd_, "UTF-8"});
    pc::install_host(host_.get());
  }
  void TearDown() override {
    host_.reset();
    close(null_fd_);
  }
  int null_fd_ = -1;
  std::unique_ptr<desktop::DesktopHost> host_;
};

// Each window event, and what port 60h and the console show after it, as a PC keyboard and DOS
// would deliver them: make codes on press and repeat, break codes (make | 80h) on release, text
// keys as their characters, extended keys as 0 and the scan code.
TEST_F(HostKeys, WindowEventsBecomePortCodesAndConsoleBytes) {
  const struct Step {
    const char* what;
    SDL_Event event;
    uint8_t port;
    std::vector<uint8_t> console;
  } steps[] = {
      {"Up pressed", key(SDL_KEYDOWN, SDL_SCANCODE_UP), 0x48, {0, 0x48}},
      {"Up repeats", key(SDL_KEYDOWN, SDL_SCANCODE_UP, 0, 1), 0x48, {0, 0x48}},
      {"Up let go", key(SDL_KEYUP, SDL_SCANCODE_UP), 0xC8, {}},
      {"Down", key(SDL_KEYDOWN, SDL_SCANCODE_DOWN), 0x50, {0, 0x50}},
      {"Left", key(SDL_KEYDOWN, SDL_SCANCODE_LEFT), 0x4B, {0, 0x4B}},
      {"Right", key(SDL_KEYDOWN, SDL_SCANCODE_RIGHT), 0x4D, {0, 0x4D}},
      {"Esc pressed", key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE), 0x01, {27}},
      {"Esc repeats", key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE, 0, 1), 0x01, {27}},
      {"Esc let go", key(SDL_KEYUP, SDL_SCANCODE_ESCAPE), 0x81, {}},
      {"Enter", key(SDL_KEYDOWN, SDL_SCANCODE_RETURN), 0x1C, {13}},
      {"keypad Enter", key(SDL_KEYDOWN, SDL_SCANCODE_KP_ENTER), 0x1C, {13}},
      {"Backspace", key(SDL_KEYDOWN, SDL_SCANCODE_BACKSPACE), 0x0E, {8}},
      {"Tab", key(SDL_KEYDOWN, SDL_SCANCODE_TAB), 0x0F, {9}},
      {"space pressed", key(SDL_KEYDOWN, SDL_SCANCODE_SPACE), 0x39, {}},
      {"space types", text(" "), 0x39, {' '}},
      {"c pressed", key(SDL_KEYDOWN, SDL_SCANCODE_C), 0x2E, {}},
      {"c types", text("c"), 0x2E, {'c'}},
      {"1 pressed", key(SDL_KEYDOWN, SDL_SCANCODE_1), 0x02, {}},
      {"1 types", text("1"), 0x02, {'1'}},
      // "+" as a US keyboard types it: Shift and "=".
      {"Shift", key(SDL_KEYDOWN, SDL_SCANCODE_LSHIFT, KMOD_LSHIFT), 0x2A, {}},
      {"= with Shift", key(SDL_KEYDOWN, SDL_SCANCODE_EQUALS, KMOD_LSHIFT), 0x0D, {}},
      {"+ types", text("+"), 0x0D, {'+'}},
      {"= let go", key(SDL_KEYUP, SDL_SCANCODE_EQUALS, KMOD_LSHIFT), 0x8D, {}},
      {"Shift let go", key(SDL_KEYUP, SDL_SCANCODE_LSHIFT), 0xAA, {}},
      // "+" from the keypad, or from a layout with a key of its own for it: the text decides.
      {"keypad +", key(SDL_KEYDOWN, SDL_SCANCODE_KP_PLUS), 0x4E, {}},
      {"keypad + types", text("+"), 0x4E, {'+'}},
      {"- types", text("-"), 0x4E, {'-'}},
      {"text beyond ASCII", text("\xC3\xA9"), 0x4E, {0x82}},  // é in code page 437
      {"text the code page lacks", text("\xE2\x82\xAC"), 0x4E, {}},
      {"Ctrl", key(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, KMOD_LCTRL), 0x1D, {}},
      {"Ctrl let go", key(SDL_KEYUP, SDL_SCANCODE_LCTRL), 0x9D, {}},
      // Alt+Enter is the host's: full screen; the program sees only Alt.
      {"Alt", key(SDL_KEYDOWN, SDL_SCANCODE_LALT, KMOD_LALT), 0x38, {}},
      {"Alt+Enter", key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, KMOD_LALT), 0x38, {}},
      {"Alt+Enter repeats", key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, KMOD_LALT, 1), 0x38, {}},
      {"Enter let go", key(SDL_KEYUP, SDL_SCANCODE_RETURN, KMOD_LALT), 0x38, {}},
      {"Alt let go", key(SDL_KEYUP, SDL_SCANCODE_LALT), 0xB8, {}},
      {"F1", key(SDL_KEYDOWN, SDL_SCANCODE_F1), 0x3B, {0, 0x3B}},
      {"Delete", key(SDL_KEYDOWN, SDL_SCANCODE_DELETE), 0x53, {0, 0x53}},
      {"a media key", key(SDL_KEYDOWN, SDL_SCANCODE_AUDIOPLAY), 0x53, {}},
  };
  for (const Step& s : steps) {
    host_->handle_event(s.event);
    EXPECT_EQ(pc::keyboard_data_port(), s.port) << s.what;
    EXPECT_EQ(drain_console(), s.console) << s.what;
  }
}

// Port 60h shows the last code sent by the time of the read: a key pressed and let go between
// two reads is not seen, and a key held is seen at every read until it is let go.
TEST_F(HostKeys, APortReadShowsTheLastCodeSentByThen) {
  host_->handle_event(key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE));
  host_->handle_event(key(SDL_KEYUP, SDL_SCANCODE_ESCAPE));
  host_->handle_event(key(SDL_KEYDOWN, SDL_SCANCODE_UP));
  host_->handle_event(key(SDL_KEYUP, SDL_SCANCODE_UP));
  EXPECT_EQ(pc::keyboard_data_port(), 0xC8) << "both taps were over before the read";

  host_->handle_event(key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE));
  EXPECT_EQ(pc::keyboard_data_port(), 0x01);
  pc::pause_ms(30);
  EXPECT_EQ(pc::keyboard_data_port(), 0x01) << "held";
  host_->handle_event(key(SDL_KEYUP, SDL_SCANCODE_ESCAPE));
  EXPECT_EQ(pc::keyboard_data_port(), 0x81) << "let go: nothing stays past the release";
}

// The port keeps the codes in the order they were sent and shows each from its time on: a code
// stamped ahead of the host's clock waits for it, and one stamped before the code ahead of it
// counts as sent with that one.
TEST(KeyboardPortTimes, CodesShowFromTheirTimesInTheOrderSent) {
  pc::KeyboardPort port;
  port.send(0x01, 1000);
  port.send(0x81, 1500);
  port.send(0x48, 1200);  // stamped before the code ahead of it
  const struct {
    uint64_t t_us;
    uint8_t code;
  } reads[] = {{999, 0x00}, {1000, 0x01}, {1499, 0x01}, {1500, 0x48}, {9000, 0x48}};
  for (const auto& r : reads) {
    port.advance(r.t_us);
    EXPECT_EQ(port.code(), r.code) << "at " << r.t_us << " us";
  }
  EXPECT_FALSE(port.has_waiting());
}

// Ctrl+C in the window ends the disk as it does in the terminal: a quit request, once; the
// program sees no key.
TEST_F(HostKeys, CtrlCInTheWindowRequestsQuit) {
  host_->handle_event(key(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, KMOD_LCTRL));
  EXPECT_EQ(pc::keyboard_data_port(), 0x1D);
  host_->handle_event(key(SDL_KEYDOWN, SDL_SCANCODE_C, KMOD_LCTRL));
  host_->handle_event(key(SDL_KEYUP, SDL_SCANCODE_C, KMOD_LCTRL));
  EXPECT_THROW(pc::console_key_waiting(), pc::QuitRequest);
  EXPECT_EQ(drain_console(), (std::vector<uint8_t>{}));
  EXPECT_EQ(pc::keyboard_data_port(), 0x1D) << "neither the press nor the release of C";
}

TEST_F(HostKeys, ClosingTheWindowRequestsQuitOnce) {
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_CLOSE;
  host_->handle_event(e);
  EXPECT_THROW(pc::console_key_waiting(), pc::QuitRequest);
  EXPECT_NO_THROW(pc::console_key_waiting());
  EXPECT_NO_THROW(pc::pause_ms(1));
}

// Escape sequences of a terminal, bytes fed in one or more reads.
TEST(TerminalKeys, SequencesBecomeDosKeys) {
  const TermKey up{{0, 0x48}, 2, 0x48}, down{{0, 0x50}, 2, 0x50}, right{{0, 0x4D}, 2, 0x4D},
      left{{0, 0x4B}, 2, 0x4B};
  const TermKey esc{{27, 0}, 1, 0x01}, enter{{13, 0}, 1, 0x1C}, plus{{'+', 0}, 1, 0x0D}, c{{'c', 0}, 1, 0x2E};
  const TermKey one{{'1', 0}, 1, 0x02}, bracket{{'[', 0}, 1, 0x1A}, backspace{{8, 0}, 1, 0x0E};
  const TermKey del{{0, 0x53}, 2, 0x53}, f1{{0, 0x3B}, 2, 0x3B}, f5{{0, 0x3F}, 2, 0x3F};
  // clang-format off
  const struct Case {
    const char* what;
    std::vector<std::string> reads;  // each read 1 ms after the one before
    std::vector<TermKey> keys;
  } cases[] = {
      {"ESC [ A", {"\x1b[A"}, {up}},
      {"ESC [ B, C, D", {"\x1b[B\x1b[C\x1b[D"}, {down, right, left}},
      {"ESC O A (application mode)", {"\x1bOA"}, {up}},
      {"ESC O B", {"\x1bOB"}, {down}},
      {"Ctrl+Up: ESC [ 1 ; 5 A", {"\x1b[1;5A"}, {up}},
      {"Delete, F1, F5", {"\x1b[3~\x1bOP\x1b[15~"}, {del, f1, f5}},
      {"lone ESC", {"\x1b"}, {esc}},
      {"two lone ESCs", {"\x1b\x1b"}, {esc, esc}},
      {"ESC then another key (Alt+1)", {"\x1b" "1"}, {esc, one}},
      {"split: ESC | [ | A", {"\x1b", "[", "A"}, {up}},
      {"split: ESC [ | B", {"\x1b[", "B"}, {down}},
      {"plain keys", {"+c1\r"}, {plus, c, one, enter}},
      {"DEL from the Backspace key", {"\x7f"}, {backspace}},
      {"unknown sequence dropped", {"\x1b[99~c"}, {c}},
      {"a bare [", {"["}, {bracket}},
  };
  // clang-format on
  for (const Case& k : cases) {
    TermKeyDecoder d;
    std::vector<TermKey> out;
    uint64_t t = 1000000;
    for (const std::string& r : k.reads) {
      d.feed(reinterpret_cast<const uint8_t*>(r.data()), r.size(), t, out);
      t += 1000;
    }
    d.poll(t + TermKeyDecoder::kLoneEscUs, out);  // the time for a lone Esc passes
    EXPECT_EQ(out, k.keys) << k.what;
  }
}

TEST(TerminalKeys, LoneEscWaitsForItsTime) {
  TermKeyDecoder d;
  std::vector<TermKey> out;
  const uint8_t b = 27;
  d.feed(&b, 1, 0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(d.deadline_us(), TermKeyDecoder::kLoneEscUs);
  d.poll(TermKeyDecoder::kLoneEscUs - 1, out);
  EXPECT_TRUE(out.empty());
  // A "[" that comes after the time is up is a key of its own, after the Esc.
  const uint8_t late = '[';
  d.feed(&late, 1, TermKeyDecoder::kLoneEscUs + 5000, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bytes[0], 27);
  EXPECT_EQ(out[1].bytes[0], '[');
}

// Input that is not a terminal (here a pipe) is read as plain bytes; port 60h shows each key's
// make code while the key counts as held, then its break code.
TEST(TerminalKeys, PipedBytesHoldTheirMakeCodeThenRelease) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int null_fd = open("/dev/null", O_WRONLY);
  desktop::DesktopHost host({fds[0], null_fd, "UTF-8"});
  pc::install_host(&host);
  EXPECT_FALSE(pc::console_key_waiting());
  ASSERT_EQ(write(fds[1], "\x1b[A", 3), 3);
  std::vector<uint8_t> bytes;
  while (pc::console_key_waiting()) bytes.push_back(pc::console_read_key());
  EXPECT_EQ(bytes, (std::vector<uint8_t>{27, '[', 'A'})) << "no sequences in plain input";
  // Three keys at once: the port shows the last one, held.
  EXPECT_EQ(pc::keyboard_data_port(), 0x1E) << "A, the last key, held";
  ASSERT_EQ(write(fds[1], "\x1b", 1), 1);
  EXPECT_TRUE(pc::console_key_waiting());
  EXPECT_EQ(pc::console_read_key(), 27);
  EXPECT_EQ(pc::keyboard_data_port(), 0x01) << "Esc held";
  pc::pause_ms(desktop::kTerminalKeyHoldUs / 1000 + 20);
  EXPECT_EQ(pc::keyboard_data_port(), 0x81) << "Esc let go";
  close(fds[1]);  // the end of the input: no key can come, and a loop waiting for one is stopped
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pc::console_key_waiting());
  EXPECT_FALSE(pc::console_key_waiting());
  EXPECT_THROW(pc::console_key_waiting(), pc::QuitRequest);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("standard input has ended"), std::string::npos);
  EXPECT_FALSE(pc::console_key_waiting()) << "once";
  close(fds[0]);
  close(null_fd);
}

}  // namespace
