// A small RGB picture: rectangles, pixels, a 5×7 label font, and PNG output (zlib, on several threads).
#ifndef TOOLS_RENDER_IMAGE_H
#define TOOLS_RENDER_IMAGE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace render {

struct Colour {
    uint8_t r, g, b;
};

class Image {
public:
    Image(int width, int height, Colour background);
    int width() const { return m_width; }
    int height() const { return m_height; }
    void set(int x, int y, Colour c);
    void blend(int x, int y, Colour c, double alpha);
    void fill(int x, int y, int w, int h, Colour c);
    // Draws `text` with its top-left corner at (x, y), each font pixel `scale` wide.
    void text(int x, int y, const std::string& text, Colour c, int scale);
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

private:
    int m_width, m_height;
    std::vector<uint8_t> m_rgb;
};

} // namespace render

#endif
