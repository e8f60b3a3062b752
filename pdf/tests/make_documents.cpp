// Writes the validator suite's documents: synthetic pages coded by the G4
// coder, one strip a page, into the PDF writer, with each complete page's
// pixels as a PBM and a list of what every document should hold.
//
//     pdf_make_documents OUTPUT_DIR
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "g4/g4.h"
#include "pdf/pdf.h"

namespace {

// Random and Sparse draw from the document's one generator, so their pixels depend on the pages
// before them. The other fills follow from the page and the row alone.
enum class Fill { White, Black, Random, Sparse, Text, Bars };

// width has to be a multiple of 8: makeRow allots width / 8 bytes, while Bars sets pixels up to
// the last one. At 20 pixels there would be 2 bytes, and pixel 18 would fall in a third.
struct PageRecipe {
    int32_t width, height, xDpi, yDpi;
    Fill fill;
};

enum class Ending {
    Complete,       // every page finished
    AbandonedOpen,  // the last page given up halfway through its rows
    AbandonedDone,  // the last page given up after finishPdfPage
};

// name goes unescaped into file names and the JSON list, so it has to stay free of quotes,
// backslashes and slashes. A recipe that gives no ending finishes all its pages.
struct DocumentRecipe {
    const char* name;
    std::string title;  // bytes, not necessarily UTF-8
    std::vector<PageRecipe> pages;
    Ending ending = Ending::Complete;
};

// xorshift64: the same pages on every run and machine.
struct Random {
    // Must not start at 0: shifts and xors of 0 give 0 for ever.
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Row y of a page: pixel x in bit x % 8 of byte x / 8, 1 black, as the coder takes it.
void makeRow(const PageRecipe& page, int32_t y, Random& random, std::vector<uint8_t>& line) {
    const size_t bytes = static_cast<size_t>(page.width / 8);
    line.assign(bytes, 0);
    switch (page.fill) {
        case Fill::White:
            break;
        case Fill::Black:
            std::fill(line.begin(), line.end(), 0xFF);
            break;
        case Fill::Random:
            for (uint8_t& b : line) b = static_cast<uint8_t>(random.next() >> 24);
            break;
        case Fill::Sparse:
            for (uint8_t& b : line) {
                // One number is drawn for each byte, inked or not. Its low three bits choose, so
                // about one byte in eight has ink, and bits 32 to 39 give the pixels, which keeps
                // the choice out of the pattern.
                const uint64_t r = random.next();
                b = (r & 7) == 0 ? static_cast<uint8_t>(r >> 32) : 0;
            }
            break;
        case Fill::Bars:  // one-pixel bars every 3 pixels, shifted per row: any misplaced pixel shows
            // Row 1 sets pixels 1, 4, 7, 10, 13 and so on: byte 0 becomes 0x92 and byte 1 becomes
            // 0x24.
            for (int32_t x = (y % 3); x < page.width; x += 3) line[static_cast<size_t>(x / 8)] |= 1u << (x % 8);
            break;
        case Fill::Text: {
            // Lines of "words" within margins: strokes a few pixels wide.
            const int32_t lineHeight = page.yDpi / 6;  // six lines an inch
            // At 196 dpi a text line is 32 rows, of which the first 19 can have ink; at 98 dpi it
            // is 16 rows and 9. Below 6 dpi lineHeight would be 0 and this remainder undefined.
            const int32_t inLine = y % lineHeight;
            const int32_t margin = page.xDpi / 2;
            if (y < page.yDpi / 2 || y > page.height - page.yDpi / 2 || inLine >= page.yDpi / 10) break;
            Random word{static_cast<uint64_t>(y / lineHeight) * 0x9E3779B97F4A7C15ULL + 1};
            for (int32_t x = margin; x < page.width - margin;) {
                // From 2 to 9 letters. At 204 dpi a glyph is 17 pixels wide, the next one starts
                // 21 pixels on, and 25 more separate two words.
                const int32_t letters = 2 + static_cast<int32_t>(word.next() % 8);
                for (int32_t l = 0; l < letters && x < page.width - margin; ++l) {
                    const uint64_t shape = word.next();
                    const int32_t glyph = page.xDpi / 12;
                    for (int32_t s = 0; s < glyph; ++s) {
                        // Vertical strokes at the glyph's edges, bars at some heights.
                        const bool edge = s < 3 || s >= glyph - 3;
                        const bool bar = ((shape >> (inLine % 16)) & 1) && inLine % 4 < 2;
                        // The mask keeps the shift under 64, from where on it would be undefined.
                        // An edge pixel stays white when the shifted shape is divisible by 3,
                        // which breaks the strokes at about a third of their pixels.
                        if ((edge && (shape >> ((s + inLine) & 63)) % 3 != 0) || bar) {
                            const int32_t px = x + s;
                            if (px < page.width) line[static_cast<size_t>(px / 8)] |= 1u << (px % 8);
                        }
                    }
                    x += glyph + glyph / 4;
                }
                x += page.xDpi / 8;
            }
            break;
        }
    }
}

// PBM bytes are most significant bit first, 1 black.
uint8_t pbmByte(uint8_t b) {
    uint8_t r = 0;
    // Pixel 0 moves from bit 0 to bit 7: 0x92, pixels 1, 4 and 7, becomes 0x49.
    for (int i = 0; i < 8; ++i) r |= static_cast<uint8_t>(((b >> i) & 1) << (7 - i));
    return r;
}

// Codes the first rows of a page and leaves the page and its strip open: the caller ends them with
// endStrip and finishPdfPage, or gives them up with releaseStrip and unlinkPdfPage. pbm is null
// for a page that is to be abandoned.
bool codePage(PdfWriter& writer, G4Encoder& encoder, ByteStream& out, const PageRecipe& recipe, Random& random,
              int32_t rows, FILE* pbm) {
    PdfPageDescription page;
    page.width = recipe.width;
    page.height = recipe.height;
    page.xResolution = recipe.xDpi;
    page.yResolution = recipe.yDpi;
    if (beginPdfPage(writer, out, page) != VELDRAX_OK) return false;
    const int32_t bytesPerLine = recipe.width / 8;
    if (beginStrip(encoder, bytesPerLine) != VELDRAX_OK) return false;
    // The header promises the full height, so a pbm has to come with rows equal to recipe.height.
    if (pbm) std::fprintf(pbm, "P4\n%d %d\n", recipe.width, recipe.height);
    std::vector<uint8_t> line;
    std::vector<uint8_t> pbmLine(static_cast<size_t>(bytesPerLine));
    for (int32_t y = 0; y < rows; ++y) {
        makeRow(recipe, y, random, line);
        bool white = true;
        for (const uint8_t b : line) white = white && b == 0;
        // White rows as the driver codes them, without a look at the pixels.
        if (white ? encodeWhiteLine(encoder, out, bytesPerLine) < 0
                  : encodeLine(encoder, out, line.data(), bytesPerLine) < 0)
            return false;
        for (size_t i = 0; i < line.size(); ++i) pbmLine[i] = pbmByte(line[i]);
        if (pbm) std::fwrite(pbmLine.data(), 1, pbmLine.size(), pbm);
    }
    return true;
}

std::string hexOf(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    // Unsigned, as a plain char over 0x7F could be negative and index before kHex.
    for (const unsigned char c : bytes) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
    }
    return s;
}

// The PDF is built in memory and goes to disk once it is finished. Its line joins the list only
// after that, so the list names no document that failed.
bool writeDocument(const std::string& dir, const DocumentRecipe& doc, FILE* list) {
    std::vector<uint8_t> file;
    ByteStream out;
    openMemoryWriter(out, file);
    PdfWriter writer;
    G4Encoder encoder;
    PdfDocumentDescription description;
    description.title = reinterpret_cast<const uint8_t*>(doc.title.data());
    description.titleSize = doc.title.size();
    description.version = "1.2.0";
    description.creationTime = 1700000000;
    description.modificationTime = 1700003600;
    if (beginPdfDocument(writer, out, description) != VELDRAX_OK) return false;
    // The generator starts anew for each document, so adding one to the list leaves the pages of
    // the others as they are.
    Random random{0x243F6A8885A308D3ULL ^ std::strlen(doc.name)};
    // An abandoned ending takes one page off, so such a recipe needs at least one: abandoned-open
    // has 3 pages, of which 2 are complete and get a PBM.
    const size_t complete = doc.ending == Ending::Complete ? doc.pages.size() : doc.pages.size() - 1;
    std::string pages;
    for (size_t k = 0; k < doc.pages.size(); ++k) {
        const PageRecipe& recipe = doc.pages[k];
        if (k < complete) {
            const std::string pbmName = std::string(doc.name) + "-" + std::to_string(k + 1) + ".pbm";
            FILE* pbm = std::fopen((dir + "/" + pbmName).c_str(), "wb");
            if (!pbm || !codePage(writer, encoder, out, recipe, random, recipe.height, pbm) || std::fclose(pbm) != 0)
                return false;
            endStrip(encoder, out);
            finishPdfPage(writer, out);
            char entry[256];
            std::snprintf(entry, sizeof entry, "%s{\"width\": %d, \"height\": %d, \"xres\": %d, \"yres\": %d, \"pbm\": \"%s\"}",
                          pages.empty() ? "" : ", ", recipe.width, recipe.height, recipe.xDpi, recipe.yDpi, pbmName.c_str());
            pages += entry;
        } else if (doc.ending == Ending::AbandonedOpen) {
            if (!codePage(writer, encoder, out, recipe, random, recipe.height / 2, nullptr)) return false;
            // releaseStrip gets no stream, unlike endStrip. In abandoned-open the coding stops
            // here after 200 of the page's 400 rows.
            releaseStrip(encoder);
            unlinkPdfPage(writer);
        } else {
            if (!codePage(writer, encoder, out, recipe, random, recipe.height, nullptr)) return false;
            endStrip(encoder, out);
            finishPdfPage(writer, out);
            unlinkPdfPage(writer);
        }
    }
    // The status is kept and tested later, so that the writer's tables and the encoder's lists are
    // released when finishing fails too.
    const veldrax_status finished = finishPdfDocument(writer, out);
    releasePdfTables(writer);
    releaseStripLists(encoder);
    if (finished != VELDRAX_OK || !closeStream(out)) return false;
    const std::string path = dir + "/" + doc.name + ".pdf";
    FILE* pdf = std::fopen(path.c_str(), "wb");
    if (!pdf || std::fwrite(file.data(), 1, file.size(), pdf) != file.size() || std::fclose(pdf) != 0) return false;
    std::fprintf(list, "{\"name\": \"%s\", \"file\": \"%s.pdf\", \"title_hex\": \"%s\", \"bytes\": %zu, \"pages\": [%s]}\n",
                 doc.name, doc.name, hexOf(doc.title).c_str(), file.size(), pages.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pdf_make_documents OUTPUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<DocumentRecipe> documents = {
        {"random-204x196", "random", {{1728, 400, 204, 196, Fill::Random}, {1728, 300, 204, 196, Fill::Sparse}}},
        {"white-100", "white", {{800, 1100, 100, 100, Fill::White}}},
        {"black-200", "black", {{1728, 200, 200, 200, Fill::Black}}},
        {"one-row", "one row", {{2480, 1, 300, 300, Fill::Random}}},
        {"resolutions", "resolutions",
         {{1728, 1100, 204, 98, Fill::Bars},
          {2480, 700, 300, 300, Fill::Sparse},
          {3304, 500, 400, 400, Fill::Bars},
          {768, 990, 90, 90, Fill::Random},
          {816, 300, 96, 96, Fill::Bars},
          {1000, 777, 357, 91, Fill::Bars}}},
        {"fax-fine", "fax page, fine", {{1728, 2200, 204, 196, Fill::Text}}},
        {"fax-standard", "fax page, standard", {{1728, 1100, 204, 98, Fill::Text}}},
        {"abandoned-open", "abandoned while open",
         {{1728, 300, 204, 196, Fill::Sparse}, {1728, 200, 204, 196, Fill::Bars}, {1728, 400, 204, 196, Fill::Random}},
         Ending::AbandonedOpen},
        {"abandoned-finished", "abandoned after its end",
         {{1728, 300, 204, 196, Fill::Bars}, {1728, 400, 204, 196, Fill::Random}},
         Ending::AbandonedDone},
        {"title-accents", "Relev\xC3\xA9 n\xC2\xB0 3 (copie) \\ & <x> \xE2\x80\x94 \xF0\x9F\x98\x80 \xC4\xA8",
         {{1728, 100, 204, 196, Fill::Sparse}}},
        {"title-bytes", std::string("fax\xFF\xFE-\xC3(\x01\x7F\xE2\x82)", 13), {{1728, 100, 204, 196, Fill::Bars}}},
    };
    FILE* list = std::fopen((dir + "/documents.jsonl").c_str(), "wb");
    if (!list) {
        std::fprintf(stderr, "pdf_make_documents: cannot write in %s\n", dir.c_str());
        return 1;
    }
    for (const DocumentRecipe& doc : documents) {
        if (!writeDocument(dir, doc, list)) {
            std::fprintf(stderr, "pdf_make_documents: %s failed\n", doc.name);
            return 1;
        }
    }
    // The list is buffered, so a failed write may show only when it is closed.
    return std::fclose(list) == 0 ? 0 : 1;
}
