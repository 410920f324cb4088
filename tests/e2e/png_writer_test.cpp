// The screenshot's PNG writer: libpng reads back every pixel it wrote, and a
// malformed image or an unwritable path is refused without leaving a file.
#include "e2e_support.h"
#include "png_writer.h"
#include "vst2_host.h"

#include <gtest/gtest.h>

#include <png.h>

#include <fstream>

using namespace tovan::host;

namespace {

// The image as 8-bit RGB rows, read with libpng's simplified API.
std::vector<std::uint8_t> readRgb(const std::string& path, int& width, int& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return {};
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return pixels;
}

}  // namespace

TEST(PngWriter, LibpngReadsBackEveryPixel) {
    e2e::TempDir dir;
    struct Case { int width, height; };
    for (const auto c : {Case{1, 1}, Case{3, 2}, Case{568, 450}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(c.width * c.height * 3));
        for (std::size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = static_cast<std::uint8_t>((i * 7 + i / 5) & 0xff);
        writePng(dir.file("image.png"), c.width, c.height, rgb);
        int width = 0, height = 0;
        EXPECT_EQ(readRgb(dir.file("image.png"), width, height), rgb);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

TEST(PngWriter, RefusesMalformedImagesAndUnwritablePaths) {
    e2e::TempDir dir;
    EXPECT_THROW(writePng(dir.file("bad.png"), 2, 2, std::vector<std::uint8_t>(11)), HostError);
    EXPECT_THROW(writePng(dir.file("bad.png"), 0, 1, {}), HostError);
    EXPECT_FALSE(std::ifstream(dir.file("bad.png")).good());
    EXPECT_THROW(writePng(dir.file("no/such/folder.png"), 1, 1, std::vector<std::uint8_t>(3)), HostError);
}
