// The record beside an original of a change that must not be left half
// done (a rewrite in place, an append): a run killed at any system call is
// completed or rolled back by whatever runs next, from any directory, and a
// reader never takes a half-changed original for a whole one; what is
// planted at the record's name is never trusted; a failure gives back what
// it took. And the append itself: byte for byte what the rewrite gives.

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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
            if (n.find(".zazovozev-") != std::string::npos)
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
    Result r = run(box, {"-a", "-d", "a.elvo", "x.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Nothing was new: the data of the extra files are already in a.elvo, which is left as it was\n")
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
    // The first fsync is temp.elvo's, the second the record's.
    failuresgiveback(a, true, "-a --in-place",
                     {{"pwrite64:error=EIO:when=1",
                       "failed to make the record of the change beside the original file: Input/output error\n"},
                      {"fsync:error=EIO:when=2",
                       "failed to write the record of the change beside the original file: Input/output error\n"},
                      {"fsync:error=EIO:when=3", "failed to sync the original file's directory: Input/output error\n"},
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
    for (const Path &p : {inplace, appended}) {
        Inputs box(p.original, p.linked);
        Result r = runshell(box, "ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace -e trace=openat,fsync,unlinkat "
                                 "\"$Z\" " + p.options + " a.elvo b.elvo && cat trace");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(box.read("a.elvo"), merged);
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
            if (line.rfind("unlinkat(" + dir + ", \"" + recordname + "\", 0) = 0", 0) == 0) {
                EXPECT_TRUE(synced) << p.options << ": the record went before the original was synced\n" << r.out;
                removed = true;
            }
            if (removed && syncof(line, dir))
                dirsynced = true;
        }
        EXPECT_TRUE(removed) << r.out;
        EXPECT_TRUE(dirsynced) << r.out;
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
// named pipe after it) keeps an append or a rewrite in place out until it
// ends, or it would read the original half changed, or data that are then
// put back; a rename leaves the file it reads alone.
TEST(Record, NoChangeWhereItIsWhileAnotherRunReads)
{
    struct Case {
        std::string original, options;
    } cases[] = {{note + a, "-a"}, {a, "-a --in-place"}};
    for (const Case &c : cases) {
        Inputs box(c.original);
        Result r = runshell(box, "mkfifo p && mkdir sub && cd sub && { \"$Z\" ../a.elvo ../p > out & } && "
                                 "while [ ! -e temp.elvo ]; do sleep 0.01; done && cd .. && \"$Z\" " +
                                     c.options + " a.elvo b.elvo; s=$?; cat c.elvo > p; wait; exit $s");
        EXPECT_EQ(r.status, 75) << c.options;
        EXPECT_EQ(r.err, "failed to change the original file where it is: another run is reading it\nfile: "
                         "\"a.elvo\"\nthe original is unchanged" +
                             (c.options == "-a" ? "" : "; the merged data are in " + box.path("temp.elvo")) + "\n")
            << c.options;
        EXPECT_EQ(box.read("a.elvo"), c.original) << c.options;
        // What the reader wrote is the old original and c.elvo, by the names
        // it was given.
        std::string read = after(c.original, "a.elvo c.elvo", true);
        read.replace(read.find("file a.elvo"), 11, "file ../a.elvo");
        read.replace(read.find("file c.elvo"), 11, "file ../p");
        EXPECT_EQ(box.read("sub/out"), read) << c.options;
        EXPECT_EQ(box.strays(), std::vector<std::string>{}) << c.options;
        // Once the reader is done, the same command goes through.
        EXPECT_EQ(runshell(box, "\"$Z\" " + c.options + " a.elvo b.elvo").status, 0) << c.options;
        EXPECT_EQ(box.read("a.elvo"), merged) << c.options;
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
