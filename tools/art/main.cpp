// quillmar-art ASSETS OUT: draws the disk's pictures into OUT as the packer's source folder
// (indexed PNGs, fonts, texts), copying the fonts and texts from ASSETS. The packer then says
// how much room each picture leaves in its block.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "menu_palette.h"
#include "pictures.h"

namespace fs = std::filesystem;
using namespace art;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quillmar-art ASSETS_DIR OUT_DIR\n");
    return 2;
  }
  const fs::path assets = argv[1], out = argv[2];
  try {
    fs::create_directories(out);
    const Palette menu_palette = menu::make_palette();
    auto put = [&](const std::string& name, const Image& img, const Palette& pal) {
      write_indexed_png((out / name).string(), img, pal);
    };
    const PaletteImage z1 = make_zoom1(), z2 = make_zoom2();
    put("zoom1.png", z1.image, z1.palette);
    put("footer.png", make_footer(), menu_palette);
    put("menu.png", make_menu_background(), menu_palette);
    put("titlebar.png", make_title_bar(), menu_palette);
    put("zoom2.png", z2.image, z2.palette);
    put("divider.png", make_divider(), menu_palette);
    const BitmapFont letters = read_bitmap_font((assets / "button_font.txt").string(), 10, 13);
    for (int i = 0; i < 6; ++i) {
      const std::string n = "button" + std::to_string(i);
      write_indexed_png((out / (n + ".png")).string(), make_button(i, false, letters), menu_palette);
      write_indexed_png((out / (n + "_hi.png")).string(), make_button(i, true, letters), menu_palette);
    }
    std::vector<std::string> texts = {"big_font.txt", "small_font.txt", "credits.txt"};
    for (int i = 0; i < 6; ++i) texts.push_back("info" + std::to_string(i) + ".txt");
    for (const std::string& t : texts) {
      if (!fs::exists(assets / t)) throw std::runtime_error((assets / t).string() + ": missing");
      fs::copy_file(assets / t, out / t, fs::copy_options::overwrite_existing);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmar-art: %s\n", e.what());
    return 1;
  }
  return 0;
}
