// quillmar-sim: the disk on the simulated PC. Kept apart from the host so that tests link the
// host without the program.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sim/sim_host.h"

namespace app {
int run_disk();
}

namespace sim {

int sim_main(int argc, char** argv) {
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
  return run(options, [] { return app::run_disk(); });
}

}  // namespace sim
