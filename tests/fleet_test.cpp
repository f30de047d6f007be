// A folder of captures of many machines: --list, -d that keeps each
// machine's data apart, and the warnings where inputs out of order meet.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Times = std::vector<std::string>; // "HH:MM"

struct Capture {
    std::string host = "alpha"; // no AAA,host line when empty
    std::string day = "01";     // of JAN-2026
    Times times;
    std::string cpus = "4";
};

std::string stamp(size_t n)
{
    char s[32];
    std::snprintf(s, sizeof s, "T%04zu", n);
    return s;
}

// Each data line tells the host, day and time it was taken at.
std::string capture(const Capture &c)
{
    std::string s = "AAA,progname,elvo\n";
    if (!c.host.empty())
        s += "AAA,host," + c.host + "\n";
    s += "AAA,interval,60\nAAA,snapshots," + std::to_string(c.times.size()) + "\nAAA,cpus," + c.cpus +
         "\nCPU_ALL,CPU Total,User%\n";
    for (size_t i = 0; i < c.times.size(); i++)
        s += "ZZZZ," + stamp(i + 1) + "," + c.times[i] + ":00," + c.day + "-JAN-2026\nCPU_ALL," + stamp(i + 1) +
             "," + c.host + " " + c.day + " " + c.times[i] + " " + c.cpus + "\n";
    return s;
}

// What the data lines of a merged capture say, in order, with their stamps.
std::string datalines(const std::string &merged)
{
    std::string said;
    for (size_t at = 0; (at = merged.find("\nCPU_ALL,T", at)) != std::string::npos;) {
        size_t end = merged.find('\n', at + 1);
        said += merged.substr(at + 9, end - at - 9) + "\n";
        at = end;
    }
    return said;
}

const char *const tableheader = "file\thost\tfirst\tlast\tsnapshots\tinterval\n";

} // namespace

// The rows are ordered by host, then first snapshot, then the order given;
// names and values are escaped so that the table keeps its shape.
TEST(List, RowsOfAFolder)
{
    Sandbox box;
    box.write("day2.elvo", capture({"alpha", "02", {"00:00", "00:01", "23:59"}}));
    box.write("day1.elvo", capture({"alpha", "01", {"00:00", "23:58"}}));
    ASSERT_EQ(runshell(box, "gzip day1.elvo").status, 0);
    box.write("empty.elvo", "");
    box.write("nohost.elvo", capture({"", "01", {"10:00"}}));
    box.write("tab\tname.elvo", capture({"b\tx", "03", {"05:00", "05:01"}}));
    box.write("headeronly.elvo", "AAA,host,alpha\nAAA,interval,60\n");
    Result r = run(box, {"--list", "day2.elvo", "tab\tname.elvo", "nohost.elvo", "day1.elvo.gz", "empty.elvo",
                         "headeronly.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(tableheader) +
                         "empty.elvo\t\t\t\t0\t\n"
                         "nohost.elvo\t\t2026-01-01 10:00:00\t2026-01-01 10:00:00\t1\t60\n"
                         "headeronly.elvo\talpha\t\t\t0\t60\n"
                         "day1.elvo.gz\talpha\t2026-01-01 00:00:00\t2026-01-01 23:58:00\t2\t60\n"
                         "day2.elvo\talpha\t2026-01-02 00:00:00\t2026-01-02 23:59:00\t3\t60\n"
                         "tab\\x09name.elvo\tb\\x09x\t2026-01-03 05:00:00\t2026-01-03 05:01:00\t2\t60\n");
    EXPECT_FALSE(box.exists("temp.elvo"));
}

// With -v, one line a host after the table: its span, the stretches
// without data, the overlaps and the inputs of another machine.
TEST(List, VerboseLinesPerHost)
{
    Sandbox box;
    box.write("a1.elvo", capture({"alpha", "01", {"10:00", "10:01", "10:02"}}));
    box.write("a2.elvo", capture({"alpha", "01", {"10:30", "10:31"}}));
    box.write("a3.elvo", capture({"alpha", "01", {"10:31", "10:40"}, "8"}));
    box.write("b.elvo", capture({"beta", "02", {"00:00"}}));
    box.write("n.elvo", "AAA,progname,elvo\n");
    Result r = runshell(box, "cat a2.elvo | $Z -v -l a3.elvo b.elvo - a1.elvo n.elvo");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(tableheader) + "n.elvo\t\t\t\t0\t\n" +
                         "a1.elvo\talpha\t2026-01-01 10:00:00\t2026-01-01 10:02:00\t3\t60\n"
                         "-\talpha\t2026-01-01 10:30:00\t2026-01-01 10:31:00\t2\t60\n"
                         "a3.elvo\talpha\t2026-01-01 10:31:00\t2026-01-01 10:40:00\t2\t60\n"
                         "b.elvo\tbeta\t2026-01-02 00:00:00\t2026-01-02 00:00:00\t1\t60\n");
    EXPECT_EQ(r.err, "without a host line: 1 input, no snapshot time\n"
                     "host alpha: 3 inputs, 2026-01-01 10:00:00 to 2026-01-01 10:40:00; no data for 28m00s between "
                     "a1.elvo and -; a3.elvo overlaps - by 0s; another machine: a3.elvo (CPUs 8 against 4 of "
                     "a1.elvo)\n"
                     "host beta: 1 input, 2026-01-02 00:00:00 to 2026-01-02 00:00:00\n");
}

// A plain file is read at its head and its tail only: a capture with a hole
// of 64 GiB in its middle is listed at once.
TEST(List, ReadsOnlyHeadAndTail)
{
    Sandbox box;
    std::string head = capture({"alpha", "01", {"00:00"}});
    std::string tail = "\nZZZZ,T9000,23:59:00,01-JAN-2026\nCPU_ALL,T9000,x\n";
    box.write("big.elvo", head);
    int fd = open(box.path("big.elvo").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const off_t hole = 64LL << 30;
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
    close(fd);
    auto start = std::chrono::steady_clock::now();
    Result r = run(box, {"-l", "big.elvo"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(tableheader) + "big.elvo\talpha\t2026-01-01 00:00:00\t2026-01-01 23:59:00\t9000\t60\n");
    EXPECT_LT(took, std::chrono::seconds(5));
}

// -d drops only what an earlier input of the same machine covers: a second
// machine under the same host name keeps all its data, and a later capture
// of the first machine still loses what the first covers.
TEST(Drop, EachMachineApart)
{
    Sandbox box;
    box.write("a.elvo", capture({"alpha", "01", {"10:00", "10:01", "10:02"}, "8"}));
    box.write("b.elvo", capture({"alpha", "01", {"10:00", "10:01", "10:02"}, "24"}));
    box.write("c.elvo", capture({"alpha", "01", {"10:02", "10:03"}, "8"}));
    Result r = run(box, {"-d", "a.elvo", "b.elvo", "c.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(datalines(r.out), "T0001,alpha 01 10:00 8\nT0002,alpha 01 10:01 8\nT0003,alpha 01 10:02 8\n"
                           "T0004,alpha 01 10:00 24\nT0005,alpha 01 10:01 24\nT0006,alpha 01 10:02 24\n"
                           "T0007,alpha 01 10:03 8\n");
    // Two machines under one name overlap in time as a matter of course:
    // the name is warned of, not the order.
    EXPECT_EQ(r.err, "warning: a.elvo and b.elvo are both captures of host alpha, but the CPUs (8 and 24) differ; is "
                     "it another machine under the same name?\n"
                     "warning: b.elvo and c.elvo are both captures of host alpha, but the CPUs (24 and 8) differ; is "
                     "it another machine under the same name?\n");
}

// Where inputs out of order meet, the warnings say what the merged data
// hold: a gap is measured from the latest data merged before, and an input
// that -d drops whole names the input that covered it.
TEST(Junction, WarningsThatTellTheTruth)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"an input dropped whole is no cause for a warning; -v names the span that covered it",
         {"-d", "a.elvo", "early.elvo", "a2.elvo"},
         "warning: early.elvo starts (08:00:00 01-JAN-2026) before a.elvo ends (10:02:00 01-JAN-2026); were the "
         "captures given in the right order?\n"},
        {"under -v",
         {"-dv", "a.elvo", "early.elvo", "a2.elvo"},
         "*a2.elvo holds nothing that the data before it do not cover: its snapshots lie within the span of "
         "a.elvo, 10:00:00 01-JAN-2026 to 10:02:00 01-JAN-2026; all its snapshots were dropped\n"},
        {"a gap is measured from the latest data before, not from the last input",
         {"x.elvo", "nine.elvo", "late.elvo"},
         "warning: nine.elvo starts (09:00:00 01-JAN-2026) before x.elvo ends (12:00:00 01-JAN-2026); were the "
         "captures given in the right order?\n"
         "warning: late.elvo starts at 12:30:00 01-JAN-2026, 30m00s after x.elvo ends at 12:00:00 01-JAN-2026; "
         "about 29 snapshots of 60 seconds are missing between them\n"},
        {"with -d, the same once the overlap is dropped",
         {"-d", "x.elvo", "nine.elvo", "over.elvo"},
         "warning: nine.elvo starts (09:00:00 01-JAN-2026) before x.elvo ends (12:00:00 01-JAN-2026); were the "
         "captures given in the right order?\n"
         "warning: over.elvo starts at 12:30:00 01-JAN-2026, 30m00s after x.elvo ends at 12:00:00 01-JAN-2026; "
         "about 29 snapshots of 60 seconds are missing between them\n"},
        {"an input that starts before the data before end has no gap warning",
         {"x.elvo", "nine.elvo", "early.elvo"},
         "warning: nine.elvo starts (09:00:00 01-JAN-2026) before x.elvo ends (12:00:00 01-JAN-2026); were the "
         "captures given in the right order?\n"
         "warning: early.elvo starts (08:00:00 01-JAN-2026) before nine.elvo ends (09:30:00 01-JAN-2026); were the "
         "captures given in the right order?\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.write("a.elvo", capture({"alpha", "01", {"10:00", "10:01", "10:02"}}));
        box.write("a2.elvo", capture({"alpha", "01", {"10:00", "10:02"}}));
        box.write("early.elvo", capture({"alpha", "01", {"08:00", "08:01"}}));
        box.write("x.elvo", capture({"alpha", "01", {"10:00", "11:00", "12:00"}}));
        box.write("nine.elvo", capture({"alpha", "01", {"09:00", "09:30"}}));
        box.write("late.elvo", capture({"alpha", "01", {"12:30", "12:31"}}));
        box.write("over.elvo", capture({"alpha", "01", {"09:30", "11:00", "12:30"}}));
        Result r = run(box, c.args);
        EXPECT_EQ(r.status, 0);
        expectmessage(r.err, c.err, c.name);
    }
}

namespace {

void makedir(const Sandbox &box, const std::string &name)
{
    ASSERT_EQ(mkdir(box.path(name).c_str(), 0755), 0);
}

// The names in a directory of the sandbox, sorted.
std::vector<std::string> listing(const Sandbox &box, const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(box.path(dir)))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Three hosts over three days: names that do not sort by time, one input
// gzipped, two that overlap, and one host with a single input.
struct Folder {
    const char *name;
    const char *host;
    Capture capture;
    bool gzipped;
};

const Folder folder[] = {
    {"x3.elvo", "alpha", {"alpha", "01", {"00:00", "00:01", "23:59"}}, false},
    {"x1.elvo", "alpha", {"alpha", "03", {"00:00", "00:01"}}, false},
    {"x2.elvo", "alpha", {"alpha", "02", {"00:00", "00:01"}}, true},
    {"b2.elvo", "beta", {"beta", "01", {"23:58", "23:59", "23:59"}}, false},
    {"b1.elvo", "beta", {"beta", "01", {"23:50", "23:58", "23:59"}}, false},
    {"g.elvo", "gamma", {"gamma", "02", {"12:00"}}, false},
};

void writefolder(const Sandbox &box)
{
    for (const Folder &f : folder) {
        box.write(f.name, capture(f.capture));
        if (f.gzipped) {
            ASSERT_EQ(runshell(box, std::string("gzip ") + f.name + " && mv " + f.name + ".gz " + f.name).status, 0);
        }
        box.age(f.name);
    }
}

std::vector<std::string> inputsof(const char *host)
{
    std::vector<std::string> names;
    for (const Folder &f : folder)
        if (std::string(f.host) == host)
            names.push_back(f.name);
    return names;
}

std::vector<std::string> allinputs()
{
    std::vector<std::string> names;
    for (const Folder &f : folder)
        names.push_back(f.name);
    return names;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Each host's file is what -s prints for that host's inputs, with -d and a
// selection as with -s.
TEST(PerHost, EachHostAsSortMergesIt)
{
    const std::vector<std::string> options[] = {{}, {"-d"}, {"-d", "--every=2"}};
    for (const auto &opts : options) {
        Sandbox box;
        writefolder(box);
        makedir(box, "out");
        Result r = run(box, opts + std::vector<std::string>{"-o", "out/%h.elvo"} + allinputs());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listing(box, "out"), (std::vector<std::string>{"alpha.elvo", "beta.elvo", "gamma.elvo"}));
        for (const char *host : {"alpha", "beta", "gamma"}) {
            SCOPED_TRACE(host);
            // One input alone is merged with nothing, as a selection
            // that keeps everything would have it.
            std::vector<std::string> inputs = inputsof(host), one = {"--since=2000-01-01"};
            Result s = run(box, opts + (inputs.size() == 1 ? one : std::vector<std::string>{}) +
                                    std::vector<std::string>{"-s"} + inputs);
            EXPECT_EQ(s.status, 0);
            EXPECT_EQ(box.read(std::string("out/") + host + ".elvo"), s.out);
        }
        EXPECT_FALSE(box.exists("temp.elvo"));
    }
}

// One line keeps a folder of archives: a day added is merged into each
// host's file as -a -d merges it, and the same run again changes nothing.
TEST(PerHost, ArchivesKeptByOneLine)
{
    Sandbox box, ref;
    const std::vector<std::string> cron = {"-a", "-d", "-o", "arch/%h.elvo"};
    makedir(box, "arch");
    box.write("a1.elvo", capture({"alpha", "01", {"10:00", "10:01"}}));
    box.write("b1.elvo", capture({"beta", "01", {"10:00", "10:01"}}));
    box.age("a1.elvo");
    box.age("b1.elvo");
    ASSERT_EQ(run(box, cron + std::vector<std::string>{"a1.elvo", "b1.elvo"}).status, 0);
    EXPECT_EQ(box.read("arch/alpha.elvo"), run(box, {"--since=2000-01-01", "a1.elvo"}).out);

    // The next day: the reference is -a -d into a copy of yesterday's archive.
    std::string a2 = capture({"alpha", "02", {"10:00", "10:01"}});
    box.write("a2.elvo", a2);
    box.age("a2.elvo");
    makedir(ref, "arch");
    ref.write("arch/alpha.elvo", box.read("arch/alpha.elvo"));
    ref.write("a1.elvo", box.read("a1.elvo"));
    ref.write("a2.elvo", a2);
    std::string beta = box.read("arch/beta.elvo");
    ASSERT_EQ(run(ref, {"-a", "-d", "arch/alpha.elvo", "a1.elvo", "a2.elvo"}).status, 0);
    Result r = run(box, cron + std::vector<std::string>{"a2.elvo", "b1.elvo", "a1.elvo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("arch/alpha.elvo"), ref.read("arch/alpha.elvo"));
    EXPECT_NE(box.read("arch/alpha.elvo").find("alpha 02 10:01"), std::string::npos);
    EXPECT_EQ(box.read("arch/beta.elvo"), beta);

    struct stat before, after;
    ASSERT_EQ(stat(box.path("arch/alpha.elvo").c_str(), &before), 0);
    std::string archived = box.read("arch/alpha.elvo");
    r = run(box, cron + std::vector<std::string>{"a2.elvo", "b1.elvo", "a1.elvo"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(stat(box.path("arch/alpha.elvo").c_str(), &after), 0);
    EXPECT_EQ(box.read("arch/alpha.elvo"), archived);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(listing(box, "arch"), (std::vector<std::string>{"alpha.elvo", "alpha.elvo.zazovozev-index", "beta.elvo",
                                                              "beta.elvo.zazovozev-index"}));
}

// A host value that would name a file elsewhere, or none, is refused for its
// group, as is an input without a host; the other hosts are written, and the
// run ends with status 66, as when an input is left out. A failed merge of one host leaves the others too.
TEST(PerHost, RefusedHostsAndFailedGroups)
{
    struct Case {
        const char *name;
        std::string content; // of bad.elvo
        int status;
        std::string err;
    } cases[] = {
        {"a parent folder", capture({"../x", "01", {"10:00"}}), 66,
         "zazovozev: the host \"../x\" of bad.elvo cannot name a file"},
        {"a slash", capture({"a/b", "01", {"10:00"}}), 66, "zazovozev: the host \"a/b\" of bad.elvo cannot name"},
        {"dot dot", capture({"..", "01", {"10:00"}}), 66, "zazovozev: the host \"..\" of bad.elvo cannot name"},
        {"dot", capture({".", "01", {"10:00"}}), 66, "zazovozev: the host \".\" of bad.elvo cannot name"},
        {"empty", "AAA,host,\n" + capture({"", "01", {"10:00"}}), 66,
         "zazovozev: the host \"\" of bad.elvo cannot name"},
        {"an escape byte", capture({"a\x1b[2Jb", "01", {"10:00"}}), 66,
         "zazovozev: the host \"a\\x1b[2Jb\" of bad.elvo cannot name"},
        {"a NUL byte", capture({std::string("a\0b", 3), "01", {"10:00"}}), 66,
         "zazovozev: the host \"a\\x00b\" of bad.elvo cannot name"},
        {"no host line", capture({"", "01", {"10:00"}}), 66,
         "zazovozev: bad.elvo is left out: it has no AAA,host, line, so no host's file can take it\n"},
        {"a host whose file cannot be written", capture({"zulu", "01", {"10:00"}}), 75,
         "zazovozev: the merge of host zulu into out/zulu.elvo failed (status 75)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        makedir(box, "out");
        box.write("good.elvo", capture({"alpha", "01", {"10:00"}}));
        box.write("bad.elvo", c.content);
        // A folder where the host's file would be: its merge fails.
        makedir(box, "out/zulu.elvo");
        Result r = run(box, {"-o", "out/%h.elvo", "bad.elvo", "good.elvo"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(box.read("out/alpha.elvo"), run(box, {"--since=2000-01-01", "good.elvo"}).out);
        EXPECT_EQ(listing(box, "out"), (std::vector<std::string>{"alpha.elvo", "zulu.elvo"}));
        EXPECT_TRUE(listing(box, "out/zulu.elvo").empty());
        EXPECT_EQ(listing(box, "."), (std::vector<std::string>{"bad.elvo", "good.elvo", "out"}));
    }
}

// --list never waits on a named pipe nor opens a device: each is left out
// with one line, and the files are listed.
TEST(List, APipeOrADeviceIsLeftOutNotOpened)
{
    Sandbox box;
    box.write("a1.elvo", capture({"alpha", "01", {"10:00", "10:01"}}));
    Result r = runshell(box, "mkfifo p && timeout 10 \"$Z\" --list p a1.elvo /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(tableheader) + "a1.elvo\talpha\t2026-01-01 10:00:00\t2026-01-01 10:01:00\t2\t60\n");
    EXPECT_EQ(r.err, "warning: p is a named pipe, not a regular file, so it is not listed\n"
                     "warning: /dev/null is a device, not a regular file, so it is not listed\n");
}

// One rule tells a host, to group the inputs and to warn of two systems:
// "AAA,host,alpha," is host alpha, so --strict writes it.
TEST(PerHost, ATrailingCommaNamesTheSameHost)
{
    Sandbox box;
    box.write("a1.elvo", capture({"alpha", "01", {"10:00", "10:01"}}));
    box.write("a2.elvo", capture({"alpha,", "01", {"10:02"}}));
    makedir(box, "out");
    Result r = run(box, {"--strict", "-o", "out/%h.elvo", "a1.elvo", "a2.elvo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listing(box, "out"), std::vector<std::string>{"alpha.elvo"});
    r = run(box, {"--strict", "a1.elvo", "a2.elvo"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// An inbox entry that cannot be read now, or is not a capture, costs one
// line naming it and why; the other hosts are written and the run ends with
// status 66. Nothing waits: not on a named pipe, nor on another run's lock.
TEST(PerHost, OddInboxEntriesLeftOut)
{
    struct Case {
        const char *name;
        std::string setup; // shell commands that make in/odd
        std::string why;
    } cases[] = {
        {"a directory", "mkdir in/odd", "it is a directory"},
        {"a named pipe", "mkfifo in/odd", "it is a named pipe, whose start cannot be read twice"},
        {"an empty file", ": > in/odd", "it is empty"},
        {"a README", "echo 'Captures land here.' > in/odd", "it has no AAA,host, line"},
        {"damaged compressed data", "printf '\\037\\213\\010\\000garbagegarbage' > in/odd",
         "failed to read input file: damaged gzip data"},
        // Left out whether xz is read or not: these bytes are no xz stream.
        {"xz, or what looks like it", "printf '\\375\\067zXZ\\000' > in/odd; printf 'data' >> in/odd", ""},
        {"a vanished link", "ln -s gone in/odd", "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        makedir(box, "in");
        makedir(box, "out");
        box.write("in/a.elvo", capture({"alpha", "01", {"10:00"}}));
        box.write("in/b.elvo", capture({"beta", "01", {"10:00"}}));
        Result r = runshell(box, c.setup + " && \"$Z\" -a -o 'out/%h.elvo' in/a.elvo in/odd in/b.elvo");
        EXPECT_EQ(r.status, 66);
        EXPECT_EQ(r.err.rfind("zazovozev: in/odd is left out: " + c.why, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(box.read("out/alpha.elvo"), run(box, {"--since=2000-01-01", "in/a.elvo"}).out);
        EXPECT_EQ(box.read("out/beta.elvo"), run(box, {"--since=2000-01-01", "in/b.elvo"}).out);
    }
}

// An input being changed by another run (here its lock held for writing) or
// with an interrupted change recorded beside it is left out the same way.
TEST(PerHost, InputsBeingChangedLeftOut)
{
    Sandbox box;
    makedir(box, "out");
    box.write("a.elvo", capture({"alpha", "01", {"10:00"}}));
    box.write("b.elvo", capture({"beta", "01", {"10:00"}}));
    int fd = open(box.path("b.elvo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &whole), 0);
    Result r = run(box, {"-o", "out/%h.elvo", "a.elvo", "b.elvo"});
    close(fd);
    // A reader that no longer needs the lock reads b.elvo; one that does
    // leaves it out. Either way nothing waits and alpha is written.
    if (r.status == 66)
        EXPECT_EQ(r.err.rfind("zazovozev: b.elvo is left out: ", 0), 0u) << r.err;
    else
        EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("out/alpha.elvo"), run(box, {"--since=2000-01-01", "a.elvo"}).out);

    if (system("strace -V > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "no strace to interrupt an append";
    // b.elvo made an archive by -a, then its next append killed once the
    // record of it is ready.
    box.write("c.elvo", capture({"beta", "02", {"10:00"}}));
    box.write("d.elvo", capture({"beta", "03", {"10:00"}}));
    ASSERT_EQ(run(box, {"-a", "b.elvo", "c.elvo"}).status, 0);
    runshell(box, "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e trace=fsync "
                  "-e inject=fsync:signal=KILL:when=4 \"$Z\" -a b.elvo d.elvo");
    ASSERT_TRUE(box.exists("b.elvo.zazovozev-journal"));
    makedir(box, "fresh");
    r = run(box, {"-o", "fresh/%h.elvo", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err.rfind("zazovozev: b.elvo is left out: an interrupted -a run left this file changed only in part", 0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("to complete it, run: zazovozev -a"), std::string::npos) << r.err;
    EXPECT_EQ(box.read("fresh/alpha.elvo"), box.read("out/alpha.elvo"));
}

// A host's merge ends with the run that started it: the run killed while a
// child merges (the child held stopped meanwhile, then let go), the child
// does not go on to write the host's file alone.
TEST(PerHost, ChildEndsWithItsRun)
{
    Sandbox box;
    makedir(box, "out");
    Times times;
    for (int i = 0; i < 600; i++)
        times.push_back((i / 60 < 10 ? "0" : "") + std::to_string(i / 60) + ":" + (i % 60 < 10 ? "0" : "") +
                        std::to_string(i % 60));
    std::string one = capture({"alpha", "01", times});
    std::string big;
    while (big.size() < (48u << 20))
        big += one.substr(one.find("ZZZZ"));
    box.write("a.elvo", one.substr(0, one.find("ZZZZ")) + big);
    Result r = runshell(box, "\"$Z\" -o 'out/%h.elvo' a.elvo & p=$!\n"
                             "while [ ! -e temp.elvo ]; do :; done\n"
                             "read c < /proc/$p/task/$p/children\n"
                             "kill -STOP $c; kill -KILL $p; wait $p\n"
                             "kill -CONT $c\n"
                             "while [ -e /proc/$c ] && ! grep -q '^State:.*Z' /proc/$c/status; do sleep 0.01; done\n"
                             "echo $c");
    ASSERT_FALSE(r.out.empty()) << r.err;
    EXPECT_FALSE(box.exists("out/alpha.elvo"));
    EXPECT_TRUE(listing(box, "out").empty());
    EXPECT_FALSE(box.exists("temp.elvo"));
}

// -j merges hosts at once, each with its own working file: the files are
// those of one job, new ones as archives kept by -a -d, and the first
// failure in host order gives the status however the jobs end.
TEST(PerHost, JobsWriteWhatOneJobWrites)
{
    Sandbox box;
    writefolder(box);
    for (const char *dir : {"one", "two", "three"})
        makedir(box, dir);
    std::vector<std::string> a = {"-a", "-d", "-o"};
    ASSERT_EQ(run(box, a + std::vector<std::string>{"one/%h.elvo", "-j1", "x3.elvo", "b1.elvo", "g.elvo"}).status, 0);
    ASSERT_EQ(run(box, a + std::vector<std::string>{"two/%h.elvo", "-j", "2", "x3.elvo", "b1.elvo", "g.elvo"}).status,
              0);
    ASSERT_EQ(run(box, a + std::vector<std::string>{"three/%h.elvo", "--jobs=3", "x3.elvo", "b1.elvo", "g.elvo"})
                  .status,
              0);
    // The next days, into the archives.
    ASSERT_EQ(run(box, a + std::vector<std::string>{"one/%h.elvo"} + allinputs()).status, 0);
    ASSERT_EQ(run(box, a + std::vector<std::string>{"two/%h.elvo", "-j2"} + allinputs()).status, 0);
    ASSERT_EQ(run(box, a + std::vector<std::string>{"three/%h.elvo", "-j3"} + allinputs()).status, 0);
    for (const char *host : {"alpha.elvo", "beta.elvo", "gamma.elvo"}) {
        SCOPED_TRACE(host);
        // Each archive's first line names it.
        std::string one = box.read(std::string("one/") + host);
        one.erase(0, one.find('\n'));
        for (const char *dir : {"two/", "three/"}) {
            std::string other = box.read(dir + std::string(host));
            EXPECT_EQ(other.substr(other.find('\n')), one) << dir;
        }
    }
    EXPECT_EQ(listing(box, "two"), listing(box, "one"));
    EXPECT_EQ(listing(box, "."), (std::vector<std::string>{"b1.elvo", "b2.elvo", "g.elvo", "one", "three", "two",
                                                           "x1.elvo", "x2.elvo", "x3.elvo"}));

    // beta's file cannot be written: its failure is the run's, after the
    // others are written.
    Sandbox bad;
    writefolder(bad);
    makedir(bad, "out");
    makedir(bad, "out/beta.elvo");
    Result r = run(bad, std::vector<std::string>{"-j2", "-o", "out/%h.elvo"} + allinputs());
    EXPECT_EQ(r.status, 75);
    EXPECT_NE(r.err.find("zazovozev: the merge of host beta into out/beta.elvo failed (status 75)"), std::string::npos)
        << r.err;
    EXPECT_EQ(listing(bad, "out"), (std::vector<std::string>{"alpha.elvo", "beta.elvo", "gamma.elvo"}));

    for (const char *v : {"0", "x", "2x", "-1"}) {
        Result w = run(bad, {"-j", v, "-o", "out/%h.elvo", "g.elvo"});
        EXPECT_EQ(w.status, 64) << v;
        EXPECT_EQ(w.err.rfind("zazovozev: --jobs needs a whole number from 1 to 1024", 0), 0u) << w.err;
    }
}

// A working directory that cannot take temp.elvo (here one whose temp.elvo
// another run holds) does not stop a run: the working file goes beside the
// output, or for standard output to a file without a name under $TMPDIR;
// the results are those of a free directory, and nothing is left behind.
TEST(Working, ElsewhereWhenTheDirectoryCannotTakeIt)
{
    Sandbox box;
    makedir(box, "arch");
    makedir(box, "tmp");
    box.write("a.elvo", capture({"alpha", "01", {"10:00", "10:01"}}));
    box.write("b.elvo", capture({"alpha", "02", {"10:00"}}));
    std::string merged = run(box, {"a.elvo", "b.elvo"}).out;
    ASSERT_FALSE(merged.empty());
    box.write("arch/a.elvo", box.read("a.elvo"));
    std::string hold = "exec 9>>temp.elvo && flock -n 9 && ";
    Result r = runshell(box, hold + "TMPDIR=\"$PWD/tmp\" \"$Z\" a.elvo b.elvo");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, merged);
    r = runshell(box, hold + "\"$Z\" -o arch/m.elvo a.elvo b.elvo && \"$Z\" -a arch/a.elvo b.elvo");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("arch/m.elvo"), merged);
    std::string appended = merged;
    appended.replace(appended.find("merged file a.elvo"), 18, "merged file arch/a.elvo");
    EXPECT_EQ(box.read("arch/a.elvo"), appended);
    EXPECT_EQ(listing(box, "arch"), (std::vector<std::string>{"a.elvo", "m.elvo"}));
    EXPECT_TRUE(listing(box, "tmp").empty());
    EXPECT_EQ(box.read("temp.elvo"), "");

    // Both places taken: the run says so and changes nothing.
    r = runshell(box, hold + "exec 8>>arch/temp.elvo && flock -n 8 && \"$Z\" -o arch/n.elvo a.elvo b.elvo");
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "temp.elvo cannot be used in the working directory, nor beside the file written; nothing "
                     "was changed\nfile: \"temp.elvo\" (another run is using it)\nfile: \"" +
                         box.path("arch/temp.elvo") + "\" (another run is using it)\n");
    EXPECT_FALSE(box.exists("arch/n.elvo"));

    // A user who may not write the working directory (a service account
    // run from /), its output folder open to it.
    if (getuid() != 0)
        return;
    ASSERT_EQ(runshell(box, "rm temp.elvo arch/temp.elvo").status, 0);
    ASSERT_EQ(chmod(box.dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(box.path("arch").c_str(), 0777), 0);
    RunOptions nobody;
    nobody.unprivileged = true;
    r = run(box, {"-o", "arch/u.elvo", "a.elvo", "b.elvo"}, nobody);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("arch/u.elvo"), merged);
    EXPECT_EQ(listing(box, "arch"), (std::vector<std::string>{"a.elvo", "m.elvo", "u.elvo"}));
    EXPECT_FALSE(box.exists("temp.elvo"));
}

// A host whose name leaves no room for the new file's suffix in a name
// (238 to 250 bytes, with .elvo) is written all the same, under -o and -a.
TEST(PerHost, LongHostNames)
{
    for (size_t n : {238u, 245u, 250u}) {
        SCOPED_TRACE(n);
        Sandbox box;
        makedir(box, "out");
        std::string host(n, 'h');
        box.write("a.elvo", capture({host, "01", {"10:00"}}));
        box.write("b.elvo", capture({host, "02", {"10:00"}}));
        Result r = run(box, {"-o", "out/%h.elvo", "a.elvo"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(box.read("out/" + host + ".elvo"), run(box, {"--since=2000-01-01", "a.elvo"}).out);
        r = run(box, {"-a", "-o", "out/%h.elvo", "b.elvo"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(box.read("out/" + host + ".elvo").find(host + " 02 10:00"), std::string::npos);
        EXPECT_EQ(listing(box, "out"), std::vector<std::string>{host + ".elvo"});
    }
}

// --list -v: inputs of one host that start the same second keep the order
// given; a stretch of 1.5 intervals between them is no gap; an input whose
// OS alone differs is named.
TEST(List, SameSecondShortStretchAndAnotherOS)
{
    Sandbox box;
    box.write("x1.elvo", capture({"alpha", "01", {"10:00", "10:01"}}));
    box.write("x2.elvo", capture({"alpha", "01", {"10:00", "10:02"}}));
    const std::string row1 = "x1.elvo\talpha\t2026-01-01 10:00:00\t2026-01-01 10:01:00\t2\t60\n",
                      row2 = "x2.elvo\talpha\t2026-01-01 10:00:00\t2026-01-01 10:02:00\t2\t60\n";
    EXPECT_EQ(run(box, {"--list", "x1.elvo", "x2.elvo"}).out, tableheader + row1 + row2);
    EXPECT_EQ(run(box, {"--list", "x2.elvo", "x1.elvo"}).out, tableheader + row2 + row1);

    std::string late = capture({"alpha", "01", {"10:02"}});
    late.replace(late.find("10:02:00"), 8, "10:02:30");
    box.write("s.elvo", late);
    Result r = run(box, {"-v", "--list", "x1.elvo", "s.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "host alpha: 2 inputs, 2026-01-01 10:00:00 to 2026-01-01 10:02:30\n");

    auto withos = [](std::string s, const std::string &os) {
        return s.insert(s.find("AAA,interval"), "AAA,OS," + os + "\n");
    };
    box.write("o1.elvo", withos(capture({"alpha", "01", {"10:00", "10:01"}}), "Linux"));
    box.write("o2.elvo", withos(capture({"alpha", "01", {"10:02"}}), "OtherOS"));
    r = run(box, {"-v", "--list", "o1.elvo", "o2.elvo"});
    EXPECT_EQ(r.err, "host alpha: 2 inputs, 2026-01-01 10:00:00 to 2026-01-01 10:02:00; another machine: o2.elvo "
                     "(OS OtherOS against Linux of o1.elvo)\n");
}

// %h: with -v each host's lines come once; standard input is refused as a
// wrong command line (64); the same run again writes the same files and
// nothing to standard output.
TEST(PerHost, VerboseOnceNoStandardInputAndTheSameRunAgain)
{
    Sandbox box;
    writefolder(box);
    makedir(box, "out");
    Result r = run(box, std::vector<std::string>{"-v", "-o", "out/%h.elvo"} + allinputs());
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *host : {"alpha", "beta", "gamma"}) {
        for (const std::string &line : {"Host " + std::string(host) + ": ",
                                        "Output written to out/" + std::string(host) + ".elvo\n"}) {
            size_t first = r.out.find(line);
            EXPECT_NE(first, std::string::npos) << line << r.out;
            EXPECT_EQ(r.out.find(line, first + 1), std::string::npos) << line << r.out;
        }
    }
    std::vector<std::string> files;
    for (const char *host : {"alpha", "beta", "gamma"})
        files.push_back(box.read(std::string("out/") + host + ".elvo"));
    r = runshell(box, "cat x1.elvo | \"$Z\" -o 'out/%h.elvo' -");
    EXPECT_EQ(r.status, 64) << r.err;
    r = run(box, std::vector<std::string>{"-o", "out/%h.elvo"} + allinputs());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> again;
    for (const char *host : {"alpha", "beta", "gamma"})
        again.push_back(box.read(std::string("out/") + host + ".elvo"));
    EXPECT_EQ(again, files);
    EXPECT_EQ(listing(box, "out"), (std::vector<std::string>{"alpha.elvo", "beta.elvo", "gamma.elvo"}));
}
