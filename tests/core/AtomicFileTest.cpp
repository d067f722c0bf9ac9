/*
 * Checks that replacing a file swaps its whole text, settles its mode, follows links and leaves no
 * temporary behind. Each test works under its own TempRoot, whose at() gives the real path of a
 * name such as /etc/file. The temporary lies beside the file with a leading dot and the ending
 * .qvsave, so hosts gives .hosts.qvsave.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/AtomicFile.h"
#include "tests/support/TempRoot.h"

namespace {

// Returns 0 when stat fails, which matches none of the expected modes.
mode_t modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST(AtomicFile, ModesOfNewOldAndForcedFiles)
{
    TempRoot root;
    struct Case {
        const char* what;
        bool exists;
        mode_t oldMode;
        mode_t mode;
        bool force;
        mode_t expected;
    } cases[] = {
        {"new file", false, 0, 0644, false, 0644},
        {"old file keeps its mode", true, 0640, 0644, false, 0640},
        {"a secret's mode is forced", true, 0644, 0600, true, 0600},
    };
    for (const Case& c : cases) {
        std::string path = root.at("/etc/file");
        // The previous pass left its file here; on the first pass unlink fails and that is
        // ignored.
        unlink(path.c_str());
        if (c.exists) {
            // Longer than "new", so writing over it without truncation would leave a tail and fail
            // the comparison.
            root.writeFile("/etc/file", "old text that is longer");
            chmod(path.c_str(), c.oldMode);
        }
        ASSERT_TRUE(AtomicFile::replace(path, "new", c.mode, c.force)) << c.what;
        EXPECT_EQ("new", root.readFile("/etc/file")) << c.what;
        EXPECT_EQ(c.expected, modeOf(path)) << c.what;
        EXPECT_FALSE(root.exists("/etc/.file.qvsave")) << c.what;
    }
}

// A link stays a link: the file it names is replaced, beside itself.
TEST(AtomicFile, LinkIsFollowed)
{
    TempRoot root;
    root.mkdirs("/run/real");
    root.writeFile("/run/real/resolv.conf", "old");
    ASSERT_EQ(0, symlink(root.at("/run/real/resolv.conf").c_str(), root.at("/etc/resolv.conf").c_str()));
    ASSERT_TRUE(AtomicFile::replace(root.at("/etc/resolv.conf"), "new", 0644, false));
    struct stat st;
    // lstat examines the link itself, whereas stat would follow it and report a regular file.
    ASSERT_EQ(0, lstat(root.at("/etc/resolv.conf").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("new", root.readFile("/run/real/resolv.conf"));
    EXPECT_EQ(root.at("/run/real/.resolv.conf.qvsave"), AtomicFile::temporaryOf(root.at("/etc/resolv.conf")));
}

// What a crash left is removed, by the next replace or on request; nothing else is.
TEST(AtomicFile, LeftoverOfACrashIsRemoved)
{
    TempRoot root;
    root.writeFile("/etc/hosts", "hosts");
    root.writeFile("/etc/.hosts.qvsave", "half");
    // Without the leading dot this is not the temporary's name, so it must survive.
    root.writeFile("/etc/hosts.qvsave", "the user's own");
    EXPECT_TRUE(AtomicFile::removeLeftover(root.at("/etc/hosts")));
    EXPECT_FALSE(root.exists("/etc/.hosts.qvsave"));
    // The first call removed the leftover, so this one finds nothing and returns false.
    EXPECT_FALSE(AtomicFile::removeLeftover(root.at("/etc/hosts")));

    root.writeFile("/etc/.hosts.qvsave", "half");
    ASSERT_TRUE(AtomicFile::replace(root.at("/etc/hosts"), "new hosts", 0644, false));
    EXPECT_FALSE(root.exists("/etc/.hosts.qvsave"));
    EXPECT_EQ("new hosts", root.readFile("/etc/hosts"));
    EXPECT_EQ("the user's own", root.readFile("/etc/hosts.qvsave"));
}
