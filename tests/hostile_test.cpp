// -a among other users and unlucky timing: what a rename would not replace
// whole is refused before anything is merged, the new file is exactly the
// original's, nothing planted beside a capture counts, a name swapped during
// the run sends no write elsewhere, and an extra file still being written is
// pointed out.

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

namespace {

const std::string a = "AAA,snapshots,2\nCPU,Header\nZZZZ,T0001,10:00:00,01-JAN-2026\nCPU,T0001,1\n"
                      "ZZZZ,T0002,10:01:00,01-JAN-2026\nCPU,T0002,2\n";
const std::string b = "AAA,snapshots,1\nCPU,Header\nZZZZ,T0001,11:00:00,01-JAN-2026\nCPU,T0001,3\n";

std::string merged(const std::string &original = "a.elvo", const std::string &extra = "b.elvo")
{
    return "AAA,note,merged file " + original +
           " starts here\nAAA,snapshots,3\nCPU,Header\nZZZZ,T0001,10:00:00,01-JAN-2026\nCPU,T0001,1\n"
           "ZZZZ,T0002,10:01:00,01-JAN-2026\nCPU,T0002,2\nAAA,note,merged file " +
           extra + " starts here\nZZZZ,T0003,11:00:00,01-JAN-2026\nCPU,T0003,3\n";
}

bool root()
{
    return geteuid() == 0;
}

// The names in a directory of the sandbox, sorted.
std::vector<std::string> names(const Sandbox &box, const std::string &sub = "")
{
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(box.path(sub)))
        found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    return found;
}

// The file flags of path, read or set by request; false where the file
// system has none.
bool fileflags(const std::string &path, unsigned long request, unsigned &flags)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    bool ok = fd >= 0 && ioctl(fd, request, &flags) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

bool setflags(const std::string &path, unsigned add)
{
    unsigned flags = 0;
    if (!fileflags(path, FS_IOC_GETFLAGS, flags))
        return false;
    flags |= add;
    return fileflags(path, FS_IOC_SETFLAGS, flags);
}

unsigned getflags(const std::string &path)
{
    unsigned flags = 0;
    return fileflags(path, FS_IOC_GETFLAGS, flags) ? flags : 0;
}

void clearflags(const std::string &path)
{
    unsigned flags = 0;
    fileflags(path, FS_IOC_SETFLAGS, flags);
}

bool havestrace()
{
    return system("strace -V > /dev/null 2>&1") == 0;
}

// A POSIX ACL as the kernel stores it in an extended attribute: a version,
// then (tag, permissions, id) entries.
std::string acl(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries)
{
    std::string s;
    auto put = [&s](const void *p, size_t n) { s.append(static_cast<const char *>(p), n); };
    uint32_t version = 2;
    put(&version, 4);
    for (auto [tag, perm, id] : entries) {
        put(&tag, 2);
        put(&perm, 2);
        put(&id, 4);
    }
    return s;
}
enum : uint16_t { userobj = 1, user = 2, groupobj = 4, mask = 0x10, other = 0x20 };
const uint32_t noid = 0xffffffff;

} // namespace

TEST(Refusals, WhatARenameWouldNotReplaceWholeIsRefusedBeforeAnythingIsMerged)
{
    struct Case {
        const char *name;
        bool needsroot;
        std::function<bool(Sandbox &)> setup; // false: cannot be set up here
        std::string original;                 // the operand
        std::string reason;                   // in the first line of the message
        bool unprivileged = false;
        std::string wrap = ""; // a command the run goes through
        bool inplaceworks = true;
    } cases[] = {
        {"a hard link", false, [](Sandbox &box) { return link(box.path("a.elvo").c_str(), box.path("a.link").c_str()) == 0; },
         "a.elvo", "the original file has another name (a hard link), which a new file would not replace"},
        {"an owner the run cannot give", true,
         [](Sandbox &box) { return chmod(box.path("a.elvo").c_str(), 0666) == 0; }, "a.elvo",
         "the new file cannot be given the original's owner and group", true},
        {"an extended attribute that cannot be copied", false,
         [](Sandbox &box) {
             return havestrace() && setxattr(box.path("a.elvo").c_str(), "user.origin", "host7", 5, 0) == 0;
         },
         "a.elvo", "the new file cannot be given the original's extended attributes (its ACL or labels)", false,
         "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=fsetxattr -e inject=fsetxattr:error=EPERM "},
        {"a directory the run cannot write", true,
         [](Sandbox &box) {
             mkdir(box.path("ro").c_str(), 0755);
             box.write("ro/a.elvo", a);
             return chown(box.path("ro/a.elvo").c_str(), 65534, 65534) == 0;
         },
         // Nor can the record of a rewrite in place be made there.
         "ro/a.elvo", "a new file cannot be made in the original file's directory (Permission denied)", true, "",
         false},
        {"an append-only directory", true,
         [](Sandbox &box) {
             mkdir(box.path("log").c_str(), 0755);
             box.write("log/a.elvo", a);
             return setflags(box.path("log"), FS_APPEND_FL);
         },
         "log/a.elvo", "the original's directory is append-only or immutable, so no file in it can be renamed over"},
    };
    for (const Case &c : cases) {
        if (c.needsroot && !root())
            continue;
        Sandbox box;
        box.write("a.elvo", a);
        box.write("b.elvo", b);
        if (!c.setup(box)) {
            clearflags(box.path("log"));
            continue;
        }
        std::vector<std::string> before = names(box);
        std::string script = c.wrap + "\"$Z\" -a " + c.original + " b.elvo";
        RunOptions opts;
        opts.unprivileged = c.unprivileged;
        Result r = c.unprivileged ? run(box, {"-a", c.original, "b.elvo"}, opts) : runshell(box, script);
        EXPECT_EQ(r.status, 75) << c.name;
        EXPECT_EQ(r.err, c.reason + ", so -a would not replace it whole; nothing was merged\nfile: \"" + c.original +
                             "\"\nto merge anyway, add --in-place to rewrite the original where it is (see the "
                             "manual), or leave out -a and redirect standard output to a new file\n")
            << c.name;
        EXPECT_EQ(names(box), before) << c.name << ": something was left behind";
        if (c.original == "log/a.elvo") {
            EXPECT_EQ(names(box, "log"), std::vector<std::string>{"a.elvo"}) << c.name;
        }
        EXPECT_EQ(box.read(c.original), a) << c.name;
        if (c.inplaceworks) {
            Result r2 = c.unprivileged ? run(box, {"-a", "--in-place", c.original, "b.elvo"}, opts)
                                       : runshell(box, "\"$Z\" -a --in-place " + c.original + " b.elvo");
            EXPECT_EQ(r2.status, 0) << c.name << ": " << r2.err;
            EXPECT_EQ(box.read(c.original), merged(c.original)) << c.name;
        }
        clearflags(box.path("log"));
    }
}

TEST(Refusals, AnAppendOnlyOriginalIsNeitherReplacedNorRewritten)
{
    Sandbox box;
    box.write("a.elvo", a);
    box.write("b.elvo", b);
    if (!root() || !setflags(box.path("a.elvo"), FS_APPEND_FL))
        GTEST_SKIP() << "cannot make a file append-only here";
    for (const char *inplace : {"", "--in-place"}) {
        Result r = runshell(box, std::string("\"$Z\" -a ") + inplace + " a.elvo b.elvo");
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(r.err, "the original file is append-only or immutable, so -a can neither replace nor rewrite it; "
                         "nothing was merged\nfile: \"a.elvo\"\nleave out -a and redirect standard output to a new "
                         "file\n");
        EXPECT_EQ(names(box), (std::vector<std::string>{"a.elvo", "b.elvo"}));
    }
    clearflags(box.path("a.elvo"));
    EXPECT_EQ(box.read("a.elvo"), a);
}

TEST(Replace, TheNewFileIsExactlyTheOriginalsOwnerModeAttributesAndFlags)
{
    if (!root())
        GTEST_SKIP() << "needs root to give files to another user";
    Sandbox box;
    mkdir(box.path("d").c_str(), 0755);
    box.write("d/a.elvo", a);
    box.write("b.elvo", b);
    std::string path = box.path("d/a.elvo");
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // The directory hands new files an ACL that lets nobody read them; the
    // original has none, and the merge must not have one either.
    std::string inherited = acl({{userobj, 6, noid}, {user, 4, 65534}, {groupobj, 4, noid}, {mask, 4, noid}, {other, 4, noid}});
    bool acls = setxattr(box.path("d").c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0) == 0;
    bool xattrs = setxattr(path.c_str(), "user.origin", "host7", 5, 0) == 0;
    // No dump (d), no access times (A) and synchronous writes (S).
    const unsigned kept = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;
    bool flags = setflags(path, kept);
    Result r = run(box, {"-a", "d/a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("d/a.elvo"), merged("d/a.elvo"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (acls) {
        EXPECT_EQ(getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), -1) << "an inherited ACL";
    }
    if (xattrs) {
        char value[16] = {};
        EXPECT_EQ(getxattr(path.c_str(), "user.origin", value, sizeof value), 5);
        EXPECT_STREQ(value, "host7");
    }
    if (flags) {
        EXPECT_EQ(getflags(path) & kept, kept);
    }
    // An ACL of the original's own stays.
    std::string own = acl({{userobj, 6, noid}, {user, 6, 4242}, {groupobj, 4, noid}, {mask, 6, noid}, {other, 0, noid}});
    if (setxattr(path.c_str(), "system.posix_acl_access", own.data(), own.size(), 0) == 0) {
        ASSERT_EQ(run(box, {"-a", "d/a.elvo", "b.elvo"}).status, 0);
        std::string got(own.size() + 16, '\0');
        ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", got.data(), got.size());
        ASSERT_GT(n, 0);
        got.resize(static_cast<size_t>(n));
        EXPECT_EQ(got, own);
    }
}

TEST(Replace, TheNewFileIsSyncedBeforeItIsRenamedOverTheOriginal)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    Sandbox box;
    box.write("a.elvo", a);
    box.write("b.elvo", b);
    Result r = runshell(box, "ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace -e trace=openat,fsync,renameat,renameat2 "
                             "\"$Z\" -a a.elvo b.elvo && cat trace");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string newfd;
    bool synced = false, renamed = false;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("a.elvo.zazovozev-") != std::string::npos && line.rfind("openat(", 0) == 0)
            newfd = line.substr(line.rfind("= ") + 2);
        if (!newfd.empty() && line.rfind("fsync(" + newfd + ")", 0) == 0 && line.substr(line.size() - 3) == "= 0")
            synced = true;
        if (line.rfind("rename", 0) == 0 && line.find("a.elvo.zazovozev-") != std::string::npos) {
            renamed = true;
            EXPECT_TRUE(synced) << "renamed before it was synced:\n" << r.out;
        }
    }
    EXPECT_TRUE(renamed) << r.out;
}

TEST(Planted, FilesBesideTheOriginalChangeNothing)
{
    Sandbox box;
    box.write("a.elvo", a);
    box.write("b.elvo", b);
    box.write("secret", "keep\n");
    const std::string forged = "\x1b[2J\nfile: \"/etc/passwd\"\ncopy it over a.elvo\n";
    box.write("a.elvo.zazovozev-inplace", forged);
    box.write("a.elvo.zazovozev-\x1b[31mX", "odd\n");
    ASSERT_EQ(mkfifo(box.path("a.elvo.zazovozev-fifo01").c_str(), 0644), 0);
    ASSERT_EQ(symlink("secret", box.path("a.elvo.zazovozev-link01").c_str()), 0);
    box.write("a.elvo.zazovozev-hard01", "linked\n");
    ASSERT_EQ(link(box.path("a.elvo.zazovozev-hard01").c_str(), box.path("other").c_str()), 0);
    box.write("a.elvo.zazovozev-lockd1", "in use\n");
    box.write("a.elvo.zazovozev-Left01", "left by a killed run\n");
    if (root()) {
        box.write("a.elvo.zazovozev-their1", "another user's\n");
        ASSERT_EQ(chown(box.path("a.elvo.zazovozev-their1").c_str(), 65534, 65534), 0);
    }
    int held = open(box.path("a.elvo.zazovozev-lockd1").c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::vector<std::string> planted = names(box);

    Result plain = runshell(box, "timeout 10 \"$Z\" a.elvo b.elvo");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, merged());
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(names(box), planted);

    Result r = runshell(box, "timeout 10 \"$Z\" -a -v a.elvo b.elvo");
    close(held);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Removed a.elvo.zazovozev-Left01, left beside the original by an interrupted run\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(box.read("a.elvo"), merged());
    planted.erase(std::find(planted.begin(), planted.end(), "a.elvo.zazovozev-Left01"));
    EXPECT_EQ(names(box), planted);
    EXPECT_EQ(box.read("secret"), "keep\n");
    EXPECT_EQ(box.read("a.elvo.zazovozev-inplace"), forged);
}

TEST(Swap, ANameSwappedDuringTheRunSendsNoWriteElsewhere)
{
    // The run reads two extra files from FIFOs, so it can be held at two
    // known points while names are swapped under it.
    struct Case {
        const char *name;
        std::string first, second; // shell commands at the two stops
        int status;
        std::string in;   // where the merged capture must be
        std::string errstart;
    } cases[] = {
        {"the original swapped for a link to another file", "mv d/a.elvo d/real && ln -s ../secret d/a.elvo", "",
         75, "", "the original file changed while it was merged, so nothing was written back\n"},
        {"a link swapped in and out again", "mv d/a.elvo d/real && ln -s ../secret d/a.elvo",
         "rm d/a.elvo && mv d/real d/a.elvo", 0, "d/a.elvo", ""},
        {"the directory swapped for a link to another", "mv d d.real && ln -s elsewhere d", "", 0, "d.real/a.elvo",
         ""},
        {"another file moved over the original", "cp d/a.elvo d/new && mv d/new d/a.elvo", "", 75, "",
         "the original file changed while it was merged, so nothing was written back\n"},
    };
    const std::string wait = "for i in $(seq 500); do grep -qs wait_for_partner /proc/$run/wchan && break; "
                             "sleep 0.01; done; ";
    for (const char *mode : {"", "--in-place "}) {
        for (const Case &c : cases) {
            std::string where = std::string(mode) + c.name;
            Sandbox box;
            mkdir(box.path("d").c_str(), 0755);
            mkdir(box.path("elsewhere").c_str(), 0755);
            box.write("d/a.elvo", a);
            box.write("elsewhere/a.elvo", a);
            box.write("b.elvo", b);
            box.write("secret", "root's own\n");
            Result r = runshell(box, "mkfifo f1 f2 && { \"$Z\" -a " + std::string(mode) + "d/a.elvo f1 f2 & run=$!; " +
                                         wait + c.first + "; cat b.elvo > f1; " + wait +
                                         (c.second.empty() ? "" : c.second + "; ") +
                                         "cat b.elvo > f2; wait $run; echo $?; }");
            EXPECT_EQ(r.out, std::to_string(c.status) + "\n") << where << ": " << r.err;
            EXPECT_NE(r.err.find(c.errstart), std::string::npos) << where << ": " << r.err;
            EXPECT_EQ(box.read("secret"), "root's own\n") << where;
            EXPECT_EQ(box.read("elsewhere/a.elvo"), a) << where;
            if (!c.in.empty()) {
                std::string want = merged("d/a.elvo", "f1");
                want += "AAA,note,merged file f2 starts here\nZZZZ,T0004,11:00:00,01-JAN-2026\nCPU,T0004,3\n";
                want.replace(want.find("snapshots,3"), 11, "snapshots,4");
                EXPECT_EQ(box.read(c.in), want) << where;
            }
        }
    }
}

TEST(Unsettled, AnExtraFileStillBeingWrittenIsPointedOut)
{
    Sandbox box;
    box.write("a.elvo", a);
    box.write("b.elvo", b + "CPU,T0001,4");
    Result r = run(box, {"a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "warning: b.elvo ends within a line; is it still being written?\n");
    EXPECT_EQ(r.out, merged() + "CPU,T0003,4");

    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    // Each read of b.elvo is held up by 0.6 s: its first bytes are read twice
    // (once to tell its coding) before the run notes its size, at about
    // 1.2 s, and its five reads take until about 3.6 s; the line is added
    // between.
    std::string big = b;
    while (big.size() < (5u << 19))
        big += "CPU,T0001," + filler(100, "9") + "\n";
    box.write("b.elvo", big);
    r = runshell(box, "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -P \"$PWD/b.elvo\" -e trace=read "
                      "-e inject=read:delay_exit=600000 \"$Z\" a.elvo b.elvo > out & run=$!; sleep 2.2; "
                      "echo CPU,T0001,late >> b.elvo; wait $run; echo $?");
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.err, "warning: b.elvo changed while it was read; is it still being written?\n");
}

// An extra file checked as a regular file and swapped for a named pipe
// before the merge opens it: the open does not wait for a writer that
// never comes. The original arrives through a pipe with a pause, and the
// swap falls within it.
TEST(Swaps, AnInputSwappedForANamedPipeIsNotWaitedOn)
{
    Sandbox box;
    box.write("a.elvo", a);
    box.write("b.elvo", b);
    ASSERT_EQ(mkfifo(box.path("pipe").c_str(), 0600), 0);
    Result r = runshell(box, "{ head -c 20 a.elvo; sleep 1; tail -c +21 a.elvo; } | timeout 10 \"$Z\" - b.elvo "
                             "> out & run=$!; sleep 0.5; mv pipe b.elvo; wait $run; echo $?");
    EXPECT_EQ(r.out, "75\n");
    EXPECT_EQ(r.err, "the input is no longer a regular file, as it was when the run looked at it; nothing was "
                     "merged\nfile: \"b.elvo\"\n");
    EXPECT_EQ(box.read("out"), "");
}

TEST(Messages, TheMergeIsSaidToBeCompleteWhenOnlyStandardOutputFails)
{
    Sandbox box;
    box.write("a.elvo", a);
    box.write("b.elvo", b);
    RunOptions closed;
    closed.closedstdout = true;
    Result r = run(box, {"-a", "-v", "a.elvo", "b.elvo"}, closed);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "failed to write standard output: Bad file descriptor\nfile: \"standard output\"\n"
                     "the merge is complete: a.elvo holds the merged data\n");
    EXPECT_EQ(box.read("a.elvo"), merged());
}

// The complete copy a rewrite in place is made from lives beside the
// original, so a temp.elvo on a file system in memory loses nothing.
TEST(Messages, InPlaceWithTempElvoOnAFileSystemInMemoryIsFine)
{
    struct statfs fs;
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    Sandbox box;
    box.write("a.elvo", a);
    box.write("b.elvo", b);
    Result r = runshell(box, "here=$PWD && d=$(mktemp -d /dev/shm/zazotest.XXXXXX) && cd \"$d\" && "
                             "\"$Z\" -a --in-place \"$here/a.elvo\" \"$here/b.elvo\"; s=$?; cd / && rm -rf \"$d\"; "
                             "echo $s");
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.err, "");
    std::string want = merged(box.path("a.elvo"), box.path("b.elvo"));
    EXPECT_EQ(box.read("a.elvo"), want);
}

TEST(TemporaryFile, ALeftoverIsNeverLeftReadableByOthers)
{
    Sandbox box;
    box.write("a.elvo", "no snapshots\n");
    box.write("b.elvo", b);
    box.write("temp.elvo", "old\n");
    chmod(box.path("temp.elvo").c_str(), 0666);
    // Under -a the copy made before the failure is kept.
    Result r = runshell(box, "umask 0; \"$Z\" -a a.elvo b.elvo; echo $?");
    EXPECT_EQ(r.out.substr(r.out.size() - 3), "33\n");
    struct stat st;
    ASSERT_EQ(stat(box.path("temp.elvo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Refusals, AsRootALinkOfAnotherUserIsNotFollowed)
{
    if (!root())
        GTEST_SKIP() << "needs root";
    Sandbox box;
    mkdir(box.path("srv").c_str(), 0755);
    box.write("srv/x.elvo", a);
    box.write("b.elvo", b);
    // nobody points their capture's name at root's file.
    ASSERT_EQ(symlink("srv/x.elvo", box.path("a.elvo").c_str()), 0);
    ASSERT_EQ(lchown(box.path("a.elvo").c_str(), 65534, 65534), 0);
    Result r = run(box, {"-a", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "the original file is a symbolic link of another user than the file's owner, which -a run as "
                     "root does not follow; nothing was merged\nfile: \"a.elvo\"\ngive the path of the file itself, "
                     "or leave out -a\n");
    EXPECT_EQ(box.read("srv/x.elvo"), a);
    EXPECT_EQ(names(box), (std::vector<std::string>{"a.elvo", "b.elvo", "srv"}));
    // A link of the file's owner is followed, as one of root's is.
    ASSERT_EQ(chown(box.path("srv/x.elvo").c_str(), 65534, 65534), 0);
    r = run(box, {"-a", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("srv/x.elvo"), merged());
}

// nobody flips her capture's name between a link to root's capture and a
// file of her own while root's run resolves it. Each call on the name is
// held up by 0.8 s, so the flips fall between the calls: the name is a link
// when it is first opened and when the path is resolved, and her own file
// in between. The link the run holds is the one it checks and follows.
TEST(Refusals, AsRootALinkFlippedWhileItIsResolvedIsNotFollowed)
{
    if (!root())
        GTEST_SKIP() << "needs root";
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    Sandbox box;
    mkdir(box.path("srv").c_str(), 0755);
    box.write("srv/x.elvo", a);
    box.write("b.elvo", b);
    box.write("a.elvo", a + "CPU,T0002,hers\n");
    box.write("own.elvo", a + "CPU,T0002,hers\n");
    for (const char *name : {"a.elvo", "own.elvo"})
        ASSERT_EQ(chown(box.path(name).c_str(), 65534, 65534), 0);
    for (const char *name : {"l1", "l2"}) {
        ASSERT_EQ(symlink("srv/x.elvo", box.path(name).c_str()), 0);
        ASSERT_EQ(lchown(box.path(name).c_str(), 65534, 65534), 0);
    }
    // The run's first calls on the name check the operand (0 to 2.4 s); then
    // it is opened (about 2.4 s), looked at as a link (3.2 s) and resolved
    // (4.0 s).
    Result r = runshell(box, "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -P \"$PWD/a.elvo\" "
                             "-e trace=openat,newfstatat,readlink -e inject=openat,newfstatat:delay_exit=800000 "
                             "\"$Z\" -a \"$PWD/a.elvo\" b.elvo & run=$!; sleep 2; mv l1 a.elvo; sleep 0.8; "
                             "mv own.elvo a.elvo; sleep 0.8; mv l2 a.elvo; wait $run; echo $?");
    EXPECT_EQ(r.out, "75\n") << r.err;
    EXPECT_NE(r.err.find("the original file is a symbolic link of another user than the file's owner"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(box.read("srv/x.elvo"), a);
    EXPECT_EQ(names(box, "srv"), (std::vector<std::string>{"x.elvo"}));
}

// With -s the file rewritten in place need not lead the merge: it gets
// what a rename would have given it.
TEST(Replace, SortedInPlaceTheRewrittenFileNeedNotLead)
{
    Sandbox box;
    box.write("a.elvo", b); // the later capture, named first
    box.write("b.elvo", a);
    box.write("c.elvo", b);
    Result renamed = run(box, {"-a", "-s", "c.elvo", "b.elvo"});
    ASSERT_EQ(renamed.status, 0) << renamed.err;
    ASSERT_EQ(link(box.path("a.elvo").c_str(), box.path("a.link").c_str()), 0);
    Result r = run(box, {"-a", "--in-place", "-s", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want = box.read("c.elvo");
    want.replace(want.find("merged file c.elvo"), 18, "merged file a.elvo");
    EXPECT_EQ(box.read("a.elvo"), want);
    EXPECT_EQ(box.read("a.link"), want);
    EXPECT_EQ(box.read("b.elvo"), a);
}

namespace {

// A process of another user (nobody) that holds a lock on a file of the
// sandbox until it is dropped, as a reader may for ever.
struct Holder {
    pid_t pid = -1;
    // how: "flock-sh", "flock-ex", "ofd-read", "posix-read", or "lockfile",
    // which makes the lock file's name its own file first.
    Holder(const Sandbox &box, const std::string &name, const std::string &how)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(1);
            int fd = open(box.path(name).c_str(), how == "lockfile" ? O_RDWR | O_CREAT : O_RDONLY, 0644);
            struct flock whole = {};
            whole.l_type = F_RDLCK;
            bool held = fd >= 0 && (how == "flock-sh"     ? flock(fd, LOCK_SH) == 0
                                    : how == "ofd-read"   ? fcntl(fd, F_OFD_SETLK, &whole) == 0
                                    : how == "posix-read" ? fcntl(fd, F_SETLK, &whole) == 0
                                                          : flock(fd, LOCK_EX) == 0);
            if (!held || write(ready[1], "x", 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c;
        if (read(ready[0], &c, 1) != 1)
            pid = -1;
        close(ready[0]);
    }
    ~Holder()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

// No lock that another user can take stops root's append: not one on the
// archive (0644, readable by all), which readers no longer need, nor one on
// a file planted at the name of the lock writers coordinate through, which
// is not this user's and is made again; and nothing is left beside it.
TEST(Locks, NoOtherUserCanStopAnAppend)
{
    if (!root())
        GTEST_SKIP() << "needs root, to run a process as another user";
    for (const char *how : {"flock-sh", "flock-ex", "ofd-read", "posix-read", "lockfile"}) {
        Sandbox box;
        const std::string archive = "AAA,note,merged file a.elvo starts here\n" + a;
        box.write("a.elvo", archive);
        box.write("b.elvo", b);
        chmod(box.path("a.elvo").c_str(), 0644);
        std::string held = std::string(how) == "lockfile" ? "a.elvo.zazovozev-lock" : "a.elvo";
        Holder holder(box, held, how);
        ASSERT_GT(holder.pid, 0) << how;
        Result r = runshell(box, "timeout 20 \"$Z\" --wait=5 -a a.elvo b.elvo");
        EXPECT_EQ(r.status, 0) << how << ": " << r.err;
        EXPECT_EQ(r.err, "") << how;
        EXPECT_EQ(box.read("a.elvo"), merged()) << how;
        EXPECT_EQ(names(box), (std::vector<std::string>{"a.elvo", "b.elvo"})) << how;
    }
}

// Two runs of root on one archive: the second waits at most --wait seconds,
// says after a second what it waits for, then fails naming what holds it;
// with --wait=0 at once. The first is not disturbed.
TEST(Locks, AnotherRunIsWaitedForAsLongAsAsked)
{
    Sandbox box;
    const std::string archive = "AAA,note,merged file a.elvo starts here\n" + a;
    box.write("a.elvo", archive);
    box.write("b.elvo", b);
    Result r = runshell(box, "mkfifo p && { \"$Z\" -a a.elvo p & } && "
                             "while [ ! -e a.elvo.zazovozev-lock ]; do sleep 0.01; done && "
                             "\"$Z\" --wait=0 -a a.elvo b.elvo 2> none; echo $? >> none; "
                             "\"$Z\" --wait=2 -a a.elvo b.elvo 2> two; echo $? >> two; "
                             "cat b.elvo > p; wait $!");
    EXPECT_EQ(r.status, 0) << r.err;
    // The holder is named by its process id.
    auto named = [](std::string s) { return std::regex_replace(s, std::regex("process [0-9]+"), "process N"); };
    const std::string held = "another run is merging into this original file\nfile: \"a.elvo\"\n"
                             "lock: a.elvo.zazovozev-lock beside it ";
    EXPECT_EQ(named(box.read("none")), held + "is held by process N (--wait=0)\n75\n");
    EXPECT_EQ(named(box.read("two")), "waiting for another run that is merging into a.elvo (process N holds "
                                      "a.elvo.zazovozev-lock beside it) (at most 2 seconds; see --wait)\n" +
                                          held + "is held by process N still after 2 seconds (--wait)\n75\n");
    EXPECT_EQ(box.read("a.elvo"), merged("a.elvo", "p"));
    EXPECT_FALSE(box.exists("a.elvo.zazovozev-lock"));
}

// A user who may write where the inputs are (an inbox) plants a symbolic
// link to another user's private capture: root does not follow it, and
// what it merged is not disclosed. A link of root, or of the file's owner,
// is followed as before. An output that more users may read than one of its
// inputs is said in a warning.
TEST(Inbox, ALinkOfAnotherUserIsNotFollowedByRoot)
{
    if (!root())
        GTEST_SKIP() << "needs root, to give a link to another user";
    Sandbox box;
    box.write("a.elvo", a);
    box.write("secret.elvo", b);
    ASSERT_EQ(chown(box.path("secret.elvo").c_str(), 1, 1), 0);
    chmod(box.path("secret.elvo").c_str(), 0600);
    ASSERT_EQ(symlink("secret.elvo", box.path("planted.elvo").c_str()), 0);
    ASSERT_EQ(lchown(box.path("planted.elvo").c_str(), 65534, 65534), 0);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"a.elvo", "planted.elvo"},
                                                 std::vector<std::string>{"-o", "out.elvo", "a.elvo", "planted.elvo"},
                                                 std::vector<std::string>{"-o", "%h.elvo", "a.elvo", "planted.elvo"}}) {
        Result r = run(box, args);
        EXPECT_NE(r.status, 0) << args[0];
        // A %h run leaves the input out with one line; the others refuse it.
        const bool site = args[1] == "%h.elvo";
        EXPECT_NE(r.err.find(site ? "zazovozev: planted.elvo is left out: the input is a symbolic link of another "
                                    "user than the file's owner, which a run as root does not follow"
                                  : "the input is a symbolic link of another user than the file's owner, which a "
                                    "run as root does not follow; nothing was merged\nfile: \"planted.elvo\"\n"),
                  std::string::npos)
            << args[0] << ": " << r.err;
        EXPECT_EQ(r.out.find("CPU,T0003,3"), std::string::npos) << args[0];
        EXPECT_FALSE(box.exists("out.elvo")) << args[0];
    }
    ASSERT_EQ(lchown(box.path("planted.elvo").c_str(), 1, 1), 0);
    Result r = run(box, {"-o", "out.elvo", "a.elvo", "planted.elvo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "warning: out.elvo may be read by more users (mode 0644) than planted.elvo, one of its inputs "
                     "(mode 0600)\n");
    EXPECT_EQ(box.read("out.elvo"), merged("a.elvo", "planted.elvo"));
}

// An archive that another program adds to while an append waits for its
// extra file (a pipe): the append fails (75) and writes nothing over what
// that program added, and leaves nothing beside it.
TEST(Append, AnArchiveThatGrowsMeanwhileIsNotWrittenOver)
{
    Sandbox box;
    const std::string archive = "AAA,note,merged file a.elvo starts here\n" + a;
    const std::string grown = archive + "ZZZZ,T0003,10:02:00,01-JAN-2026\nCPU,T0003,9\n";
    box.write("a.elvo", archive);
    box.write("b.elvo", b);
    Result r = runshell(box, "mkfifo p && { \"$Z\" -a a.elvo p & } && "
                             "until grep -qs '^zazovozev-journal 1 r' a.elvo.zazovozev-journal; do sleep 0.01; done && "
                             "printf 'ZZZZ,T0003,10:02:00,01-JAN-2026\\nCPU,T0003,9\\n' >> a.elvo && "
                             "cat b.elvo > p; wait $!; echo $?");
    EXPECT_EQ(r.out, "75\n") << r.err;
    EXPECT_EQ(r.err, "failed to write original file: another program wrote to it while the append was made\nfile: "
                     "\"a.elvo\"\nthe original is as that program left it\n");
    EXPECT_EQ(box.read("a.elvo"), grown);
    for (const std::string &n : names(box)) {
        EXPECT_EQ(n.find(".zazovozev-"), std::string::npos) << n;
    }
}

// Another user than root on an archive of root's that they may only read:
// the run fails (75) with the archive as it was and no record or lock left.
TEST(Append, AnArchiveTheUserMayNotWrite)
{
    if (!root())
        GTEST_SKIP() << "needs root, to run as another user";
    Sandbox box;
    const std::string archive = "AAA,note,merged file a.elvo starts here\n" + a;
    box.write("a.elvo", archive);
    box.write("b.elvo", b);
    chmod(box.path("a.elvo").c_str(), 0644);
    RunOptions nobody;
    nobody.unprivileged = true;
    for (const char *inplace : {"", "--in-place"}) {
        std::vector<std::string> args = {"-a", "a.elvo", "b.elvo"};
        if (*inplace)
            args.insert(args.begin(), inplace);
        Result r = run(box, args, nobody);
        EXPECT_EQ(r.status, 75) << inplace;
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << inplace << ": " << r.err;
        EXPECT_EQ(box.read("a.elvo"), archive) << inplace;
        for (const std::string &n : names(box)) {
            EXPECT_EQ(n.find(".zazovozev-"), std::string::npos) << inplace << ": " << n;
        }
    }
}

// A file made at the -o name while the run reads its inputs (here a pipe)
// is not replaced: the run fails and leaves it as it is.
TEST(Output, AFileMadeAtItsNameDuringTheRunIsLeftAlone)
{
    Sandbox box;
    box.write("a.elvo", a);
    box.write("b.elvo", b);
    Result r = runshell(box, "mkfifo p && { \"$Z\" -o out.elvo a.elvo p & } && "
                             "while [ ! -e temp.elvo ]; do sleep 0.01; done && echo precious > out.elvo && "
                             "cat b.elvo > p; wait $!; echo $?");
    EXPECT_EQ(r.out, "75\n");
    EXPECT_EQ(r.err, "failed to replace output file: File exists\nfile: \"out.elvo\"\nthe output file is unchanged "
                     "and the new file was removed\n");
    EXPECT_EQ(box.read("out.elvo"), "precious\n");
}
