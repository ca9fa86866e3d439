/*
 * Copies argv's argc entries unchanged, program name included.
 */
#include "Arguments.h"

namespace tool {

std::vector<std::string> Arguments(int argc, char** argv) {
  return {argv, argv + argc};
}

}  // namespace tool
