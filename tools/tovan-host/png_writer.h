// Writes 8-bit RGB images as PNG files, without compression, so the host
// needs no image library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovan::host {

// rgb holds width * height pixels, three bytes each, rows top to bottom.
// Throws HostError when the file cannot be written.
void writePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb);

}  // namespace tovan::host
