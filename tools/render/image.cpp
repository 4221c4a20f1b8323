/*
 * Draws into a grid of one-byte palette indices and turns it into an indexed PNG. Drawing clips at
 * the edges, and text is built from filled squares. For output, the rows are split into bands; a
 * RowDeflater filters and compresses each one independently, recording its bytes and checksum, and
 * Image::png() joins them into one zlib stream. Drawing must be over before the bands are
 * deflated, and the bands must follow one another without gaps from row 0 to the last row, since
 * only the band that ends at the image's height closes the stream.
 */
#include "tools/render/image.h"

#include <string.h>

#include <zlib.h>

#include <stdlib.h>

#include <algorithm>

#include "tools/render/error.h"

namespace render {

namespace {

// One character, seven rows of five columns from the top down; '#' is a pixel to draw.
struct Glyph {
    char c;
    const char* rows[7];
};

// Only what the plot's labels need: numbers, units, channel names ("out", "r.out", "left", "right").
const Glyph FONT[] = {
    {'0', {" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "}},
    {'1', {"  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'2', {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"}},
    {'3', {"#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "}},
    {'4', {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "}},
    {'5', {"#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "}},
    {'6', {"  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "}},
    {'7', {"#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "}},
    {'8', {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "}},
    {'9', {" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "}},
    {'.', {"     ", "     ", "     ", "     ", "     ", " ##  ", " ##  "}},
    {'-', {"     ", "     ", "     ", "#####", "     ", "     ", "     "}},
    {'+', {"     ", "  #  ", "  #  ", "#####", "  #  ", "  #  ", "     "}},
    {':', {"     ", " ##  ", " ##  ", "     ", " ##  ", " ##  ", "     "}},
    {'k', {"#    ", "#    ", "#  # ", "# #  ", "##   ", "# #  ", "#  # "}},
    {'H', {"#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'B', {"#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "}},
    {'z', {"     ", "     ", "#####", "   # ", "  #  ", " #   ", "#####"}},
    {'s', {"     ", "     ", " ####", "#    ", " ### ", "    #", "#### "}},
    {'o', {"     ", "     ", " ### ", "#   #", "#   #", "#   #", " ### "}},
    {'u', {"     ", "     ", "#   #", "#   #", "#   #", "#  ##", " ## #"}},
    {'t', {" #   ", " #   ", "###  ", " #   ", " #   ", " #  #", "  ## "}},
    {'r', {"     ", "     ", "# ## ", "##  #", "#    ", "#    ", "#    "}},
    {'p', {"     ", "     ", "#### ", "#   #", "#### ", "#    ", "#    "}},
    {'e', {"     ", "     ", " ### ", "#   #", "#####", "#    ", " ### "}},
    {'a', {"     ", "     ", " ### ", "    #", " ####", "#   #", " ####"}},
    {'d', {"    #", "    #", " ## #", "#  ##", "#   #", "#   #", " ####"}},
    {'l', {" ##  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'f', {"  ## ", " #  #", " #   ", "###  ", " #   ", " #   ", " #   "}},
    {'i', {"  #  ", "     ", " ##  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'g', {"     ", " ####", "#   #", "#   #", " ####", "    #", " ### "}},
    {'h', {"#    ", "#    ", "# ## ", "##  #", "#   #", "#   #", "#   #"}},
};

// Returns null for a character without a shape, a space among them; text() then draws nothing but
// still moves on by one cell.
const Glyph* glyph(char c) {
    for (const Glyph& g : FONT)
        if (g.c == c) return &g;
    return nullptr;
}

} // namespace

Image::Image(int width, int height, std::vector<Colour> palette, uint8_t background)
    : m_width(width), m_height(height), m_palette(std::move(palette)),
      m_pixels(static_cast<size_t>(width) * height, background) {
    // An index is one byte, hence the limit of 256. The background is checked because it fills
    // every pixel; set() and fill() take their colour unchecked, so callers must pass an index
    // inside the palette.
    if (m_palette.empty() || m_palette.size() > 256 || background >= m_palette.size())
        throw Error("a picture has 1 to 256 colours");
}

void Image::set(int x, int y, uint8_t colour) {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return;
    m_pixels[static_cast<size_t>(y) * m_width + x] = colour;
}

// Clips the rectangle to the picture: with x = -3 and w = 5, columns 0 and 1 are filled.
void Image::fill(int x, int y, int w, int h, uint8_t colour) {
    const int left = std::max(0, x), right = std::min(m_width, x + w);
    // Needed before the memset: a negative width converted to size_t would become a huge length.
    if (left >= right) return;
    for (int j = std::max(0, y); j < std::min(m_height, y + h); ++j)
        memset(&m_pixels[static_cast<size_t>(j) * m_width + left], colour, static_cast<size_t>(right - left));
}

void Image::text(int x, int y, const std::string& text, uint8_t colour, int scale) {
    for (size_t k = 0; k < text.size(); ++k) {
        const Glyph* g = glyph(text[k]);
        if (g == nullptr) continue;
        // A cell is six font pixels wide, five for the shape and one blank between characters. At
        // scale 2 the third character starts 24 pixels right of x.
        const int left = x + static_cast<int>(k) * 6 * scale;
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (g->rows[row][col] == '#') fill(left + col * scale, y + row * scale, scale, scale, colour);
    }
}

namespace {

// Most significant byte first, as PNG and the zlib checksum require: 0x01020304 gives 01 02 03 04.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length counts the data alone, while the CRC covers the type and the data, so `start` is
// taken after the length has been written.
void chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
    put32(out, static_cast<uint32_t>(size));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    put32(out, static_cast<uint32_t>(crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start))));
}

} // namespace

// Defined here to keep zlib out of the header. `ready` is set once deflateInit2 has succeeded, and
// the destructor ends the stream only then.
struct RowDeflater::Stream {
    z_stream z{};
    bool ready = false;
};

// zlib's memory from our block (its pages already touched), from malloc past its end.
void* RowDeflater::alloc(void* opaque, unsigned items, unsigned size) {
    // Hands out the block from the front, each request rounded up to 16 bytes to keep the next one
    // aligned: 100 bytes take 112. The limit is STATE, not MEMORY, because the output buffer lies
    // behind it.
    RowDeflater* self = static_cast<RowDeflater*>(opaque);
    const size_t bytes = (static_cast<size_t>(items) * size + 15) & ~static_cast<size_t>(15);
    if (self->m_used + bytes <= STATE) {
        void* p = self->m_memory + self->m_used;
        self->m_used += bytes;
        return p;
    }
    return calloc(items, size);
}

// Pieces of the block are not given back one by one, so m_used never shrinks; only what came from
// calloc is freed.
void RowDeflater::release(void* opaque, void* p) {
    const RowDeflater* self = static_cast<const RowDeflater*>(opaque);
    const uint8_t* at = static_cast<const uint8_t*>(p);
    if (at >= self->m_memory && at < self->m_memory + MEMORY) return;
    free(p);
}

RowDeflater::RowDeflater(uint8_t* memory) : m_stream(std::make_unique<Stream>()) {
    if (memory == nullptr) {
        m_own.assign(MEMORY, 0);
        memory = m_own.data();
    }
    m_memory = memory;
    // The memory and the callbacks must be in place before deflateInit2, which allocates through
    // them. The negative window size there selects raw deflate, without a header or checksum per
    // band: png() writes a single one of each for the whole picture. `opaque` holds this object's
    // address, so the object must not move.
    z_stream& z = m_stream->z;
    z.zalloc = alloc;
    z.zfree = release;
    z.opaque = this;
    // Level 1, run-length only: the picture's runs are its redundancy. Memory level 6
    // (blocks of 4096 symbols) deflates the picture's bands as fast and as small as 8
    // and takes 100 KB less of zlib's memory.
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 6, Z_RLE) != Z_OK) throw std::bad_alloc();
    m_stream->ready = true;
}

// deflateEnd calls release(), which needs m_memory; the members are still alive while this body
// runs.
RowDeflater::~RowDeflater() {
    if (m_stream->ready) deflateEnd(&m_stream->z);
}

// Each row "sub"-filtered (each index less the one to its left: the picture's runs become
// zeros, which run-length deflate takes fastest) and deflated, the band ending on a byte
// (Z_SYNC_FLUSH), or, with the picture's last row, the final one (Z_FINISH).
void RowDeflater::deflate(const Image& image, Image::DeflatedRows& band) {
    // False from the start, so that an early return already reports the failure.
    band.ok = false;
    band.bytes.clear();
    z_stream& z = m_stream->z;
    // Forgets the previous band's data, so no band refers back into another, and keeps the memory
    // zlib already has.
    if (deflateReset(&z) != Z_OK) return;
    const size_t row_bytes = static_cast<size_t>(image.width());
    std::vector<uint8_t> filtered(row_bytes + 1);
    filtered[0] = 1; // filter type "sub"
    uint8_t* output = m_memory + STATE;
    z.next_out = output;
    z.avail_out = OUTPUT;
    // Runs deflate on what is in, emptying the output into band.bytes as it fills.
    auto run = [&](int flush) {
        for (;;) {
            const int status = ::deflate(&z, flush);
            // A full output buffer may mean that zlib has more to give, so the loop then calls it
            // again even with no input left.
            const bool full = z.avail_out == 0;
            if (full || status == Z_STREAM_END) {
                band.bytes.insert(band.bytes.end(), output, output + (OUTPUT - z.avail_out));
                z.next_out = output;
                z.avail_out = OUTPUT;
            }
            if (status == Z_STREAM_END) return true;
            // Z_BUF_ERROR only says that no progress was possible, for example when the previous
            // call had filled the output exactly; it does not spoil the stream.
            if (status != Z_OK && status != Z_BUF_ERROR) return false;
            // All input is taken and there was room to spare, so this step is done. When
            // finishing, though, only Z_STREAM_END counts as success.
            if (!full && z.avail_in == 0) return flush != Z_FINISH;
        }
    };
    uLong adler = 1;
    bool ok = true;
    for (int y = band.first; y < band.end && ok; ++y) {
        const uint8_t* row = image.row(y);
        uint8_t* out = filtered.data() + 1;
        // The first pixel has no left neighbour, which the filter treats as 0, so it is kept as it
        // is.
        out[0] = row[0];
        // Differences wrap modulo 256 and are taken from the unfiltered row: 5 5 5 2 becomes 5 0 0
        // 253.
        for (size_t i = 1; i < row_bytes; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - 1]);
        // The zlib checksum is over the data before compression, which here means the filtered row
        // with its filter byte.
        adler = adler32(adler, filtered.data(), static_cast<uInt>(filtered.size()));
        z.next_in = filtered.data();
        z.avail_in = static_cast<uInt>(filtered.size());
        // run() succeeds only when the row is wholly consumed, so `filtered` can be reused for the
        // next one. Compressed bytes may stay behind in zlib or in the output buffer until the
        // band's last run.
        ok = run(Z_NO_FLUSH);
    }
    band.ok = ok && run(band.end == image.height() ? Z_FINISH : Z_SYNC_FLUSH);
    // Collects what a sync flush left in a partly filled buffer. After Z_FINISH run() has already
    // emptied it, and this adds nothing.
    if (band.ok) band.bytes.insert(band.bytes.end(), output, output + (OUTPUT - z.avail_out));
    band.adler = adler;
}

std::vector<uint8_t> Image::png(const std::vector<DeflatedRows>& parts) const {
    uLong adler = 1;
    size_t deflated = 0;
    const size_t row_bytes = static_cast<size_t>(m_width) + 1;
    int row = 0;
    for (const DeflatedRows& part : parts) {
        // Each part must begin where the one before ended; a gap, an overlap or a failed band
        // would give a broken stream, so the picture is refused.
        if (!part.ok || part.first != row) throw Error("cannot compress the picture");
        // Joins two checksums without the data, given the second one's uncompressed length: 8 rows
        // of a picture 100 wide are 8 * 101 = 808 bytes, filter bytes included.
        adler = adler32_combine(adler, part.adler, static_cast<z_off_t>(row_bytes * static_cast<size_t>(part.end - part.first)));
        deflated += part.bytes.size();
        row = part.end;
    }
    // Catches parts that stop short of the last row, and an empty list for a picture that has
    // rows.
    if (row != m_height) throw Error("cannot compress the picture");

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    put32(header, static_cast<uint32_t>(m_width));
    put32(header, static_cast<uint32_t>(m_height));
    header.insert(header.end(), {8, 3, 0, 0, 0}); // 8-bit palette indices, deflate, filters per row, no interlace
    chunk(out, "IHDR", header.data(), header.size());
    std::vector<uint8_t> palette;
    for (const Colour& c : m_palette) palette.insert(palette.end(), {c.r, c.g, c.b});
    chunk(out, "PLTE", palette.data(), palette.size());
    // One IDAT: the zlib stream is its header, the parts in order and the adler-32 sum.
    out.reserve(out.size() + deflated + 32);
    // The chunk's length: two bytes of zlib header, the deflated parts and four of checksum, so
    // 1000 deflated bytes give 1006. The type and the CRC are not counted.
    put32(out, static_cast<uint32_t>(2 + deflated + 4));
    const size_t start = out.size();
    out.insert(out.end(), {'I', 'D', 'A', 'T', 0x78, 0x01}); // deflate, 32 KB window, fastest
    for (const DeflatedRows& part : parts) out.insert(out.end(), part.bytes.begin(), part.bytes.end());
    put32(out, static_cast<uint32_t>(adler));
    // Written out here instead of through chunk(), which would need the joined data as one
    // separate piece first. The CRC starts at the type, as it does there.
    put32(out, static_cast<uint32_t>(crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start))));
    chunk(out, "IEND", nullptr, 0);
    return out;
}

} // namespace render
