// Conversion of one open PCX or DCX document into a multi-page Group 4 TIFF.
#pragma once

#include <cstdint>

#include "io/byte_stream.h"
#include "pcx/pcx.h"

// 1 when every page was converted, 0 when the document failed (the reason is
// already printed). Neither stream is closed; on failure the output holds
// what was written up to that point.
int convertDocument(ByteStream& in, ByteStream& out);

// Resolutions outside 90..400 dpi are taken from the other axis, or 200.
void applyResolutionRule(PageInfo& page);
