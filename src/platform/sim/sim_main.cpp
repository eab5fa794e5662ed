/*
 * Runs the disk's program on the simulated PC.
 */
#include "app/app.h"
#include "platform/sim/sim_host.h"

// The folder is chosen once, before sim_main may fork a dry run.
int main(int argc, char** argv) {
  app::choose_data_folder();
  return sim::sim_main(argc, argv, app::run_disk);
}
