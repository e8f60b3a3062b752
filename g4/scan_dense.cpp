// The scanner for lines of many changes, in a file of its own so that the
// common scanner in the coder's file keeps its code and its place.
#include "g4/scan_line.h"

namespace scanning {

int32_t scanDenseLine(G4Encoder& encoder, ByteStream& out, const uint8_t* line, int32_t outBytesPerLine) {
    return scanLine<true>(encoder, out, line, outBytesPerLine);
}

int32_t scanDenseChanges(G4Encoder& encoder, ByteStream& out, const uint8_t* changes, int32_t outBytesPerLine) {
    return scanLine<true, true>(encoder, out, changes, outBytesPerLine);
}

}  // namespace scanning
