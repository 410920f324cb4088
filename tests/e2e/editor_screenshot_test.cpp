// The plug-in's editor in a real X11 window: tovan-host opens it through the
// VST2 editor calls under Xvfb and saves what it drew.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <vector>

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a shell command line; its output and errors are captured.
e2e::CommandResult runShell(const std::string& commandLine) {
    e2e::TempDir capture;
    const std::string command = commandLine + " >" + e2e::shellQuoted(capture.file("out")) + " 2>"
                                + e2e::shellQuoted(capture.file("err")) + " </dev/null";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(capture.file("out")), slurp(capture.file("err"))};
}

std::uint32_t bigEndianAt(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

bool haveXvfb() { return std::system("command -v xvfb-run >/dev/null 2>&1") == 0; }

}  // namespace

TEST(EditorScreenshot, EditorOpensInARealWindowAndDrawsItsPage) {
    if (!haveXvfb())
        GTEST_SKIP() << "xvfb-run is not installed";
    e2e::TempDir dir;
    const std::string png = dir.file("editor.png");
    const auto result = runShell("xvfb-run -a -s '-screen 0 1024x768x24' " + e2e::shellQuoted(TOVAN_HOST_PATH)
                                 + " editor-screenshot " + e2e::shellQuoted(TOVAN_PLUGIN_PATH) + " "
                                 + e2e::shellQuoted(png));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("width: 568\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("height: 450\n"), std::string::npos) << result.out;

    // Not blank: the page's artwork, controls and texts give thousands of colours.
    const auto colours = result.out.find("colours: ");
    ASSERT_NE(colours, std::string::npos) << result.out;
    EXPECT_GT(std::stoi(result.out.substr(colours + 9)), 100);
    // The parameters already show the record, so opening the window moves
    // none of them and the host hears of nothing.
    EXPECT_NE(result.out.find("host-events: automate=0 begin-edit=0 end-edit=0\n"), std::string::npos) << result.out;

    const std::string bytes = slurp(png);
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    EXPECT_EQ(bigEndianAt(bytes, 16), 568u);
    EXPECT_EQ(bigEndianAt(bytes, 20), 450u);
}

TEST(EditorScreenshot, WithoutADisplayTheHostFailsCleanly) {
    e2e::TempDir dir;
    const auto result = runShell("env -u DISPLAY " + e2e::shellQuoted(TOVAN_HOST_PATH) + " editor-screenshot "
                                 + e2e::shellQuoted(TOVAN_PLUGIN_PATH) + " "
                                 + e2e::shellQuoted(dir.file("editor.png")));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("no X display"), std::string::npos) << result.err;
}
