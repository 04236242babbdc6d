// The command line: role words, usage, version, and the two option sets.
#pragma once

namespace ombrix::cli {

// Runs the whole program and returns the exit status.
int main(int argc, char** argv);

}  // namespace ombrix::cli
