/*
 * Turns a terminal's byte stream into keys by a four-state machine. feed first lets poll settle an
 * ESC whose time is up, then takes the bytes one at a time: ground_byte handles those outside a
 * sequence, finish_csi and finish_ss3 the byte that ends one. The state outlives the call, so a
 * sequence may be split over several reads. Time comes in from the caller, so a lone Esc comes out
 * only at a later poll or feed.
 */
#include "platform/desktop/term_keys.h"

#include <cstring>

namespace desktop {
namespace {

constexpr uint8_t kEsc = 27;

TermKey plain_key(uint8_t byte) {
  TermKey k;
  k.bytes[0] = byte;
  k.count = 1;
  k.make_code = make_code_for_byte(byte);
  return k;
}

TermKey extended_key(uint8_t scan) {
  TermKey k;
  k.bytes[0] = 0;
  k.bytes[1] = scan;
  k.count = 2;
  k.make_code = scan;
  return k;
}

// Scan codes of the extended keys that the sequences name.
constexpr uint8_t kUp = 0x48, kDown = 0x50, kRight = 0x4D, kLeft = 0x4B;
constexpr uint8_t kHome = 0x47, kEnd = 0x4F, kPageUp = 0x49, kPageDown = 0x51, kInsert = 0x52, kDelete = 0x53;
constexpr uint8_t kF1 = 0x3B;

}  // namespace

uint8_t make_code_for_byte(uint8_t b) {
  static constexpr char kRows[][2][14] = {
      {"1234567890-=", "!@#$%^&*()_+"},
      {"qwertyuiop[]", "QWERTYUIOP{}"},
      {"asdfghjkl;'`", "ASDFGHJKL:\"~"},
      {"\\zxcvbnm,./", "|ZXCVBNM<>?"},
  };
  // The code of the first key in each row; the others follow by position, with both shift states
  // sharing an index. 'd' and 'D' are at index 2 of the third row: 0x1E + 2 = 0x20.
  static constexpr uint8_t kFirstCode[] = {0x02, 0x10, 0x1E, 0x2B};
  switch (b) {
    case kEsc: return 0x01;
    case 8:
    case 127: return 0x0E;  // Backspace (terminals send DEL)
    case 9: return 0x0F;
    case 13:
    case 10: return 0x1C;
    case ' ': return 0x39;
    default: break;
  }
  // Bytes 8, 9, 10 and 13 were taken by the switch, so Ctrl+H counts as Backspace. Byte 3 becomes
  // 'c': 0x2B + 3 = 0x2E.
  if (b >= 1 && b <= 26) return make_code_for_byte(uint8_t('a' + b - 1));  // Ctrl with a letter
  for (size_t r = 0; r < 4; ++r)
    for (const char* set : kRows[r]) {
      const char* p = std::strchr(set, b);
      // strchr also finds the closing zero of the string, so without the test of b a zero byte
      // would give 0x02 + 12 = 0x0E, Backspace.
      if (p && b) return uint8_t(kFirstCode[r] + (p - set));
    }
  return 0;
}

void TermKeyDecoder::feed(const uint8_t* bytes, size_t count, uint64_t now_us, std::vector<TermKey>& out) {
  // This must come before the new bytes: a '[' that arrives after the deadline is a key of its
  // own, not the rest of a sequence.
  poll(now_us, out);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    if (plain_) {
      out.push_back(plain_key(b));
      continue;
    }
    switch (state_) {
      case State::ground: ground_byte(b, now_us, out); break;
      case State::escape:
        if (b == '[') {
          state_ = State::csi;
          param_count_ = 0;
        } else if (b == 'O') {
          state_ = State::ss3;
        } else {
          // Esc, then another key (Alt with a key sends the two together).
          out.push_back(plain_key(kEsc));
          state_ = State::ground;
          // The byte goes through the ground state because it may itself be an ESC: ESC ESC [ A
          // gives Esc, then Up.
          ground_byte(b, now_us, out);
        }
        break;
      case State::csi:
        if (b >= 0x40 && b <= 0x7E) {
          state_ = State::ground;
          finish_csi(b, out);
        } else if (b >= 0x20 && b <= 0x3F) {
          // Bytes beyond the buffer are dropped, but the sequence is still read to its final byte,
          // so its tail is not taken for typed keys.
          if (param_count_ < sizeof params_) params_[param_count_++] = b;
        } else {
          state_ = State::ground;  // a broken sequence is dropped; the byte is a key of its own
          ground_byte(b, now_us, out);
        }
        break;
      case State::ss3:
        state_ = State::ground;
        finish_ss3(b, out);
        break;
    }
  }
}

void TermKeyDecoder::poll(uint64_t now_us, std::vector<TermKey>& out) {
  // An ESC read at 1000000 becomes the Esc key from 1030000 on.
  if (state_ == State::escape && now_us >= esc_deadline_us_) {
    out.push_back(plain_key(kEsc));
    state_ = State::ground;
  }
}

void TermKeyDecoder::ground_byte(uint8_t b, uint64_t now_us, std::vector<TermKey>& out) {
  if (b == kEsc) {
    state_ = State::escape;
    esc_deadline_us_ = now_us + kLoneEscUs;
    return;
  }
  TermKey k = plain_key(b == 127 ? 8 : b);  // the Backspace key: DEL from the terminal, 8 in DOS
  out.push_back(k);
}

void TermKeyDecoder::finish_csi(uint8_t final_byte, std::vector<TermKey>& out) {
  // The first parameter, if any ("1;5A" is Ctrl+Up: the modifier does not matter here).
  int first = 0;
  // Stops at the first byte that is not a digit; without a leading number, first stays 0.
  for (size_t i = 0; i < param_count_ && params_[i] >= '0' && params_[i] <= '9'; ++i)
    first = first * 10 + (params_[i] - '0');
  uint8_t scan = 0;
  switch (final_byte) {
    case 'A': scan = kUp; break;
    case 'B': scan = kDown; break;
    case 'C': scan = kRight; break;
    case 'D': scan = kLeft; break;
    case 'H': scan = kHome; break;
    case 'F': scan = kEnd; break;
    case '~':
      switch (first) {
        case 1:
        case 7: scan = kHome; break;
        case 2: scan = kInsert; break;
        case 3: scan = kDelete; break;
        case 4:
        case 8: scan = kEnd; break;
        case 5: scan = kPageUp; break;
        case 6: scan = kPageDown; break;
        case 11:
        case 12:
        case 13:
        case 14:
        // The numbers skip 16, hence two ranges: 15 gives 0x3B + 4 = 0x3F, and 17 gives 0x3B + 5 =
        // 0x40.
        case 15: scan = uint8_t(kF1 + first - 11); break;
        case 17:
        case 18:
        case 19:
        case 20:
        case 21: scan = uint8_t(kF1 + 5 + first - 17); break;
        default: break;
      }
      break;
    default: break;
  }
  // A sequence not listed above leaves scan at 0 and yields no key.
  if (scan) out.push_back(extended_key(scan));
}

void TermKeyDecoder::finish_ss3(uint8_t final_byte, std::vector<TermKey>& out) {
  switch (final_byte) {
    case 'A': out.push_back(extended_key(kUp)); break;
    case 'B': out.push_back(extended_key(kDown)); break;
    case 'C': out.push_back(extended_key(kRight)); break;
    case 'D': out.push_back(extended_key(kLeft)); break;
    case 'H': out.push_back(extended_key(kHome)); break;
    case 'F': out.push_back(extended_key(kEnd)); break;
    case 'M': out.push_back(plain_key(13)); break;  // keypad Enter
    case 'P':
    case 'Q':
    case 'R':
    case 'S': out.push_back(extended_key(uint8_t(kF1 + final_byte - 'P'))); break;
    default: break;
  }
}

}  // namespace desktop
