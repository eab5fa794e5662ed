#pragma once
// Keys typed into the terminal, as the DOS console and the keyboard port would have them: a
// terminal sends characters and escape sequences, a PC keyboard make and break codes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace desktop {

// One key: its console bytes (1, or 2 for an extended key: 0 and the scan code) and the make
// code the keyboard would have sent (0 when there is no such key on a PC keyboard).
struct TermKey {
  uint8_t bytes[2] = {0, 0};
  uint8_t count = 0;
  uint8_t make_code = 0;
  bool operator==(const TermKey&) const = default;
};

// The make code of the key that types `byte` on a US keyboard (shifted characters and Ctrl
// with a letter included); 0 for none.
uint8_t make_code_for_byte(uint8_t byte);

// Turns the bytes a terminal sends into keys. An ESC byte starts an escape sequence; when no
// further byte follows within kLoneEscUs, it was the Esc key.
class TermKeyDecoder {
 public:
  static constexpr uint64_t kLoneEscUs = 30000;

  // Bytes read at `now_us`; the keys they complete are appended to `out`.
  void feed(const uint8_t* bytes, size_t count, uint64_t now_us, std::vector<TermKey>& out);
  // Resolves a pending ESC whose time is up.
  void poll(uint64_t now_us, std::vector<TermKey>& out);
  // When poll must be called to resolve a pending ESC; 0 when nothing is pending.
  uint64_t deadline_us() const { return state_ == State::escape ? esc_deadline_us_ : 0; }
  // Plain bytes only: every byte is a key of its own (input that is not a terminal).
  void set_plain(bool plain) { plain_ = plain; }

 private:
  enum class State { ground, escape, csi, ss3 };
  void ground_byte(uint8_t b, uint64_t now_us, std::vector<TermKey>& out);
  void finish_csi(uint8_t final_byte, std::vector<TermKey>& out);
  void finish_ss3(uint8_t final_byte, std::vector<TermKey>& out);

  State state_ = State::ground;
  uint64_t esc_deadline_us_ = 0;
  uint8_t params_[16] = {};
  size_t param_count_ = 0;
  bool plain_ = false;
};

}  // namespace desktop
