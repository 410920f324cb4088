#include "editor_screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

namespace tovan::host {
namespace {

constexpr auto kIdleInterval = std::chrono::milliseconds(10);

// Xlib's default error handler ends the process. Plug-ins expect the host to
// install a lenient one (JUCE, for one, asks for window-manager atoms that a
// bare Xvfb does not have), as desktop hosts do.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The top-level window the editor is embedded in; destroyed with the object.
class HostWindow {
public:
    HostWindow(Display* d, int width, int height) : display(d) {
        const int screen = DefaultScreen(display);
        window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height), 0, BlackPixel(display, screen),
                                     BlackPixel(display, screen));
        XStoreName(display, window, kHostProduct);
        XSelectInput(display, window, StructureNotifyMask);
        XMapWindow(display, window);
        XEvent event;
        do
            XWindowEvent(display, window, StructureNotifyMask, &event);
        while (event.type != MapNotify);
        XSync(display, False);
    }
    ~HostWindow() {
        XDestroyWindow(display, window);
        XSync(display, False);
    }
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    Window id() const { return window; }

private:
    Display* display;
    Window window = 0;
};

// Gives the plug-in its idle calls (its message loop on Linux) and drains
// the host's own event queue for the given time.
void runIdle(Vst2Plugin& plugin, Display* display, int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    do {
        plugin.idle();
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        std::this_thread::sleep_for(kIdleInterval);
    } while (std::chrono::steady_clock::now() < end);
}

// A colour channel scaled to 8 bits from its place in the pixel value.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0)
        return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0)
        ++shift;
    const unsigned long maximum = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / maximum);
}

// The screen's pixels under the window, children included: with no
// compositor, that is what the editor drew.
EditorImage readWindow(Display* display, Window window, int width, int height) {
    const Window root = DefaultRootWindow(display);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
    XImage* image = XGetImage(display, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (image == nullptr)
        throw HostError("cannot read the editor window's pixels");
    EditorImage result;
    result.width = width;
    result.height = height;
    result.rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const unsigned long pixel = XGetPixel(image, column, row);
            result.rgb.push_back(channel(pixel, image->red_mask));
            result.rgb.push_back(channel(pixel, image->green_mask));
            result.rgb.push_back(channel(pixel, image->blue_mask));
        }
    XDestroyImage(image);
    return result;
}

}  // namespace

EditorImage captureEditor(Vst2Plugin& plugin, int settleMilliseconds) {
    XSetErrorHandler(ignoreXError);
    DisplayPtr display(XOpenDisplay(nullptr));
    if (display == nullptr)
        throw HostError("no X display: set DISPLAY or run under xvfb-run");
    int width = 0, height = 0;
    if (!plugin.editorSize(width, height))
        throw HostError("the plug-in reports no editor size");

    HostWindow window(display.get(), width, height);
    if (!plugin.openEditor(reinterpret_cast<void*>(window.id())))
        throw HostError("the plug-in did not open its editor");
    runIdle(plugin, display.get(), settleMilliseconds);
    // The size may have changed once the editor was built.
    plugin.editorSize(width, height);
    EditorImage image = readWindow(display.get(), window.id(), width, height);
    plugin.closeEditor();
    runIdle(plugin, display.get(), 0);
    return image;
}

int countColours(const EditorImage& image) {
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3)
        colours.insert((std::uint32_t{image.rgb[i]} << 16) | (std::uint32_t{image.rgb[i + 1]} << 8) | image.rgb[i + 2]);
    return static_cast<int>(colours.size());
}

}  // namespace tovan::host
