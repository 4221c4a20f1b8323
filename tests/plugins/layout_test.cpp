// Where the window puts everything, at its smallest, its default and a large size: inside
// the window, nothing over anything else, every control's row inside its group and tall
// enough for its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/varlo/layout.h"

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

} // namespace
