// Helpers of the hostile suites; see hostile_support.h.
#include "hostile_support.h"

#include <gtest/gtest.h>

#include "core/driver.h"
#include "fuzz/tiff_check.h"
#include "io/byte_stream.h"

Bitmap expectedOf(const Bitmap& b, int32_t bytesPerLine) {
    // Columns past b.width stay unset: a bitmap 40 wide with 6 bytes per line gives 48 columns,
    // the last 8 white.
    Bitmap e(8 * bytesPerLine, b.height);
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x)
            if (b.black(x, y)) e.set(x, y);
    return e;
}

EncodedPage::EncodedPage(const Bitmap& b) : bitmap(b) {
    const int32_t rowBytes = b.rowBytes();
    // Rounds up to an even number of bytes: 5 becomes 6, 216 stays.
    bytesPerLine = (rowBytes + 1) / 2 * 2;
    PcxHeader h;
    h.xMax = b.width - 1;
    h.yMax = b.height - 1;
    h.xDpi = 204;
    h.yDpi = 196;
    h.bytesPerLine = bytesPerLine;
    file = pcxHeaderBytes(h);
    Bytes data;
    for (const Bytes& row : b.rows) {
        Bytes line(static_cast<size_t>(bytesPerLine), 0);
        for (int32_t i = 0; i < rowBytes; ++i) line[i] = static_cast<uint8_t>(~row[i]);
        // The inversion also flips the unused low bits of the last byte, so they are cleared
        // again. For a width of 10, 0xFF00 >> 2 ends in 0xC0, which keeps the top two bits.
        if (b.width % 8) line[rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> (b.width % 8));
        lineStart.push_back(data.size());
        pcxEncodeLine(line, data);
        lineEnd.push_back(data.size());
    }
    runCodes.assign(data.size(), false);
    // Steps from code to code, since a value byte after a run code may itself be 0xC0 or more. In
    // C3 FF only offset 0 is marked.
    for (size_t p = 0; p < data.size(); p += data[p] >= 0xC0 ? 2 : 1) runCodes[p] = data[p] >= 0xC0;
    file.insert(file.end(), data.begin(), data.end());
    if (file != pcxFromBitmap(b)) ADD_FAILURE() << "EncodedPage differs from pcxFromBitmap";
}

Conversion convertThroughWindow(const Bytes& input, size_t window) {
    Conversion c;
    ByteStream in;
    ByteStream out;
    openMemoryReader(in, input.data(), input.size());
    openMemoryWriter(out, c.output);
    std::vector<uint8_t> small(window);
    out.window = small.data();
    out.windowSize = small.size();
    ConversionContext ctx;
    const veldrax_status status = convertDocument(ctx, in, out);
    c.result = status == VELDRAX_OK ? 1 : 0;
    // Closed here while small still exists: it is destroyed before out, whose window points into
    // it.
    closeStream(out);
    c.messages = veldrax_status_message(status);
    return c;
}

Bytes whiteStrip(uint32_t rows) {
    std::vector<bool> bits(rows, true);
    // EOFB is twice eleven 0 bits and a 1. One row gives 25 bits, packed from the high bit into 80
    // 08 00 80.
    for (int half = 0; half < 2; ++half) {
        bits.insert(bits.end(), 11, false);
        bits.push_back(true);
    }
    Bytes out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
}

std::string tiffStructureProblems(const Bytes& tiff) { return tiffProblems(tiff); }

void LibtiffBatch::add(const Bytes& tiff, Check check, std::string label) {
    // Named by the index the item is about to get, so the write must precede the push_back.
    writeFile(dir_.file(std::to_string(items_.size()) + ".tif"), tiff);
    items_.push_back({std::move(label), std::move(check)});
}

size_t LibtiffBatch::run() {
    const size_t decoded = items_.size();
    // Without this return, size() - 1 would wrap to a huge bound for seq.
    if (items_.empty()) return 0;
    // A refused file prints its number and the loop goes on, so the output lists every refusal.
    const CommandResult r = runCommand("cd " + shellQuote(dir_.path) + " && for i in $(seq 0 " +
                                       std::to_string(items_.size() - 1) +
                                       "); do tiffcp -c none $i.tif $i.plain.tif || echo $i; done");
    EXPECT_EQ(r.output, "") << "libtiff refused these files:\n" << r.errors;
    EXPECT_EQ(r.errors, "");
    for (size_t i = 0; i < items_.size(); ++i) {
        SCOPED_TRACE(items_[i].label);
        const std::string plain = dir_.file(std::to_string(i) + ".plain.tif");
        items_[i].check(uncompressedPages(readFile(plain)));
    }
    // Numbering restarts at 0 for the next batch, hence the count taken beforehand.
    items_.clear();
    return decoded;
}
