#include "tools/render/image.h"

#include <string.h>

#include <png.h>
#include <zlib.h>

#include "tools/render/error.h"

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
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) set(i, j, c);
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

struct PngOutput {
    std::vector<uint8_t>* bytes;
    bool out_of_memory;
};

extern "C" void appendPngBytes(png_structp png, png_bytep data, size_t length) {
    PngOutput* output = static_cast<PngOutput*>(png_get_io_ptr(png));
    try {
        output->bytes->insert(output->bytes->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        output->out_of_memory = true;
        png_error(png, "out of memory");
    }
}

extern "C" void flushNothing(png_structp) {}

// libpng reports a failure by longjmp back here: nothing between the setjmp and the
// calls that may jump has a destructor to skip. Returns libpng's message, or null.
const char* writePng(png_structp png, png_infop info, PngOutput* output, int width, int height,
                     const uint8_t* const* rows) {
    if (setjmp(png_jmpbuf(png))) return output->out_of_memory ? "out of memory" : "libpng failed";
    png_set_write_fn(png, output, appendPngBytes, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The picture is mostly runs and smooth ramps: the "up" filter and run-length
    // deflate make it about as small as the slow settings do, many times faster.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_strategy(png, Z_RLE);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows));
    png_write_end(png, info);
    return nullptr;
}

} // namespace

std::vector<uint8_t> Image::png() const {
    std::vector<uint8_t> out;
    std::vector<const uint8_t*> rows(static_cast<size_t>(m_height));
    for (int y = 0; y < m_height; ++y) rows[static_cast<size_t>(y)] = &m_rgb[static_cast<size_t>(y) * m_width * 3];
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        throw std::bad_alloc();
    }
    PngOutput output{&out, false};
    const char* failure = writePng(png, info, &output, m_width, m_height, rows.data());
    png_destroy_write_struct(&png, &info);
    if (failure != nullptr) throw Error(std::string("cannot make the picture: ") + failure);
    return out;
}

} // namespace render
