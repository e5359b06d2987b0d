// What a helper program received: POSIX.
#include "sysargs.h"

namespace testing_support {

std::vector<std::string> SystemArgs(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace testing_support
