// Where the plug-in keeps its log when an ordinary user's host loads it: the
// maker folder in that user's documents folder, and no log at all, with the
// plug-in working, where that folder cannot be made or written. The host runs
// as `nobody` when the tests run as root (as the user running them
// otherwise), with a temporary home and no TOVAN_DOCUMENTS_DIR.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kNobody = "nobody";
constexpr const char* kNoGroup = "nogroup";

// The built host and plug-in, copied where any user may run them: the build
// tree may sit in a folder only its owner can enter.
struct PublicCopies {
    e2e::TempDir dir;
    std::string host = dir.file("tovan-host");
    std::string plugin = dir.file("libTovan.so");

    PublicCopies() {
        fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                      | fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(TOVAN_HOST_PATH, host);
        fs::copy_file(TOVAN_PLUGIN_PATH, plugin);
    }
};

// Hands a folder to the user the host runs as (when that is not us).
void giveToHostUser(const fs::path& path) {
    if (geteuid() != 0) return;
    const std::string command = "chown -R " + std::string(kNobody) + ":" + kNoGroup + " " + e2e::shellQuoted(path.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Runs `tovan-host info` with the given home, as nobody when we are root.
e2e::CommandResult infoAsOrdinaryUser(const PublicCopies& copies, const fs::path& home) {
    e2e::TempDir capture;
    const std::string user = geteuid() == 0
        ? std::string("setpriv --reuid=") + kNobody + " --regid=" + kNoGroup + " --clear-groups "
        : std::string();
    const std::string command = "env -u TOVAN_DOCUMENTS_DIR -u XDG_CONFIG_HOME HOME=" + e2e::shellQuoted(home.string())
                                + " " + user + e2e::shellQuoted(copies.host) + " info "
                                + e2e::shellQuoted(copies.plugin) + " >" + e2e::shellQuoted(capture.file("out"))
                                + " 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    std::ifstream out(capture.file("out"));
    const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text, {}};
}

std::string textOf(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(MakerFolder, AnOrdinaryUsersHostLogsInThatUsersDocumentsFolder) {
    const PublicCopies copies;
    struct Case {
        const char* name;
        const char* documents;  // the desktop's documents folder, relative to home; null: none set
        bool homeWritable;
        bool makerFolderLocked;  // the maker folder exists and its user cannot write it
        bool logged;
    };
    const Case cases[] = {
        {"default documents folder", nullptr, true, false, true},
        {"documents folder the desktop names", "Papers", true, false, true},
        {"read-only home", nullptr, false, false, false},
        {"maker folder not writable", nullptr, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir dir;
        fs::permissions(dir.path, fs::perms::others_exec, fs::perm_options::add);
        const fs::path home = dir.path / "home";
        fs::create_directories(home);
        const fs::path documents = home / (c.documents != nullptr ? c.documents : "Documents");
        if (c.documents != nullptr) {
            fs::create_directories(documents);
            fs::create_directories(home / ".config");
            std::ofstream(home / ".config" / "user-dirs.dirs")
                << "XDG_DOCUMENTS_DIR=\"$HOME/" << c.documents << "\"\n";
        }
        const fs::path makerFolder = documents / "Velmarkstudio";
        if (c.makerFolderLocked) fs::create_directories(makerFolder);
        if (c.homeWritable) giveToHostUser(home);
        if (c.makerFolderLocked) {
            fs::permissions(makerFolder, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
            if (geteuid() == 0) {
                ASSERT_EQ(std::system(("chown root:root " + e2e::shellQuoted(makerFolder.string())).c_str()), 0);
            } else {
                fs::permissions(makerFolder, fs::perms::owner_write, fs::perm_options::remove);
            }
        }
        if (!c.homeWritable)
            fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read
                                      | fs::perms::others_exec);

        const auto result = infoAsOrdinaryUser(copies, home);
        EXPECT_EQ(result.exitCode, 0) << result.out;
        EXPECT_NE(result.out.find("name: Tovan\n"), std::string::npos) << "the plug-in works either way";
        const fs::path log = makerFolder / "tovan_plugin.log";
        if (c.logged)
            EXPECT_NE(textOf(log).find("Tovan Plugin"), std::string::npos) << log;
        else
            EXPECT_FALSE(fs::exists(log)) << log;
        fs::permissions(home, fs::perms::owner_all, fs::perm_options::add);
    }
}
