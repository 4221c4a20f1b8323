// A small picture of at most 256 colours: rectangles, pixels, a 5×7 label font, and PNG
// output (indexed colour, deflated with zlib in bands of rows, on several threads).
#ifndef TOOLS_RENDER_IMAGE_H
#define TOOLS_RENDER_IMAGE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace render {

struct Colour {
    uint8_t r, g, b;
};

class Image {
public:
    // Every pixel is an index into `palette` (at most 256 colours), at first `background`.
    Image(int width, int height, std::vector<Colour> palette, uint8_t background);
    int width() const { return m_width; }
    int height() const { return m_height; }
    const std::vector<Colour>& palette() const { return m_palette; }
    uint8_t at(int x, int y) const { return m_pixels[static_cast<size_t>(y) * m_width + x]; }
    // Row y's pixels, for loops over many of them (no bounds checked).
    uint8_t* row(int y) { return &m_pixels[static_cast<size_t>(y) * m_width]; }
    const uint8_t* row(int y) const { return &m_pixels[static_cast<size_t>(y) * m_width]; }
    void set(int x, int y, uint8_t colour);
    void fill(int x, int y, int w, int h, uint8_t colour);
    // Draws `text` with its top-left corner at (x, y), each font pixel `scale` wide.
    void text(int x, int y, const std::string& text, uint8_t colour, int scale);
    static int textWidth(const std::string& text, int scale) { return static_cast<int>(text.size()) * 6 * scale - scale; }
    // The picture as a PNG file's bytes, from parts that cover every row in order
    // (RowDeflater's).
    struct DeflatedRows {
        int first = 0, end = 0;
        std::vector<uint8_t> bytes;
        unsigned long adler = 1;
        bool ok = false;
    };
    std::vector<uint8_t> png(const std::vector<DeflatedRows>& parts) const;

private:
    int m_width, m_height;
    std::vector<Colour> m_palette;
    std::vector<uint8_t> m_pixels;
};

// zlib's state for deflating bands of a picture's rows one after another, on one thread:
// each band its own raw deflate stream, joined into the picture's one stream as parallel
// gzip does. Its memory is made and its pages touched when it is made (ahead of time: on
// a busy machine, threads that touch fresh pages at once wait on each other).
class RowDeflater {
public:
    static constexpr size_t MEMORY = 192 * 1024;
    // In `memory`, MEMORY bytes that are ours while we are; or in our own.
    explicit RowDeflater(uint8_t* memory = nullptr); // throws std::bad_alloc
    ~RowDeflater();
    RowDeflater(const RowDeflater&) = delete;
    RowDeflater& operator=(const RowDeflater&) = delete;
    // Rows [band.first, band.end) of `image` into band (its ok false on failure).
    void deflate(const Image& image, Image::DeflatedRows& band);

private:
    static constexpr size_t OUTPUT = 16384, STATE = MEMORY - OUTPUT;
    std::vector<uint8_t> m_own;
    uint8_t* m_memory; // zlib's state, then the output buffer
    size_t m_used = 0;
    struct Stream;
    std::unique_ptr<Stream> m_stream;
    static void* alloc(void* opaque, unsigned items, unsigned size);
    static void release(void* opaque, void* p);
};

} // namespace render

#endif
