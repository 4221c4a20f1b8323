// The instrument's window: every control in its group as a bar with its value and unit,
// the presets, a picture of the strings and the output, and a keyboard to play. It draws
// with NanoVG in logical pixels (layout.h) scaled by the window's scale factor.
//
// The window reads the audio side only through the framework's parameters and the one
// ring of pictures (watch.h), which it reaches through what its binary is handed
// (watchOf): the framework's formats run window and plug-in in one process; the LV2
// window reaches the ring only where its host gives it the instance (lv2/ui.cpp).
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#endif

#include <chrono>
#include <string>
#include <thread>

#include "DistrhoPluginUtils.hpp"
#include "DistrhoUI.hpp"
#include "instrument/instrument.h"
#include "layout.h"
#include "watch.h"

START_NAMESPACE_DISTRHO

namespace {

using instrument::CTL_COUNT;
using namespace varlo_layout;

constexpr uint32_t kDoubleClickMs = 350; // two presses on one control this close reset it
constexpr double kTooltipSeconds = 0.6;  // hover this long for a control's description
constexpr float kFine = 0.1f;            // Shift or Ctrl: a tenth of the speed
constexpr double kMeterFall = 0.85;      // per picture, about 9 dB a tenth of a second
constexpr double kLimitHold = 0.4;       // seconds the limiter's lamp stays lit

double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int choiceCount(const instrument::ControlInfo& c) {
    int n = 1;
    for (const char* p = c.choices; *p != '\0'; ++p) n += *p == '|';
    return n;
}

// The `index`th label of a choice control.
std::string choiceLabel(const instrument::ControlInfo& c, int index) {
    const char* label = c.choices;
    for (int i = 0; i < index && label != nullptr; ++i) {
        label = strchr(label, '|');
        if (label != nullptr) ++label;
    }
    if (label == nullptr) return "?";
    const char* end = strchr(label, '|');
    return end != nullptr ? std::string(label, end) : std::string(label);
}

// A value as a player reads it: as many decimals as its range needs, and its unit.
std::string valueText(int control, float value) {
    const instrument::ControlInfo& c = instrument::controlInfo(control);
    if (c.choices != nullptr) return choiceLabel(c, static_cast<int>(value + 0.5f));
    const float range = c.maximum - c.minimum;
    const int decimals = range >= 200 ? 0 : range >= 20 ? 1
                                                        : 2;
    char text[48];
    snprintf(text, sizeof text, "%.*f%s%s", decimals, static_cast<double>(value), c.unit[0] != '\0' ? " " : "", c.unit);
    return text;
}

std::string noteName(int key) {
    static const char* const kNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return std::string(kNames[key % 12]) + std::to_string(key / 12 - 1);
}

float presetValue(int preset, int control) {
    if (preset >= 0) {
        const instrument::Preset& p = instrument::preset(preset);
        for (int i = 0; i < p.count; ++i) {
            if (p.values[i].control == control) return p.values[i].value;
        }
    }
    return instrument::controlInfo(control).fallback;
}

bool isBlack(int key) { return (0x54A >> (key % 12)) & 1; } // C# D# F# G# A#

// The computer keyboard's two rows of notes, as trackers lay them out: Z to M from C3,
// Q to P from C4, the black keys on the row above each.
int keyNote(uint key) {
    static const char kLower[] = "zsxdcvgbhnjm,l.";
    static const char kUpper[] = "q2w3er5t6y7ui9o0p";
    if (key == 0 || key > 127) return -1;
    if (const char* p = strchr(kLower, static_cast<int>(key))) return 48 + static_cast<int>(p - kLower);
    if (const char* p = strchr(kUpper, static_cast<int>(key))) return 60 + static_cast<int>(p - kUpper);
    return -1;
}

// The standalone program keeps its controls between runs, as SYMBOL=VALUE lines in
// $XDG_CONFIG_HOME/varlo/state (~/.config/varlo/state without it; %APPDATA%\varlo\state
// on Windows).
std::string statePath() {
#ifdef _WIN32
    const char* appdata = getenv("APPDATA");
    return appdata != nullptr && appdata[0] != '\0' ? std::string(appdata) + "/varlo/state" : "";
#else
    const char* config = getenv("XDG_CONFIG_HOME");
    std::string folder;
    if (config != nullptr && config[0] == '/') folder = config;
    else if (const char* home = getenv("HOME")) folder = std::string(home) + "/.config";
    else return "";
    return folder + "/varlo/state";
#endif
}

bool makeFolder(const std::string& path) {
#ifdef _WIN32
    return _mkdir(path.c_str()) == 0 || errno == EEXIST;
#else
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
#endif
}

// Puts `from` in the place of `to` in one step, so that `to` is whole before and after.
bool replaceFile(const std::string& from, const std::string& to) {
#ifdef _WIN32
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return rename(from.c_str(), to.c_str()) == 0;
#endif
}

bool isStandalone() { return strstr(getPluginFormatName(), "Standalone") != nullptr; }

} // namespace

class VarloUI : public UI {
public:
    VarloUI() : UI(kDefaultWidth, kDefaultHeight) {
        for (int c = 0; c < CTL_COUNT; ++c) m_values[c] = instrument::controlInfo(c).fallback;
        // No string plays a note until a picture says so (a window without pictures never hears).
        for (instrument::Instrument::StringView& s : m_picture.strings) s.note = -1;
        loadSharedResources();
        const double scale = getScaleFactor();
        if (scale != 1.0) setSize(static_cast<uint>(kDefaultWidth * scale), static_cast<uint>(kDefaultHeight * scale));
        setGeometryConstraints(static_cast<uint>(kMinimumWidth * scale), static_cast<uint>(kMinimumHeight * scale), false,
                               false);
        m_watch = varlo_watch::watchOf(getPluginInstancePointer());
        bool expected = false;
        m_watching = m_watch != nullptr && m_watch->watched.compare_exchange_strong(expected, true);
        varlo_watch::Picture stale;
        while (m_watching && m_watch->pictures.pop(stale)) {
        }
        m_standalone = isStandalone();
        m_restore = m_standalone;
    }

    ~VarloUI() override {
        if (m_watching) m_watch->watched.store(false);
        if (m_standalone && !m_restore) saveState();
    }

protected:
    // ---- from the host ----

    void parameterChanged(uint32_t index, float value) override {
        if (index >= CTL_COUNT) return;
        m_values[index] = value;
        repaint();
    }

    // The plug-in loads a program as every control at its default and then the preset's
    // values; the host (or the standalone program) may not send each value back.
    void programLoaded(uint32_t index) override {
        if (index >= static_cast<uint32_t>(instrument::presetCount())) return;
        m_program = static_cast<int>(index);
        for (int c = 0; c < CTL_COUNT; ++c) m_values[c] = presetValue(m_program, c);
        repaint();
    }

    void stateChanged(const char*, const char*) override {}

    // ---- the picture ----

    void uiIdle() override {
        // Without a display there is no window, and the standalone program's loop, which
        // otherwise waits for the window's events, would spin: it plays on, unseen, at
        // the pace of this wait instead.
        if (getContext() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (m_restore) {
            // After the standalone program has loaded its first program into the plug-in.
            m_restore = false;
            restoreState();
        }
        bool changed = false;
        if (m_watching) {
            varlo_watch::Picture picture;
            double peak[2] = {m_meter[0] * kMeterFall, m_meter[1] * kMeterFall};
            bool any = false;
            while (m_watch->pictures.pop(picture)) {
                any = true;
                m_picture = picture;
                for (int c = 0; c < 2; ++c) peak[c] = std::max(peak[c], static_cast<double>(picture.peak[c]));
                if (picture.limited) m_limited_at = secondsNow();
            }
            // Also while the meter falls and until the lamp goes out, when no more come.
            const double lit = secondsNow() - m_limited_at;
            if (any || m_meter[0] > 1e-4 || m_meter[1] > 1e-4 || (lit >= 0 && lit < kLimitHold + 0.1)) changed = true;
            m_meter[0] = peak[0];
            m_meter[1] = peak[1];
        }
        if (m_hover >= 0 && !m_tooltip && secondsNow() - m_hover_since >= kTooltipSeconds) {
            m_tooltip = true;
            changed = true;
        }
        if (changed) repaint();
    }

    // ---- drawing ----

    void onNanoDisplay() override {
        const double scale = getScaleFactor();
        const Layout l = layoutFor(static_cast<float>(getWidth() / scale), static_cast<float>(getHeight() / scale));
        m_layout = l;
        this->scale(static_cast<float>(scale), static_cast<float>(scale));
        fontFace(NANOVG_DEJAVU_SANS_TTF);

        paintBox(Box{0, 0, l.width, l.height}, kBackground);
        drawTop(l);
        drawStrings(l);
        for (int g = 0; g < instrument::GROUP_COUNT; ++g) drawGroup(l, g);
        drawKeyboard(l);
        if (m_menu) drawMenu(l);
        if (m_tooltip && m_hover >= 0 && m_entry < 0 && !m_menu) drawTooltip(l);
    }

    // ---- input ----

    bool onMouse(const MouseEvent& ev) override {
        const double scale = getScaleFactor();
        const double x = ev.pos.getX() / scale, y = ev.pos.getY() / scale;
        const Layout& l = m_layout;
        if (!ev.press) {
            if (m_drag >= 0) {
                editParameter(static_cast<uint32_t>(m_drag), false);
                const instrument::ControlInfo& c = instrument::controlInfo(m_drag);
                // A choice clicked without a drag steps to its next label.
                if (!m_dragged && c.choices != nullptr && ev.button == kMouseButtonLeft) {
                    const int next = (static_cast<int>(m_values[m_drag] + 0.5f) + 1) % choiceCount(c);
                    change(m_drag, static_cast<float>(next), true);
                }
                // A drag is not the first half of a double-click.
                if (m_dragged) m_last_click = -1;
                m_drag = -1;
            }
            if (m_mouse_note >= 0) {
                sendNote(0, static_cast<uint8_t>(m_mouse_note), 0);
                m_mouse_note = -1;
                repaint();
            }
            return true;
        }
        if (m_entry >= 0) commitEntry();
        if (m_menu) {
            m_menu = false;
            for (int i = 0; i <= instrument::presetCount(); ++i) {
                if (menuItem(l, i).contains(x, y)) loadPreset(i - 1);
            }
            repaint();
            return true;
        }
        if (ev.button != kMouseButtonLeft && ev.button != kMouseButtonRight) return false;
        if (l.preset.contains(x, y)) {
            m_menu = true;
            repaint();
            return true;
        }
        if (l.previous.contains(x, y) || l.next.contains(x, y)) {
            const int count = instrument::presetCount();
            const int step = l.next.contains(x, y) ? 1 : count - 1;
            loadPreset(m_program < 0 ? (step == 1 ? 0 : count - 1) : (m_program + step) % count);
            return true;
        }
        if (l.keyboard.contains(x, y)) {
            m_mouse_note = keyAt(l, x, y);
            if (m_mouse_note >= 0) sendNote(0, static_cast<uint8_t>(m_mouse_note), velocityAt(l, y));
            repaint();
            return true;
        }
        const int control = controlAt(x, y);
        if (control < 0) return false;
        m_tooltip = false;
        if (ev.button == kMouseButtonRight) {
            startEntry(control);
            return true;
        }
        if (control == m_last_click && ev.time - m_last_click_time <= kDoubleClickMs) {
            m_last_click = -1;
            change(control, instrument::controlInfo(control).fallback, true);
            return true;
        }
        m_last_click = control;
        m_last_click_time = ev.time;
        m_drag = control;
        m_dragged = false;
        m_drag_x = m_press_x = x;
        m_drag_value = m_values[control];
        editParameter(static_cast<uint32_t>(control), true);
        return true;
    }

    bool onMotion(const MotionEvent& ev) override {
        const double scale = getScaleFactor();
        const double x = ev.pos.getX() / scale, y = ev.pos.getY() / scale;
        if (m_drag >= 0) {
            // Each step of the pointer moves the value at its own speed, so that Shift or
            // Ctrl pressed or let go mid-drag carries on from where the value is.
            const instrument::ControlInfo& c = instrument::controlInfo(m_drag);
            const bool fine = (ev.mod & (kModifierShift | kModifierControl)) != 0;
            const double span = m_layout.rows[m_drag].w;
            m_drag_value += static_cast<float>((x - m_drag_x) / span * (c.maximum - c.minimum) * (fine ? kFine : 1.0f));
            m_drag_value = std::max(c.minimum, std::min(c.maximum, m_drag_value));
            m_drag_x = x;
            if (fabs(x - m_press_x) >= 2) m_dragged = true;
            change(m_drag, c.choices != nullptr ? floorf(m_drag_value + 0.5f) : m_drag_value, false);
            return true;
        }
        if (m_mouse_note >= 0) {
            const int key = keyAt(m_layout, x, y);
            if (key >= 0 && key != m_mouse_note) {
                sendNote(0, static_cast<uint8_t>(m_mouse_note), 0);
                m_mouse_note = key;
                sendNote(0, static_cast<uint8_t>(key), velocityAt(m_layout, y));
                repaint();
            }
            return true;
        }
        const int hover = controlAt(x, y);
        if (hover != m_hover) {
            const bool shown = m_tooltip;
            m_hover = hover;
            m_hover_since = secondsNow();
            m_tooltip = false;
            if (shown) repaint();
        }
        m_hover_x = x;
        m_hover_y = y;
        return false;
    }

    bool onScroll(const ScrollEvent& ev) override {
        const double scale = getScaleFactor();
        const int control = controlAt(ev.pos.getX() / scale, ev.pos.getY() / scale);
        if (control < 0) return false;
        const instrument::ControlInfo& c = instrument::controlInfo(control);
        const bool fine = (ev.mod & (kModifierShift | kModifierControl)) != 0;
        const float step = c.choices != nullptr ? 1.0f : (c.maximum - c.minimum) / (fine ? 1000.0f : 100.0f);
        const float notches = static_cast<float>(ev.delta.getY() != 0.0 ? ev.delta.getY() : ev.delta.getX());
        change(control, m_values[control] + (notches > 0 ? step : -step), true);
        return true;
    }

    // Typed entry reads the keys themselves, not text events: the framework gives those
    // only where the display has an input method, and a number needs none.
    bool onKeyboard(const KeyboardEvent& ev) override {
        if (m_entry >= 0) {
            if (!ev.press) return true;
            const uint k = ev.key;
            if (k == kKeyEscape) m_entry = -1;
            else if (k == '\r' || k == '\n') commitEntry();
            else if (k == kKeyBackspace && !m_entry_text.empty()) m_entry_text.pop_back();
            else if (((k >= '0' && k <= '9') || k == '.' || k == '-' || k == 'e') && m_entry_text.size() < 24) {
                m_entry_text += static_cast<char>(k);
            }
            repaint();
            return true;
        }
        if (ev.press && (ev.key == '\r' || ev.key == '\n') && m_hover >= 0) {
            startEntry(m_hover);
            return true;
        }
        if (ev.mod & (kModifierControl | kModifierAlt | kModifierSuper)) return false;
        const int note = keyNote(ev.key);
        if (note < 0) return false;
        if (ev.press == m_computer_keys[note]) return true;
        m_computer_keys[note] = ev.press;
        sendNote(0, static_cast<uint8_t>(note), ev.press ? 100 : 0);
        repaint();
        return true;
    }

    // While a value is typed its characters are taken as keys (above).
    bool onCharacterInput(const CharacterInputEvent&) override { return m_entry >= 0; }

private:
    // ---- changes ----

    // A control set from the window: held to its range, sent to the host (inside a
    // gesture of its own unless a drag holds one open).
    void change(int control, float value, bool gesture) {
        const instrument::ControlInfo& c = instrument::controlInfo(control);
        if (!(value >= c.minimum)) value = c.minimum;
        if (value > c.maximum) value = c.maximum;
        if (c.choices != nullptr) value = floorf(value + 0.5f);
        if (value == m_values[control]) return;
        m_values[control] = value;
        if (gesture) editParameter(static_cast<uint32_t>(control), true);
        setParameterValue(static_cast<uint32_t>(control), value);
        if (gesture) editParameter(static_cast<uint32_t>(control), false);
        repaint();
    }

    // A preset from the menu: as the plug-in loads a program, every control at its
    // default and then the preset's values, each sent as a change the host can record.
    // -1 is every control at its default.
    void loadPreset(int preset) {
        for (int c = 0; c < CTL_COUNT; ++c) change(c, presetValue(preset, c), true);
        m_program = preset;
        repaint();
    }

    bool matches(int preset) const {
        for (int c = 0; c < CTL_COUNT; ++c) {
            if (m_values[c] != presetValue(preset, c)) return false;
        }
        return true;
    }

    // The name to show: the preset last loaded while every control is as it set them, else
    // any preset (or the defaults) that every control matches (a host may announce a
    // program it never loaded), else the last one loaded, changed.
    std::string presetName() const {
        auto name = [](int preset) { return std::string(preset >= 0 ? instrument::preset(preset).label : "Default"); };
        if (matches(m_program)) return name(m_program);
        for (int p = -1; p < instrument::presetCount(); ++p) {
            if (matches(p)) return name(p);
        }
        return name(m_program) + " *";
    }

    void startEntry(int control) {
        m_entry = control;
        m_entry_text.clear();
        m_drag = -1;
        repaint();
    }

    void commitEntry() {
        const int control = m_entry;
        m_entry = -1;
        char* end = nullptr;
        errno = 0;
        const double value = strtod(m_entry_text.c_str(), &end);
        // Anything but a whole number leaves the control as it was.
        if (!m_entry_text.empty() && *end == '\0' && errno == 0 && isfinite(value)) change(control, static_cast<float>(value), true);
        repaint();
    }

    void saveState() const {
        const std::string path = statePath();
        if (path.empty()) return;
        const std::string folder = path.substr(0, path.rfind('/'));
        if (!makeFolder(folder.substr(0, folder.rfind('/'))) || !makeFolder(folder)) return;
        // Written beside and renamed over the old one: never left half-written.
        const std::string temporary = path + ".new";
        FILE* f = fopen(temporary.c_str(), "w");
        if (f == nullptr) return;
        bool good = fprintf(f, "preset=%d\n", m_program) > 0;
        for (int c = 0; c < CTL_COUNT; ++c) {
            good = good && fprintf(f, "%s=%.9g\n", instrument::controlInfo(c).symbol, static_cast<double>(m_values[c])) > 0;
        }
        good = fclose(f) == 0 && good;
        if (!good || !replaceFile(temporary, path)) remove(temporary.c_str());
    }

    // A line it cannot read is skipped; the rest still counts.
    void restoreState() {
        const std::string path = statePath();
        FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "r");
        if (f == nullptr) return;
        char line[256];
        int program = m_program;
        while (fgets(line, sizeof line, f) != nullptr) {
            line[strcspn(line, "\r\n")] = '\0';
            if (strncmp(line, "preset=", 7) == 0) {
                const int p = atoi(line + 7);
                if (p >= -1 && p < instrument::presetCount()) program = p;
                continue;
            }
            int control = -1;
            float value = 0;
            std::string error;
            if (instrument::parseSetting(line, control, value, error)) change(control, value, true);
        }
        fclose(f);
        m_program = program;
        repaint();
    }

    // ---- hit tests ----

    int controlAt(double x, double y) const {
        for (int c = 0; c < CTL_COUNT; ++c) {
            if (m_layout.rows[c].contains(x, y)) return c;
        }
        return -1;
    }

    static Box menuItem(const Layout& l, int i) { return {l.preset.x, l.preset.y + l.preset.h + 2 + i * 24.0f, l.preset.w, 24}; }

    // The white keys side by side, the black ones over their upper part.
    static int whiteKeys() {
        int n = 0;
        for (int k = kLowestKey; k < kLowestKey + kKeys; ++k) n += !isBlack(k);
        return n;
    }

    static Box keyBox(const Layout& l, int key) {
        const float white_w = l.keyboard.w / whiteKeys();
        int whites = 0;
        for (int k = kLowestKey; k < key; ++k) whites += !isBlack(k);
        if (!isBlack(key)) return {l.keyboard.x + whites * white_w, l.keyboard.y, white_w, l.keyboard.h};
        return {l.keyboard.x + whites * white_w - white_w * 0.3f, l.keyboard.y, white_w * 0.6f, l.keyboard.h * 0.6f};
    }

    static int keyAt(const Layout& l, double x, double y) {
        for (int k = kLowestKey; k < kLowestKey + kKeys; ++k) {
            if (isBlack(k) && keyBox(l, k).contains(x, y)) return k;
        }
        for (int k = kLowestKey; k < kLowestKey + kKeys; ++k) {
            if (!isBlack(k) && keyBox(l, k).contains(x, y)) return k;
        }
        return -1;
    }

    // Soft at the top of a key, loud at its bottom.
    static uint8_t velocityAt(const Layout& l, double y) {
        const double v = 30 + 97 * (y - l.keyboard.y) / l.keyboard.h;
        return static_cast<uint8_t>(std::max(1.0, std::min(127.0, v)));
    }

    // ---- painting ----

    static Color colour(Rgb c, float alpha = 1.0f) { return Color(c.r, c.g, c.b, alpha); }

    void paintBox(const Box& b, Rgb c, float alpha = 1.0f, float radius = 0) {
        beginPath();
        if (radius > 0) roundedRect(b.x, b.y, b.w, b.h, radius);
        else rect(b.x, b.y, b.w, b.h);
        fillColor(colour(c, alpha));
        NanoVG::fill();
    }

    void label(float x, float y, const std::string& s, Rgb c, float size, int align) {
        if (s.empty()) return;
        fontSize(size);
        fillColor(colour(c));
        textAlign(align);
        text(x, y, s.c_str(), nullptr);
    }

    void drawTop(const Layout& l) {
        paintBox(l.top, kPanel);
        label(12, l.top.h / 2, "varlo", kText, 18, ALIGN_LEFT | ALIGN_MIDDLE);
        paintBox(l.previous, kRow, 1, 3);
        paintBox(l.next, kRow, 1, 3);
        label(l.previous.x + l.previous.w / 2, l.previous.y + l.previous.h / 2, "<", kText, 13, ALIGN_CENTER | ALIGN_MIDDLE);
        label(l.next.x + l.next.w / 2, l.next.y + l.next.h / 2, ">", kText, 13, ALIGN_CENTER | ALIGN_MIDDLE);
        paintBox(l.preset, kRow, 1, 3);
        label(l.preset.x + 8, l.preset.y + l.preset.h / 2, presetName(), kText, 13, ALIGN_LEFT | ALIGN_MIDDLE);
        label(l.preset.x + l.preset.w - 8, l.preset.y + l.preset.h / 2, "v", kDimText, 11, ALIGN_RIGHT | ALIGN_MIDDLE);

        // The meter: -60 to 0 dBFS, the limiter's ceiling marked.
        for (int c = 0; c < 2; ++c) {
            const Box& m = l.meter[c];
            paintBox(m, kRow);
            const double db = m_meter[c] > 1e-6 ? 20 * log10(m_meter[c]) : -120;
            const float f = static_cast<float>(std::max(0.0, std::min(1.0, (db + 60) / 60)));
            paintBox(Box{m.x, m.y, m.w * f, m.h}, db > -3 ? kLimit : kGroupHue[instrument::GROUP_OUTPUT]);
            const float ceiling = static_cast<float>((20 * log10(static_cast<double>(instrument::Instrument::kCeiling)) + 60) / 60);
            paintBox(Box{m.x + m.w * ceiling, m.y, 1, m.h}, kText);
        }
        const bool limiting = secondsNow() - m_limited_at < kLimitHold;
        paintBox(l.limit, limiting ? kLimit : kRow, 1, 3);
        label(l.limit.x + l.limit.w / 2, l.limit.y + l.limit.h / 2, "limit", limiting ? kBackground : kDimText, 10,
              ALIGN_CENTER | ALIGN_MIDDLE);
    }

    void drawStrings(const Layout& l) {
        const float font = std::min(12.0f, l.lanes[0].w / 5);
        std::string held;
        for (int i = 0; i < instrument::Instrument::kWatchedStrings; ++i) {
            const Box& b = l.lanes[i];
            const instrument::Instrument::StringView& v = m_picture.strings[i];
            const bool drone = i == instrument::Instrument::kWatchedStrings - 1;
            paintBox(b, kPanel, 1, 3);
            // The string's level, -60 to 0 dB of its own output, from the bottom.
            const double db = v.peak > 1e-6f ? 20 * log10(static_cast<double>(v.peak)) : -120;
            const float f = static_cast<float>(std::max(0.0, std::min(1.0, (db + 60) / 60)));
            const float bar_h = b.h - 2 * font - 10;
            const Rgb hue = kGroupHue[drone ? instrument::GROUP_STRING : instrument::GROUP_BOW];
            paintBox(Box{b.x + 4, b.y + 4 + bar_h * (1 - f), b.w * 0.45f, bar_h * f}, hue, v.held ? 1.0f : 0.45f);
            // The bow: how far it is down.
            const float bow = std::max(0.0f, std::min(1.0f, v.bow));
            paintBox(Box{b.x + b.w * 0.55f, b.y + 4 + bar_h * (1 - bow), b.w * 0.12f, bar_h * bow}, kText, 0.7f);
            std::string name = drone ? "drone" : v.note >= 0 ? noteName(v.note)
                                                             : "-";
            label(b.x + b.w / 2, b.y + b.h - font - 4, name, v.held ? kText : kDimText, font, ALIGN_CENTER | ALIGN_BOTTOM);
            if (v.peak > 0 || (drone && v.held)) {
                char hz[24];
                snprintf(hz, sizeof hz, "%.1f Hz", 440.0 * pow(2.0, static_cast<double>(v.pitch) - 5.0));
                label(b.x + b.w / 2, b.y + b.h - 3, hz, kDimText, font * 0.85f, ALIGN_CENTER | ALIGN_BOTTOM);
            }
            if (!drone && v.held && v.note >= 0) held += (held.empty() ? "" : " ") + noteName(v.note);
        }
        paintBox(l.held, kPanel, 1, 3);
        const char* heading = m_watching           ? "notes held"
                              : m_watch != nullptr ? "(shown in the other window)"
                                                   : "(no picture from this host)";
        label(l.held.x + 8, l.held.y + 6, heading, kDimText, 11, ALIGN_LEFT | ALIGN_TOP);
        if (held.empty()) return;
        fontSize(15);
        fillColor(colour(kText));
        textAlign(ALIGN_LEFT | ALIGN_TOP);
        textBox(l.held.x + 8, l.held.y + 24, l.held.w - 16, held.c_str(), nullptr);
    }

    void drawGroup(const Layout& l, int g) {
        const Rgb hue = kGroupHue[g];
        paintBox(l.groups[g], kPanel, 1, 4);
        paintBox(Box{l.heads[g].x, l.heads[g].y, 4, l.heads[g].h}, hue);
        label(l.heads[g].x + 10, l.heads[g].y + l.heads[g].h / 2, instrument::groupName(g), hue, l.font + 1,
              ALIGN_LEFT | ALIGN_MIDDLE);
        for (int c = 0; c < CTL_COUNT; ++c) {
            if (instrument::controlInfo(c).group != g) continue;
            const instrument::ControlInfo& info = instrument::controlInfo(c);
            const Box& r = l.rows[c];
            paintBox(r, kRow, 1, 2);
            // The bar fills from the range's zero where it has one inside (b.vel), else from the left.
            const float span = info.maximum - info.minimum;
            const float origin = info.minimum < 0 && info.maximum > 0 ? -info.minimum / span : 0.0f;
            const float at = std::max(0.0f, std::min(1.0f, (m_values[c] - info.minimum) / span));
            const float from = std::min(origin, at), to = std::max(origin, at);
            paintBox(Box{r.x + r.w * from, r.y, std::max(r.w * (to - from), 2.0f), r.h}, hue, c == m_hover || c == m_drag ? 0.75f : 0.5f, 2);
            label(r.x + 6, r.y + r.h / 2, info.name, kText, l.font, ALIGN_LEFT | ALIGN_MIDDLE);
            const std::string value = c == m_entry ? m_entry_text + "_" : valueText(c, m_values[c]);
            if (c == m_entry) paintBox(Box{r.x + r.w * 0.5f, r.y, r.w * 0.5f, r.h}, kBackground, 1, 2);
            label(r.x + r.w - 6, r.y + r.h / 2, value, kText, l.font, ALIGN_RIGHT | ALIGN_MIDDLE);
        }
    }

    void drawKeyboard(const Layout& l) {
        for (int pass = 0; pass < 2; ++pass) {
            for (int k = kLowestKey; k < kLowestKey + kKeys; ++k) {
                if (isBlack(k) != (pass == 1)) continue;
                const Box b = keyBox(l, k);
                const bool down = k == m_mouse_note || m_computer_keys[k] || sounding(k);
                const Rgb c = down ? kGroupHue[instrument::GROUP_BOW] : isBlack(k) ? kBlackKey
                                                                                   : kWhiteKey;
                paintBox(Box{b.x + 0.5f, b.y, b.w - 1, b.h}, c, 1, 2);
                if (k % 12 == 0 && !isBlack(k)) {
                    label(b.x + b.w / 2, b.y + b.h - 3, noteName(k), kBackground, 9, ALIGN_CENTER | ALIGN_BOTTOM);
                }
            }
        }
    }

    bool sounding(int key) const {
        for (int i = 0; i < instrument::Instrument::kWatchedStrings - 1; ++i) {
            if (m_picture.strings[i].held && m_picture.strings[i].note == key) return true;
        }
        return false;
    }

    void drawMenu(const Layout& l) {
        for (int i = 0; i <= instrument::presetCount(); ++i) {
            const Box b = menuItem(l, i);
            const bool current = i - 1 == m_program;
            paintBox(b, current ? kRow : kPanel);
            paintBox(Box{b.x, b.y + b.h - 1, b.w, 1}, kBackground);
            label(b.x + 8, b.y + b.h / 2, i == 0 ? "Default" : instrument::preset(i - 1).label, kText, 13,
                  ALIGN_LEFT | ALIGN_MIDDLE);
        }
    }

    void drawTooltip(const Layout& l) {
        const char* comment = instrument::controlInfo(m_hover).comment;
        const float w = 300;
        fontSize(12);
        float bounds[4];
        textBoxBounds(0, 0, w - 16, comment, nullptr, bounds);
        const float h = bounds[3] - bounds[1] + 12;
        float x = static_cast<float>(m_hover_x) + 12, y = static_cast<float>(m_hover_y) + 16;
        if (x + w > l.width) x = l.width - w - 4;
        if (y + h > l.height) y = static_cast<float>(m_hover_y) - h - 8;
        paintBox(Box{x, y, w, h}, kBackground, 0.95f, 4);
        fillColor(colour(kText));
        textAlign(ALIGN_LEFT | ALIGN_TOP);
        textBox(x + 8, y + 6, w - 16, comment, nullptr);
    }

    float m_values[CTL_COUNT];
    int m_program = -1; // the preset last loaded (by the host or from the menu); -1: the defaults
    Layout m_layout = layoutFor(kDefaultWidth, kDefaultHeight);
    varlo_watch::Watch* m_watch = nullptr; // null where the host runs the plug-in out of the window's reach
    bool m_watching = false;               // this window takes the pictures
    varlo_watch::Picture m_picture{};
    double m_meter[2] = {0, 0};
    double m_limited_at = -1e9;
    int m_drag = -1; // the control being dragged
    bool m_dragged = false;
    double m_drag_x = 0, m_press_x = 0;
    float m_drag_value = 0;
    int m_last_click = -1;
    uint m_last_click_time = 0;
    int m_hover = -1;
    double m_hover_x = 0, m_hover_y = 0, m_hover_since = 0;
    bool m_tooltip = false, m_menu = false;
    int m_entry = -1; // the control whose value is being typed
    std::string m_entry_text;
    int m_mouse_note = -1;
    bool m_computer_keys[128] = {};
    bool m_standalone = false, m_restore = false;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VarloUI)
};

UI* createUI() { return new VarloUI(); }

END_NAMESPACE_DISTRHO
