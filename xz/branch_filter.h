// The filter chain of a block that names the ARM branch converter: LZMA2, then
// the converter over the block's output.
#pragma once

#include <stdint.h>

#include "xz/result.h"

struct stream_decoder;

// Decodes a block's LZMA2 data, then converts its whole output at once.
uint32_t branch_filter_run(stream_decoder* decoder, stream_io* io);
