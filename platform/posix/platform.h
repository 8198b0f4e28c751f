// What the probe sees of the platform on POSIX systems: the Winsock-style
// calls of wsock.h at global scope, as Windows declares them.
#pragma once

#include "wsock.h"

using namespace wsock;
