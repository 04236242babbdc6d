#include "cli/cli.hpp"

#include "router/run.hpp"

namespace ombrix::cli {

int main(int, char**) { return 2; }

}  // namespace ombrix::cli
