/*
 * Moves pictures between memory and PNG files through libpng, and estimates how small indexed
 * pixels would pack. Both writers go through one shared routine that differs only in colour type,
 * palette and bytes per row, while the two readers set up transforms so that rows arrive in the
 * exact layout their buffers expect. A libpng error during a transfer becomes an exception, caught
 * in the same function and thrown again with the path in front. The size estimates, palette lookup
 * and resampling work on plain byte vectors and touch no file.
 */
#include "image.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace art {
namespace {

// Closes the handle on every way out, including a throw; a null handle from a failed open is
// skipped.
struct File {
  FILE* f;
  ~File() {
    if (f) std::fclose(f);
  }
};

// libpng requires that its error callback does not return, so this one leaves by throwing.
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  throw std::runtime_error(message);
  (void)png;
}
// Replaces libpng's default handler, which would print warnings to stderr.
void png_warn(png_structp, png_const_charp) {}

void write_png(const std::string& path, int width, int height, int colour_type, const Palette* palette,
               const uint8_t* rows, size_t stride) {
  File file{std::fopen(path.c_str(), "wb")};
  if (!file.f) throw std::runtime_error(path + ": cannot be written");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
  png_infop info = png_create_info_struct(png);
  try {
    png_init_io(png, file.f);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, colour_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette) {
      png_color entries[256];
      for (int i = 0; i < 256; ++i)
        entries[i] = {(*palette)[size_t(i)].r, (*palette)[size_t(i)].g, (*palette)[size_t(i)].b};
      png_set_PLTE(png, info, entries, 256);
    }
    // Emits the header and palette chunks, so IHDR and PLTE must be set before this call.
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, rows + size_t(y) * stride);
    png_write_end(png, info);
  } catch (const std::exception& e) {
    // No destructor owns the write structs here, so both this path and the normal one release them
    // by hand.
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error(path + ": " + e.what());
  }
  png_destroy_write_struct(&png, &info);
}

}  // namespace

void write_indexed_png(const std::string& path, const Image& image, const Palette& palette) {
  write_png(path, image.width, image.height, PNG_COLOR_TYPE_PALETTE, &palette, image.pixels.data(),
            size_t(image.width));
}

void write_rgb_png(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
  write_png(path, width, height, PNG_COLOR_TYPE_RGB, nullptr, rgb.data(), size_t(width) * 3);
}

namespace {

// Declared after File in both readers, so it is destroyed first and the file is still open while
// libpng's state is freed.
struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
};

}  // namespace

Image read_indexed_png(const std::string& path, Palette* palette) {
  File file{std::fopen(path.c_str(), "rb")};
  if (!file.f) throw std::runtime_error(path + ": cannot be opened");
  Reader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
  r.info = png_create_info_struct(r.png);
  Image image;
  try {
    png_init_io(r.png, file.f);
    png_read_info(r.png, r.info);
    if (png_get_color_type(r.png, r.info) != PNG_COLOR_TYPE_PALETTE)
      throw std::runtime_error("not an indexed (palette) PNG");
    // Spreads packed 1, 2 or 4 bit pixels to one byte each without scaling, so the values remain
    // palette indices.
    if (png_get_bit_depth(r.png, r.info) < 8) png_set_packing(r.png);
    png_read_update_info(r.png, r.info);
    image = Image(int(png_get_image_width(r.png, r.info)), int(png_get_image_height(r.png, r.info)));
    std::vector<png_bytep> rows(size_t(image.height));
    // libpng decodes straight into the image's own storage, so the pixel vector must not be
    // resized until the read ends.
    for (int y = 0; y < image.height; ++y) rows[size_t(y)] = &image.at(0, y);
    png_read_image(r.png, rows.data());
    if (palette) {
      *palette = {};
      png_colorp entries = nullptr;
      int count = 0;
      png_get_PLTE(r.png, r.info, &entries, &count);
      for (int i = 0; i < count && i < 256; ++i)
        (*palette)[size_t(i)] = {entries[i].red, entries[i].green, entries[i].blue};
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
  return image;
}

std::vector<uint8_t> read_rgb_png(const std::string& path, int* width, int* height) {
  File file{std::fopen(path.c_str(), "rb")};
  if (!file.f) throw std::runtime_error(path + ": cannot be opened");
  Reader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
  r.info = png_create_info_struct(r.png);
  std::vector<uint8_t> rgb;
  try {
    png_init_io(r.png, file.f);
    png_read_info(r.png, r.info);
    // Together these four transforms bring palette, grey, 16-bit and alpha inputs to 8-bit RGB.
    // The buffer below allows exactly 3 bytes a pixel, so dropping one could make rows overrun it.
    png_set_expand(r.png);
    png_set_strip_16(r.png);
    png_set_strip_alpha(r.png);
    png_set_gray_to_rgb(r.png);
    png_read_update_info(r.png, r.info);
    *width = int(png_get_image_width(r.png, r.info));
    *height = int(png_get_image_height(r.png, r.info));
    rgb.resize(size_t(*width) * size_t(*height) * 3);
    std::vector<png_bytep> rows(static_cast<size_t>(*height));
    for (int y = 0; y < *height; ++y) rows[size_t(y)] = &rgb[size_t(y) * size_t(*width) * 3];
    png_read_image(r.png, rows.data());
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
  return rgb;
}

// Counts bytes without packing anything. A run costs 2 bytes, and literals cost their length plus
// one header per 128, so 200 literals take 202. For A A A B C the run gives 2 and the two literals
// 3, 5 in all.
size_t byterun1_size(const std::vector<uint8_t>& p) {
  size_t out = 0, i = 0, literal = 0;
  const size_t n = p.size();
  auto flush = [&] {
    while (literal > 0) {
      const size_t k = literal < 128 ? literal : 128;
      out += 1 + k;
      literal -= k;
    }
  };
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 129 && p[i + run] == p[i]) ++run;
    // a run of two in the middle of a literal stretch is cheaper kept literal
    if (run >= 3 || (run == 2 && literal == 0)) {
      // Pending literals come before the run in the stream, so they are closed first. This also
      // zeroes the count, which lets a pair straight after a run be coded as a run.
      flush();
      out += 2;
      i += run;
    } else {
      literal += run;
      i += run;
    }
  }
  flush();
  return out;
}

// Runs cannot cross a row edge: two rows of four equal bytes cost 4, against 2 as one stream. The
// width must be positive and the pixels must form whole rows.
size_t byterun1_rows_size(const std::vector<uint8_t>& pixels, int width) {
  size_t total = 0;
  for (size_t at = 0; at < pixels.size(); at += size_t(width))
    total +=
        byterun1_size(std::vector<uint8_t>(pixels.begin() + long(at), pixels.begin() + long(at) + width));
  return total;
}

}  // namespace art

namespace art {

std::vector<uint8_t> to_rgb(const Image& image, const Palette& palette) {
  std::vector<uint8_t> rgb(image.pixels.size() * 3);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const Rgb c = palette[image.pixels[i]];
    rgb[3 * i] = c.r;
    rgb[3 * i + 1] = c.g;
    rgb[3 * i + 2] = c.b;
  }
  return rgb;
}

std::vector<uint8_t> resample_rgb(const std::vector<uint8_t>& rgb, int w, int h, int width, int height) {
  std::vector<uint8_t> out(size_t(width) * size_t(height) * 3);
  const double fx = double(w) / width, fy = double(h) / height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The output pixel's footprint in source coordinates. Shrinking 3 pixels to 2 makes each
      // footprint 1.5 wide, so the first takes source 0 with weight 1 and source 1 with weight
      // 0.5.
      const double x0 = x * fx, x1 = (x + 1) * fx, y0 = y * fy, y1 = (y + 1) * fy;
      double sum[3] = {0, 0, 0}, area = 0;
      for (int sy = int(y0); sy < h && sy < y1; ++sy)
        for (int sx = int(x0); sx < w && sx < x1; ++sx) {
          const double a = (std::min(x1, sx + 1.0) - std::max(x0, double(sx))) *
                           (std::min(y1, sy + 1.0) - std::max(y0, double(sy)));
          for (int k = 0; k < 3; ++k)
            sum[k] += a * rgb[(size_t(sy) * size_t(w) + size_t(sx)) * 3 + size_t(k)];
          area += a;
        }
      // Dividing by the area actually gathered keeps the average true even if rounding trims a
      // footprint at the picture's edge.
      for (int k = 0; k < 3; ++k)
        out[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(k)] = uint8_t(std::lround(sum[k] / area));
    }
  return out;
}

}  // namespace art
