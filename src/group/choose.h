// From the command line to what the run sends and where: the family, the
// interface and the sources.
#pragma once

#include <cstddef>

#include "net/net.h"
#include "options.h"

// Fills in the family's part of the traffic, the sources (which must
// outlive it) and the interface; false, with one line in error, where the
// interface cannot be found or a link-local group has none.
bool ChooseFamily(const GroupOptions& options, const char* const* sources, Traffic* traffic, char* error,
                  size_t size);
