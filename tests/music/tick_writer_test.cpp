// The cards' writer keeps libmikmod's volume ramps whole. The mixer ramps a large volume change
// over the first 64 frames of a tick but starts each write from the voices' present volume, so a
// write that ends inside those frames turns the rest of the ramp into a step. A song that jumps
// between full and no volume on every tick, mixed in the uneven pieces a ring card asks for,
// must come out as the same bytes as the song mixed one whole tick a write.
#include <gtest/gtest.h>

#include <mikmod.h>

#include <cstdlib>
#include <vector>

#include "../xm/test_modules.h"
#include "common/mikmod_alone.h"
#include "music/tick_writer.h"

namespace {

constexpr uint32_t kRate = 44100;
MODULE* g_module = nullptr;
MikMod_player_t g_library_tick = nullptr;

// As the music layer's tick handler: the library's tick, then the tempo for the writer.
void tick() {
  g_library_tick();
  music::note_tick(g_module);
}

bool open_library() {
  static const bool open = [] {
    if (!testmusic::open_mikmod_alone()) return false;
    g_library_tick = MikMod_RegisterPlayer(tick);
    return true;
  }();
  return open;
}

// One voice at speed 1, a row a tick: the volume jumps between 64 and 0 on every row; the
// rows listed in `tempo_at` set a new tempo.
std::vector<uint8_t> stepping_song(const std::vector<std::pair<int, uint8_t>>& tempo_at) {
  xm::Module m = testmod::song(1, 64, 2);
  m.speed = 1;
  for (int row = 0; row < 64; ++row) {
    xm::Cell& c = testmod::cell(m, 0, row, 0);
    c.volume = row % 2 ? 0x10 : 0x50;
  }
  for (auto [row, bpm] : tempo_at) {
    testmod::cell(m, 0, row, 0).effect = 0xF;
    testmod::cell(m, 0, row, 0).param = bpm;
  }
  return xm::write(m);
}

enum class Writes { whole_ticks, raw_pieces, writer_pieces };

// The song mixed to its end; whole ticks take each tick's length from the song's own tempo.
std::vector<int16_t> mix(const std::vector<uint8_t>& xm_bytes, Writes how,
                         const std::vector<std::pair<int, uint8_t>>& tempo_at, music::TickWriter& writer) {
  MODULE* m = Player_LoadMem(reinterpret_cast<const char*>(xm_bytes.data()), int(xm_bytes.size()), 64, 0);
  EXPECT_NE(m, nullptr);
  if (!m) return {};
  m->loop = 0;
  m->wrap = 0;
  g_module = m;
  Player_Start(m);
  writer.start(kRate);
  static const uint32_t kPieces[] = {37, 629, 63, 1000, 5, 882, 700, 64, 1, 2000, 441, 630};
  std::vector<int16_t> out;
  uint32_t bpm = 125;
  for (int t = 0; t < 64; ++t) {
    for (auto [row, b] : tempo_at)
      if (row == t) bpm = b;
    const uint32_t tick_frames = kRate * 125 / (bpm * 50);
    const size_t at = out.size();
    out.resize(at + 2 * tick_frames);
    SBYTE* to = reinterpret_cast<SBYTE*>(out.data() + at);
    if (how == Writes::whole_ticks) {
      VC_WriteBytes(to, tick_frames * 4);
      continue;
    }
    // the same frames in uneven pieces, cut wherever they fall
    for (uint32_t done = 0, i = uint32_t(t); done < tick_frames; ++i) {
      const uint32_t n = std::min(kPieces[i % std::size(kPieces)], tick_frames - done);
      if (how == Writes::raw_pieces)
        VC_WriteBytes(to + done * 4, n * 4);
      else
        writer.fill(to + done * 4, n);
      done += n;
    }
  }
  Player_Stop();
  Player_Free(m);
  g_module = nullptr;
  return out;
}

int largest_difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  int most = a.size() == b.size() ? 0 : 65536;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) most = std::max(most, std::abs(a[i] - b[i]));
  return most;
}

TEST(TickWriter, UnevenPiecesMixAsWholeTicks) {
  ASSERT_TRUE(open_library()) << MikMod_strerror(MikMod_errno);
  const std::vector<std::vector<std::pair<int, uint8_t>>> cases = {
      {},                              // tempo 125 throughout: 882 frames a tick
      {{9, 80}, {23, 255}, {40, 33}},  // ticks of 1378, 432 and 3340 frames
  };
  for (const auto& tempo_at : cases) {
    SCOPED_TRACE(testing::Message() << tempo_at.size() << " tempo changes");
    const std::vector<uint8_t> song = stepping_song(tempo_at);
    music::TickWriter writer;
    const std::vector<int16_t> whole = mix(song, Writes::whole_ticks, tempo_at, writer);
    const std::vector<int16_t> raw = mix(song, Writes::raw_pieces, tempo_at, writer);
    const std::vector<int16_t> kept = mix(song, Writes::writer_pieces, tempo_at, writer);
    ASSERT_FALSE(whole.empty());
    // the fixture shows the fault: pieces cut as they fall leave steps in the ramps
    EXPECT_GT(largest_difference(raw, whole), 2000);
    EXPECT_EQ(largest_difference(kept, whole), 0);
    EXPECT_EQ(writer.lost(), 0u);
  }
}

}  // namespace
