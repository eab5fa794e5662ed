// quillmar-sim's command line: the key script, the frame list and the options.
#include <gtest/gtest.h>

#include <vector>

#include "platform/sim/sim_host.h"

namespace {

using Bytes = std::vector<std::pair<uint64_t, int>>;

// Flattens the parsed bytes to pairs of microseconds and value, so one EXPECT_EQ checks count,
// order, times and values together.
Bytes bytes_of(const sim::KeyScript& k) {
  Bytes out;
  for (const auto& b : k.bytes) out.push_back({b.time_us, b.byte});
  return out;
}
// The codes have a list of their own because the two need not match in length: "7:esc-down" gives
// one code and no console byte at all.
Bytes codes_of(const sim::KeyScript& k) {
  Bytes out;
  for (const auto& c : k.codes) out.push_back({c.time_us, c.code});
  return out;
}

}  // namespace

// A plain press gives its make code at the press time and the break code 100000 us later, which is
// the make code with bit 7 set: "1:1" gives 0x02 at 1000000 and 0x82 at 1100000. An arrow reaches
// the console as two bytes, 0 and then its code. The esc-down and esc-up forms give one code each,
// so a script can hold the key for any length.
TEST(KeyScript, KeysBecomeConsoleBytesAndMakeAndBreakCodes) {
  // clang-format off
  const struct {
    const char* script;
    // Expected in time order. Events at the same microsecond keep the script's order, so
    // "1:+,1:-,1:c" must give +, - and c.
    Bytes bytes, codes;
  } cases[] = {
      {"", {}, {}},
      {"1:1,1.5:2", {{1000000, '1'}, {1500000, '2'}}, {{1000000, 0x02}, {1100000, 0x82}, {1500000, 0x03}, {1600000, 0x83}}},
      {"0.000001:enter", {{1, 13}}, {{1, 0x1C}, {100001, 0x9C}}},
      {"2:space", {{2000000, 32}}, {{2000000, 0x39}, {2100000, 0xB9}}},
      {"3:up", {{3000000, 0}, {3000000, 0x48}}, {{3000000, 0x48}, {3100000, 0xC8}}},
      {"3:down,4:left,5:right",
       {{3000000, 0}, {3000000, 0x50}, {4000000, 0}, {4000000, 0x4B}, {5000000, 0}, {5000000, 0x4D}},
       {{3000000, 0x50}, {3100000, 0xD0}, {4000000, 0x4B}, {4100000, 0xCB}, {5000000, 0x4D}, {5100000, 0xCD}}},
      {"7:esc", {{7000000, 27}}, {{7000000, 0x01}, {7100000, 0x81}}},
      {"7:esc-down,9:esc-up", {}, {{7000000, 0x01}, {9000000, 0x81}}},
      {"1:+,1:-,1:c", {{1000000, '+'}, {1000000, '-'}, {1000000, 'c'}},
       {{1000000, 0x0D}, {1000000, 0x0C}, {1000000, 0x2E}, {1100000, 0x8D}, {1100000, 0x8C}, {1100000, 0xAE}}},
      // a comma or a colon is a key too; presses out of order are put in time order
      {"2:,,1::", {{1000000, ':'}, {2000000, ','}}, {{1000000, 0x27}, {1100000, 0xA7}, {2000000, 0x33}, {2100000, 0xB3}}},
      // a press while another key is held: the codes interleave as a keyboard sends them
      {"1:a,1.05:s", {{1000000, 'a'}, {1050000, 's'}}, {{1000000, 0x1E}, {1050000, 0x1F}, {1100000, 0x9E}, {1150000, 0x9F}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    const sim::KeyScript k = sim::parse_key_script(c.script);
    EXPECT_EQ(bytes_of(k), c.bytes) << c.script;
    EXPECT_EQ(codes_of(k), c.codes) << c.script;
  }
}

// In "1:a,,2:b" the second comma stands where a time should begin and is refused, whereas in
// "2:,,1::" above a comma right after the colon is the key itself.
TEST(KeyScript, BadScriptsAreRefusedWithTheReason) {
  const struct {
    const char* script;
    // A fragment that the exception's message must contain, so the wording around it may change.
    const char* reason;
  } cases[] = {
      {"1", "not TIME:KEY"},     {"1:a,", "ends with a comma"},   {"1:a,,2:b", "not TIME:KEY"},
      {"x:a", "not a time"},     {"-1:a", "not a time"},          {"1.:a", "not a time"},
      {":a", "not a time"},      {"1.1234567:a", "six decimals"}, {"1:enterr", "unknown key 'enterr'"},
      {"1:", "unknown key ''"},  {"1:ab", "unknown key"},         {"1:\t", "not a printable"},
      {"1:a,2", "not TIME:KEY"}, {"1e3:a", "not a time"},
  };
  for (const auto& c : cases) {
    try {
      sim::parse_key_script(c.script);
      // Reached when the parser returns normally. Without it a bad script that is accepted would
      // pass unnoticed, since the other check sits in the handler.
      ADD_FAILURE() << "accepted " << c.script;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.script << ": " << e.what();
    }
  }
}

// Both ends of a range belong to it, and steps count from its first number: 10-22/5 holds 10, 15
// and 20, but not 22, because the next step would be 25.
TEST(FrameList, RetracesAndRangesWithSteps) {
  const struct {
    const char* list;
    // Numbers that must be in the list and a few near misses that must not. Neither is meant to be
    // complete.
    std::vector<uint64_t> in, out;
  } cases[] = {
      {"5", {5}, {4, 6, 0}},
      {"1-3", {1, 2, 3}, {0, 4}},
      {"10-20/5", {10, 15, 20}, {11, 14, 21, 25}},
      {"10-22/5,3", {3, 10, 15, 20}, {22, 25, 4}},
      {"7-7/3, 100", {7, 100}, {10, 99}},
  };
  for (const auto& c : cases) {
    const sim::FrameList f = sim::parse_frame_list(c.list);
    for (uint64_t n : c.in) EXPECT_TRUE(f.contains(n)) << c.list << " " << n;
    for (uint64_t n : c.out) EXPECT_FALSE(f.contains(n)) << c.list << " " << n;
  }
  // Retraces count from 1, so 0 is refused even as the start of a range. So are a reversed range,
  // a step of 0, a step on a single number, a second step, an open end and an empty item.
  for (const char* bad :
       {"", "0", "0-5", "5-3", "1-5/0", "1-", "-5", "a", "1,,2", "1,", "3/2", "1-5/2/3", "1.5"})
    EXPECT_THROW(sim::parse_frame_list(bad), std::invalid_argument) << bad;
}

TEST(CommandLine, OptionsAndTheirErrors) {
  // Puts the program's name in front, as in main's argv, so the parser finds the first option at
  // index 1. The list is taken by value, which leaves the caller's own unchanged.
  auto parse = [](std::vector<const char*> args, sim::Options& o, std::string& error) {
    args.insert(args.begin(), "quillmar-sim");
    return sim::parse_command_line(int(args.size()), const_cast<char**>(args.data()), o, error);
  };
  // Shared by the parses below on purpose: what one call leaves behind must not show in the next.
  sim::Options o;
  std::string error;
  // Covers both ways to give a value, as the next argument and after an equals sign
  // (--log=l.jsonl).
  ASSERT_TRUE(parse({"--keys", "1:2,3:esc", "--until", "12.5", "--frames", "1-9/2", "--out", "pics", "--wav",
                     "a.wav", "--log=l.jsonl", "--no-card"},
                    o, error))
      << error;
  EXPECT_EQ(o.keys, "1:2,3:esc");
  EXPECT_DOUBLE_EQ(o.until_s, 12.5);
  EXPECT_EQ(o.frames, "1-9/2");
  EXPECT_EQ(o.out_dir, "pics");
  EXPECT_EQ(o.wav_path, "a.wav");
  EXPECT_EQ(o.log_path, "l.jsonl");
  EXPECT_TRUE(o.no_card);

  // The options still hold 12.5 and no_card from the parse above, so this passes only if the
  // parser puts the defaults back.
  ASSERT_TRUE(parse({}, o, error));
  // A negative time means that no --until was given.
  EXPECT_LT(o.until_s, 0);
  EXPECT_FALSE(o.no_card);

  const struct {
    std::vector<const char*> args;
    // Faults inside the key script and the frame list are reported here too, so they surface while
    // the arguments are parsed and not during a run.
    const char* reason;
  } bad[] = {
      {{"--keys"}, "needs a value"},
      {{"--keys", "1:zz"}, "unknown key"},
      {{"--until", "soon"}, "not a time"},
      {{"--frames", "1-3"}, "needs --out"},
      {{"--frames", "3-1", "--out", "x"}, "backwards"},
      {{"--fast"}, "unknown option '--fast' (see --help)"},
      {{"extra"}, "unexpected argument 'extra' (see --help)"},
      {{"--no-card=1"}, "takes no value"},
      {{"--wav", ""}, "needs a file name"},
  };
  for (const auto& b : bad) {
    // Cleared so that the message of the previous case cannot satisfy the search below.
    error.clear();
    EXPECT_FALSE(parse(b.args, o, error)) << b.args[0];
    EXPECT_NE(error.find(b.reason), std::string::npos) << b.args[0] << ": " << error;
  }
}
