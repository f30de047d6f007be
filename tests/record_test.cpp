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
        if (r.err.find("from the record beside it") != std::string::npos)
            completed++;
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

