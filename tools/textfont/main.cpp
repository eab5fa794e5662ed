// quillmar-textfont: a console font (PSF 1 or 2, gzipped or not, with its Unicode table) turned
// into the 256 glyphs of 8 x 16 pixels that the card's text mode draws, in code page 437 order,
// as a C++ table. Every character of the code page must be in the font, the smileys, arrows and
// card suits of the control range included: a font that lacks one is refused with its code.
//   quillmar-textfont FONT.psf[.gz] OUT.cpp
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// What each byte of code page 437 shows in text mode.
constexpr uint16_t kCodePage437[256] = {
    0x0020,
    0x263A,
    0x263B,
    0x2665,
    0x2666,
    0x2663,
    0x2660,
    0x2022,
    0x25D8,
    0x25CB,
    0x25D9,
    0x2642,
    0x2640,
    0x266A,
    0x266B,
    0x263C,
    0x25BA,
    0x25C4,
    0x2195,
    0x203C,
    0x00B6,
    0x00A7,
    0x25AC,
    0x21A8,
    0x2191,
    0x2193,
    0x2192,
    0x2190,
    0x221F,
    0x2194,
    0x25B2,
    0x25BC,
    // 0x20..0x7E are ASCII (filled below); 0x7F is the house
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0x2302,
    0x00C7,
    0x00FC,
    0x00E9,
    0x00E2,
    0x00E4,
    0x00E0,
    0x00E5,
    0x00E7,
    0x00EA,
    0x00EB,
    0x00E8,
    0x00EF,
    0x00EE,
    0x00EC,
    0x00C4,
    0x00C5,
    0x00C9,
    0x00E6,
    0x00C6,
    0x00F4,
    0x00F6,
    0x00F2,
    0x00FB,
    0x00F9,
    0x00FF,
    0x00D6,
    0x00DC,
    0x00A2,
    0x00A3,
    0x00A5,
    0x20A7,
    0x0192,
    0x00E1,
    0x00ED,
    0x00F3,
    0x00FA,
    0x00F1,
    0x00D1,
    0x00AA,
    0x00BA,
    0x00BF,
    0x2310,
    0x00AC,
    0x00BD,
    0x00BC,
    0x00A1,
    0x00AB,
    0x00BB,
    0x2591,
    0x2592,
    0x2593,
    0x2502,
    0x2524,
    0x2561,
    0x2562,
    0x2556,
    0x2555,
    0x2563,
    0x2551,
    0x2557,
    0x255D,
    0x255C,
    0x255B,
    0x2510,
    0x2514,
    0x2534,
    0x252C,
    0x251C,
    0x2500,
    0x253C,
    0x255E,
    0x255F,
    0x255A,
    0x2554,
    0x2569,
    0x2566,
    0x2560,
    0x2550,
    0x256C,
    0x2567,
    0x2568,
    0x2564,
    0x2565,
    0x2559,
    0x2558,
    0x2552,
    0x2553,
    0x256B,
    0x256A,
    0x2518,
    0x250C,
    0x2588,
    0x2584,
    0x258C,
    0x2590,
    0x2580,
    0x03B1,
    0x00DF,
    0x0393,
    0x03C0,
    0x03A3,
    0x03C3,
    0x00B5,
    0x03C4,
    0x03A6,
    0x0398,
    0x03A9,
    0x03B4,
    0x221E,
    0x03C6,
    0x03B5,
    0x2229,
    0x2261,
    0x00B1,
    0x2265,
    0x2264,
    0x2320,
    0x2321,
    0x00F7,
    0x2248,
    0x00B0,
    0x2219,
    0x00B7,
    0x221A,
    0x207F,
    0x00B2,
    0x25A0,
    0x00A0,
};

// byte must be 0 to 255. The table holds 0 for the ASCII bytes, so they have to be answered before
// it is read.
uint32_t code_point(int byte) {
  if (byte >= 0x20 && byte < 0x7F) return uint32_t(byte);
  return kCodePage437[byte];
}

// Returns the exit status, so that main can report and leave in one statement.
int fail(const std::string& why) {
  std::fprintf(stderr, "quillmar-textfont: %s\n", why.c_str());
  return 1;
}

// Assembled byte by byte, so the host's byte order does not matter. The caller makes sure that at
// + 3 lies inside d.
uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

// One UTF-8 character at d[i] (i moved past it); 0xFFFFFFFF when it is not one.
uint32_t utf8(const std::vector<uint8_t>& d, size_t& i) {
  const uint8_t b = d[i++];
  int more = 0;
  uint32_t cp = 0;
  if (b < 0x80) return b;
  if ((b & 0xE0) == 0xC0) {
    more = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    more = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    more = 3;
    cp = b & 0x07;
  } else
    return 0xFFFFFFFF;
  for (; more > 0; --more) {
    // The offending byte is not consumed. A character cut off by the end of the data is refused
    // too.
    if (i >= d.size() || (d[i] & 0xC0) != 0x80) return 0xFFFFFFFF;
    // Six bits a byte: E2 98 BA gives 0x2, then 0x98, then 0x263A, the first smiley.
    cp = cp << 6 | (d[i++] & 0x3F);
  }
  return cp;
}

}  // namespace

// Reads the whole font into memory, takes the layout from either kind of header and checks it,
// maps code points to glyphs, and then picks the 256 glyphs by code page byte. Failures leave
// through fail with status 1.
int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: quillmar-textfont FONT.psf[.gz] OUT.cpp");
  const std::string in = argv[1], out = argv[2];
  // gzopen also reads files that are not compressed, handing their bytes through as they are.
  gzFile gz = gzopen(in.c_str(), "rb");
  if (!gz) return fail("cannot open " + in);
  std::vector<uint8_t> d;
  uint8_t buf[65536];
  int got;
  while ((got = gzread(gz, buf, sizeof buf)) > 0) d.insert(d.end(), buf, buf + got);
  gzclose(gz);
  // got keeps gzread's last answer: 0 at the end of the file, negative on an error. It is looked
  // at after gzclose, so the file is closed either way.
  if (got < 0) return fail("cannot read " + in);

  size_t glyphs_at = 0, glyph_count = 0, glyph_bytes = 0, width = 8, height = 0;
  bool has_table = false, psf2 = false;
  if (d.size() >= 4 && d[0] == 0x36 && d[1] == 0x04) {
    glyphs_at = 4;
    glyph_count = (d[2] & 1) ? 512 : 256;
    has_table = (d[2] & 6) != 0;
    // These glyphs are 8 pixels wide, one byte a row, so one header byte gives both the height and
    // the size.
    height = glyph_bytes = d[3];
  } else if (d.size() >= 32 && le32(d, 0) == 0x864AB572u) {
    psf2 = true;
    // The glyphs start where the header says, not at a fixed 32.
    glyphs_at = le32(d, 8);
    has_table = (le32(d, 12) & 1) != 0;
    glyph_count = le32(d, 16);
    glyph_bytes = le32(d, 20);
    height = le32(d, 24);
    width = le32(d, 28);
  } else {
    return fail(in + " is not a PSF console font");
  }
  // With 16 bytes a glyph and the length check that follows, the rows copied at the end stay
  // inside d.
  if (width != 8 || height != 16 || glyph_bytes != 16)
    return fail(in + " has glyphs of " + std::to_string(width) + " x " + std::to_string(height) +
                ", not 8 x 16");
  const size_t table_at = glyphs_at + glyph_count * glyph_bytes;
  if (table_at > d.size()) return fail(in + " is cut short");
  if (!has_table) return fail(in + " has no Unicode table to find the code page's characters by");

  // code point -> glyph (the first glyph that names it)
  std::map<uint32_t, size_t> glyph_of;
  // The table has one entry per glyph in glyph order, so g moves on with each terminator. If the
  // data ends early, the remaining glyphs just get no code point.
  size_t i = table_at;
  for (size_t g = 0; g < glyph_count && i < d.size(); ++g) {
    bool in_sequence = false;
    while (i < d.size()) {
      if (psf2) {
        // FF and FE never occur in UTF-8, so they can be tested before decoding. FF ends the
        // glyph's entry.
        if (d[i] == 0xFF) {
          ++i;
          break;
        }
        if (d[i] == 0xFE) {
          // What follows are sequences of several characters. They are still read, to reach the
          // end of the entry, but not mapped, since the glyph shows the combination and not its
          // single characters.
          in_sequence = true;
          ++i;
          continue;
        }
        const uint32_t cp = utf8(d, i);
        if (cp == 0xFFFFFFFF) return fail(in + ": its Unicode table is damaged");
        if (!in_sequence) glyph_of.emplace(cp, g);
      } else {
        // PSF 1 stores 16-bit little-endian units, so a lone last byte is an error.
        if (i + 1 >= d.size()) return fail(in + ": its Unicode table is cut short");
        const uint32_t v = uint32_t(d[i]) | uint32_t(d[i + 1]) << 8;
        i += 2;
        if (v == 0xFFFF) break;
        if (v == 0xFFFE) {
          in_sequence = true;
          continue;
        }
        if (!in_sequence) glyph_of.emplace(v, g);
      }
    }
  }

  // A const at namespace scope is local to its file in C++; the extern line in the output lets
  // other files link to the table.
  std::string text = "// Made by quillmar-textfont from " + in +
                     ": the 8 x 16 glyphs of code page 437, one byte a row,\n"
                     "// the leftmost pixel in the top bit.\n#include <cstdint>\n\nnamespace pc {\nextern "
                     "const uint8_t kTextFont[256][16];\n"
                     "const uint8_t kTextFont[256][16] = {\n";
  for (int c = 0; c < 256; ++c) {
    const uint32_t cp = code_point(c);
    auto it = glyph_of.find(cp);
    if (it == glyph_of.end() && c == 0) it = glyph_of.find(0x20);
    // The no-break space looks like a space, so a font without it borrows that glyph.
    if (it == glyph_of.end() && cp == 0x00A0) it = glyph_of.find(0x20);
    if (it == glyph_of.end()) {
      char what[64];
      std::snprintf(what, sizeof what, "byte %02Xh (U+%04X)", c, unsigned(cp));
      return fail(in + " lacks code page 437's " + what);
    }
    text += "    {";
    for (size_t r = 0; r < 16; ++r) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X%s", d[glyphs_at + it->second * glyph_bytes + r],
                    r < 15 ? ", " : "");
      text += hex;
    }
    text += "},\n";
  }
  text += "};\n}  // namespace pc\n";
  // Opened only now, so a refused font leaves an existing output file as it was.
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) return fail("cannot create " + out);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the test so that the file is closed even after a short write. It can
  // fail itself, when buffered data is flushed.
  if (std::fclose(f) != 0 || !ok) return fail("writing " + out + " failed");
  return 0;
}
