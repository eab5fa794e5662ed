// The console's code page 437 text on a terminal.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "platform/desktop/cp437.h"

namespace {

// glibc's own IBM437 converter is the reference for the whole upper half.
TEST(Cp437, UpperHalfMatchesGlibc) {
  iconv_t cd = iconv_open("UTF-32LE", "IBM437");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (int b = 0x80; b <= 0xFF; ++b) {
    char in = char(b);
    uint32_t cp = 0;
    char* src = &in;
    size_t src_left = 1;
    char* dst = reinterpret_cast<char*>(&cp);
    size_t dst_left = 4;
    ASSERT_NE(iconv(cd, &src, &src_left, &dst, &dst_left), size_t(-1)) << b;
    EXPECT_EQ(desktop::cp437_code_point(uint8_t(b)), cp) << std::hex << b;
  }
  iconv_close(cd);
}

// The frame of the closing text and its dots, on a UTF-8 terminal and on one whose locale is
// plain C (its terminal is UTF-8 in practice): the same characters.
TEST(Cp437, FrameCharactersShowAsFrameCharacters) {
  const std::string frame = "\xDA\xC4\xC4\xFA\n\xB3 ok \xB3\n\xC4\xD9\n";
  const std::string want = "\u250C\u2500\u2500\u00B7\n\u2502 ok \u2502\n\u2500\u2518\n";
  for (const char* codeset : {"UTF-8", "ANSI_X3.4-1968", ""}) {
    desktop::ConsoleEncoder e(codeset);
    EXPECT_EQ(e.encode(frame.data(), frame.size()), want) << codeset;
  }
  EXPECT_TRUE(desktop::ConsoleEncoder("UTF-8").uses_iconv());
}

TEST(Cp437, AsciiAndControlBytesPassUnchanged) {
  std::string ascii;
  for (int b = 0; b < 0x80; ++b) ascii += char(b);
  for (const char* codeset : {"UTF-8", "ANSI_X3.4-1968", "ISO-8859-1"}) {
    desktop::ConsoleEncoder e(codeset);
    EXPECT_EQ(e.encode(ascii.data(), ascii.size()), ascii) << codeset;
  }
}

// Every byte of the upper half as UTF-8, through iconv and through the built-in table alike.
TEST(Cp437, UpperHalfAsUtf8) {
  std::string all, want;
  for (int b = 0x80; b <= 0xFF; ++b) {
    all += char(b);
    desktop::append_utf8(want, desktop::cp437_code_point(uint8_t(b)));
  }
  EXPECT_EQ(desktop::ConsoleEncoder("UTF-8").encode(all.data(), all.size()), want);
  EXPECT_EQ(desktop::ConsoleEncoder("ANSI_X3.4-1968").encode(all.data(), all.size()), want);
}

// A terminal in another 8-bit set gets the characters it has; a character it lacks takes one
// place, so the closing text keeps its columns.
TEST(Cp437, OtherCharacterSetsKeepTheColumns) {
  desktop::ConsoleEncoder latin1("ISO-8859-1");
  const std::string text = "\x82\xDA\xC4x";  // é, a corner, a line, x
  const std::string out = latin1.encode(text.data(), text.size());
  ASSERT_EQ(out.size(), 4u) << out;
  EXPECT_EQ(uint8_t(out[0]), 0xE9);
  EXPECT_EQ(out[3], 'x');
}

}  // namespace
