// Conversion of one open PCX or DCX document into a multi-page Group 4 TIFF.
#pragma once

#include <cstdint>

#include "g4/g4.h"
#include "io/byte_stream.h"
#include "pcx/pcx.h"
#include "tiff/tiff.h"
#include "veldrax.h"

// What the driver holds for the length of a page.
struct ConversionDriver {
    PageInfo page{};
    PcxDataFormat format{};
    uint8_t* lineBuffer = nullptr;
    int64_t bytesLeft = 0;
    bool pageBegun = false;  // the page's directory is written and linked
};

// Everything one conversion works on. The caller owns it, usually on its
// stack; conversions on different contexts share nothing.
struct ConversionContext {
    ConversionDriver driver;
    PcxReader reader;
    G4Encoder encoder;
    TiffWriter writer;
    int64_t tiffSizeLimit = kTiffSizeLimit;  // the output may not grow past it; tests lower it
    // 8-bit lines go from the decoder to the coder as their changes; tests
    // turn it off to compare with the pixel path.
    bool greyAsChanges = true;
    veldrax_status status = VELDRAX_OK;      // why the last document failed
};

// 1 when every page was converted, 0 when the document failed, with the
// reason in ctx.status. Neither stream is closed; on failure the output holds
// the complete pages before the failure, as a valid TIFF.
int convertDocument(ConversionContext& ctx, ByteStream& in, ByteStream& out);

// Resolutions outside 90..400 dpi are taken from the other axis, or 200.
void applyResolutionRule(PageInfo& page);
