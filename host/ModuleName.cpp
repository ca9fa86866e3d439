/*
 * Hands out the name fixed at build time; without one, compilation stops.
 */
#include "ModuleName.h"

#ifndef VELKARIN_MODULE_NAME
#error "VELKARIN_MODULE_NAME comes from the build (host/CMakeLists.txt)"
#endif

namespace host {

const char* ModuleName() { return VELKARIN_MODULE_NAME; }

}  // namespace host
