/*
 * Turns code page 437 bytes into text for the terminal in one of two ways, chosen once when a
 * ConsoleEncoder is built. If iconv_open gave a descriptor, encode converts through it; otherwise
 * each byte goes through cp437_code_point and append_utf8. A descriptor of -1 marks the second
 * way, for encode and for the destructor.
 */
#include "platform/desktop/cp437.h"

#include <langinfo.h>
#include <strings.h>
#include <cerrno>

namespace desktop {
namespace {

// Code page 437, bytes 0x80..0xFF.
constexpr uint16_t kHighHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// An empty name, which locale_codeset gives when it gets no answer, counts as ASCII too.
bool is_plain_ascii(const std::string& codeset) {
  return strcasecmp(codeset.c_str(), "ANSI_X3.4-1968") == 0 || strcasecmp(codeset.c_str(), "ASCII") == 0 ||
         strcasecmp(codeset.c_str(), "US-ASCII") == 0 || codeset.empty();
}

}  // namespace

uint32_t cp437_code_point(uint8_t byte) { return byte < 0x80 ? byte : kHighHalf[byte - 0x80]; }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    // The lead byte tells the length and each later byte carries six bits: byte 0x82 is U+00E9,
    // written C3 A9.
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Byte 0xB0 is U+2591 and becomes E2 96 91.
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

ConsoleEncoder::ConsoleEncoder(const std::string& codeset) {
  if (is_plain_ascii(codeset)) return;
  // Characters the terminal's set lacks are approximated where iconv knows how.
  cd_ = iconv_open((codeset + "//TRANSLIT").c_str(), "CP437");
}

ConsoleEncoder::~ConsoleEncoder() {
  if (uses_iconv()) iconv_close(cd_);
}

std::string ConsoleEncoder::encode(const void* bytes, size_t count) {
  const auto* in = static_cast<const uint8_t*>(bytes);
  std::string out;
  if (!uses_iconv()) {
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) append_utf8(out, cp437_code_point(in[i]));
    return out;
  }
  // Code page 437 has one byte a character, so a byte iconv cannot convert is replaced alone.
  char buffer[256];
  size_t i = 0;
  // Each pass converts as much as fits in the buffer; a full buffer (E2BIG) only means another
  // pass from where iconv stopped.
  while (i < count) {
    char* src = const_cast<char*>(reinterpret_cast<const char*>(in + i));
    size_t src_left = count - i;
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    const size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
    out.append(buffer, size_t(dst - buffer));
    // src_left counts the bytes not yet taken: with 10 bytes and 6 left, i becomes 4. If byte 4
    // cannot be converted, it turns into a question mark and the next pass starts at 5, so the
    // loop moves on.
    i = count - src_left;
    if (r == size_t(-1) && errno != E2BIG) {
      out += '?';
      ++i;
    }
  }
  return out;
}

std::string locale_codeset() {
  const char* c = nl_langinfo(CODESET);
  return c ? c : "";
}

}  // namespace desktop
