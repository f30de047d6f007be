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
    EXPECT_EQ(r.err, "warning: a.elvo and b.elvo are both captures of host alpha, but the CPUs (8 and 24) differ; is "
                     "it another machine under the same name?\n"
                     "warning: b.elvo starts (10:00:00 01-JAN-2026) before a.elvo ends (10:02:00 01-JAN-2026); were "
                     "the captures given in the right order?\n"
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
        {"an input dropped whole names the span that covered it",
         {"-d", "a.elvo", "early.elvo", "a2.elvo"},
         "warning: early.elvo starts (08:00:00 01-JAN-2026) before a.elvo ends (10:02:00 01-JAN-2026); were the "
         "captures given in the right order?\n"
         "warning: a2.elvo holds nothing that the data before it do not cover: its snapshots lie within the span of "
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
        box.write("over.elvo", capture({"alpha", "01", {"09:15", "11:00", "12:30"}}));
        Result r = run(box, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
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
    ASSERT_EQ(run(box, cron + std::vector<std::string>{"a1.elvo", "b1.elvo"}).status, 0);
    EXPECT_EQ(box.read("arch/alpha.elvo"), run(box, {"--since=2000-01-01", "a1.elvo"}).out);

    // The next day: the reference is -a -d into a copy of yesterday's archive.
    std::string a2 = capture({"alpha", "02", {"10:00", "10:01"}});
    box.write("a2.elvo", a2);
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
    EXPECT_EQ(listing(box, "arch"), (std::vector<std::string>{"alpha.elvo", "beta.elvo"}));
}

// A host value that would name a file elsewhere, or none, is refused for its
// group, as is an input without a host; the other hosts are written, and the
// run ends with status 65. A failed merge of one host leaves the others too.
TEST(PerHost, RefusedHostsAndFailedGroups)
{
    struct Case {
        const char *name;
        std::string content; // of bad.elvo
        int status;
        std::string err;
    } cases[] = {
        {"a parent folder", capture({"../x", "01", {"10:00"}}), 65,
         "zazovozev: the host \"../x\" of bad.elvo cannot name a file"},
        {"a slash", capture({"a/b", "01", {"10:00"}}), 65, "zazovozev: the host \"a/b\" of bad.elvo cannot name"},
        {"dot dot", capture({"..", "01", {"10:00"}}), 65, "zazovozev: the host \"..\" of bad.elvo cannot name"},
        {"dot", capture({".", "01", {"10:00"}}), 65, "zazovozev: the host \".\" of bad.elvo cannot name"},
        {"empty", "AAA,host,\n" + capture({"", "01", {"10:00"}}), 65,
         "zazovozev: the host \"\" of bad.elvo cannot name"},
        {"an escape byte", capture({"a\x1b[2Jb", "01", {"10:00"}}), 65,
         "zazovozev: the host \"a\\x1b[2Jb\" of bad.elvo cannot name"},
        {"a NUL byte", capture({std::string("a\0b", 3), "01", {"10:00"}}), 65,
         "zazovozev: the host \"a\\x00b\" of bad.elvo cannot name"},
        {"no host line", capture({"", "01", {"10:00"}}), 65,
         "warning: bad.elvo has no AAA,host, line, so no host's file can take it; it is left out\n"},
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
    box.write("o2.elvo", withos(capture({"alpha", "01", {"10:02"}}), "AIX"));
    r = run(box, {"-v", "--list", "o1.elvo", "o2.elvo"});
    EXPECT_EQ(r.err, "host alpha: 2 inputs, 2026-01-01 10:00:00 to 2026-01-01 10:02:00; another machine: o2.elvo "
                     "(OS AIX against Linux of o1.elvo)\n");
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
