// The window's screenshots, as its tests read them: xwd's dump of one X window read into
// 8-bit RGB, and the checks of what the window shows against where its layout
// (plugins/varlo/layout.h) puts each part.
#ifndef TESTS_SUPPORT_WINDOW_SCREENSHOT_H
#define TESTS_SUPPORT_WINDOW_SCREENSHOT_H

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugins/varlo/layout.h"
#include "tests/support/children.h"

namespace window_screenshot {

using namespace varlo_layout;

struct Image {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;
    Rgb at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

inline uint32_t bigEndian(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// xwd's format (the X Window Dump): a header of big-endian 32-bit fields, the colour map,
// then the rows.
inline bool readXwd(const std::string& path, Image& image, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    const std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const unsigned char* b = reinterpret_cast<const unsigned char*>(d.data());
    if (d.size() < 100) return error = "no screenshot in " + path, false;
    auto field = [&](int i) { return bigEndian(b + 4 * i); };
    const uint32_t header = field(0), width = field(4), height = field(5), byte_order = field(7), bits = field(11),
                   line = field(12), red = field(14), green = field(15), blue = field(16), colours = field(19);
    if (field(1) != 7 || field(2) != 2 || bits != 32) return error = "not a 32-bit ZPixmap dump", false;
    const size_t offset = header + size_t(colours) * 12;
    if (d.size() < offset + size_t(line) * height) return error = "a short screenshot", false;
    auto shift = [](uint32_t mask) {
        int s = 0;
        while (mask != 0 && !(mask & 1)) {
            mask >>= 1;
            ++s;
        }
        return s;
    };
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.pixels.resize(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const unsigned char* p = b + offset + size_t(y) * line + 4 * x;
            const uint32_t v = byte_order == 0 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                                               : bigEndian(p);
            image.pixels[size_t(y) * width + x] = {static_cast<uint8_t>((v & red) >> shift(red)),
                                                   static_cast<uint8_t>((v & green) >> shift(green)),
                                                   static_cast<uint8_t>((v & blue) >> shift(blue))};
        }
    }
    return true;
}

// The X window `window` (an id as xdotool and xwininfo write it) dumped by `xwd` to `path`
// and read back; a failure is the test's.
inline Image screenshot(const std::string& xwd, const std::string& window, const std::string& path) {
    remove(path.c_str());
    children::output(xwd + " -silent -id " + window + " -out " + path);
    Image image;
    std::string error;
    EXPECT_TRUE(readXwd(path, image, error)) << error;
    return image;
}

inline bool near(Rgb a, Rgb b, int tolerance) {
    return abs(a.r - b.r) <= tolerance && abs(a.g - b.g) <= tolerance && abs(a.b - b.b) <= tolerance;
}
inline Rgb blend(Rgb over, Rgb under, double alpha) {
    auto mix = [&](int o, int u) { return static_cast<uint8_t>(lround(o * alpha + u * (1 - alpha))); };
    return {mix(over.r, under.r), mix(over.g, under.g), mix(over.b, under.b)};
}

// The share of a box's pixels close to any of `colours`.
inline double shareOf(const Image& image, const Box& box, std::vector<Rgb> colours, int tolerance = 10) {
    long hits = 0, all = 0;
    for (int y = static_cast<int>(box.y); y < static_cast<int>(box.y + box.h) && y < image.height; ++y) {
        for (int x = static_cast<int>(box.x); x < static_cast<int>(box.x + box.w) && x < image.width; ++x) {
            ++all;
            for (Rgb c : colours) {
                if (near(image.at(x, y), c, tolerance)) {
                    ++hits;
                    break;
                }
            }
        }
    }
    return all > 0 ? static_cast<double>(hits) / all : 0.0;
}

// How far a control's bar is filled: the share of a line near the top of its row (above
// its text) in its group's colour, drawn at half strength or stronger under the mouse.
// `scale`: the window's scale factor (its pixels to the layout's).
inline double filled(const Image& image, const Layout& l, int control, float scale = 1) {
    const Box& r = l.rows[control];
    const Rgb hue = kGroupHue[instrument::controlInfo(control).group];
    const Box line{(r.x + 3) * scale, (r.y + 2) * scale, (r.w - 6) * scale, 1};
    return shareOf(image, line, {blend(hue, kRow, 0.5), blend(hue, kRow, 0.75)}, 12);
}

// How many of the string panels (not the drone's) light in the bow's colour: a key held.
inline int litStrings(const Image& image, const Layout& l) {
    int lit = 0;
    for (int i = 0; i < instrument::Instrument::kWatchedStrings - 1; ++i) {
        lit += shareOf(image, l.lanes[i], {kGroupHue[instrument::GROUP_BOW]}, 8) > 0.05;
    }
    return lit;
}

// The window as the layout for the screenshot's size places it: not blank (a dark
// background, many colours), every group a panel with its colour at its head and in its
// bars and no other group's colour, the keyboard white and black, the strings' panels.
inline void expectEveryGroupWhereTheLayoutPutsIt(const Image& image) {
    std::vector<bool> seen(1 << 15);
    int colours = 0;
    for (Rgb p : image.pixels) {
        const size_t key = size_t(p.r >> 3) << 10 | size_t(p.g >> 3) << 5 | (p.b >> 3);
        if (!seen[key]) ++colours;
        seen[key] = true;
    }
    EXPECT_GT(colours, 200);
    const Layout l = layoutFor(static_cast<float>(image.width), static_cast<float>(image.height));
    EXPECT_GT(shareOf(image, l.top, {kPanel}), 0.5);
    for (int g = 0; g < instrument::GROUP_COUNT; ++g) {
        const Rgb hue = kGroupHue[g];
        const Box& panel = l.groups[g];
        SCOPED_TRACE(instrument::groupName(g));
        // The panel and its rows fill most of the group's box.
        EXPECT_GT(shareOf(image, panel, {kPanel, kRow}), 0.35);
        // Its head's stripe is its colour, and its name is written in it.
        EXPECT_GT(shareOf(image, Box{l.heads[g].x, l.heads[g].y + 2, 3, l.heads[g].h - 4}, {hue}), 0.9);
        EXPECT_GT(shareOf(image, Box{l.heads[g].x + 8, l.heads[g].y, 120, l.heads[g].h}, {hue}, 60), 0.005);
        // Its rows: the row colour, its bars in its colour, no other group's colour.
        double bars = 0;
        for (int c = 0; c < instrument::CTL_COUNT; ++c) {
            if (instrument::controlInfo(c).group != g) continue;
            EXPECT_GT(shareOf(image, l.rows[c], {kRow, blend(hue, kRow, 0.5)}, 12), 0.5) << instrument::controlInfo(c).name;
            bars += filled(image, l, c);
        }
        EXPECT_GT(bars, 0.05);
        for (int other = 0; other < instrument::GROUP_COUNT; ++other) {
            if (other == g) continue;
            EXPECT_LT(shareOf(image, panel, {blend(kGroupHue[other], kRow, 0.5)}, 6), 0.01) << instrument::groupName(other);
        }
    }
    EXPECT_GT(shareOf(image, l.keyboard, {kWhiteKey}, 12), 0.4);
    EXPECT_GT(shareOf(image, l.keyboard, {kBlackKey}, 12), 0.1);
    for (const Box& lane : l.lanes) EXPECT_GT(shareOf(image, lane, {kPanel}), 0.7);
}

} // namespace window_screenshot

#endif
