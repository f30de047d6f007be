// Merging into the original (-a) never loses a capture: not when the run is
// killed at any point and run again, not when another run, another user or a
// growing original gets in the way.

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

const std::string a = "AAA,snapshots,2\nCPU,Header\nZZZZ,T0001,10:00:00,01-JAN-2026\nCPU,T0001,1\n"
                      "ZZZZ,T0002,10:01:00,01-JAN-2026\nCPU,T0002,2\n";
const std::string b = "AAA,snapshots,1\nCPU,Header\nZZZZ,T0001,11:00:00,01-JAN-2026\nCPU,T0001,3\n";

std::string mergedwith(const std::string &count)
{
    return "AAA,note,merged file a.elvo starts here\nAAA,snapshots," + count +
           "\nCPU,Header\nZZZZ,T0001,10:00:00,01-JAN-2026\nCPU,T0001,1\nZZZZ,T0002,10:01:00,01-JAN-2026\nCPU,T0002,2\n"
           "AAA,note,merged file b.elvo starts here\nZZZZ,T0003,11:00:00,01-JAN-2026\nCPU,T0003,3\n";
}

const std::string merged = mergedwith("3");
// temp.elvo after the merge: the count line is raised only on the way out.
const std::string tempcopy = mergedwith("2");
// What a second merge of b.elvo into the merged a.elvo gives: appended, with
// no second note line of a.elvo.
const std::string twice =
    mergedwith("4") + "AAA,note,merged file b.elvo starts here\nZZZZ,T0004,11:00:00,01-JAN-2026\nCPU,T0004,3\n";
const std::string againwarning =
    "warning: a.elvo already holds the data of b.elvo, which are merged into it a second time\n"
    "warning: b.elvo starts (11:00:00 01-JAN-2026) at the same second as a.elvo ends; readers that key snapshots "
    "by time keep only one of the two\n";

struct Inputs : Sandbox {
    Inputs()
    {
        write("a.elvo", a);
        write("b.elvo", b);
    }
    // Files other than the inputs, temp.elvo and the given ones.
    std::vector<std::string> strays(const std::vector<std::string> &known = {}) const
    {
        std::vector<std::string> found;
        for (const auto &e : std::filesystem::directory_iterator(dir)) {
            std::string n = e.path().filename();
            if (n != "a.elvo" && n != "b.elvo" && n != "temp.elvo" &&
                std::find(known.begin(), known.end(), n) == known.end())
                found.push_back(n);
        }
        return found;
    }
};

bool havestrace()
{
    return system("strace -V > /dev/null 2>&1") == 0;
}

// Kills the command before each of its system calls in turn, runs it again,
// and checks that nothing was lost: the rerun gives the merged capture, or
// merges b.elvo a second time and says so (when the kill came after the
// merge was complete). The rewrite in place and the append are tried so in
// record_test.
void killandrerun(const std::string &command, bool elsewhere)
{
    auto calls = systemcalls(Inputs(), command);
    ASSERT_GT(calls.size(), 30u);
    int again = 0;
    const std::string rerunin = elsewhere ? "elsewhere/" : "";
    for (size_t k = 0; k < calls.size(); k++) {
        const auto &[name, nth] = calls[k];
        std::string where = name + " #" + std::to_string(nth);
        Inputs box;
        runshell(box, "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e trace=" + name +
                          " -e inject=" + name + ":signal=KILL:when=" + std::to_string(nth) + " \"$Z\" " + command);
        std::string now = box.read("a.elvo");
        EXPECT_TRUE(now == a || now == merged) << where << ": the original is neither old nor new";
        Result rerun = runshell(box, "mkdir elsewhere && ln -s ../a.elvo ../b.elvo elsewhere && cd ./" + rerunin +
                                         " && \"$Z\" " + command + "; echo $?");
        EXPECT_EQ(box.read("b.elvo"), b) << where;
        EXPECT_EQ(rerun.out, "0\n") << where << ": " << rerun.err;
        if (rerun.err.empty()) {
            EXPECT_EQ(box.read("a.elvo"), merged) << where;
        } else {
            // Merged already, a.elvo is appended to: only the junction's
            // warning tells (see MergingTheSameFileAgainIsPointedOut).
            again++;
            EXPECT_EQ(rerun.err, againwarning.substr(againwarning.find('\n') + 1)) << where;
            EXPECT_EQ(box.read("a.elvo"), twice) << where;
        }
        EXPECT_FALSE(box.exists(rerunin + "temp.elvo")) << where;
        EXPECT_EQ(box.strays({"elsewhere"}), std::vector<std::string>{}) << where;
    }
    // The kills did land in the windows that matter.
    EXPECT_GT(again, 0);
}

} // namespace

TEST(KillAndRerun, ReplacedByRename)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    killandrerun("-a a.elvo b.elvo", false);
}

TEST(KillAndRerun, ReplacedByRenameAndRunAgainFromAnotherDirectory)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    killandrerun("-a a.elvo b.elvo", true);
}

TEST(Replace, TheOriginalIsReplacedWholeAndKeepsWhatUsersRelyOn)
{
    Inputs box;
    chmod(box.path("a.elvo").c_str(), 0640);
    struct stat before;
    ASSERT_EQ(stat(box.path("a.elvo").c_str(), &before), 0);
    Result r = run(box, {"-a", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("a.elvo"), merged);
    struct stat after;
    ASSERT_EQ(stat(box.path("a.elvo").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(box.strays(), std::vector<std::string>{});
}

TEST(Replace, ThroughASymbolicLinkTheTargetIsReplacedAndTheLinkStays)
{
    Inputs box;
    mkdir(box.path("keep").c_str(), 0777);
    rename(box.path("a.elvo").c_str(), box.path("keep/a.elvo").c_str());
    ASSERT_EQ(symlink("keep/a.elvo", box.path("a.elvo").c_str()), 0);
    Result r = run(box, {"-a", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(box.path("a.elvo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(box.read("keep/a.elvo"), merged);
    EXPECT_EQ(box.strays({"keep"}), std::vector<std::string>{});
}

TEST(Replace, ExtendedAttributesGoWithTheOriginal)
{
    Inputs box;
    if (setxattr(box.path("a.elvo").c_str(), "user.origin", "host7", 5, 0) != 0)
        GTEST_SKIP() << "no extended attributes here";
    Result r = run(box, {"-a", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("a.elvo"), merged);
    char value[16] = {};
    EXPECT_EQ(getxattr(box.path("a.elvo").c_str(), "user.origin", value, sizeof value), 5);
    EXPECT_STREQ(value, "host7");
}

TEST(Replace, AnOriginalMountedOverAnotherFileIsRefusedOrRewrittenInPlace)
{
    Inputs box;
    box.write("target.elvo", "");
    if (geteuid() != 0 || system(("mount --bind " + box.path("a.elvo") + " " + box.path("target.elvo") +
                                  " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot bind-mount a file here";
    Result refused = run(box, {"-a", "target.elvo", "b.elvo"});
    bool tempmade = box.exists("temp.elvo");
    Result r = run(box, {"-a", "--in-place", "target.elvo", "b.elvo"});
    std::string seen = box.read("target.elvo");
    system(("umount " + box.path("target.elvo")).c_str());
    EXPECT_EQ(refused.status, 75);
    EXPECT_NE(refused.err.find("mounted over another file"), std::string::npos) << refused.err;
    EXPECT_FALSE(tempmade);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want = merged;
    want.replace(want.find("a.elvo"), 6, "target.elvo");
    EXPECT_EQ(seen, want);
    EXPECT_EQ(box.read("a.elvo"), want);
}

TEST(Replace, InPlaceAHardLinkedOriginalKeepsItsLinks)
{
    Inputs box;
    ASSERT_EQ(link(box.path("a.elvo").c_str(), box.path("a.link").c_str()), 0);
    Result r = run(box, {"-a", "--in-place", "-v", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "First file has 2 snapshots in 6 lines\nSkipped 2 header lines in second file\n"
                     "Out of 3 lines, converted 1 lines, last snapshot was 3\nOutput placed back in a.elvo\n");
    EXPECT_EQ(box.read("a.elvo"), merged);
    EXPECT_EQ(box.read("a.link"), merged);
    EXPECT_FALSE(box.exists("temp.elvo"));
    EXPECT_EQ(run(box, {"--in-place", "a.elvo", "b.elvo"}).status, 64);
}

// Read whole, the merged original's note lines tell that b.elvo is in it;
// appended to, only its ends are read, and -d is what catches the rerun.
TEST(Replace, MergingTheSameFileAgainIsPointedOut)
{
    Inputs box;
    ASSERT_EQ(run(box, {"-a", "a.elvo", "b.elvo"}).status, 0);
    Result r = run(box, {"a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, againwarning);
    // Quiet, as a rerun from cron must be; -v says why nothing was done.
    r = run(box, {"-a", "-d", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    r = run(box, {"-a", "-d", "-v", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Nothing was new: the data of the extra files are already in a.elvo, which is left as it "
                         "was\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(box.read("a.elvo"), merged);
    r = run(box, {"-a", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, againwarning.substr(againwarning.find('\n') + 1));
    EXPECT_EQ(box.read("a.elvo"), twice);
}

TEST(Refusals, NothingIsTouchedAndTheReasonIsGiven)
{
    struct Case {
        const char *name;
        std::string script; // run in the sandbox with $Z
        std::string out;
        std::string err;
        bool lock = false; // the lock of a.elvo's writers is held, as by another run
    } cases[] = {
        {"a file-size limit, without a word before",
         "{ cat a.elvo; for i in 1 2 3 4 5 6 7 8 9; do cat a.elvo a.elvo a.elvo; done; } > big && "
         "(ulimit -f 1; \"$Z\" big b.elvo > out; echo $?)",
         "75\n", "failed to write temporary file: File too large\nfile: \"temp.elvo\"\n"},
        {"standard error into temp.elvo", "\"$Z\" -a a.elvo b.elvo 2> temp.elvo; echo $?; cat temp.elvo",
         "75\nstandard error is the temporary file temp.elvo\nfile: \"temp.elvo\"\n", ""},
        {"temp.elvo as another name of a file", "echo keep > c && ln c temp.elvo && \"$Z\" a.elvo b.elvo; echo $?; cat c",
         "75\nkeep\n", "temp.elvo has another name (a hard link), so it is left alone\nfile: \"temp.elvo\"\n"},
        {"a FIFO as the original", "mkfifo f && timeout 10 \"$Z\" -a f b.elvo; echo $?; ls",
         "75\na.elvo\nb.elvo\nf\n", "the original file is not a regular file, so -a cannot replace it\nfile: \"f\"\n"},
        {"a directory as the original", "mkdir d && \"$Z\" -a d b.elvo; echo $?; ls",
         "75\na.elvo\nb.elvo\nd\n", "the original file is not a regular file, so -a cannot replace it\nfile: \"d\"\n"},
        {"another -a run on the same original, from another directory",
         "mkdir sub && cd sub && \"$Z\" --wait=0 -a ../a.elvo ../b.elvo; echo $?; ls", "75\n",
         "another run is merging into this original file\nfile: \"../a.elvo\"\nlock: a.elvo.zazovozev-lock "
         "beside it is held by process " + std::to_string(getpid()) + " (--wait=0)\n",
         true},
    };
    for (const Case &c : cases) {
        Inputs box;
        int held = open(box.path(c.lock ? "a.elvo.zazovozev-lock" : "a.elvo").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(held, 0);
        if (c.lock) {
            ASSERT_EQ(flock(held, LOCK_EX), 0);
        }
        Result r = runshell(box, c.script);
        close(held);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(box.read("a.elvo"), a) << c.name;
        EXPECT_EQ(box.read("b.elvo"), b) << c.name;
    }
}

TEST(Refusals, ATempFileOfAnotherUserIsLeftAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    Inputs box;
    box.write("temp.elvo", "planted\n");
    ASSERT_EQ(chown(box.path("temp.elvo").c_str(), 65534, 65534), 0);
    Result r = run(box, {"-a", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "temp.elvo belongs to another user and is left alone\nfile: \"temp.elvo\"\n");
    EXPECT_EQ(box.read("temp.elvo"), "planted\n");
    EXPECT_EQ(box.read("a.elvo"), a);
}

TEST(Refusals, AnOriginalThatGrowsDuringTheRunIsNotWrittenBack)
{
    // The run reads its extra file from a FIFO, so the original can grow
    // after it was read and before the merge is written back.
    Inputs box;
    Result r = runshell(box, "mkfifo fb && { \"$Z\" -a a.elvo fb & run=$!; "
                             "for i in $(seq 500); do grep -qs wait_for_partner /proc/$run/wchan && break; "
                             "sleep 0.01; done; "
                             "echo 'CPU,T0002,late' >> a.elvo; cat b.elvo > fb; wait $run; echo $?; }");
    EXPECT_EQ(r.out, "75\n");
    EXPECT_EQ(r.err, "the original file changed while it was merged, so nothing was written back\n"
                     "file: \"a.elvo\"\nthe original is unchanged; the merged data are in " +
                         box.path("temp.elvo") + "\n");
    EXPECT_EQ(box.read("a.elvo"), a + "CPU,T0002,late\n");
    std::string temp = tempcopy;
    temp.replace(temp.find("merged file b.elvo"), 18, "merged file fb");
    EXPECT_EQ(box.read("temp.elvo"), temp);
}

// A new file renamed over the original has the owner, mode, links and
// extended attributes the original had when the run began: one changed since
// would be undone, so nothing is written back. In place the inode stays, and
// so does the change.
TEST(Refusals, AnOriginalWhoseAttributesChangeDuringTheRunIsNotReplaced)
{
    const std::vector<std::pair<std::string, std::function<int(const std::string &)>>> changes = {
        {"mode", [](const std::string &p) { return chmod(p.c_str(), 0600); }},
        {"another link", [](const std::string &p) { return link(p.c_str(), (p + ".link").c_str()); }},
        {"extended attribute",
         [](const std::string &p) { return setxattr(p.c_str(), "user.origin", "lab", 3, 0); }},
    };
    for (const auto &[what, change] : changes) {
        for (bool inplace : {false, true}) {
            std::string where = what + (inplace ? " in place" : "");
            Inputs box;
            ASSERT_EQ(mkfifo(box.path("fb").c_str(), 0600), 0);
            // The run opens its extra file once the original was read and the
            // new file made: the change comes then, before the extra data.
            std::thread feeder([&] {
                int fd = open(box.path("fb").c_str(), O_WRONLY);
                EXPECT_EQ(change(box.path("a.elvo")), 0) << where << ": " << std::strerror(errno);
                EXPECT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
                close(fd);
            });
            std::vector<std::string> args = {"-a", "a.elvo", "fb"};
            if (inplace)
                args.insert(args.begin() + 1, "--in-place");
            Result r = run(box, args);
            feeder.join();
            std::string withfb = merged;
            withfb.replace(withfb.find("merged file b.elvo"), 18, "merged file fb");
            if (inplace) {
                EXPECT_EQ(r.status, 0) << where << ": " << r.err;
                EXPECT_EQ(box.read("a.elvo"), withfb) << where;
                continue;
            }
            EXPECT_EQ(r.status, 75) << where;
            EXPECT_EQ(r.err, "the original file changed while it was merged, so nothing was written back\n"
                             "file: \"a.elvo\"\nthe original is unchanged; the merged data are in " +
                                 box.path("temp.elvo") + "\n")
                << where;
            EXPECT_EQ(box.read("a.elvo"), a) << where;
            EXPECT_EQ(box.strays({"fb", "a.elvo.link"}), std::vector<std::string>{}) << where;
        }
    }
}

namespace {

// A signal the tests themselves ignore would be ignored by the run too.
struct DefaultSignal {
    int sig;
    struct sigaction was {};
    explicit DefaultSignal(int s) : sig(s)
    {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, &was);
    }
    ~DefaultSignal() { sigaction(sig, &was, nullptr); }
};

} // namespace

// A run waiting for its extra file on a FIFO that never delivers is ended by
// SIGTERM or SIGINT at once, by that signal, and leaves nothing beside the
// original but temp.elvo.
TEST(Signals, AWaitingRunEndsByTheSignal)
{
    for (int sig : {SIGTERM, SIGINT}) {
        const std::string name = sig == SIGTERM ? "TERM" : "INT";
        DefaultSignal dfl(sig);
        Inputs box;
        // The run holds the FIFO's writing end itself, so its read waits for
        // good. Should the signal not end it, it is killed after five seconds.
        auto start = std::chrono::steady_clock::now();
        Result r = runshell(box, "mkfifo f && exec 3<>f && { (sleep 0.5; kill -" + name +
                                     " $$; for i in $(seq 50); do sleep 0.1; kill -0 $$ 2>/dev/null || exit 0; "
                                     "done; kill -KILL $$) & } && exec \"$Z\" -a a.elvo f");
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 128 + sig) << name << ": " << r.err;
        EXPECT_LT(seconds, 3.0) << name;
        EXPECT_EQ(box.strays({"f"}), std::vector<std::string>{}) << name;
        EXPECT_EQ(box.read("a.elvo"), a) << name;
    }
}

// A run started with SIGHUP ignored (under nohup) is not ended by a hangup
// while it holds the new file, nor after.
TEST(Signals, AnIgnoredHangupStaysIgnored)
{
    Inputs box;
    Result r = runshell(box, "mkfifo f && trap '' HUP && { \"$Z\" -a a.elvo f & run=$!; "
                             "for i in $(seq 500); do grep -qs wait_for_partner /proc/$run/wchan && break; "
                             "sleep 0.01; done; kill -HUP $run; sleep 0.2; "
                             "timeout 5 sh -c 'cat b.elvo > f'; wait $run; echo $?; }");
    EXPECT_EQ(r.out, "0\n") << r.err;
    std::string withf = merged;
    withf.replace(withf.find("merged file b.elvo"), 18, "merged file f");
    EXPECT_EQ(box.read("a.elvo"), withf);
    EXPECT_EQ(box.strays({"f"}), std::vector<std::string>{});
}

// SIGTERM at each of the syncs of an -a run, the new file's among them: the
// new file goes with the run, and the original is the old or the merged one.
TEST(Signals, TerminatedWhileWritingBackLeavesNoNewFile)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    DefaultSignal dfl(SIGTERM);
    for (int nth = 1; nth <= 3; nth++) {
        const std::string where = "fsync #" + std::to_string(nth);
        Inputs box;
        Result r = runshell(box, "ASAN_OPTIONS=detect_leaks=0 exec strace -qq -o /dev/null -e trace=fsync "
                                 "-e inject=fsync:signal=TERM:when=" +
                                     std::to_string(nth) + " \"$Z\" -a a.elvo b.elvo");
        EXPECT_EQ(r.status, 128 + SIGTERM) << where << ": " << r.err;
        EXPECT_EQ(box.strays(), std::vector<std::string>{}) << where;
        std::string now = box.read("a.elvo");
        EXPECT_TRUE(now == a || now == merged) << where << ": " << now;
    }
}

// Under a limit on memory, whatever allocation it stops: the run says so
// and ends with status 75, the original as it was and no new file beside it;
// or it has the room and merges. The limits run in steps of 256 KiB from
// the lowest at which the tool starts at all.
TEST(OutOfMemory, EveryLimitEndsWithTheMessageOrTheMerge)
{
    const std::string message = "zazovozev: out of memory (is a limit such as ulimit -v too low?); the run stops "
                                "here, leaving its files as a failed write does\n";
    Inputs box;
    Result base = runshell(box, "for kb in $(seq 2048 256 65536); do "
                                "if (ulimit -v $kb && \"$Z\" --version) > /dev/null 2>&1; then echo $kb; exit; fi; "
                                "done");
    if (base.out.empty())
        GTEST_SKIP() << "the tool does not start under a limit on memory (a sanitizer's build)";
    const long start = std::stol(base.out);
    for (const char *mode : {"", "-a"}) {
        bool stopped = false, done = false;
        for (long kb = start; kb < start + 16384 && !done; kb += 256) {
            SCOPED_TRACE(std::string(mode) + " at " + std::to_string(kb) + " KiB");
            box.write("a.elvo", a);
            std::remove(box.path("temp.elvo").c_str());
            Result r = runshell(box, "ulimit -v " + std::to_string(kb) + " && \"$Z\" " + mode +
                                         " a.elvo b.elvo > out; echo $?");
            ASSERT_TRUE(r.out == "75\n" || r.out == "0\n") << r.out << r.err;
            EXPECT_TRUE(box.strays({"out"}).empty());
            if (r.out == "75\n") {
                stopped = true;
                EXPECT_EQ(r.err, message);
                EXPECT_EQ(box.read("a.elvo"), a);
                continue;
            }
            done = true;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(box.read(*mode ? "a.elvo" : "out"), merged);
        }
        EXPECT_TRUE(stopped) << mode;
        EXPECT_TRUE(done) << mode;
    }
}
