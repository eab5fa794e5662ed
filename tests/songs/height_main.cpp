// song-height: how far each menu song's late section stands above its choruses, as the disk
// plays it (libmikmod, one write a tick), with the loudness of every order entry; quicker than
// song-report, which also renders every channel alone.
//   song-height [--channels] <module.xm> [module.xm...]   (sources from assets/songs/<name>.song)
// With --channels, also each channel alone in the late section and in the choruses.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis.h"
#include "loudness.h"
#include "players.h"

namespace {

std::string source_of(const std::string& module) {
  std::string name = module.substr(module.find_last_of('/') + 1);
  name = name.substr(0, name.rfind('.'));
  return std::string(QUILL_SOURCE_DIR) + "/assets/songs/" + name + ".song";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: song-height <module.xm> [module.xm...]\n");
    return 2;
  }
  int status = 0;
  bool channels = false;
  for (int i = 1; i < argc; ++i) {
    const std::string module = argv[i];
    if (module == "--channels") {
      channels = true;
      continue;
    }
    try {
      const std::vector<std::string> sections = songs::entry_sections_of(source_of(module));
      const songs::Render r = songs::render_mikmod(songs::read_bytes(module));
      if (r.stereo.empty()) throw std::runtime_error("libmikmod cannot play it");
      const std::vector<double> starts = songs::entry_starts_of(r, sections.size());
      const double end = double(r.stereo.size() / 2) / 44100;
      std::printf("%s: %.1f LUFS integrated, loudness range %.1f LU, true peak %.2f dBTP\n", module.c_str(),
                  songs::integrated_lufs(r.stereo), songs::loudness_range(r.stereo),
                  songs::true_peak_dbtp(r.stereo));
      for (size_t e = 0; e < sections.size(); ++e) {
        if (starts[e] < 0) continue;
        const double to = e + 1 < starts.size() && starts[e + 1] >= 0 ? starts[e + 1] : end;
        const size_t from_frame = static_cast<size_t>(starts[e] * 44100),
                     to_frame = static_cast<size_t>(to * 44100);
        const std::vector<int16_t> part(r.stereo.begin() + static_cast<std::ptrdiff_t>(2 * from_frame),
                                        r.stereo.begin() + static_cast<std::ptrdiff_t>(2 * to_frame));
        std::printf("  entry %2zu %-12s %7.2f-%7.2f s  %6.1f LUFS, true peak %6.2f dBTP\n", e,
                    sections[e].c_str(), starts[e], to, songs::integrated_lufs(part),
                    songs::true_peak_dbtp(part));
      }
      if (const songs::LateSection* late = songs::late_section_of(module)) {
        const songs::Height h = songs::late_height(r.stereo, sections, starts, *late);
        std::printf(
            "  late section %.2f-%.2f s: %.1f LUFS over the %d choruses' %.1f: %+.2f LU (loudest 3 s %+.2f "
            "LU)\n",
            h.from, h.to, h.lufs, h.choruses, h.choruses_lufs, h.lu, h.short_term_lu);
        if (channels) {  // each channel alone: its loudness in the late section and in the choruses
          const std::vector<char> xm = songs::read_bytes(module);
          const int count =
              xm.size() > 70 ? static_cast<uint8_t>(xm[68]) | static_cast<uint8_t>(xm[69]) << 8 : 0;
          for (int ch = 0; ch < count; ++ch) {
            const songs::Render solo = songs::render_mikmod(songs::solo_module(xm, ch));
            if (solo.stereo.empty()) break;
            try {
              const songs::Height c = songs::late_height(solo.stereo, sections, starts, *late);
              std::printf(
                  "    channel %2d: %6.1f LUFS in the late section, %6.1f in the choruses, true peak %6.2f\n",
                  ch, c.lufs, c.choruses_lufs, songs::true_peak_dbtp(solo.stereo));
            } catch (const std::exception&) {
              break;
            }
          }
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "song-height: %s: %s\n", module.c_str(), e.what());
      status = 1;
    }
  }
  return status;
}
