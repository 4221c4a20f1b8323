// The standalone program's settings panel (settings.h): opened from the top bar's button
// over the strings and the controls, closed by the button or Escape.
#ifndef PLUGINS_VARLO_SETTINGS_PANEL_H
#define PLUGINS_VARLO_SETTINGS_PANEL_H

#include <string>

#include "NanoVG.hpp"
#include "layout.h"
#include "settings.h"

namespace varlo_settings {

class SettingsPanel {
public:
    bool isOpen() const { return m_open; }
    // Opens it (reading the server at once) or closes it.
    void toggle();
    void close() { m_open = false; }

    // Each true when the panel took the event (any press on it while it is open; only the
    // left button's act).
    bool press(const varlo_layout::Layout& l, double x, double y, bool left);
    bool scroll(const varlo_layout::Layout& l, double x, double y, float notches);
    // True when the panel has something new to draw (it reads the server twice a second).
    bool idle();
    void draw(DGL_NAMESPACE::NanoVG& vg, const varlo_layout::Layout& l);

private:
    void label(DGL_NAMESPACE::NanoVG& vg, float x, float y, const std::string& s, varlo_layout::Rgb c, float size, int align);
    void box(DGL_NAMESPACE::NanoVG& vg, const varlo_layout::Box& b, varlo_layout::Rgb c, float alpha = 1, float radius = 0);
    void drawJack(DGL_NAMESPACE::NanoVG& vg, const PanelLayout& p, const Settings& s);
    void drawNative(DGL_NAMESPACE::NanoVG& vg, const PanelLayout& p, const Settings& s);
    void drawBuffers(DGL_NAMESPACE::NanoVG& vg, const PanelLayout& p, const Snapshot& now);

    bool m_open = false;
    double m_looked = 0;                             // when the server was last read
    int m_first_source = 0, m_first_destination = 0; // the lists' scroll
};

} // namespace varlo_settings

#endif
