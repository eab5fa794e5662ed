/*
 * Passes the command line to sim_main, whose result becomes the exit status.
 */
#include "platform/sim/sim_host.h"

int main(int argc, char** argv) { return sim::sim_main(argc, argv); }
