// The end-to-end tests' main: the plug-in writes its log file into a
// temporary documents folder instead of the machine's shared one.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>

namespace e2e {

// mkdtemp creates the folder and writes its unique name over the six X's in place, which is why
// the pattern is a writable std::string and not a literal.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovan-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    path = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing, even when the folder is already
    // gone.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

namespace {

std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string hostCommand(const std::vector<std::string>& arguments) {
    std::string command = shellQuoted(TOVAN_HOST_PATH);
    for (const auto& argument : arguments)
        command += " " + shellQuoted(argument);
    return command;
}

// std::system gives a wait status; a child killed by a signal yields -1, not an exit code.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::vector<std::uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

CommandResult runHost(const std::vector<std::string>& arguments) {
    TempDir capture;
    // Reading from /dev/null keeps the host from waiting on the test's own input; both captures
    // vanish with capture when this returns.
    const std::string command = hostCommand(arguments) + " >" + shellQuoted(capture.file("out")) + " 2>"
                                + shellQuoted(capture.file("err")) + " </dev/null";
    const int exitCode = exitCodeOf(std::system(command.c_str()));
    return {exitCode, slurp(capture.path / "out"), slurp(capture.path / "err")};
}

CommandResult runInTerminal(const std::vector<std::string>& arguments) {
    TempDir capture;
    // The host command is quoted twice, once per argument and once whole as script's single -c
    // argument; -e passes the child's exit code back.
    const std::string command = "script -qec " + shellQuoted(hostCommand(arguments)) + " /dev/null >"
                                + shellQuoted(capture.file("out")) + " 2>&1 </dev/null";
    const int exitCode = exitCodeOf(std::system(command.c_str()));
    return {exitCode, slurp(capture.path / "out"), {}};
}

}  // namespace e2e

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Children inherit the variable, so every test shares this one folder until RUN_ALL_TESTS
    // returns.
    e2e::TempDir documents;
    setenv("TOVAN_DOCUMENTS_DIR", documents.path.c_str(), 1);
    return RUN_ALL_TESTS();
}
