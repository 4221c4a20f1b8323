#include "tools/render/image.h"

#include <string.h>

#include <zlib.h>

#include <algorithm>
#include <thread>

#include "tools/render/error.h"
#include "tools/render/interrupt.h"

namespace render {

namespace {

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

const Glyph* glyph(char c) {
    for (const Glyph& g : FONT)
        if (g.c == c) return &g;
    return nullptr;
}

} // namespace

Image::Image(int width, int height, std::vector<Colour> palette, uint8_t background)
    : m_width(width), m_height(height), m_palette(std::move(palette)),
      m_pixels(static_cast<size_t>(width) * height, background) {
    if (m_palette.empty() || m_palette.size() > 256 || background >= m_palette.size())
        throw Error("a picture has 1 to 256 colours");
}

void Image::set(int x, int y, uint8_t colour) {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return;
    m_pixels[static_cast<size_t>(y) * m_width + x] = colour;
}

void Image::fill(int x, int y, int w, int h, uint8_t colour) {
    const int left = std::max(0, x), right = std::min(m_width, x + w);
    if (left >= right) return;
    for (int j = std::max(0, y); j < std::min(m_height, y + h); ++j)
        memset(&m_pixels[static_cast<size_t>(j) * m_width + left], colour, static_cast<size_t>(right - left));
}

void Image::text(int x, int y, const std::string& text, uint8_t colour, int scale) {
    for (size_t k = 0; k < text.size(); ++k) {
        const Glyph* g = glyph(text[k]);
        if (g == nullptr) continue;
        const int left = x + static_cast<int>(k) * 6 * scale;
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (g->rows[row][col] == '#') fill(left + col * scale, y + row * scale, scale, scale, colour);
    }
}

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
    put32(out, static_cast<uint32_t>(size));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    put32(out, static_cast<uint32_t>(crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// zlib's memory from a scratch block where there is one (its pages already touched),
// from malloc past its end.
constexpr size_t ALIGN = 16;

voidpf scratchAlloc(voidpf opaque, uInt items, uInt size) {
    Image::Scratch* scratch = static_cast<Image::Scratch*>(opaque);
    const size_t bytes = (static_cast<size_t>(items) * size + ALIGN - 1) & ~(ALIGN - 1);
    if (scratch != nullptr && scratch->used + bytes <= scratch->memory.size() - Image::Scratch::OUTPUT) {
        void* p = scratch->memory.data() + scratch->used;
        scratch->used += bytes;
        return p;
    }
    return calloc(items, size);
}

void scratchFree(voidpf opaque, voidpf p) {
    const Image::Scratch* scratch = static_cast<const Image::Scratch*>(opaque);
    const uint8_t* at = static_cast<const uint8_t*>(p);
    if (scratch != nullptr && at >= scratch->memory.data() && at < scratch->memory.data() + scratch->memory.size()) return;
    free(p);
}

// One band of rows, "sub"-filtered (each index less the one to its left: the picture's
// runs become zeros, which run-length deflate takes fastest) and deflated on its own, row
// by row: a raw deflate stream that ends on a byte (Z_SYNC_FLUSH), or the final one
// (Z_FINISH).
void deflateBand(const std::vector<uint8_t>& pixels, int width, Image::DeflatedRows& band, bool last,
                 Image::Scratch* scratch) {
    const size_t row_bytes = static_cast<size_t>(width);
    std::vector<uint8_t> filtered(row_bytes + 1);
    filtered[0] = 1; // filter type "sub"
    std::vector<uint8_t> own_output;
    uint8_t* output;
    if (scratch != nullptr) {
        output = scratch->memory.data() + scratch->memory.size() - Image::Scratch::OUTPUT;
    } else {
        own_output.resize(Image::Scratch::OUTPUT);
        output = own_output.data();
    }
    z_stream z{};
    z.zalloc = scratchAlloc;
    z.zfree = scratchFree;
    z.opaque = scratch;
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return;
    z.next_out = output;
    z.avail_out = Image::Scratch::OUTPUT;
    // Runs deflate on what is in, emptying the output into band.bytes as it fills.
    auto run = [&](int flush) {
        for (;;) {
            const int status = deflate(&z, flush);
            const bool full = z.avail_out == 0;
            if (full || status == Z_STREAM_END) {
                band.bytes.insert(band.bytes.end(), output, output + (Image::Scratch::OUTPUT - z.avail_out));
                z.next_out = output;
                z.avail_out = Image::Scratch::OUTPUT;
            }
            if (status == Z_STREAM_END) return true;
            if (status != Z_OK && status != Z_BUF_ERROR) return false;
            if (!full && z.avail_in == 0) return flush != Z_FINISH;
        }
    };
    uLong adler = 1;
    bool ok = true;
    for (int y = band.first; y < band.end && ok; ++y) {
        const uint8_t* row = &pixels[static_cast<size_t>(y) * row_bytes];
        uint8_t* out = filtered.data() + 1;
        out[0] = row[0];
        for (size_t i = 1; i < row_bytes; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - 1]);
        adler = adler32(adler, filtered.data(), static_cast<uInt>(filtered.size()));
        z.next_in = filtered.data();
        z.avail_in = static_cast<uInt>(filtered.size());
        ok = run(Z_NO_FLUSH);
    }
    band.ok = ok && run(last ? Z_FINISH : Z_SYNC_FLUSH);
    if (band.ok) band.bytes.insert(band.bytes.end(), output, output + (Image::Scratch::OUTPUT - z.avail_out));
    band.adler = adler;
    deflateEnd(&z);
}

} // namespace

// Bands of rows deflated on threads of their own and joined into one zlib stream (the
// adler-32 sums combined), as parallel gzip does: with libpng's single stream the demo's
// picture took 35 ms at its fastest setting, several times the render's own budget for it.
std::vector<Image::DeflatedRows> Image::deflateRows(int first, int end, int threads) const {
    const int bands = std::max(1, std::min(threads, (end - first) / 16));
    // Bands of about equal work: a row costs deflate about a byte for each change of
    // colour along it (where its runs end) and a little for its length.
    std::vector<int64_t> cost(static_cast<size_t>(end - first) + 1, 0);
    for (int y = first; y < end; ++y) {
        const uint8_t* row = &m_pixels[static_cast<size_t>(y) * m_width];
        int64_t changes = m_width / 16;
        for (int x = 1; x < m_width; ++x) changes += row[x] != row[x - 1];
        cost[static_cast<size_t>(y - first) + 1] = cost[static_cast<size_t>(y - first)] + changes;
    }
    std::vector<DeflatedRows> parts(static_cast<size_t>(bands));
    int row = first;
    for (int b = 0; b < bands; ++b) {
        parts[static_cast<size_t>(b)].first = row;
        const int64_t share = cost.back() * (b + 1) / bands;
        while (row < end && (cost[static_cast<size_t>(row - first)] < share || row == parts[static_cast<size_t>(b)].first)) ++row;
        if (b + 1 == bands) row = end;
        parts[static_cast<size_t>(b)].end = row;
    }
    std::vector<std::thread> workers;
    SignalsHeld held; // the workers start with SIGINT and SIGTERM held: the main thread takes them
    for (int b = 1; b < bands; ++b) {
        DeflatedRows& part = parts[static_cast<size_t>(b)];
        workers.emplace_back(deflateBand, std::cref(m_pixels), m_width, std::ref(part), part.end == m_height, takeScratch());
    }
    deflateBand(m_pixels, m_width, parts[0], parts[0].end == m_height, takeScratch());
    for (std::thread& t : workers) t.join();
    return parts;
}

void Image::prepareScratch(int bands) {
    m_scratch.resize(static_cast<size_t>(std::max(0, bands)));
    for (Scratch& scratch : m_scratch) scratch.memory.assign(Scratch::SIZE, 0);
}

Image::Scratch* Image::takeScratch() const {
    const size_t next = m_next_scratch.fetch_add(1);
    return next < m_scratch.size() ? &m_scratch[next] : nullptr;
}

std::vector<uint8_t> Image::png() const {
    return png(deflateRows(0, m_height, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u))));
}

std::vector<uint8_t> Image::png(const std::vector<DeflatedRows>& parts) const {
    uLong adler = 1;
    size_t deflated = 0;
    const size_t row_bytes = static_cast<size_t>(m_width) + 1;
    int row = 0;
    for (const DeflatedRows& part : parts) {
        if (!part.ok || part.first != row) throw Error("cannot compress the picture");
        adler = adler32_combine(adler, part.adler, static_cast<z_off_t>(row_bytes * static_cast<size_t>(part.end - part.first)));
        deflated += part.bytes.size();
        row = part.end;
    }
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
    put32(out, static_cast<uint32_t>(2 + deflated + 4));
    const size_t start = out.size();
    out.insert(out.end(), {'I', 'D', 'A', 'T', 0x78, 0x01}); // deflate, 32 KB window, fastest
    for (const DeflatedRows& part : parts) out.insert(out.end(), part.bytes.begin(), part.bytes.end());
    put32(out, static_cast<uint32_t>(adler));
    put32(out, static_cast<uint32_t>(crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start))));
    chunk(out, "IEND", nullptr, 0);
    return out;
}

} // namespace render
