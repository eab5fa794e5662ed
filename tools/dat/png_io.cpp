/*
 * Reads and writes indexed PNG files through libpng, keeping the pixels as palette indices. libpng
 * reports a fatal error by calling on_png_error, which stores the message and jumps back to the
 * setjmp in read_png or write_png; that branch frees libpng's structures and returns false. The
 * FILE is closed by its owner on every return.
 */
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "dat.h"

namespace dat {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// libpng requires that this handler does not return, hence the jump. The message is copied into
// the string given at creation, so it survives the freeing of the structures.
void on_png_error(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  *error = message;
  std::longjmp(png_jmpbuf(png), 1);
}
// Warnings are dropped and the work goes on.
void on_png_warning(png_structp, png_const_charp) {}

// The words are cut so that " picture; it must be indexed" can follow them.
const char* colour_type_name(int type) {
  switch (type) {
    case PNG_COLOR_TYPE_GRAY: return "a greyscale";
    case PNG_COLOR_TYPE_GRAY_ALPHA: return "a greyscale picture with alpha, not an indexed";
    case PNG_COLOR_TYPE_RGB: return "an RGB";
    case PNG_COLOR_TYPE_RGB_ALPHA: return "an RGBA";
    default: return "an unknown kind of";
  }
}

}  // namespace

// On failure `image` may be partly filled, so callers must go by the result.
bool read_png(const std::string& path, Image& image, Problems& problems) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    problems.push_back(path + ": cannot open: " + std::strerror(errno));
    return false;
  }
  uint8_t signature[8] = {};
  if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    problems.push_back(path + ": not a PNG file");
    return false;
  }
  std::string error;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // True when either creation failed; the destroy call copes with a null png.
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    problems.push_back(path + ": out of memory");
    return false;
  }
  std::vector<png_bytep> rows;
  // Only plain data lives across the jump; every C++ object here is declared before it.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    problems.push_back(path + ": bad PNG: " + error);
    return false;
  }
  png_init_io(png, file.get());
  // The signature has already been read from the file, so libpng must not look for it again.
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (type != PNG_COLOR_TYPE_PALETTE) {
    png_destroy_read_struct(&png, &info, nullptr);
    problems.push_back(path + ": " + colour_type_name(type) +
                       " picture; it must be indexed (a palette picture)");
    return false;
  }
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  // Spreads 1, 2 or 4-bit indices to one byte each without scaling them: a row of 320 pixels at 4
  // bits grows from 160 bytes to 320. It must come before png_read_update_info, which makes the
  // row size below reflect it.
  if (depth < 8) png_set_packing(png);
  png_read_update_info(png, info);
  image.width = static_cast<int>(png_get_image_width(png, info));
  image.height = static_cast<int>(png_get_image_height(png, info));
  // The row pointers below step by `width` bytes, so a row must be exactly that long. The area is
  // worked out in 64 bits, where it cannot overflow, and limited before anything is allocated:
  // 8192 x 8192 just passes.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(image.width) ||
      static_cast<int64_t>(image.width) * image.height > (1 << 26)) {
    png_destroy_read_struct(&png, &info, nullptr);
    problems.push_back(path + ": " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                       " is not a picture this disk can hold");
    return false;
  }
  image.pixels.assign(static_cast<size_t>(image.width) * static_cast<size_t>(image.height), 0);
  rows.resize(static_cast<size_t>(image.height));
  for (size_t y = 0; y < rows.size(); ++y)
    rows[y] = image.pixels.data() + y * static_cast<size_t>(image.width);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_colorp plte = nullptr;
  int entries = 0;
  // Clears colours of an earlier use, so entries the file lacks are black.
  image.palette.fill(0);
  if (png_get_PLTE(png, info, &plte, &entries) == PNG_INFO_PLTE) {
    for (size_t i = 0; i < static_cast<size_t>(entries) && i < 256; ++i) {
      image.palette[3 * i] = plte[i].red;
      image.palette[3 * i + 1] = plte[i].green;
      image.palette[3 * i + 2] = plte[i].blue;
    }
  }
  image.palette_entries = entries;
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Needs width x height pixels and a full 256-entry palette. A failure after the file is opened
// leaves a partial file.
bool write_png(const std::string& path, const Image& image, std::string& error) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    error = path + ": cannot create: " + std::strerror(errno);
    return false;
  }
  std::string png_error;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &png_error, on_png_error, on_png_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    error = path + ": out of memory";
    return false;
  }
  // Both vectors are made before setjmp, so a jump skips no destructor.
  std::vector<png_color> plte(256);
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    error = path + ": cannot write: " + png_error;
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  for (size_t i = 0; i < 256; ++i) {
    plte[i] = {image.palette[3 * i], image.palette[3 * i + 1], image.palette[3 * i + 2]};
  }
  png_set_PLTE(png, info, plte.data(), 256);
  png_write_info(png, info);
  for (size_t y = 0; y < rows.size(); ++y) {
    // libpng's row type is not const, but writing does not change the pixels.
    rows[y] = const_cast<png_bytep>(image.pixels.data() + y * static_cast<size_t>(image.width));
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The closer ignores what fclose returns, so buffered bytes are forced out here, while a full
  // disk can still be told.
  if (std::fflush(file.get()) != 0 || std::ferror(file.get())) {
    error = path + ": cannot write: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace dat
