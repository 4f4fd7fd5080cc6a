// SPDX-License-Identifier: MIT
// How save writes a file: the mode it gets whatever the umask and whoever
// owned the file it replaces, another user's file in a sticky folder left
// alone, an unwritable folder named in the message, and no temporary file
// left behind by SIGINT or SIGTERM, with the unnamed temporary file and with
// the named one.
#include "snapshot/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uid_t OTHER_USER = 65534;
// Root of a user namespace that maps no other user cannot become one.
constexpr int CANNOT_CHANGE_USER = 3;
const std::string NO_OTHER_USER = "no other user to become";

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (const dirent* entry = readdir(d))
        if (std::string name = entry->d_name; name != "." && name != "..")
            names.push_back(name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

struct file_state {
    mode_t mode;
    uid_t owner;
};

file_state state_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_mode & 07777, st.st_uid};
}

std::vector<unsigned char> bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

// A folder of the test's own, removed with what it holds.
class SnapshotIo : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char templ[] = "/tmp/rode-snapshot-io-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override
    {
        std::system(("chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'").c_str());
    }

    // write_atomically in a child process with `umask_bits`, as `uid` when
    // given (which needs root); its answer comes back through a pipe.
    std::string save_as(const std::string& path, const std::string& text, mode_t umask_bits,
                        std::optional<uid_t> uid = std::nullopt)
    {
        int answer[2];
        if (pipe(answer) != 0)
            return "pipe failed";
        const pid_t child = fork();
        if (child == 0) {
            close(answer[0]);
            umask(umask_bits);
            if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0))
                _exit(CANNOT_CHANGE_USER);
            const std::string error = snapshot_io::write_atomically(path, bytes_of(text));
            const ssize_t written = write(answer[1], error.data(), error.size());
            _exit(written == static_cast<ssize_t>(error.size()) ? 0 : 4);
        }
        close(answer[1]);
        std::string error;
        char buffer[512];
        for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;)
            error.append(buffer, static_cast<size_t>(n));
        close(answer[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == CANNOT_CHANGE_USER)
            return NO_OTHER_USER;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "the child failed with status " + std::to_string(status);
        return error;
    }
};

// 0600 whatever the umask for a new file; a replaced file of the caller's
// keeps its permission bits less setuid, setgid, sticky and world-write.
TEST_F(SnapshotIo, ModesFollowTheCallerNotTheUmask)
{
    const struct {
        const char* name;
        mode_t umask_bits;
        std::optional<mode_t> existing;  // the caller's own file, with this mode
        mode_t mode;
    } rows[] = {
        {"new, umask 0", 0, std::nullopt, 0600},
        {"new, umask 022", 022, std::nullopt, 0600},
        {"new, umask 0277", 0277, std::nullopt, 0600},
        {"new, umask 0777", 0777, std::nullopt, 0600},
        {"own 0640, umask 0", 0, 0640, 0640},
        {"own 0400, umask 0777", 0777, 0400, 0400},
        {"own 0666", 022, 0666, 0664},
        {"own 06777", 022, 06777, 0775},
        {"own 01600", 022, 01600, 0600},
    };
    for (const auto& row : rows) {
        const std::string path = dir + "/modes.snap";
        std::remove(path.c_str());
        if (row.existing) {
            write_file(path, "an older file");
            ASSERT_EQ(chmod(path.c_str(), *row.existing), 0);
        }
        EXPECT_EQ(save_as(path, "the new file", row.umask_bits), "") << row.name;
        EXPECT_EQ(read_file(path), "the new file") << row.name;
        EXPECT_EQ(state_of(path).mode, row.mode) << row.name << ": mode " << std::oct << state_of(path).mode;
        EXPECT_EQ(listing(dir), std::vector<std::string>{"modes.snap"}) << row.name;
    }
}

// Root saving into a sticky, world-writable folder, where another user made
// the files first: that user's files are refused and left as they were, and
// a file of root's own there, or another user's file in a folder without the
// sticky bit, is replaced by one of root's with mode 0600.
TEST_F(SnapshotIo, AnotherUsersFileIsNeverTakenOver)
{
    const std::string probe = dir + "/probe";
    write_file(probe, "");
    if (geteuid() != 0 || chown(probe.c_str(), OTHER_USER, OTHER_USER) != 0)
        GTEST_SKIP() << "needs root with another user to give files to";
    std::remove(probe.c_str());
    const std::string sticky = dir + "/sticky", plain = dir + "/plain";
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const auto other_users = [&](const std::string& path, mode_t mode) {
        write_file(path, "the other user's file");
        ASSERT_EQ(chown(path.c_str(), OTHER_USER, OTHER_USER), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    other_users(sticky + "/ww.snap", 0666);
    other_users(sticky + "/suid.snap", 06777);
    for (const char* name : {"/ww.snap", "/suid.snap"}) {
        const std::string path = sticky + name;
        const file_state before = state_of(path);
        const std::string error = save_as(path, "root's file", 022);
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find("another user"), std::string::npos) << error;
        EXPECT_NE(error.find("; nothing saved"), std::string::npos) << error;
        EXPECT_EQ(read_file(path), "the other user's file") << name;
        EXPECT_EQ(state_of(path).mode, before.mode) << name;
        EXPECT_EQ(state_of(path).owner, OTHER_USER) << name;
    }
    EXPECT_EQ(listing(sticky), (std::vector<std::string>{"suid.snap", "ww.snap"}));

    write_file(sticky + "/own.snap", "root's older file");
    ASSERT_EQ(chmod((sticky + "/own.snap").c_str(), 0640), 0);
    EXPECT_EQ(save_as(sticky + "/own.snap", "root's file", 022), "");
    EXPECT_EQ(state_of(sticky + "/own.snap").mode, 0640u);

    other_users(plain + "/theirs.snap", 0666);
    EXPECT_EQ(save_as(plain + "/theirs.snap", "root's file", 022), "");
    EXPECT_EQ(read_file(plain + "/theirs.snap"), "root's file");
    EXPECT_EQ(state_of(plain + "/theirs.snap").mode, 0600u);
    EXPECT_EQ(state_of(plain + "/theirs.snap").owner, 0u);
}

// A folder that cannot be written: the message names FILE, not a temporary
// name, and says that nothing was saved.
TEST_F(SnapshotIo, AnUnwritableFolderNamesTheFile)
{
    const std::string locked = dir + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::optional<uid_t> as;
    if (geteuid() == 0)
        as = OTHER_USER;  // root writes anywhere
    const std::string path = locked + "/routes.snap";
    const std::string error = save_as(path, "the new file", 022, as);
    if (error == NO_OTHER_USER)
        GTEST_SKIP() << "root here cannot become another user, and root writes anywhere";
    EXPECT_EQ(error.rfind("cannot save " + path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("Permission denied; nothing saved"), std::string::npos) << error;
    EXPECT_EQ(error.find(".routes.snap."), std::string::npos) << error;
    EXPECT_EQ(listing(locked), std::vector<std::string>{});
}

// SIGINT or SIGTERM at any moment of a save: the folder holds FILE alone,
// and FILE is the old file or the whole new one, with either kind of
// temporary file.
TEST_F(SnapshotIo, SignalsDuringASaveLeaveNoTemporaryFile)
{
    const std::string path = dir + "/routes.snap";
    const std::string old_text = "the old file";
    const std::string new_text(4u << 20, 'n');
    std::mt19937 random(12345);
    for (const snapshot_io::temporary kind : {snapshot_io::temporary::unnamed, snapshot_io::temporary::named}) {
        int killed = 0;
        for (int run = 0; run < 60; ++run) {
            write_file(path, old_text);
            const pid_t child = fork();
            if (child == 0) {
                const std::string error = snapshot_io::write_atomically(path, bytes_of(new_text), std::nullopt, kind);
                _exit(error.empty() ? 0 : 1);
            }
            usleep(static_cast<useconds_t>(random() % 6000));
            kill(child, run % 2 == 0 ? SIGINT : SIGTERM);
            int status = 0;
            waitpid(child, &status, 0);
            if (WIFSIGNALED(status))
                ++killed;
            else
                EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
            EXPECT_EQ(listing(dir), std::vector<std::string>{"routes.snap"}) << "run " << run;
            const std::string now = read_file(path);
            EXPECT_TRUE(now == old_text || now == new_text) << "run " << run << ": " << now.size() << " bytes";
        }
        // The signals must have cut some saves short, or the test shows nothing.
        EXPECT_GT(killed, 10) << (kind == snapshot_io::temporary::named ? "named" : "unnamed");
    }
}

}  // namespace
