// A Windows host's view of a plug-in's window, for the hosts' tests under Wine
// (on the virtual display wine_on_virtual_display.sh starts): the window, its size, and
// what it shows. Also the host's main thread: the framework's window idles on a Win32
// timer, so the host must hand it its messages.
#ifndef TESTS_PLUGINS_WIN32_WINDOW_H
#define TESTS_PLUGINS_WIN32_WINDOW_H

#include <windows.h>

#include <stdint.h>

#include <set>

namespace win32_window {

// Hands the program's windows the messages waiting for them, without waiting for more.
inline void dispatch() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

// The same for `ms` milliseconds, as a host's main thread runs between other work (long
// enough for the window's timer, 16 ms, to idle it a few times and for it to paint).
inline void dispatchFor(DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        dispatch();
    }
}

// The program's one visible top-level window (the plug-in's floating one): null when it
// has none, or more than one.
inline HWND ofThisProgram() {
    struct Found {
        HWND window = nullptr;
        int count = 0;
    } found;
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process == GetCurrentProcessId() && IsWindowVisible(window)) {
                auto* f = reinterpret_cast<Found*>(param);
                f->window = window;
                ++f->count;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found.count == 1 ? found.window : nullptr;
}

// A host's own top-level window, visible, for a plug-in's view to be made inside (as a
// VST3 view always is on Windows): its first child is the plug-in's window.
class HostWindow {
public:
    HostWindow() {
        WNDCLASSA kind{};
        kind.lpfnWndProc = DefWindowProcA;
        kind.hInstance = GetModuleHandleA(nullptr);
        kind.lpszClassName = "varlo test host";
        RegisterClassA(&kind); // fails harmlessly when registered before
        m_window = CreateWindowA(kind.lpszClassName, "varlo test host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                 1280, 900, nullptr, nullptr, kind.hInstance, nullptr);
    }
    ~HostWindow() {
        if (m_window != nullptr) DestroyWindow(m_window);
    }
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    HWND get() const { return m_window; }
    HWND plugin() const { return GetWindow(m_window, GW_CHILD); }

private:
    HWND m_window = nullptr;
};

inline SIZE clientSize(HWND window) {
    RECT r{};
    GetClientRect(window, &r);
    return {r.right - r.left, r.bottom - r.top};
}

// The window drawn shows thousands of colours (its text, meters and keys: 3190 at its
// first size, measured); one that was never drawn, or only cleared, one or two.
constexpr size_t kDrawnColours = 256;

// How many colours a top-level window's client area shows, read back from its device
// context (under Wine that gives what OpenGL drew; PrintWindow gives a black picture).
// 0 when it cannot be read, as from a child window that OpenGL draws in under Wine: there
// the copy fails, and the parent's and the screen's show nothing of it (measured, Wine 8).
inline size_t coloursShown(HWND window) {
    const SIZE size = clientSize(window);
    if (size.cx <= 0 || size.cy <= 0) return 0;
    HDC from = GetDC(window);
    HDC into = CreateCompatibleDC(from);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = size.cx;
    info.bmiHeader.biHeight = -size.cy; // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(from, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    size_t colours = 0;
    if (bitmap != nullptr) {
        HGDIOBJ was = SelectObject(into, bitmap);
        if (BitBlt(into, 0, 0, size.cx, size.cy, from, 0, 0, SRCCOPY)) {
            GdiFlush();
            const auto* pixel = static_cast<const uint32_t*>(bits);
            std::set<uint32_t> seen;
            for (long i = 0, n = static_cast<long>(size.cx) * size.cy; i < n; ++i) seen.insert(pixel[i] & 0xffffff);
            colours = seen.size();
        }
        SelectObject(into, was);
        DeleteObject(bitmap);
    }
    DeleteDC(into);
    ReleaseDC(window, from);
    return colours;
}

} // namespace win32_window

#endif
