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

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DistrhoPluginUtils.hpp"
#include "DistrhoUI.hpp"
#include "instrument/instrument.h"
#include "layout.h"
#include "preset_menu.h"
#include "settings_panel.h"
#include "user_presets.h"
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
constexpr double kMessageSeconds = 6;    // a failed save or delete says why this long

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

bool fitsName(uint c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_' ||
           c == '.' || c == '(' || c == ')';
}

// A key as a character of a preset's name. The framework gives a key unshifted: Shift makes a
// letter a capital, and the US layout's shifted ( ) _ stand in where no text event follows
// (without an input method); where one does, its character replaces this one.
char nameCharacter(uint key, uint mod) {
    if (mod & (kModifierControl | kModifierAlt | kModifierSuper)) return 0;
    const bool shift = (mod & kModifierShift) != 0;
    if (key >= 'a' && key <= 'z') return static_cast<char>(shift ? key - 'a' + 'A' : key);
    if (shift) return key == '9' ? '(' : key == '0' ? ')'
                                     : key == '-'   ? '_'
                                                    : 0;
    return fitsName(key) ? static_cast<char>(key) : 0;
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
        m_user.clear();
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
            if (varlo_settings::Settings* settings = varlo_settings::standalone()) settings->restore();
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
        if (!m_message.empty() && secondsNow() - m_message_at >= kMessageSeconds) {
            m_message.clear();
            changed = true;
        }
        if (m_hover >= 0 && !m_tooltip && secondsNow() - m_hover_since >= kTooltipSeconds) {
            m_tooltip = true;
            changed = true;
        }
        if (m_settings.idle()) changed = true;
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
        m_settings.draw(*this, l);
        if (m_menu) drawMenu(l);
        if (m_tooltip && m_hover >= 0 && m_entry < 0 && !m_menu && !m_naming && !m_settings.isOpen()) drawTooltip(l);
        if (!m_message.empty() || m_naming) drawMessage(l);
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
        if (!m_message.empty()) {
            m_message.clear();
            repaint();
        }
        // A click anywhere leaves a name being typed unsaved.
        if (m_naming) {
            m_naming = false;
            repaint();
            if (l.preset.contains(x, y)) return true;
        }
        if (m_menu) {
            menuClick(x, y);
            repaint();
            return true;
        }
        if (ev.button != kMouseButtonLeft && ev.button != kMouseButtonRight) return false;
        if (m_standalone && l.settings.contains(x, y)) {
            m_settings.toggle();
            repaint();
            return true;
        }
        if (m_settings.press(l, x, y, ev.button == kMouseButtonLeft)) {
            repaint();
            return true;
        }
        if (l.preset.contains(x, y)) {
            openMenu();
            return true;
        }
        if (l.previous.contains(x, y) || l.next.contains(x, y)) {
            stepPreset(l.next.contains(x, y) ? 1 : -1);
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
        const float notches = static_cast<float>(ev.delta.getY() != 0.0 ? ev.delta.getY() : ev.delta.getX());
        if (m_menu) {
            m_menu_first = menu().first + (notches > 0 ? -1 : 1);
            m_menu_first = menu().first;
            repaint();
            return true;
        }
        if (m_settings.scroll(m_layout, ev.pos.getX() / scale, ev.pos.getY() / scale, notches)) {
            repaint();
            return true;
        }
        const int control = controlAt(ev.pos.getX() / scale, ev.pos.getY() / scale);
        if (control < 0) return false;
        const instrument::ControlInfo& c = instrument::controlInfo(control);
        const bool fine = (ev.mod & (kModifierShift | kModifierControl)) != 0;
        const float step = c.choices != nullptr ? 1.0f : (c.maximum - c.minimum) / (fine ? 1000.0f : 100.0f);
        change(control, m_values[control] + (notches > 0 ? step : -step), true);
        return true;
    }

    // Typed entry reads the keys themselves, not text events: the framework gives those
    // only where the display has an input method, and a number needs none.
    bool onKeyboard(const KeyboardEvent& ev) override {
        if (m_naming && ev.press) {
            nameKey(ev.key, ev.mod);
            return true;
        }
        if (m_menu && ev.press && ev.key == kKeyEscape) {
            m_menu = false;
            repaint();
            return true;
        }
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
        if (ev.press && ev.key == kKeyEscape && m_settings.isOpen()) {
            m_settings.close();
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

    // While a value is typed its characters are taken as keys (above). A name takes the
    // character in place of its key's, where the display gives one (its keyboard's layout).
    bool onCharacterInput(const CharacterInputEvent& ev) override {
        if (m_naming) {
            if (m_name_keyed) m_name_text.pop_back();
            m_name_keyed = false;
            if (fitsName(ev.character) && m_name_text.size() < kNameLength) m_name_text += static_cast<char>(ev.character);
            repaint();
            return true;
        }
        return m_entry >= 0;
    }

private:
    // ---- changes ----

    // A control set from the window: held to its range, sent to the host (inside a
    // gesture of its own unless a drag holds one open).
    void change(int control, float value, bool gesture) {
        value = varlo_presets::held(control, value);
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
        m_user.clear();
        repaint();
    }

    // `<` and `>`: the factory presets, then the player's (as the folder holds them now),
    // round and round; from the defaults, the first or the last.
    void stepPreset(int step) {
        const std::vector<varlo_presets::Entry> theirs = m_store.list();
        const int factory = instrument::presetCount();
        const int count = factory + static_cast<int>(theirs.size());
        int at = m_program;
        for (size_t i = 0; i < theirs.size() && !m_user.empty(); ++i) {
            if (varlo_presets::sameName(theirs[i].name, m_user)) at = factory + static_cast<int>(i);
        }
        const int next = at < 0 ? (step > 0 ? 0 : count - 1) : ((at + step) % count + count) % count;
        if (next < factory) loadPreset(next);
        else loadUser(theirs[static_cast<size_t>(next - factory)].name);
    }

    bool matches(int preset) const {
        for (int c = 0; c < CTL_COUNT; ++c) {
            if (m_values[c] != presetValue(preset, c)) return false;
        }
        return true;
    }

    bool matchesUser() const {
        for (int c = 0; c < CTL_COUNT; ++c) {
            if (m_values[c] != m_user_values[c]) return false;
        }
        return !m_user.empty();
    }

    // The name to show: the preset last loaded (a factory one or the player's) while every
    // control is as it set them, else any factory preset (or the defaults) that every
    // control matches (a host may announce a program it never loaded), else the last one
    // loaded, changed. The player's preset comes first: it may hold a factory preset's values.
    std::string presetName() const {
        auto name = [](int preset) { return std::string(preset >= 0 ? instrument::preset(preset).label : "Default"); };
        if (matchesUser()) return m_user;
        if (m_user.empty() && matches(m_program)) return name(m_program);
        for (int p = -1; p < instrument::presetCount(); ++p) {
            if (matches(p)) return name(p);
        }
        return (m_user.empty() ? name(m_program) : m_user) + " *";
    }

    // ---- the player's presets ----

    // The menu's rows: Default, the factory presets, and where the player has any, a
    // divider and theirs (as the folder held them when the menu opened).
    int menuRows() const {
        const int factory = 1 + instrument::presetCount();
        return m_list.empty() ? factory : factory + 1 + static_cast<int>(m_list.size());
    }
    int dividerRow() const { return 1 + instrument::presetCount(); }
    Menu menu() const { return menuFor(m_layout, menuRows(), m_menu_first, !m_user.empty()); }

    // The row of what is current, or -1.
    int currentRow() const {
        if (m_user.empty()) return m_program + 1;
        for (size_t i = 0; i < m_list.size(); ++i) {
            if (varlo_presets::sameName(m_list[i].name, m_user)) return dividerRow() + 1 + static_cast<int>(i);
        }
        return -1;
    }

    // Read each time it opens: another instance may have saved or deleted one meanwhile.
    void openMenu() {
        m_list = m_store.list();
        m_menu = true;
        m_confirm_delete = false;
        m_menu_first = 0;
        const Menu m = menu();
        const int current = currentRow();
        if (current >= 0 && !m.shows(current)) m_menu_first = current - m.shown / 2;
        m_menu_first = menu().first;
        repaint();
    }

    void menuClick(double x, double y) {
        const Menu m = menu();
        const int row = m.rowAt(x, y);
        if (m.save.contains(x, y)) {
            m_menu = false;
            startNaming();
        } else if (m.remove.contains(x, y)) {
            // The first click asks, the second deletes.
            if (!m_confirm_delete) m_confirm_delete = true;
            else {
                m_menu = false;
                deleteUser();
            }
        } else if (row == dividerRow()) {
            // The divider keeps the menu open.
        } else if (row >= 0 && row < dividerRow()) {
            m_menu = false;
            loadPreset(row - 1);
        } else if (row > dividerRow()) {
            m_menu = false;
            loadUser(m_list[static_cast<size_t>(row - dividerRow() - 1)].name);
        } else {
            m_menu = false;
        }
    }

    // As a factory preset loads: every control as the file says, one it lacks at its default.
    void loadUser(const std::string& name) {
        varlo_presets::Values values;
        std::string error;
        if (!m_store.load(name, values, error)) return say(error);
        for (int c = 0; c < CTL_COUNT; ++c) change(c, values[c], true);
        m_user = name;
        m_user_values = values;
        repaint();
    }

    // The name offered is the current preset's of the player's, so that saving again replaces it.
    void startNaming() {
        m_naming = true;
        m_name_text = m_user;
        m_name_offered = !m_name_text.empty();
        m_name_keyed = false;
        m_tooltip = false;
        m_drag = -1;
        repaint();
    }

    void nameKey(uint key, uint mod) {
        m_name_keyed = false;
        if (key == '\r' || key == '\n') return saveUser();
        if (key == kKeyEscape) m_naming = false;
        else if (key == kKeyBackspace) {
            if (m_name_offered) m_name_text.clear();
            else if (!m_name_text.empty()) m_name_text.pop_back();
        } else if (const char c = nameCharacter(key, mod)) {
            if (m_name_offered) m_name_text.clear();
            if (m_name_text.size() < kNameLength) {
                m_name_text += c;
                m_name_keyed = true;
            }
        } else {
            return;
        }
        m_name_offered = false;
        m_message.clear();
        repaint();
    }

    // A name refused or a file that cannot be written: the entry stays, with the reason.
    void saveUser() {
        varlo_presets::Values values;
        for (int c = 0; c < CTL_COUNT; ++c) values[c] = m_values[c];
        std::string error;
        if (!m_store.save(m_name_text, values, error)) return say(error);
        m_naming = false;
        m_message.clear();
        m_user = m_name_text;
        m_user_values = values;
        repaint();
    }

    void deleteUser() {
        std::string error;
        if (!m_store.remove(m_user, error)) return say(error);
        m_user.clear();
    }

    void say(const std::string& message) {
        m_message = message;
        m_message_at = secondsNow();
        repaint();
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

    // The standalone program's controls between runs, with the preset last loaded (a
    // factory one's number, the player's by name).
    void saveState() const {
        const std::string path = varlo_presets::statePath();
        if (path.empty() || !varlo_presets::makeFolders(path.substr(0, path.rfind('/')))) return;
        varlo_presets::Values values;
        for (int c = 0; c < CTL_COUNT; ++c) values[c] = m_values[c];
        std::string text = "preset=" + std::to_string(m_program) + "\n";
        if (!m_user.empty()) text += "user=" + m_user + "\n";
        text += varlo_presets::settingsText(values);
        // The connections it remembers, which the controls' reader skips.
        if (const varlo_settings::Settings* settings = varlo_settings::standalone()) text += settings->lines();
        std::string error;
        varlo_presets::writeWhole(path, text, error);
    }

    // A line it cannot read is skipped; the rest still counts.
    void restoreState() {
        varlo_presets::Settings state;
        const std::string path = varlo_presets::statePath();
        if (path.empty() || !varlo_presets::readSettings(path, state)) return;
        for (int c = 0; c < CTL_COUNT; ++c) {
            if (state.given[c]) change(c, state.values[c], true);
        }
        // The connections it remembers.
        if (varlo_settings::Settings* settings = varlo_settings::standalone()) {
            for (const auto& line : state.others) settings->readLine(line.first + "=" + line.second);
        }
        if (const std::string* preset = state.other("preset")) {
            char* end = nullptr;
            const long p = strtol(preset->c_str(), &end, 10);
            if (*end == '\0' && p >= -1 && p < instrument::presetCount()) m_program = static_cast<int>(p);
        }
        // The player's preset, if it is still there, to mark what differs from it.
        varlo_presets::Values values;
        std::string error;
        const std::string* user = state.other("user");
        if (user != nullptr && m_store.load(*user, values, error)) {
            m_user = *user;
            m_user_values = values;
        }
        repaint();
    }

    // ---- hit tests ----

    int controlAt(double x, double y) const {
        if (m_settings.isOpen() && varlo_settings::panelLayout(m_layout).panel.contains(x, y)) return -1;
        for (int c = 0; c < CTL_COUNT; ++c) {
            if (m_layout.rows[c].contains(x, y)) return c;
        }
        return -1;
    }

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
        if (m_naming) {
            // The name being typed; the one offered is marked, as a selection the first key replaces.
            paintBox(l.preset, kBackground, 1, 3);
            fontSize(13);
            Rectangle<float> bounds;
            const float w = textBounds(0, 0, m_name_text.c_str(), nullptr, bounds);
            if (m_name_offered) paintBox(Box{l.preset.x + 6, l.preset.y + 3, w + 4, l.preset.h - 6}, kGroupHue[instrument::GROUP_EXPRESSION], 0.45f, 2);
            clipped(l.preset, 8, [&] { label(l.preset.x + 8, l.preset.y + l.preset.h / 2, m_name_text + "_", kText, 13, ALIGN_LEFT | ALIGN_MIDDLE); });
        } else {
            paintBox(l.preset, kRow, 1, 3);
            clipped(l.preset, 20, [&] { label(l.preset.x + 8, l.preset.y + l.preset.h / 2, presetName(), kText, 13, ALIGN_LEFT | ALIGN_MIDDLE); });
            label(l.preset.x + l.preset.w - 8, l.preset.y + l.preset.h / 2, "v", kDimText, 11, ALIGN_RIGHT | ALIGN_MIDDLE);
        }
        if (m_standalone) {
            paintBox(l.settings, m_settings.isOpen() ? kGroupHue[instrument::GROUP_BOW] : kRow, 1, 3);
            label(l.settings.x + l.settings.w / 2, l.settings.y + l.settings.h / 2, "settings", m_settings.isOpen() ? kBackground : kText, 11,
                  ALIGN_CENTER | ALIGN_MIDDLE);
        }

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

    // Text kept inside a box (a player's name may be wider), `right` pixels short of its end.
    template <typename Draw>
    void clipped(const Box& b, float right, Draw draw) {
        save();
        scissor(b.x, b.y, std::max(0.0f, b.w - right), b.h);
        draw();
        restore();
    }

    void drawMenu(const Layout&) {
        const Menu m = menu();
        paintBox(m.panel, kPanel);
        const int current = currentRow();
        for (int i = m.first; i < m.first + m.shown; ++i) {
            const Box b = m.row(i);
            if (i == dividerRow()) {
                paintBox(Box{b.x + 8, b.y + b.h / 2, b.w - 16, 1}, kDimText);
                const std::string title = "your presets";
                fontSize(10);
                Rectangle<float> bounds;
                const float w = textBounds(0, 0, title.c_str(), nullptr, bounds);
                paintBox(Box{b.x + 14, b.y + 4, w + 8, b.h - 8}, kPanel);
                label(b.x + 18, b.y + b.h / 2, title, kDimText, 10, ALIGN_LEFT | ALIGN_MIDDLE);
                continue;
            }
            paintBox(b, i == current ? kRow : kPanel);
            paintBox(Box{b.x, b.y + b.h - 1, b.w, 1}, kBackground);
            const std::string name = i == 0 ? "Default" : i < dividerRow() ? instrument::preset(i - 1).label
                                                                           : m_list[static_cast<size_t>(i - dividerRow() - 1)].name;
            clipped(b, 10, [&] { label(b.x + 8, b.y + b.h / 2, name, kText, 13, ALIGN_LEFT | ALIGN_MIDDLE); });
        }
        // Where the list is scrolled (the wheel moves it).
        if (m.shown < m.rows) {
            const float h = m.list.h * static_cast<float>(m.shown) / static_cast<float>(m.rows);
            const float y = m.list.y + m.list.h * static_cast<float>(m.first) / static_cast<float>(m.rows);
            paintBox(Box{m.list.x + m.list.w - 5, y, 3, h}, kDimText, 1, 1);
        }
        for (const Box* b : {&m.save, &m.remove}) {
            if (b->w <= 0) continue;
            paintBox(*b, kRow);
            paintBox(Box{b->x, b->y, b->w, 1}, kBackground);
            const std::string text = b == &m.save ? "Save as\u2026" : m_confirm_delete ? "Click again to delete \"" + m_user + "\""
                                                                                       : "Delete \"" + m_user + "\"";
            clipped(*b, 10, [&] { label(b->x + 8, b->y + b->h / 2, text, b == &m.remove && m_confirm_delete ? kLimit : kText, 13, ALIGN_LEFT | ALIGN_MIDDLE); });
        }
    }

    // Under the preset's name: why a save or a delete failed, or how a name is typed.
    void drawMessage(const Layout& l) {
        const std::string text = !m_message.empty() ? m_message : "A name for the preset: Enter saves it, Escape leaves.";
        const float w = std::min(360.0f, l.width - l.preset.x - 6);
        fontSize(12);
        float bounds[4];
        textBoxBounds(0, 0, w - 16, text.c_str(), nullptr, bounds);
        const Box b{l.preset.x, l.top.h + 2, w, bounds[3] - bounds[1] + 12};
        paintBox(b, kBackground, 0.95f, 4);
        if (!m_message.empty()) paintBox(Box{b.x, b.y, 3, b.h}, kLimit);
        fillColor(colour(m_message.empty() ? kDimText : kText));
        textAlign(ALIGN_LEFT | ALIGN_TOP);
        textBox(b.x + 8, b.y + 6, w - 16, text.c_str(), nullptr);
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
    // The player's presets.
    static constexpr size_t kNameLength = 40;
    varlo_presets::Store m_store{varlo_presets::presetFolder()};
    std::vector<varlo_presets::Entry> m_list; // as the folder held them when the menu opened
    std::string m_user;                       // the one last loaded or saved, while it is current
    varlo_presets::Values m_user_values{};    // its values
    int m_menu_first = 0;                     // the menu's first row shown
    bool m_confirm_delete = false;
    bool m_naming = false;       // a name is being typed for "Save as…"
    bool m_name_offered = false; // the name is the one offered, not yet typed over
    bool m_name_keyed = false;   // the last character came from a key (a text event may replace it)
    std::string m_name_text;
    std::string m_message; // a failed save or delete's reason, shown for a while
    double m_message_at = 0;
    varlo_settings::SettingsPanel m_settings; // the standalone program's only

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VarloUI)
};

UI* createUI() { return new VarloUI(); }

END_NAMESPACE_DISTRHO
