/*
 * Turns an indexed picture into an IFF FORM PBM file in memory. make_pbm fills a buffer for each
 * of the header, palette and packed rows, because a chunk's length stands before its data, then
 * joins them inside the FORM. pack_row compresses one row at a time, so no run crosses a row's
 * end. Numbers are written high byte first, as IFF wants.
 */
#include <algorithm>
#include <cstddef>
#include <limits>

#include "dat.h"

namespace dat {

namespace {

constexpr int kMaxSpan = 128;

void put_u16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  put_u16(out, v >> 16);
  put_u16(out, v & 0xFFFF);
}
void put_tag(std::vector<uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

void put_chunk(std::vector<uint8_t>& out, const char* tag, const std::vector<uint8_t>& data) {
  put_tag(out, tag);
  // The length leaves out the pad byte.
  put_u32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() % 2) out.push_back(0);  // chunks are padded to even length
}

}  // namespace

// Works from the row's end, so the cheapest cost of what follows a span is already known. For A A
// A B, B alone costs 2, and a run of three before it makes 4, against 5 for one literal; the
// output is FE A 00 B.
void pack_row(const uint8_t* row, int length, std::vector<uint8_t>& out) {
  // cost[i]: fewest bytes for row[i..]; step[i]: the span that starts there, negative for a run.
  std::vector<int> cost(size_t(length) + 1, 0), step(size_t(length) + 1, 0);
  for (int i = length - 1; i >= 0; --i) {
    int best = std::numeric_limits<int>::max(), best_step = 0;
    int same = 1;
    while (i + same < length && same < kMaxSpan && row[i + same] == row[i]) ++same;
    for (int n = same; n >= 2; --n) {
      // Strictly less, so on equal cost the longer run stays.
      if (2 + cost[size_t(i + n)] < best) best = 2 + cost[size_t(i + n)], best_step = -n;
    }
    for (int n = 1; n <= kMaxSpan && i + n <= length; ++n) {
      if (1 + n + cost[size_t(i + n)] < best) best = 1 + n + cost[size_t(i + n)], best_step = n;
    }
    cost[size_t(i)] = best;
    step[size_t(i)] = best_step;
  }
  for (int i = 0; i < length;) {
    const int n = step[size_t(i)];
    if (n < 0) {
      out.push_back(static_cast<uint8_t>(1 + n));  // -1..-127: a run of 2..128
      out.push_back(row[i]);
      i -= n;
    } else {
      out.push_back(static_cast<uint8_t>(n - 1));
      out.insert(out.end(), row + i, row + i + n);
      i += n;
    }
  }
}

std::vector<uint8_t> make_pbm(const Image& image, const Palette& palette, int page_height) {
  // These fields must come to 20 bytes: with the 768 of the palette they put the BODY data at 824,
  // where picture_block demands it.
  std::vector<uint8_t> bmhd;
  put_u16(bmhd, uint32_t(image.width));
  put_u16(bmhd, uint32_t(image.height));
  put_u16(bmhd, 0);   // x
  put_u16(bmhd, 0);   // y
  bmhd.push_back(8);  // planes
  bmhd.push_back(0);  // no mask
  bmhd.push_back(1);  // ByteRun1
  bmhd.push_back(0);
  put_u16(bmhd, 0);  // transparent colour
  // Pixel aspect on a 4:3 screen: 5:6 at 320 x 200, 5:3 at 320 x 400.
  bmhd.push_back(5);
  bmhd.push_back(page_height == 400 ? 3 : 6);
  put_u16(bmhd, 320);
  put_u16(bmhd, uint32_t(page_height));

  const std::vector<uint8_t> cmap(palette.begin(), palette.end());

  // Rows are as wide as the picture rounded up to even, packed one by one.
  const int row_bytes = (image.width + 1) & ~1;
  // At an odd width the last byte is never copied over and stays 0.
  std::vector<uint8_t> row(size_t(row_bytes), 0), body;
  for (int y = 0; y < image.height; ++y) {
    std::copy_n(image.pixels.begin() + std::ptrdiff_t(y) * image.width, image.width, row.begin());
    pack_row(row.data(), row_bytes, body);
  }

  std::vector<uint8_t> form;
  put_tag(form, "PBM ");
  put_chunk(form, "BMHD", bmhd);
  put_chunk(form, "CMAP", cmap);
  put_chunk(form, "BODY", body);
  std::vector<uint8_t> out;
  put_tag(out, "FORM");
  // Counts "PBM " and the chunks, but not these first 8 bytes.
  put_u32(out, static_cast<uint32_t>(form.size()));
  out.insert(out.end(), form.begin(), form.end());
  return out;
}

}  // namespace dat
