// Entry point: the command line picks the role.
#include "cli/cli.hpp"

int main(int argc, char** argv) { return ombrix::cli::main(argc, argv); }
