// A small picture of at most 256 colours: rectangles, pixels, a 5×7 label font, and PNG
// output (indexed colour, deflated with zlib on several threads).
#ifndef TOOLS_RENDER_IMAGE_H
#define TOOLS_RENDER_IMAGE_H

#include <stdint.h>

#include <atomic>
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
    void set(int x, int y, uint8_t colour);
    void fill(int x, int y, int w, int h, uint8_t colour);
    // Draws `text` with its top-left corner at (x, y), each font pixel `scale` wide.
    void text(int x, int y, const std::string& text, uint8_t colour, int scale);
    static int textWidth(const std::string& text, int scale) { return static_cast<int>(text.size()) * 6 * scale - scale; }
    // The whole picture as a PNG file's bytes.
    std::vector<uint8_t> png() const;

    // The same in two steps, for rows that are done before others: rows [first, end)
    // filtered and deflated in bands on up to `threads` threads, then a file of parts
    // that cover every row in order.
    struct DeflatedRows {
        int first = 0, end = 0;
        std::vector<uint8_t> bytes;
        unsigned long adler = 1;
        bool ok = false;
    };
    std::vector<DeflatedRows> deflateRows(int first, int end, int threads) const;
    std::vector<uint8_t> png(const std::vector<DeflatedRows>& parts) const;

    // Memory for the deflating of `bands` bands (zlib's state and an output buffer),
    // made and its pages touched ahead of time, while there is time: on a busy machine,
    // threads that touch fresh pages at once wait on each other. Bands past those take
    // their own.
    struct Scratch {
        static constexpr size_t OUTPUT = 65536, SIZE = 320 * 1024 + OUTPUT;
        std::vector<uint8_t> memory;
        size_t used = 0;
    };
    void prepareScratch(int bands);

private:
    Scratch* takeScratch() const;

    int m_width, m_height;
    std::vector<Colour> m_palette;
    std::vector<uint8_t> m_pixels;
    mutable std::vector<Scratch> m_scratch;
    mutable std::atomic<size_t> m_next_scratch{0};
};

} // namespace render

#endif
