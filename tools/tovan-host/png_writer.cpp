/*
 * Writes a tightly packed 8-bit RGB buffer to disk as a PNG through libpng. writePng checks the
 * dimensions against the buffer size and opens the file. It then passes the raw FILE to encode,
 * which runs libpng behind a setjmp error path and reports a failure through a message string.
 * writePng closes the file itself so that a failing fclose is also caught. On any failure it
 * deletes the file and throws HostError.
 */
#include "png_writer.h"

#include "vst2_host.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace tovan::host {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// libpng reports errors by longjmp to the setjmp of the writing function; the
// handler only records the message, which the writer then throws.
void recordError(png_structp png, png_const_charp message) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = message;
    // Jumps back to the setjmp in encode. That branch frees the libpng structs and returns false,
    // leaving the message recorded here.
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

// Kept free of C++ objects with destructors, so the longjmp skips none.
bool encode(std::FILE* file, int width, int height, const std::uint8_t* rgb, std::string& error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, recordError, ignoreWarning);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    // setjmp returns 0 on the first pass and nonzero after recordError jumps back. If the info
    // struct cannot be made, the caller's "out of memory" message stays unchanged.
    if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Three bytes per pixel with no padding: a width of 4 gives 12 bytes per row.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    for (int y = 0; y < height; ++y)
        png_write_row(png, rgb + rowBytes * static_cast<std::size_t>(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

void writePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    // For example, 2 x 3 needs exactly 18 bytes. A zero or negative side is rejected before any
    // file is created.
    if (width <= 0 || height <= 0 || rgb.size() != rowBytes * static_cast<std::size_t>(height))
        throw HostError("cannot write an image of " + std::to_string(width) + " x " + std::to_string(height));

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file)
        throw HostError("cannot create '" + path + "'");
    // This default remains the message when libpng cannot create its write struct, because
    // recordError never runs in that case.
    std::string error = "out of memory";
    const bool encoded = encode(file.get(), width, height, rgb.data(), error);
    // release() stops the unique_ptr from closing the file a second time. The fclose result also
    // catches buffered writes that fail only on flush.
    const bool closed = std::fclose(file.release()) == 0;
    if (!encoded || !closed) {
        std::remove(path.c_str());
        throw HostError("cannot write '" + path + "': " + (encoded ? std::string("write error") : error));
    }
}

}  // namespace tovan::host
