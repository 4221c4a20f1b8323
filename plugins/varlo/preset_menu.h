// Where the preset menu puts its rows: under the preset's name, Default and the factory
// presets, then (under a divider) the player's own, scrolled where they do not all fit
// above the window's bottom; below them, always in sight, "Save as…" and, while one of the
// player's presets is current, "Delete". A pure function of the layout, so that the window
// and its test under Xvfb place the same rows.
#ifndef PLUGINS_VARLO_PRESET_MENU_H
#define PLUGINS_VARLO_PRESET_MENU_H

#include <algorithm>

#include "layout.h"

namespace varlo_layout {

constexpr float kMenuRow = 22, kMenuWidth = 300;

struct Menu {
    Box panel;     // all of it
    Box list;      // the rows shown
    int rows = 0;  // rows in all
    int shown = 0; // rows that fit in the list
    int first = 0; // the first row shown
    Box save;      // "Save as…"
    Box remove;    // "Delete" (zero-sized when not offered)
    bool shows(int row) const { return row >= first && row < first + shown; }
    Box row(int i) const { return {list.x, list.y + static_cast<float>(i - first) * kMenuRow, list.w, kMenuRow}; }
    // The row under a point of the list, or -1.
    int rowAt(double x, double y) const {
        if (!list.contains(x, y)) return -1;
        const int i = first + static_cast<int>((y - list.y) / kMenuRow);
        return i < first + shown ? i : -1;
    }
};

// `first`: the row the menu would start with; it is moved so that the list is full.
inline Menu menuFor(const Layout& l, int rows, int first, bool removable) {
    Menu m;
    const int actions = removable ? 2 : 1;
    const float x = l.preset.x, y = l.preset.y + l.preset.h + 2;
    const float w = std::max(l.preset.w, std::min(kMenuWidth, l.width - x - 6));
    const float room = l.height - 6 - y - actions * kMenuRow;
    m.rows = rows;
    m.shown = std::max(1, std::min(rows, static_cast<int>(room / kMenuRow)));
    m.first = std::max(0, std::min(first, rows - m.shown));
    m.list = {x, y, w, static_cast<float>(m.shown) * kMenuRow};
    m.save = {x, m.list.y + m.list.h, w, kMenuRow};
    m.remove = removable ? Box{x, m.save.y + kMenuRow, w, kMenuRow} : Box{x, m.save.y + kMenuRow, 0, 0};
    m.panel = {x, y, w, m.list.h + actions * kMenuRow};
    return m;
}

} // namespace varlo_layout

#endif
