// Opens a plug-in's editor in a real X11 window (under Xvfb, for instance),
// lets it paint through the host's idle calls, and reads back its pixels.
#pragma once

#include "vst2_host.h"

#include <cstdint>
#include <vector>

namespace tovan::host {

struct EditorImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // width * height pixels, three bytes each
};

// Opens the editor, gives it settleMilliseconds of idle calls to draw, reads
// the window's pixels and closes the editor. Throws HostError when there is
// no X display or the plug-in has no editor.
EditorImage captureEditor(Vst2Plugin& plugin, int settleMilliseconds);

// How many different colours the image holds: 1 for a blank window.
int countColours(const EditorImage& image);

}  // namespace tovan::host
