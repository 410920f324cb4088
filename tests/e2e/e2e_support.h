// Shared helpers of the end-to-end tests: temporary folders and running the
// tovan-host command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

// A fresh folder under the system's temporary directory, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (path / name).string(); }

    std::filesystem::path path;
};

struct CommandResult {
    int exitCode;
    std::string out;
    std::string err;
};

// The text as one single-quoted shell word.
std::string shellQuoted(const std::string& text);

// Runs tovan-host with the given arguments (each is quoted for the shell).
CommandResult runHost(const std::vector<std::string>& arguments);

// Runs tovan-host on a pseudo-terminal (through script(1)); out holds what it
// wrote to the terminal, both streams together.
CommandResult runInTerminal(const std::vector<std::string>& arguments);

// A whole file's bytes (none when it cannot be read), and a file written from bytes.
std::vector<std::uint8_t> bytesOf(const std::string& path);
void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace e2e
