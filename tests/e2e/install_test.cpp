// cmake --install puts the plug-in where VST2 hosts on Linux look for it.
// Every install goes into a temporary folder: a prefix there, or DESTDIR
// staging for the default, so the real home folder is never touched.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<char> bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs cmake --install on this build; an empty prefix keeps the configured one.
int install(const std::string& prefix, const fs::path& destdir, const fs::path& log) {
    std::string command = destdir.empty() ? "env -u DESTDIR " : "env DESTDIR=" + e2e::shellQuoted(destdir.string()) + " ";
    command += e2e::shellQuoted(TOVAN_CMAKE_COMMAND) + " --install " + e2e::shellQuoted(TOVAN_BUILD_DIR);
    if (!prefix.empty())
        command += " --prefix " + e2e::shellQuoted(prefix);
    command += " >" + e2e::shellQuoted(log.string()) + " 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(PluginInstall, GoesToLibVstBelowAPrefixIntoAVstFolderAndByDefaultIntoTheUsersVst) {
    e2e::TempDir dir;
    const fs::path configured = TOVAN_INSTALL_PREFIX;
    const bool configuredIsVstFolder = configured.filename() == ".vst";
    const fs::path stage = dir.path / "stage";
    struct Case {
        std::string prefix;  // empty: the configured prefix
        fs::path destdir;
        fs::path installed;
    };
    const Case cases[] = {
        {(dir.path / "usr/local").string(), {}, dir.path / "usr/local/lib/vst/Tovan.so"},
        {(dir.path / "home/someone/.vst").string(), {}, dir.path / "home/someone/.vst/Tovan.so"},
        {"", stage, stage / configured.relative_path() / (configuredIsVstFolder ? "" : "lib/vst") / "Tovan.so"},
    };
    const auto built = bytesOf(TOVAN_PLUGIN_PATH);
    ASSERT_FALSE(built.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed.string());
        const auto log = dir.path / "log";
        const int exitCode = install(c.prefix, c.destdir, log);
        const auto output = bytesOf(log);
        ASSERT_EQ(exitCode, 0) << std::string(output.begin(), output.end());
        ASSERT_TRUE(fs::is_regular_file(c.installed));
        EXPECT_TRUE(bytesOf(c.installed) == built) << "the installed file is the built plug-in";
        EXPECT_NE(fs::status(c.installed).permissions() & fs::perms::owner_exec, fs::perms::none);
    }
}
