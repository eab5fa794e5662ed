#pragma once
// The console's output: text in code page 437 (the PC's character set) shown on a terminal that
// uses the locale's character set.
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace desktop {

// The Unicode character a code page 437 byte shows. Bytes below 0x80 are ASCII, control
// characters included (a line feed stays a line feed).
uint32_t cp437_code_point(uint8_t byte);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, uint32_t code_point);

class ConsoleEncoder {
 public:
  // `codeset` is the terminal's character set as nl_langinfo(CODESET) names it. UTF-8 and other
  // sets go through iconv; plain ASCII (the C locale, whose terminal is in practice UTF-8) and a
  // set that iconv does not know use the built-in UTF-8 table.
  explicit ConsoleEncoder(const std::string& codeset);
  ~ConsoleEncoder();
  ConsoleEncoder(const ConsoleEncoder&) = delete;
  ConsoleEncoder& operator=(const ConsoleEncoder&) = delete;

  // The bytes to write to the terminal for `count` bytes of code page 437 text.
  std::string encode(const void* bytes, size_t count);
  bool uses_iconv() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

 private:
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

// The character set of the current locale (after setlocale(LC_CTYPE, "")).
std::string locale_codeset();

}  // namespace desktop
