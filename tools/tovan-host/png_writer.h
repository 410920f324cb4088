// Writes 8-bit RGB images as PNG files through libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovan::host {

// rgb holds width * height pixels, three bytes each, rows top to bottom.
// Throws HostError when the image is malformed or the file cannot be written;
// no partial file is left behind.
void writePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb);

}  // namespace tovan::host
