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

Image::Image(int width, int height, Colour background)
    : m_width(width), m_height(height), m_rgb(static_cast<size_t>(width) * height * 3) {
    fill(0, 0, width, height, background);
}

void Image::set(int x, int y, Colour c) {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return;
    uint8_t* p = &m_rgb[(static_cast<size_t>(y) * m_width + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

void Image::blend(int x, int y, Colour c, double alpha) {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return;
    uint8_t* p = &m_rgb[(static_cast<size_t>(y) * m_width + x) * 3];
    const uint8_t channels[3] = {c.r, c.g, c.b};
    for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>(p[i] + (channels[i] - p[i]) * alpha + 0.5);
}

void Image::fill(int x, int y, int w, int h, Colour c) {
    const int left = std::max(0, x), right = std::min(m_width, x + w);
    for (int j = std::max(0, y); j < std::min(m_height, y + h); ++j) {
        uint8_t* p = &m_rgb[(static_cast<size_t>(j) * m_width + left) * 3];
        for (int i = left; i < right; ++i, p += 3) {
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
}

void Image::text(int x, int y, const std::string& text, Colour c, int scale) {
    for (size_t k = 0; k < text.size(); ++k) {
        const Glyph* g = glyph(text[k]);
        if (g == nullptr) continue;
        const int left = x + static_cast<int>(k) * 6 * scale;
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (g->rows[row][col] == '#') fill(left + col * scale, y + row * scale, scale, scale, c);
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

// One band of rows, "sub"-filtered (the picture's runs and ramps become zeros and
// constants, which run-length deflate takes fastest, the file 5% above zlib's fastest
// full search) and deflated on its own: a raw deflate stream
// that ends on a byte (Z_SYNC_FLUSH), or the final one (Z_FINISH).
void deflateBand(const std::vector<uint8_t>& rgb, int width, Image::DeflatedRows& band, bool last) {
    const size_t row_bytes = static_cast<size_t>(width) * 3;
    std::vector<uint8_t> filtered((row_bytes + 1) * static_cast<size_t>(band.end - band.first));
    uint8_t* out = filtered.data();
    for (int y = band.first; y < band.end; ++y) {
        const uint8_t* row = &rgb[static_cast<size_t>(y) * row_bytes];
        *out++ = 1; // filter type "sub": each byte less the one a pixel to its left
        std::copy(row, row + 3, out);
        for (size_t i = 3; i < row_bytes; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - 3]);
        out += row_bytes;
    }
    band.adler = adler32(1L, filtered.data(), static_cast<uInt>(filtered.size()));
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return;
    band.bytes.resize(deflateBound(&z, static_cast<uLong>(filtered.size())) + 16);
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    z.next_out = band.bytes.data();
    z.avail_out = static_cast<uInt>(band.bytes.size());
    const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    band.ok = last ? status == Z_STREAM_END : status == Z_OK && z.avail_in == 0;
    band.bytes.resize(band.bytes.size() - z.avail_out);
    deflateEnd(&z);
}

} // namespace

// Bands of rows deflated on threads of their own and joined into one zlib stream (the
// adler-32 sums combined), as parallel gzip does: with libpng's single stream the demo's
// picture took 35 ms at its fastest setting, several times the render's own budget for it.
std::vector<Image::DeflatedRows> Image::deflateRows(int first, int end, int threads) const {
    const int bands = std::max(1, std::min(threads, (end - first) / 16));
    std::vector<DeflatedRows> parts(static_cast<size_t>(bands));
    for (int b = 0; b < bands; ++b) {
        parts[static_cast<size_t>(b)].first = first + (end - first) * b / bands;
        parts[static_cast<size_t>(b)].end = first + (end - first) * (b + 1) / bands;
    }
    std::vector<std::thread> workers;
    SignalsHeld held; // the workers start with SIGINT and SIGTERM held: the main thread takes them
    for (int b = 1; b < bands; ++b) {
        DeflatedRows& part = parts[static_cast<size_t>(b)];
        workers.emplace_back(deflateBand, std::cref(m_rgb), m_width, std::ref(part), part.end == m_height);
    }
    deflateBand(m_rgb, m_width, parts[0], parts[0].end == m_height);
    for (std::thread& t : workers) t.join();
    return parts;
}

std::vector<uint8_t> Image::png() const {
    return png(deflateRows(0, m_height, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u))));
}

std::vector<uint8_t> Image::png(const std::vector<DeflatedRows>& parts) const {
    std::vector<uint8_t> stream = {0x78, 0x01}; // deflate, 32 KB window, fastest
    uLong adler = 1;
    const size_t row_bytes = static_cast<size_t>(m_width) * 3 + 1;
    int row = 0;
    for (const DeflatedRows& part : parts) {
        if (!part.ok || part.first != row) throw Error("cannot compress the picture");
        stream.insert(stream.end(), part.bytes.begin(), part.bytes.end());
        adler = adler32_combine(adler, part.adler, static_cast<z_off_t>(row_bytes * static_cast<size_t>(part.end - part.first)));
        row = part.end;
    }
    if (row != m_height) throw Error("cannot compress the picture");
    put32(stream, static_cast<uint32_t>(adler));

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    put32(header, static_cast<uint32_t>(m_width));
    put32(header, static_cast<uint32_t>(m_height));
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8-bit RGB, deflate, filters per row, no interlace
    chunk(out, "IHDR", header.data(), header.size());
    chunk(out, "IDAT", stream.data(), stream.size());
    chunk(out, "IEND", nullptr, 0);
    return out;
}

} // namespace render
