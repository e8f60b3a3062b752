// veldrax_convert_memory with a bound on the output's size, past which a
// write fails as on a full disk: for tests of that failure.
#pragma once

#include <cstddef>

#include "veldrax.h"

veldrax_status convertMemoryWithin(const void* input, size_t input_size, void** tiff, size_t* tiff_size,
                                   size_t memoryLimit);
