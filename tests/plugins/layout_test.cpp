// Where the window puts everything, at its smallest, its default and a large size: inside
// the window, nothing over anything else, every control's row inside its group and tall
// enough for its text; the preset menu inside the window however many presets it lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/varlo/layout.h"
#include "plugins/varlo/preset_menu.h"

namespace {

using namespace varlo_layout;

bool inside(const Box& inner, const Box& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w + 1e-3f &&
           inner.y + inner.h <= outer.y + outer.h + 1e-3f;
}
bool overlap(const Box& a, const Box& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

TEST(WindowLayout, EverythingInItsPlaceAtEverySize) {
    struct Size {
        float width, height;
    };
    for (const Size size : {Size{kMinimumWidth, kMinimumHeight}, Size{kDefaultWidth, kDefaultHeight}, Size{1800, 1100}}) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        const Layout l = layoutFor(size.width, size.height);
        const Box window{0, 0, size.width, size.height};
        std::vector<std::pair<std::string, Box>> parts = {{"top", l.top}, {"strings", l.strings}, {"keyboard", l.keyboard}};
        for (int g = 0; g < instrument::GROUP_COUNT; ++g) parts.push_back({instrument::groupName(g), l.groups[g]});
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_TRUE(inside(parts[i].second, window)) << parts[i].first;
            EXPECT_GT(parts[i].second.w, 0) << parts[i].first;
            EXPECT_GT(parts[i].second.h, 0) << parts[i].first;
            for (size_t j = i + 1; j < parts.size(); ++j) {
                EXPECT_FALSE(overlap(parts[i].second, parts[j].second)) << parts[i].first << " and " << parts[j].first;
            }
        }
        for (const Box& b : {l.previous, l.preset, l.next, l.settings, l.limit, l.meter[0], l.meter[1]}) {
            EXPECT_TRUE(inside(b, l.top));
        }
        EXPECT_FALSE(overlap(l.next, l.limit));
        EXPECT_FALSE(overlap(l.next, l.settings));
        EXPECT_FALSE(overlap(l.settings, l.limit));
        for (const Box& lane : l.lanes) {
            EXPECT_TRUE(inside(lane, l.strings));
            EXPECT_FALSE(overlap(lane, l.held));
        }
        EXPECT_GE(l.font, 9.0f);
        EXPECT_LE(l.font, 14.0f);
        for (int c = 0; c < instrument::CTL_COUNT; ++c) {
            const int g = instrument::controlInfo(c).group;
            EXPECT_TRUE(inside(l.rows[c], l.groups[g])) << instrument::controlInfo(c).name;
            EXPECT_FALSE(overlap(l.rows[c], l.heads[g])) << instrument::controlInfo(c).name;
            EXPECT_GE(l.rows[c].h, l.font + 2) << instrument::controlInfo(c).name;
            for (int d = c + 1; d < instrument::CTL_COUNT; ++d) {
                EXPECT_FALSE(overlap(l.rows[c], l.rows[d])) << instrument::controlInfo(c).name << " and " << instrument::controlInfo(d).name;
            }
        }
    }
}

// The six groups are all there, once each, in the three columns.
TEST(WindowLayout, TheColumnsHoldEveryGroupOnce) {
    int seen[instrument::GROUP_COUNT] = {};
    for (const auto& column : kColumns) {
        for (int g : column) ++seen[g];
    }
    for (int g = 0; g < instrument::GROUP_COUNT; ++g) EXPECT_EQ(seen[g], 1) << instrument::groupName(g);
}

// The preset menu, with few presets and with more than fit, stays inside the window at
// every size: its rows one under the other down from the first shown, the actions below
// them, the list scrolled no further than its last row.
TEST(WindowLayout, ThePresetMenuFitsTheWindow) {
    for (const float height : {static_cast<float>(kMinimumHeight), static_cast<float>(kDefaultHeight), 1100.0f}) {
        const Layout l = layoutFor(kMinimumWidth, height);
        for (const int rows : {7, 30, 500}) {
            for (const bool removable : {false, true}) {
                for (const int first : {0, 3, 10000}) {
                    SCOPED_TRACE(std::to_string(height) + " high, " + std::to_string(rows) + " rows from " + std::to_string(first) +
                                 (removable ? ", with Delete" : ""));
                    const Menu m = menuFor(l, rows, first, removable);
                    EXPECT_TRUE(inside(m.panel, Box{0, 0, l.width, l.height}));
                    EXPECT_GE(m.panel.w, l.preset.w);
                    EXPECT_GE(m.shown, 1);
                    EXPECT_LE(m.shown, rows);
                    EXPECT_GE(m.first, 0);
                    EXPECT_LE(m.first + m.shown, rows);
                    // All of them where they fit; a full list where they do not.
                    if (first == 0) {
                        EXPECT_EQ(m.first, 0);
                    }
                    if (first == 10000) {
                        EXPECT_EQ(m.first + m.shown, rows);
                    }
                    if (m.shown < rows) {
                        EXPECT_GT(m.panel.h + kMenuRow, l.height - m.panel.y - 6);
                    }
                    for (int i = m.first; i < m.first + m.shown; ++i) {
                        const Box r = m.row(i);
                        EXPECT_TRUE(inside(r, m.list)) << i;
                        EXPECT_EQ(m.rowAt(r.x + 1, r.y + r.h / 2), i);
                    }
                    EXPECT_EQ(m.rowAt(m.save.x + 1, m.save.y + 1), -1);
                    EXPECT_TRUE(inside(m.save, m.panel));
                    EXPECT_FALSE(overlap(m.save, m.list));
                    if (removable) {
                        EXPECT_TRUE(inside(m.remove, m.panel));
                        EXPECT_FALSE(overlap(m.remove, m.save));
                    } else {
                        EXPECT_EQ(m.remove.w, 0);
                    }
                }
            }
        }
    }
}

} // namespace
