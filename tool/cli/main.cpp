// zel-fwtool: the firmware tool for people at a Linux terminal. See
// zel-fwtool(1) and RunCli.
#include "cli/Commands.h"

int main(int argc, char** argv) { return zel::cli::RunCli(argc, argv); }
