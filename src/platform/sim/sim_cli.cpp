// quillmar-sim's command line: the options, then the program on the simulated PC.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sim/sim_host.h"

namespace sim {

int sim_main(int argc, char** argv, const std::function<int()>& program) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("quillmar-sim %s\n", QUILLMAR_VERSION);
      return 0;
    }
  }
  Options options;
  std::string error;
  if (!parse_command_line(argc, argv, options, error)) {
    std::fprintf(stderr, "quillmar-sim: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  return run(options, program);
}

}  // namespace sim
