// The record beside an original of a change that must not be left half
// done (a rewrite in place, an append): a run killed at any system call is
// completed or rolled back by whatever runs next, from any directory, and a
// reader never takes a half-changed original for a whole one; what is
// planted at the record's name is never trusted; a failure gives back what
// it took. And the append itself: byte for byte what the rewrite gives.

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

namespace {

const std::string a = "AAA,snapshots,2\nCPU,Header\nZZZZ,T0001,10:00:00,01-JAN-2026\nCPU,T0001,1\n"
                      "ZZZZ,T0002,10:01:00,01-JAN-2026\nCPU,T0002,2\n";
const std::string b = "AAA,snapshots,1\nCPU,Header\nZZZZ,T0001,11:00:00,01-JAN-2026\nCPU,T0001,3\n";
const std::string c = "AAA,snapshots,1\nCPU,Header\nZZZZ,T0001,12:00:00,01-JAN-2026\nCPU,T0001,4\n";
// An original that an earlier -a wrote: it begins with its own note line.
const std::string note = "AAA,note,merged file a.elvo starts here\n";
const std::string merged = note +
                           "AAA,snapshots,3\nCPU,Header\nZZZZ,T0001,10:00:00,01-JAN-2026\nCPU,T0001,1\n"
                           "ZZZZ,T0002,10:01:00,01-JAN-2026\nCPU,T0002,2\nAAA,note,merged file b.elvo starts here\n"
                           "ZZZZ,T0003,11:00:00,01-JAN-2026\nCPU,T0003,3\n";
const std::string recordname = "a.elvo.zazovozev-journal";

bool havestrace()
{
    return system("strace -V > /dev/null 2>&1") == 0;
}

struct Inputs : Sandbox {
    explicit Inputs(const std::string &original, bool linked = false)
    {
        write("a.elvo", original);
        write("b.elvo", b);
        write("c.elvo", c);
        if (linked)
            link(path("a.elvo").c_str(), path("a.link").c_str());
    }
    // What is left that no run should leave: a record, a new file.
    std::vector<std::string> strays() const
    {
        std::vector<std::string> found;
        for (const auto &e : std::filesystem::directory_iterator(dir)) {
            std::string n = e.path().filename();
            // The lock file a killed run left is the next changing run's.
            if (n.find(".zazovozev-") != std::string::npos && n != "a.elvo.zazovozev-lock")
                found.push_back(n);
        }
        return found;
    }
};

// a.elvo after the command, run whole in a fresh sandbox whose a.elvo is
// `original`; or what it wrote to standard output.
std::string after(const std::string &original, const std::string &command, bool out = false)
{
    Inputs box(original);
    Result r = runshell(box, "\"$Z\" " + command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    return out ? r.out : box.read("a.elvo");
}

enum class Next { same, another, selection, elsewhere, reader };

struct Path {
    std::string original;
    bool linked;
    std::string options; // "-a" or "-a --in-place"
};

// Kills `-a a.elvo b.elvo` (with the path's options) before each of its
// system calls in turn, then runs the next command: each ends with a.elvo
// exactly what that command gives on the old original or on the completed
// merge, never a torn one, and nothing left beside it.
void killandnext(const Path &p, Next next)
{
    const std::string command = p.options + " a.elvo b.elvo";
    const std::string done = after(p.original, command);
    ASSERT_EQ(done, merged);
    std::string script, expect[2];
    switch (next) {
    case Next::same:
    case Next::elsewhere:
        script = next == Next::same ? "\"$Z\" " + command
                                    : "mkdir elsewhere && ln -s ../a.elvo ../b.elvo elsewhere && cd elsewhere && "
                                      "\"$Z\" " + command;
        expect[0] = done;
        expect[1] = after(done, command); // killed once the merge was complete
        break;
    case Next::another:
        script = "\"$Z\" " + p.options + " a.elvo c.elvo";
        expect[0] = after(p.original, p.options + " a.elvo c.elvo");
        expect[1] = after(done, p.options + " a.elvo c.elvo");
        break;
    case Next::selection:
        script = "\"$Z\" " + p.options + " --every=2 a.elvo";
        expect[0] = after(p.original, p.options + " --every=2 a.elvo");
        expect[1] = after(done, p.options + " --every=2 a.elvo");
        break;
    case Next::reader:
        script = "\"$Z\" a.elvo c.elvo > out";
        expect[0] = after(p.original, "a.elvo c.elvo", true);
        expect[1] = after(done, "a.elvo c.elvo", true);
        break;
    }
    auto calls = systemcalls(Inputs(p.original, p.linked), command);
    ASSERT_GT(calls.size(), 30u);
    int completed = 0, refused = 0;
    for (const auto &[name, nth] : calls) {
        std::string where = name + " #" + std::to_string(nth);
        Inputs box(p.original, p.linked);
        runshell(box, "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e trace=" + name + " -e inject=" + name +
                          ":signal=KILL:when=" + std::to_string(nth) + " \"$Z\" " + command);
        Result r = runshell(box, script);
        bool acted = r.err.find("from the record beside it") != std::string::npos;
        completed += acted;
        if (next == Next::reader && r.status == 75) {
            refused++;
            EXPECT_NE(r.err.find("to complete it, run: zazovozev -a 'a.elvo'\n"), std::string::npos) << where << r.err;
            EXPECT_EQ(runshell(box, "\"$Z\" -a a.elvo").status, 0) << where;
            std::string now = box.read("a.elvo");
            EXPECT_TRUE(now == p.original || now == done) << where << ": " << now;
            r = runshell(box, script);
        }
        EXPECT_EQ(r.status, 0) << where << ": " << r.err;
        std::string now = next == Next::reader ? box.read("out") : box.read("a.elvo");
        EXPECT_TRUE(now == expect[0] || now == expect[1]) << where << ": " << now << r.err;
        // A rewrite in place that was completed is done, and the same
        // command does not merge b.elvo again; an append rolled back is as
        // if it had not begun.
        bool rewritten = p.options.find("--in-place") != std::string::npos;
        if (acted && next != Next::reader) {
            EXPECT_EQ(now, expect[rewritten && (next == Next::another || next == Next::selection) ? 1 : 0])
                << where << ": " << r.err;
        }
        if (p.linked) {
            EXPECT_EQ(box.read("a.link"), box.read("a.elvo")) << where;
        }
        EXPECT_EQ(box.read("b.elvo"), b) << where;
        // A reader leaves a record of a change that never began to the
        // next -a run.
        if (next == Next::reader && box.exists(recordname)) {
            EXPECT_NE(box.read(recordname).substr(0, 21), "zazovozev-journal 1 r") << where;
            EXPECT_EQ(runshell(box, "\"$Z\" -a a.elvo").status, 64) << where;
        }
        EXPECT_EQ(box.strays(), std::vector<std::string>{}) << where;
    }
    // The kills did land where a record was left to act on.
    EXPECT_GT(completed + refused, 0);
}

const Path inplace{a, true, "-a --in-place"};
const Path appended{note + a, false, "-a"};

} // namespace

TEST(KillAndNext, InPlaceThenTheSameCommand)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    killandnext(inplace, Next::same);
}

TEST(KillAndNext, InPlaceThenAnotherExtra)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    killandnext(inplace, Next::another);
}

TEST(KillAndNext, InPlaceThenASelection)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    killandnext(inplace, Next::selection);
}

TEST(KillAndNext, InPlaceThenFromAnotherDirectory)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    killandnext(inplace, Next::elsewhere);
}

TEST(KillAndNext, InPlaceThenAReader)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    killandnext(inplace, Next::reader);
}

TEST(KillAndNext, AppendThenTheSameCommand)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    killandnext(appended, Next::same);
}

TEST(KillAndNext, AppendThenAnotherExtra)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    killandnext(appended, Next::another);
}

TEST(KillAndNext, AppendThenASelection)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    killandnext(appended, Next::selection);
}

TEST(KillAndNext, AppendThenFromAnotherDirectory)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    killandnext(appended, Next::elsewhere);
}

TEST(KillAndNext, AppendThenAReader)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    killandnext(appended, Next::reader);
}


namespace {

// A capture of n snapshots a minute apart from `first` on, each with a
// line of `width` bytes; its header's count line says n.
std::string capture(int first, int n, size_t width = 8, const std::string &head = "")
{
    std::string s = head + "AAA,snapshots," + std::to_string(n) + "\nAAA,host,alpha\nCPU,Header\n";
    for (int i = 1; i <= n; i++) {
        int t = first + i - 1;
        char zzzz[64];
        std::snprintf(zzzz, sizeof zzzz, "ZZZZ,T%04d,%02d:%02d:00,01-JAN-2026\n", i, t / 60 % 24, t % 60);
        s += zzzz + std::string("CPU,T") + std::string(zzzz + 6, 4) + "," + filler(width, "7") + "\n";
    }
    return s;
}

} // namespace

// The append against the rewrite over a table of originals and extras: the
// appended a.elvo is what standard output gets, less the note line that
// a.elvo already begins with.
TEST(Append, GivesWhatTheRewriteGives)
{
    struct Case {
        const char *name;
        std::string original, extra;
        std::vector<std::string> options;
        const char *how; // the -v line that says which way it went
    } cases[] = {
        {"a plain day", note + capture(0, 3), capture(10, 2), {}, "Output appended to a.elvo"},
        {"-d with an overlap", note + capture(0, 3), capture(1, 4), {"-d"}, "Output appended to a.elvo"},
        {"a total that gains a digit", note + [] {
             std::string s = capture(0, 3);
             for (const char *n : {"T0001", "T0002", "T0003"})
                 s.replace(s.find(n), 5, std::string("T999") + n[4]);
             return s;
         }(),
         capture(10, 2), {}, "Rewritten whole, not appended to, since its new snapshot count is longer than the old one"},
        {"no final newline", note + capture(0, 3).substr(0, capture(0, 3).size() - 1), capture(10, 2), {},
         "Output appended to a.elvo"},
        {"lines after its last snapshot", note + capture(0, 3) + "AAA,note,trailing\nBBBP,end\n", capture(10, 2), {},
         "Output appended to a.elvo"},
        {"a last snapshot longer than a read", note + capture(0, 3, 3 << 20), capture(10, 2), {},
         "Output appended to a.elvo"},
        // Nothing added, but its count line said more than it had.
        {"an extra without snapshots after a count cut short", note + [] {
             std::string s = capture(0, 3);
             return s.replace(s.find("snapshots,3"), 11, "snapshots,5");
         }(),
         capture(10, 0), {}, "Output appended to a.elvo"},
        // The usual case of a plain -a says nothing of appending.
        {"no note line of its own", capture(0, 3), capture(10, 2), {}, "Output placed back in a.elvo"},
        // Appended to, it would grow while it is read.
        {"itself as the extra file", note + capture(0, 3), "", {"a.elvo"},
         "Rewritten whole, not appended to, since an extra file is the original itself"},
        // The selection applies to the archive's own snapshots too.
        {"a selection", note + capture(0, 4), capture(10, 2), {"--every=2"},
         "Rewritten whole, not appended to, since a selection is given"},
        {"a last snapshot without a number", note + capture(0, 3) + "ZZZZ,T,00:03:00,01-JAN-2026\nCPU,T,9\n",
         capture(10, 2), {}, "Rewritten whole, not appended to, since no numbered snapshot starts in its last 64 MiB"},
    };
    for (const Case &c : cases) {
        for (bool linked : {false, true}) {
            // Rewritten but by the append path's own fallback, it is
            // replaced by a rename, which a hard link refuses (safety_test).
            const std::string how = c.how;
            if (linked && how.rfind("Output appended", 0) != 0 && how.find("count is longer") == std::string::npos)
                continue;
            std::string where = std::string(c.name) + (linked ? ", hard-linked" : "");
            Sandbox box;
            box.write("a.elvo", c.original);
            box.write("x.elvo", c.extra);
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"a.elvo", "x.elvo"});
            Result full = run(box, args);
            ASSERT_EQ(full.status, 0) << where;
            if (c.original.rfind(note, 0) == 0)
                full.out.erase(0, note.size());
            if (linked)
                link(box.path("a.elvo").c_str(), box.path("a.link").c_str());
            struct stat before, now;
            stat(box.path("a.elvo").c_str(), &before);
            args.insert(args.begin(), {"-a", "-v"});
            Result r = run(box, args);
            EXPECT_EQ(r.status, 0) << where << ": " << r.err;
            EXPECT_EQ(box.read("a.elvo"), full.out) << where;
            EXPECT_NE(r.out.find(std::string(c.how) + "\n"), std::string::npos) << where << ": " << r.out;
            stat(box.path("a.elvo").c_str(), &now);
            // Appended to, or rewritten in place for a hard-linked one, it
            // is the same file.
            if (linked || std::string(c.how).rfind("Output appended", 0) == 0) {
                EXPECT_EQ(now.st_ino, before.st_ino) << where;
            }
            if (linked) {
                EXPECT_EQ(box.read("a.link"), full.out) << where;
            }
            EXPECT_FALSE(box.exists(recordname)) << where;
            EXPECT_FALSE(box.exists("temp.elvo")) << where;
        }
    }
}

// -d with every snapshot covered: the archive is left as it was, not
// rewritten, and the run says so.
TEST(Append, NothingNewLeavesTheOriginalAlone)
{
    Sandbox box;
    const std::string original = note + capture(0, 5);
    box.write("a.elvo", original);
    box.write("x.elvo", capture(1, 3));
    struct stat before, now;
    stat(box.path("a.elvo").c_str(), &before);
    Result r = run(box, {"-a", "-dv", "a.elvo", "x.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Nothing was new: the data of the extra files are already in a.elvo, which is left as it "
                         "was\n"),
              std::string::npos)
        << r.err;
    stat(box.path("a.elvo").c_str(), &now);
    EXPECT_EQ(box.read("a.elvo"), original);
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(box.exists(recordname));
    EXPECT_FALSE(box.exists("temp.elvo"));
}

namespace {

std::string strace(const std::string &args)
{
    return "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null " + args + " \"$Z\" ";
}

// What planting a file at the record's name does, by a shell command in a
// sandbox where a killed rewrite in place left a ready record beside a.elvo;
// and the reason it is not trusted.
struct Plant {
    const char *name;
    std::string script;
    std::string why;
    bool root = false;
};

} // namespace

// Nothing at the record's name but a record this run may trust is acted on:
// it is named in a warning, left as it is, and the runs go their way.
TEST(Planted, AnUntrustedRecordIsIgnored)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    const std::string rec = recordname;
    const Plant plants[] = {
        {"a hard link", "ln " + rec + " other", "it has another name, a hard link"},
        {"another file's", "cp a.elvo n && mv n a.elvo", "it names another file"},
        {"a symbolic link", "mv " + rec + " secret && ln -s secret " + rec, "it is not a regular file"},
        {"a FIFO", "rm " + rec + " && mkfifo " + rec, "it is not a regular file"},
        {"not a record", "echo 'AAA,note,merged file /etc/passwd' > " + rec, "it is not a record of a change"},
        {"another user's", "chown 65534:65534 " + rec, "it belongs to another user", true},
    };
    for (const Plant &p : plants) {
        if (p.root && geteuid() != 0)
            continue;
        Inputs box(a);
        // Killed once the record is ready: at the cut of the original.
        runshell(box, strace("-e trace=ftruncate -e inject=ftruncate:signal=KILL:when=2") +
                          "-a --in-place a.elvo b.elvo");
        ASSERT_EQ(box.read(rec).substr(0, 21), "zazovozev-journal 1 r") << p.name;
        ASSERT_EQ(runshell(box, p.script).status, 0) << p.name;
        struct stat planted;
        ASSERT_EQ(lstat(box.path(rec).c_str(), &planted), 0);
        std::string content = S_ISREG(planted.st_mode) ? box.read(rec) : "";
        const std::string warning =
            "warning: " + rec + " beside a.elvo is not a record this tool trusts (" + p.why + "), so it is ignored\n";
        Result r = runshell(box, "timeout 10 \"$Z\" a.elvo b.elvo > out");
        EXPECT_EQ(r.status, 0) << p.name;
        EXPECT_EQ(r.err.substr(0, warning.size()), warning) << p.name;
        std::string original = box.read("a.elvo");
        // A rewrite in place has nowhere to put its record, and says so
        // before it merges.
        r = runshell(box, "timeout 10 \"$Z\" -a --in-place a.elvo c.elvo");
        EXPECT_EQ(r.status, 75) << p.name;
        EXPECT_NE(r.err.find("\nno record of the rewrite can be made in the original file's directory (File exists)"),
                  std::string::npos)
            << p.name << ": " << r.err;
        EXPECT_EQ(box.read("a.elvo"), original) << p.name;
        r = runshell(box, "timeout 10 \"$Z\" -a a.elvo c.elvo");
        EXPECT_EQ(r.status, 0) << p.name << ": " << r.err;
        EXPECT_EQ(r.err.substr(0, warning.size()), warning) << p.name;
        EXPECT_EQ(box.read("a.elvo"), after(original, "-a a.elvo c.elvo")) << p.name;
        struct stat now;
        ASSERT_EQ(lstat(box.path(rec).c_str(), &now), 0) << p.name;
        EXPECT_EQ(now.st_ino, planted.st_ino) << p.name;
        if (S_ISREG(planted.st_mode)) {
            EXPECT_EQ(box.read(rec), content) << p.name;
        }
    }
}

namespace {

struct Failure {
    const char *inject;
    std::string err; // the start of the message
};

// Each failure of an -a run on `original` ends with the original exactly as
// it was, its times and its room on disk included, and no record left.
void failuresgiveback(const std::string &original, bool linked, const std::string &options,
                      const std::vector<Failure> &failures)
{
    for (const Failure &f : failures) {
        Inputs box(original, linked);
        struct stat before, now;
        stat(box.path("a.elvo").c_str(), &before);
        Result r = runshell(box, strace(std::string("-e inject=") + f.inject) + options + " a.elvo b.elvo");
        EXPECT_EQ(r.status, 75) << f.inject;
        // $DIR: the sandbox, where the working file is named in full.
        std::string err = f.err;
        if (err.find("$DIR") != std::string::npos)
            err.replace(err.find("$DIR"), 4, box.dir);
        EXPECT_EQ(r.err.substr(0, err.size()), err) << f.inject << ": " << r.err;
        stat(box.path("a.elvo").c_str(), &now);
        EXPECT_EQ(box.read("a.elvo"), original) << f.inject;
        EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec) << f.inject;
        EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << f.inject;
        EXPECT_EQ(now.st_blocks, before.st_blocks) << f.inject;
        EXPECT_FALSE(box.exists(recordname)) << f.inject;
        // And the same command then does its job.
        EXPECT_EQ(runshell(box, "\"$Z\" " + options + " a.elvo b.elvo").status, 0) << f.inject;
        EXPECT_EQ(box.read("a.elvo"), merged) << f.inject;
    }
}

} // namespace

TEST(Failures, InPlaceGivesBackWhatItTook)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    // The first fsync is temp.elvo's, the second the original's once it is
    // marked (it has two names), the third the record's.
    failuresgiveback(a, true, "-a --in-place",
                     {{"pwrite64:error=EIO:when=1",
                       "failed to make the record of the change beside the original file: Input/output error\n"},
                      {"fsync:error=EIO:when=2", "failed to write original file: Input/output error\n"},
                      {"fsync:error=EIO:when=3",
                       "failed to write the record of the change beside the original file: Input/output error\n"},
                      {"fsync:error=EIO:when=4", "failed to sync the original file's directory: Input/output error\n"},
                      {"fallocate:error=ENOSPC:when=1",
                       "failed to write original file: No space left on device\nfile: \"a.elvo\"\n"
                       "the original is unchanged; the merged data are in $DIR/temp.elvo\n"}});
}

TEST(Failures, AppendGivesBackWhatItTook)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    // temp.elvo is not used by an append: the fsyncs are the record's, its
    // directory's, the record's once marked, then the original's.
    failuresgiveback(note + a, false, "-a",
                     {{"pwrite64:error=EIO:when=1",
                       "failed to make the record of the change beside the original file: Input/output error\n"},
                      {"fsync:error=EIO:when=1",
                       "failed to write the record of the change beside the original file: Input/output error\n"},
                      {"write:error=ENOSPC:when=1 -P \"$PWD/a.elvo\"",
                       "failed to write original file: No space left on device\nfile: \"a.elvo\"\n"
                       "the original is as it was before\n"},
                      {"fsync:error=EIO:when=4",
                       "failed to write original file: Input/output error\nfile: \"a.elvo\"\n"
                       "the original is as it was before\n"}});
}

// The original is synced before its record is removed, and the removal is
// synced: a crash can lose neither the change nor the record of it.
TEST(Record, TheOriginalIsSyncedBeforeTheRecordGoes)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    // The last a failing append does is to put the original back: that too
    // is synced before the record goes.
    struct Case {
        Path p;
        std::string limit; // a file-size limit in KiB that the append runs into
        std::string after;
    } cases[] = {{inplace, "unlimited", merged}, {appended, "unlimited", merged}, {appended, "1", note + a}};
    for (const Case &c : cases) {
        const Path &p = c.p;
        Inputs box(p.original, p.linked);
        if (c.limit != "unlimited")
            box.write("b.elvo", b + filler(4096, "CPU,T0001,9\n"));
        Result r = runshell(box, "ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace -e "
                                 "trace=openat,fsync,unlinkat,write,pwrite64,ftruncate sh -c 'ulimit -f " + c.limit +
                                 "; exec \"$Z\" " + p.options + " a.elvo b.elvo'; cat trace");
        EXPECT_EQ(box.read("a.elvo"), c.after) << c.limit;
        std::string original, dir;
        bool synced = false, removed = false, dirsynced = false;
        auto syncof = [](const std::string &line, const std::string &fd) {
            return line.rfind("fsync(" + fd + ")", 0) == 0 && line.substr(line.size() - 4) == " = 0";
        };
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("openat(", 0) == 0 && line.find(", \"a.elvo\", O_RDWR") != std::string::npos) {
                original = line.substr(line.rfind("= ") + 2);
                dir = line.substr(7, line.find(',') - 7);
            }
            if (!original.empty() && syncof(line, original))
                synced = true;
            for (const char *change : {"write(", "pwrite64(", "ftruncate("})
                if (!original.empty() && line.rfind(change + original + ",", 0) == 0)
                    synced = false;
            if (line.rfind("unlinkat(" + dir + ", \"" + recordname + "\", 0) = 0", 0) == 0) {
                EXPECT_TRUE(synced) << p.options << c.limit << ": the record went before the original was synced\n"
                                    << r.out;
                removed = true;
            }
            if (removed && syncof(line, dir))
                dirsynced = true;
        }
        EXPECT_TRUE(removed) << c.limit << r.out;
        EXPECT_TRUE(dirsynced) << c.limit << r.out;
    }
}

TEST(Record, AloneTheOriginalIsOnlyCompleted)
{
    Inputs box(note + a);
    Result r = run(box, {"-a", "a.elvo"});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "zazovozev: a.elvo has no interrupted change to complete, and no extra file was given\n");
    EXPECT_EQ(box.read("a.elvo"), note + a);
    EXPECT_FALSE(box.exists("temp.elvo"));
}

namespace {

// `-a ORIGINAL b.elvo` killed once the record of its append is ready; false
// when no ready record was left.
bool appendinterrupted(const Sandbox &box, const std::string &original, const std::string &before = "",
                       const std::string &name = "a.elvo")
{
    runshell(box, before + strace("-e trace=fsync -e inject=fsync:signal=KILL:when=4") + "-a " + original +
                      " b.elvo");
    return box.read(name + ".zazovozev-journal").substr(0, 21) == "zazovozev-journal 1 r";
}

} // namespace

// A run that reads the original (here from another directory, waiting on a
// named pipe after it) holds no lock that keeps an append or a rewrite in
// place out: the change goes through, and the reader, which may have read
// the file half changed, fails at its end (status 75) instead of passing
// that on as a good merge.
TEST(Record, AReaderDoesNotStopAChangeButNoticesIt)
{
    struct Case {
        std::string original, options;
    } cases[] = {{note + a, "-a"}, {a, "-a --in-place"}};
    for (const Case &c : cases) {
        Inputs box(c.original);
        Result r = runshell(box, "mkfifo p && mkdir sub && cd sub && { \"$Z\" ../a.elvo ../p > out 2> err & } && "
                                 "while [ ! -e temp.elvo ]; do sleep 0.01; done && cd .. && \"$Z\" " +
                                     c.options + " a.elvo b.elvo; s=$?; cat c.elvo > p; wait $!; echo $? >> sub/err; "
                                     "exit $s");
        EXPECT_EQ(r.status, 0) << c.options << ": " << r.err;
        EXPECT_EQ(box.read("a.elvo"), merged) << c.options;
        EXPECT_EQ(box.read("sub/err"), "an input changed while it was read: another run changed it where it is, so "
                                       "what was read of it may be neither the old file nor the new\nfile: "
                                       "\"../a.elvo\"\nwhat went to standard output is not to be used\n75\n")
            << c.options;
        EXPECT_EQ(box.strays(), std::vector<std::string>{}) << c.options;
    }
}

// The same merge rerun from another directory, its files named by other
// paths, finds its interrupted rewrite done and does not merge them again.
TEST(Record, TheSameMergeByOtherPathsIsNotMergedAgain)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    Inputs box(a);
    // Killed once the record is ready: at the cut of the original.
    runshell(box, strace("-e trace=ftruncate -e inject=ftruncate:signal=KILL:when=2") + "-a --in-place a.elvo b.elvo");
    ASSERT_EQ(box.read(recordname).substr(0, 21), "zazovozev-journal 1 r");
    Result r = runshell(box, "mkdir other && cd other && \"$Z\" -a --in-place ../a.elvo \"$PWD/../b.elvo\"");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "completed the rewrite in place of ../a.elvo that an interrupted run began, from the record beside "
                     "it\nthat interrupted run was this same merge, which is now complete; nothing more is done\n");
    EXPECT_EQ(box.read("a.elvo"), merged);
    EXPECT_EQ(box.strays(), std::vector<std::string>{});
}

// A half-appended original read through a redirection of standard input is
// refused as it is by name, as the original or as an extra file; from a
// pipe it cannot be told.
TEST(Record, StandardInputFromAHalfChangedFileIsRefused)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    Inputs box(note + a);
    ASSERT_TRUE(appendinterrupted(box, "a.elvo"));
    for (const char *command : {"\"$Z\" - c.elvo < a.elvo", "\"$Z\" c.elvo - < a.elvo"}) {
        Result r = runshell(box, command);
        EXPECT_EQ(r.status, 75) << command;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_EQ(r.err.rfind("an interrupted -a run left this file changed only in part", 0), 0u) << command << r.err;
        EXPECT_NE(r.err.find("/a.elvo'\n"), std::string::npos) << command << r.err;
    }
}

// A file written over where it is (cp keeps the inode) after an append was
// interrupted is not "put back" from that append's record, which would cut
// the new content to the old size under the old first bytes.
TEST(Record, AFileWrittenOverIsNotPutBackFromAnOldAppend)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    Inputs box(note + a);
    ASSERT_TRUE(appendinterrupted(box, "a.elvo"));
    const std::string other = note + capture(100, 6);
    box.write("other.elvo", other);
    ASSERT_EQ(runshell(box, "cp other.elvo a.elvo").status, 0);
    const std::string warning = "warning: " + recordname + " beside a.elvo is not a record this tool trusts (the "
                                "file's first bytes are not those it holds), so it is ignored\n";
    Result r = runshell(box, "\"$Z\" -a a.elvo c.elvo");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.substr(0, warning.size()), warning);
    EXPECT_EQ(box.read("a.elvo"), after(other, "-a a.elvo c.elvo"));
}

// The same for a rewrite in place killed once it had written the original:
// a file copied over it since is not overwritten with the old rewrite.
TEST(Record, AFileWrittenOverIsNotOverwrittenFromAnOldRewrite)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    Inputs box(a);
    runshell(box, strace("-e trace=fsync -e inject=fsync:signal=KILL:when=5") + "-a --in-place a.elvo b.elvo");
    ASSERT_EQ(box.read(recordname).substr(0, 21), "zazovozev-journal 1 r");
    const std::string other = capture(100, 6);
    box.write("other.elvo", other);
    ASSERT_EQ(runshell(box, "cp other.elvo a.elvo").status, 0);
    const std::string warning = "warning: " + recordname + " beside a.elvo is not a record this tool trusts (the "
                                "file was written over since: its first bytes are not those of the rewrite), so "
                                "it is ignored\n";
    Result r = runshell(box, "\"$Z\" -a a.elvo c.elvo");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.substr(0, warning.size()), warning);
    EXPECT_EQ(box.read("a.elvo"), after(other, "-a a.elvo c.elvo"));
}

// A name with control bytes reaches no message raw: the refusals of a
// reader and of a rewrite in place that find something at the record's name.
TEST(Record, NamesInItsMessagesAreShownEscaped)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    Sandbox box;
    const std::string name = "a\x1b[31m.elvo", seen = "a\\x1b[31m.elvo";
    box.write(name, "AAA,note,merged file " + name + " starts here\n" + a);
    box.write("b.elvo", b);
    const std::string named = "N=$(printf 'a\\033[31m.elvo') && ";
    ASSERT_TRUE(appendinterrupted(box, "\"$N\"", named, name));
    for (const char *command : {"\"$Z\" \"$N\" b.elvo", "\"$Z\" -a --in-place b.elvo \"$N\"",
                                "mv \"$N.zazovozev-journal\" r && mkfifo \"$N.zazovozev-journal\" && "
                                "\"$Z\" -a --in-place \"$N\" b.elvo"}) {
        Result r = runshell(box, named + command);
        EXPECT_EQ(r.status, 75) << command << ": " << r.err;
        EXPECT_NE(r.err.find("file: \"" + seen + "\"\n"), std::string::npos) << command << ": " << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << command << ": " << r.err;
    }
}

// On a file system with room for a day but not for a second archive, the
// append goes through, where a rewrite could not; one day more than there
// is room for leaves the archive as it was.
TEST(Append, NeedsRoomForTheDayNotForASecondArchive)
{
    Sandbox box;
    mkdir(box.path("fs").c_str(), 0755);
    if (geteuid() != 0 || system(("mount -t tmpfs -o size=1m tmpfs " + box.path("fs") + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    const std::string archive = "AAA,note,merged file fs/a.elvo starts here\n" + capture(0, 40, 16000); // 640 KB
    box.write("fs/a.elvo", archive);
    box.write("day.elvo", capture(100, 15, 16000)); // 240 KB
    box.write("more.elvo", capture(200, 15, 16000));
    Result r = run(box, {"-a", "fs/a.elvo", "day.elvo"});
    Result full = run(box, {"-a", "fs/a.elvo", "more.elvo"});
    std::string now = box.read("fs/a.elvo");
    struct stat st;
    bool left = lstat(box.path("fs/a.elvo.zazovozev-journal").c_str(), &st) == 0;
    system(("umount " + box.path("fs")).c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(full.status, 75);
    EXPECT_EQ(full.err, "failed to write original file: No space left on device\nfile: \"fs/a.elvo\"\n"
                        "the original is as it was before\n");
    // What standard output gets, less the note line the archive begins with.
    Sandbox ref;
    mkdir(ref.path("fs").c_str(), 0755);
    ref.write("fs/a.elvo", archive);
    ref.write("day.elvo", capture(100, 15, 16000));
    Result want = run(ref, {"fs/a.elvo", "day.elvo"});
    ASSERT_EQ(want.status, 0);
    EXPECT_EQ(now, want.out.substr(want.out.find('\n') + 1));
    EXPECT_FALSE(left);
}

namespace {

// The original of the tables below: an archive whose header has digits
// outside its count line too.
const std::string timed = note + "AAA,snapshots,2\nAAA,interval,60\n" + a.substr(16);

// A record's first line with its field n (counted from 0 at the magic word)
// replaced by value.
std::string withfield(const std::string &record, int n, const std::string &value)
{
    size_t at = 0;
    for (int i = 0; i < n; i++)
        at = record.find(' ', at) + 1;
    size_t end = record.find_first_of(" \n", at);
    return record.substr(0, at) + value + record.substr(end);
}

} // namespace

// A record is applied only while the file is one the interrupted append
// could have left: as it was while the append ran, or once complete, of the
// size it made with nothing but its count line changed. A damaged record, or
// one beside a file written over since, is named in a warning, left as it is
// and never applied; the run merges into the file as it now is.
TEST(Record, ADamagedOrStaleRecordIsNeverApplied)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    const std::string done = after(timed, "-a a.elvo b.elvo");
    std::string sameother = done;
    sameother.replace(sameother.find("interval,60"), 11, "interval,30");
    const std::string newer = after(done, "-a a.elvo c.elvo");
    struct Case {
        const char *name;
        int killat; // the fsync the append is killed at: 4 before its count line, 6 after
        std::function<std::string(const std::string &)> record; // the record as planted
        std::string over;                                       // a file copied over the archive
        const char *why;                                        // null: the record is applied
    } cases[] = {
        {"left while appending", 4, nullptr, "", nullptr},
        {"left once complete", 6, nullptr, "", nullptr},
        {"old size below what it holds", 4, [](const std::string &r) { return withfield(r, 7, "0"); }, "",
         "it holds more of the file than the file had"},
        {"length not its size", 4, [](const std::string &r) { return withfield(r, 3, std::string(19, '0') + "1"); },
         "", "its length is not the size of what it holds"},
        {"time out of range", 4, [](const std::string &r) { return withfield(r, 9, "1000000000"); }, "",
         "a size or time in it is negative or out of range"},
        {"newer copy while appending", 4, nullptr, newer, "the file's first bytes are not those it holds"},
        {"newer copy once complete", 6, nullptr, newer, "the file is not of a size the append it records left"},
        {"other digits once complete", 6, nullptr, sameother, "the file's first bytes are not those it holds"},
    };
    for (const Case &c : cases) {
        Inputs box(timed);
        runshell(box, strace("-e trace=fsync -e inject=fsync:signal=KILL:when=" + std::to_string(c.killat)) +
                          "-a a.elvo b.elvo");
        std::string rec = box.read(recordname);
        ASSERT_EQ(rec.substr(0, 21), std::string("zazovozev-journal 1 ") + (c.killat == 4 ? "r" : "c")) << c.name;
        if (c.record)
            box.write(recordname, rec = c.record(rec));
        if (!c.over.empty()) {
            box.write("over.elvo", c.over);
            ASSERT_EQ(runshell(box, "cp over.elvo a.elvo").status, 0);
        }
        const std::string before = box.read("a.elvo");
        Result r = runshell(box, "\"$Z\" -a a.elvo c.elvo");
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        if (!c.why) {
            EXPECT_EQ(r.err.rfind("rolled back the append to a.elvo", 0), 0u) << c.name << ": " << r.err;
            EXPECT_EQ(box.read("a.elvo"), after(timed, "-a a.elvo c.elvo")) << c.name;
            EXPECT_FALSE(box.exists(recordname)) << c.name;
            continue;
        }
        const std::string warning = "warning: " + recordname + " beside a.elvo is not a record this tool trusts (" +
                                    c.why + "), so it is ignored\n";
        EXPECT_EQ(r.err.substr(0, warning.size()), warning) << c.name << ": " << r.err;
        EXPECT_EQ(box.read("a.elvo"), after(before, "-a a.elvo c.elvo")) << c.name;
        EXPECT_EQ(box.read(recordname), rec) << c.name;
    }
}

namespace {

// `-a a.elvo b.elvo` stopped by sig at each of its system calls in turn:
// the archive is left as it was or with the whole merge, never torn, with
// no record beside it, and the same command then gives the merge.
void stopeach(const char *sig)
{
    auto calls = systemcalls(Inputs(note + a), "-a a.elvo b.elvo");
    ASSERT_GT(calls.size(), 30u);
    int putback = 0;
    for (const auto &[name, nth] : calls) {
        std::string where = std::string(sig) + " at " + name + " #" + std::to_string(nth);
        Inputs box(note + a);
        Result r = runshell(box, strace("-e trace=" + name + " -e inject=" + name + ":signal=" + sig + ":when=" +
                                        std::to_string(nth)) + "-a a.elvo b.elvo");
        std::string now = box.read("a.elvo");
        EXPECT_TRUE(now == note + a || now == merged) << where << ": " << now << r.err;
        EXPECT_EQ(box.strays(), std::vector<std::string>{}) << where;
        putback += r.err.find("stopped by a signal: the append to a.elvo was rolled back") != std::string::npos;
        if (now == merged)
            continue;
        EXPECT_EQ(runshell(box, "\"$Z\" -a a.elvo b.elvo").status, 0) << where;
        EXPECT_EQ(box.read("a.elvo"), merged) << where;
    }
    // Some signals did land while the append was under way.
    EXPECT_GT(putback, 0) << sig;
}

} // namespace

TEST(Signals, DuringAnAppendPutTheArchiveBack)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    // One the tests were started with ignored (INT in a background job)
    // stays ignored in the tool, as it should.
    struct {
        const char *name;
        int number;
    } sigs[] = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}};
    for (const auto &sig : sigs) {
        struct sigaction was;
        if (sigaction(sig.number, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            stopeach(sig.name);
    }
}

// Any -a on an interrupted original completes its record first, whatever
// becomes of its other operands: a missing extra file still fails the run,
// but after the rollback; -s orders the inputs of the completed original.
TEST(Record, CompletedFirstWhateverTheOtherOperands)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    const std::string rolledback = "rolled back the append to a.elvo that an interrupted run began, from the record "
                                   "beside it: the file is again as it was before\n";
    {
        Inputs box(note + a);
        ASSERT_TRUE(appendinterrupted(box, "a.elvo"));
        Result r = runshell(box, "\"$Z\" -a a.elvo missing.elvo");
        EXPECT_EQ(r.status, 75);
        EXPECT_NE(r.err.find(rolledback), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("failed to open extra data file for reading", 0), 0u) << r.err;
        EXPECT_EQ(box.read("a.elvo"), note + a);
        EXPECT_EQ(box.strays(), std::vector<std::string>{});
    }
    {
        Inputs box(note + a);
        ASSERT_TRUE(appendinterrupted(box, "a.elvo"));
        Result r = runshell(box, "\"$Z\" -a -s a.elvo c.elvo");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, rolledback);
        EXPECT_EQ(box.read("a.elvo"), after(note + a, "-a -s a.elvo c.elvo"));
        EXPECT_EQ(box.strays(), std::vector<std::string>{});
    }
}

// --list refuses a half-changed archive as every reader does; -d that drops
// an extra file whole says so once, not also that it is merged a second
// time; and a rewrite in place whose extra came from a pipe is never taken
// for the same merge as another piped extra.
TEST(Record, ReadersAfterAnInterruptionAndExtrasFromPipes)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    {
        Inputs box(note + a);
        ASSERT_TRUE(appendinterrupted(box, "a.elvo"));
        Result r = runshell(box, "\"$Z\" --list a.elvo");
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(r.err.rfind("an interrupted -a run left this file changed only in part", 0), 0u) << r.err;
    }
    {
        Inputs box(merged);
        // An extra dropped whole is no cause for a warning, and not one of
        // a merge a second time either; -v says it once.
        Result r = runshell(box, "\"$Z\" -d a.elvo b.elvo");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        r = runshell(box, "\"$Z\" -dv a.elvo b.elvo");
        EXPECT_EQ(r.status, 0);
        const std::string once = "b.elvo holds nothing that the data before it do not cover: its snapshots lie "
                                 "within the span of a.elvo, 10:00:00 01-JAN-2026 to 11:00:00 01-JAN-2026; all its "
                                 "snapshots were dropped\n";
        EXPECT_NE(r.err.find(once), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(once), r.err.rfind(once)) << r.err;
        EXPECT_EQ(r.err.find("a second time"), std::string::npos) << r.err;
    }
    {
        Inputs box(a);
        runshell(box, "cat b.elvo | " + strace("-e trace=ftruncate -e inject=ftruncate:signal=KILL:when=2") +
                          "-a --in-place a.elvo -");
        ASSERT_EQ(box.read(recordname).substr(0, 21), "zazovozev-journal 1 r");
        Result r = runshell(box, "cat c.elvo | \"$Z\" -a --in-place a.elvo -");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("this same merge"), std::string::npos) << r.err;
        Inputs whole(a);
        runshell(whole, "cat b.elvo | \"$Z\" -a --in-place a.elvo - && cat c.elvo | \"$Z\" -a --in-place a.elvo -");
        EXPECT_EQ(box.read("a.elvo"), whole.read("a.elvo"));
    }
}

// A rewrite in place of a file with two names, interrupted: the file itself
// is marked, so a run that reaches it by the other name sees the
// interruption (75, nothing changed) instead of taking a torn capture; once
// completed by its own name, both names are the merge and the mark is gone.
TEST(Record, AnInterruptedRewriteShowsThroughEveryName)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    Inputs box(a, true);
    if (setxattr(box.path("c.elvo").c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "no extended attributes here";
    runshell(box, strace("-e trace=ftruncate -e inject=ftruncate:signal=KILL:when=2") + "-a --in-place a.elvo b.elvo");
    ASSERT_EQ(box.read(recordname).substr(0, 21), "zazovozev-journal 1 r");
    const std::string torn = box.read("a.elvo");
    for (const char *command : {"a.link c.elvo", "-a a.link c.elvo", "-a --in-place a.link c.elvo", "-s c.elvo a.link"}) {
        Result r = runshell(box, std::string("\"$Z\" ") + command);
        EXPECT_EQ(r.status, 75) << command;
        EXPECT_EQ(r.err.rfind("an interrupted -a --in-place run left this file changed only in part", 0), 0u)
            << command << ": " << r.err;
        EXPECT_EQ(box.read("a.elvo"), torn) << command;
    }
    Result r = runshell(box, "\"$Z\" -a a.elvo");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("a.link"), merged);
    EXPECT_LT(getxattr(box.path("a.elvo").c_str(), "user.zazovozev-record", nullptr, 0), 0);
    EXPECT_EQ(runshell(box, "\"$Z\" a.link c.elvo").status, 0);
}
