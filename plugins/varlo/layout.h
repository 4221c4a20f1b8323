// Where the window puts everything, in logical pixels (the window's pixels divided by its
// scale factor), and the colours it paints them in. A pure function of the size, so that
// the window and its test under Xvfb place the same boxes.
#ifndef PLUGINS_VARLO_LAYOUT_H
#define PLUGINS_VARLO_LAYOUT_H

#include <stdint.h>

#include <algorithm>

#include "instrument/instrument.h"

namespace varlo_layout {

constexpr int kDefaultWidth = 960, kDefaultHeight = 640;
constexpr int kMinimumWidth = 720, kMinimumHeight = 480;

struct Box {
    float x = 0, y = 0, w = 0, h = 0;
    bool contains(double px, double py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

struct Rgb {
    uint8_t r, g, b;
};

// Dark, with one hue per group, so that a player finds a group by its colour.
constexpr Rgb kBackground = {21, 23, 27};
constexpr Rgb kPanel = {32, 35, 41};
constexpr Rgb kRow = {44, 48, 56};
constexpr Rgb kText = {222, 225, 230};
constexpr Rgb kDimText = {140, 146, 156};
constexpr Rgb kGroupHue[instrument::GROUP_COUNT] = {
    {232, 160, 64},  // bow: amber
    {64, 190, 178},  // string: teal
    {186, 122, 222}, // bridge and body: violet
    {92, 164, 240},  // expression and vibrato: blue
    {124, 200, 100}, // voices: green
    {232, 96, 96},   // output: red
};
constexpr Rgb kLimit = {255, 72, 48};
constexpr Rgb kWhiteKey = {214, 216, 220};
constexpr Rgb kBlackKey = {12, 13, 15};

// The groups in three columns of two, each column read from the top.
constexpr int kColumns[3][2] = {{instrument::GROUP_BOW, instrument::GROUP_STRING},
                                {instrument::GROUP_BODY, instrument::GROUP_OUTPUT},
                                {instrument::GROUP_EXPRESSION, instrument::GROUP_VOICES}};

// The keyboard's keys: four octaves from C2.
constexpr int kLowestKey = 36, kKeys = 48;

struct Layout {
    float width = 0, height = 0;
    Box top;                                            // the bar with the name, the presets and the meter
    Box preset, previous, next;                         // the preset's name (opens the menu) and its neighbours
    Box settings;                                       // the standalone program's settings (MIDI inputs, audio)
    Box meter[2], limit;                                // the output's two channels and the limiter's lamp
    Box strings;                                        // the picture of the strings
    Box lanes[instrument::Instrument::kWatchedStrings]; // one a string, the drone last
    Box held;                                           // the notes held
    Box groups[instrument::GROUP_COUNT], heads[instrument::GROUP_COUNT];
    Box rows[instrument::CTL_COUNT]; // one a control, inside its group
    Box keyboard;
    float font = 12; // the rows' text size
};

inline int controlsIn(int group) {
    int n = 0;
    for (int c = 0; c < instrument::CTL_COUNT; ++c) n += instrument::controlInfo(c).group == group;
    return n;
}

inline Layout layoutFor(float width, float height) {
    constexpr float kPad = 6, kTop = 32, kHead = 1.3f;
    Layout l;
    l.width = width;
    l.height = height;
    l.top = {0, 0, width, kTop};
    l.previous = {112, 5, 22, kTop - 10};
    l.preset = {l.previous.x + l.previous.w + 4, 5, 230, kTop - 10};
    l.next = {l.preset.x + l.preset.w + 4, 5, 22, kTop - 10};
    l.settings = {l.next.x + l.next.w + 10, 5, 56, kTop - 10};
    l.limit = {width - kPad - 200 - 6 - 46, 7, 46, kTop - 14};
    l.meter[0] = {width - kPad - 200, 7, 200, (kTop - 16) / 2};
    l.meter[1] = {width - kPad - 200, 7 + (kTop - 16) / 2 + 2, 200, (kTop - 16) / 2};

    const float strings_h = std::min(110.0f, std::max(64.0f, height * 0.16f));
    l.strings = {kPad, kTop + kPad, width - 2 * kPad, strings_h};
    const float held_w = std::max(140.0f, l.strings.w * 0.2f);
    l.held = {l.strings.x + l.strings.w - held_w, l.strings.y, held_w, strings_h};
    const int lanes = instrument::Instrument::kWatchedStrings;
    const float lane_w = (l.strings.w - held_w - kPad * lanes) / lanes;
    for (int i = 0; i < lanes; ++i) l.lanes[i] = {l.strings.x + i * (lane_w + kPad), l.strings.y, lane_w, strings_h};

    const float keys_h = std::min(84.0f, std::max(44.0f, height * 0.11f));
    l.keyboard = {kPad, height - kPad - keys_h, width - 2 * kPad, keys_h};

    // One row height for every column, from the fullest column.
    const float area_y = l.strings.y + strings_h + kPad, area_h = l.keyboard.y - kPad - area_y;
    float units = 0;
    for (const auto& column : kColumns) {
        units = std::max(units, static_cast<float>(controlsIn(column[0]) + controlsIn(column[1])) + 2 * kHead);
    }
    const float unit = (area_h - kPad) / units;
    l.font = std::min(14.0f, std::max(9.0f, unit * 0.6f));
    const float column_w = (width - 4 * kPad) / 3;
    for (int col = 0; col < 3; ++col) {
        float y = area_y;
        for (int k = 0; k < 2; ++k) {
            const int g = kColumns[col][k];
            const float h = k == 1 ? area_y + area_h - y : (controlsIn(g) + kHead) * unit;
            l.groups[g] = {kPad + col * (column_w + kPad), y, column_w, h};
            l.heads[g] = {l.groups[g].x, y, column_w, kHead * unit};
            float row_y = y + kHead * unit;
            for (int c = 0; c < instrument::CTL_COUNT; ++c) {
                if (instrument::controlInfo(c).group != g) continue;
                l.rows[c] = {l.groups[g].x + 4, row_y + 1, column_w - 8, unit - 2};
                row_y += unit;
            }
            y += h + kPad;
        }
    }
    return l;
}

} // namespace varlo_layout

#endif
