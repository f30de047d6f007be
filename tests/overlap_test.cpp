// Captures that overlap in time (-d), and captures of different hosts.

#include "harness.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The header that the original and the same-host extras share: host alpha, a snapshot count of 3
// and one CPU header line. mergeda and withcount rewrite the count to the merge's total.
const std::string header = "AAA,host,alpha\nAAA,snapshots,3\nCPU,CPU Total,User%\n";

// A time of exactly 8 characters (HH:MM:SS) gets the date appended; any other time is written as
// given. So zzzz(4, "10:03:00") gives "ZZZZ,T0004,10:03:00,01-JAN-2026", while zzzz(1,
// "10:01:00,") and zzzz(2, "no time") give lines with no date.
std::string zzzz(int n, const std::string &time)
{
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "T%04d", n);
    return std::string("ZZZZ,") + stamp + "," + time + (time.size() == 8 ? ",01-JAN-2026\n" : "\n");
}

// Each CPU value is distinct across inputs ("1".."3" for a, "11".. for b, "21".. for c), so an
// expected output shows which snapshot of which input was kept.
std::string cpu(int n, const std::string &value)
{
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "T%04d", n);
    return std::string("CPU,") + stamp + "," + value + "\n";
}

// The original in most tests: snapshots at 10:00, 10:01 and 10:02. Under -d, an extra's snapshots
// up to 10:02:00 lie within the data before them.
const std::string a = header + zzzz(1, "10:00:00") + cpu(1, "1") + zzzz(2, "10:01:00") + cpu(2, "2") +
                      zzzz(3, "10:02:00") + cpu(3, "3");

// The merge's start: the note line, then a with its count replaced. "snapshots,3" is 11
// characters, so mergeda(5) turns it into "snapshots,5" and leaves the rest of a as it is.
std::string mergeda(int total)
{
    std::string s = "AAA,note,merged file a.elvo starts here\n" + a;
    s.replace(s.find("snapshots,3"), 11, "snapshots," + std::to_string(total));
    return s;
}

// The line the merge writes before each input's data; for the original it leads the whole output.
std::string note(const std::string &name)
{
    return "AAA,note,merged file " + name + " starts here\n";
}

using Files = std::vector<std::pair<std::string, std::string>>; // name, content

// Writes the files into the box; the arguments are the given ones, then their names.
std::vector<std::string> operands(const Sandbox &box, std::vector<std::string> args, const Files &files)
{
    // Files are written and named in the given order, so the first in `files` is the operand right
    // after `args`.
    for (const auto &[name, content] : files) {
        box.write(name, content);
        args.push_back(name);
    }
    return args;
}

// The check every merge of overlapping captures must pass: its snapshots are
// numbered 1, 2, 3, ... without a gap, and their times only rise.
void expecttimeline(const std::string &merged, const std::string &name)
{
    // Only ZZZZ lines are checked: every other line is skipped.
    std::istringstream lines(merged);
    long long want = 1;
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ZZZZ,T", 0) != 0)
            continue;
        // substr(6) starts after "ZZZZ,T", and stoll stops at the next comma. For example,
        // "ZZZZ,T0004,..." reads as 4.
        EXPECT_EQ(std::stoll(line.substr(6)), want) << name << ": " << line;
        want++;
        // "HH:MM:SS,DD-JAN-2026": within one month and year, day then time.
        size_t comma = line.find(',', 6);
        // A line with less than 20 bytes after the first comma ("HH:MM:SS,DD-JAN-2026") is
        // numbered but not timed. Examples are "10:01:00," and "no time".
        if (comma == std::string::npos || line.size() < comma + 21)
            continue;
        // The day comes first so that string order is time order within the month.
        // "10:03:00,01-JAN-2026" becomes "0110:03:00".
        std::string when = line.substr(comma + 10, 2) + line.substr(comma + 1, 8);
        // The comparison is strict, so two snapshots at the same second fail. The empty `last`
        // lets the first timed line pass.
        EXPECT_LT(last, when) << name << ": " << line;
        last = when;
    }
}

} // namespace

// Each case runs three ways on the same files: -d, which checks output and stderr; -dv, which
// checks the "Dropped" reports; and -da, which checks what a.elvo becomes.
TEST(Overlap, DroppedSnapshotsAndTheirLines)
{
    struct Case {
        const char *name;
        Files extras;
        std::string out;
        std::string err;
        // Only lines that start with "Dropped" are compared. Other -v lines are left out.
        std::string reports; // the -v lines about dropped snapshots
    } cases[] = {
        {"overlap by two snapshots",
         {{"b.elvo", header + zzzz(1, "10:01:00") + cpu(1, "11") + zzzz(2, "10:02:00") + cpu(2, "12") +
                         zzzz(3, "10:03:00") + cpu(3, "13") + zzzz(4, "10:04:00") + cpu(4, "14")}},
         mergeda(5) + note("b.elvo") + zzzz(4, "10:03:00") + cpu(4, "13") + zzzz(5, "10:04:00") + cpu(5, "14"), "",
         "Dropped 2 snapshots in 4 lines of b.elvo, which the data before it cover; the kept data start at 10:03:00 "
         "01-JAN-2026\n"},
        {"overlap by the same second",
         {{"b.elvo", header + zzzz(1, "10:02:00") + cpu(1, "11") + zzzz(2, "10:03:00") + cpu(2, "12")}},
         mergeda(4) + note("b.elvo") + zzzz(4, "10:03:00") + cpu(4, "12"), "",
         "Dropped 1 snapshots in 2 lines of b.elvo, which the data before it cover; the kept data start at 10:03:00 "
         "01-JAN-2026\n"},
        {"the whole file overlaps",
         {{"b.elvo", header + zzzz(1, "10:00:30") + cpu(1, "11") + zzzz(2, "10:02:00") + cpu(2, "12")}}, mergeda(3),
         "",
         "Dropped 2 snapshots in 4 lines of b.elvo, which the data before it cover; nothing of it is kept\n"},
        {"no overlap", {{"b.elvo", header + zzzz(1, "11:00:00") + cpu(1, "11")}},
         mergeda(4) + note("b.elvo") + zzzz(4, "11:00:00") + cpu(4, "11"), "", ""},
        {"ZZZZ lines without dates end the dropping",
         {{"b.elvo", header + zzzz(1, "10:01:00,") + cpu(1, "11")}},
         mergeda(4) + note("b.elvo") + zzzz(4, "10:01:00,") + cpu(4, "11"), "", ""},
        {"the first kept ZZZZ line has no number of its own",
         {{"b.elvo", header + zzzz(1, "10:02:00") + cpu(1, "11") + "ZZZZ,T,10:03:00,01-JAN-2026\n" + cpu(2, "12")}},
         mergeda(4) + note("b.elvo") + zzzz(4, "10:03:00") + cpu(4, "12"), "",
         "Dropped 1 snapshots in 2 lines of b.elvo, which the data before it cover; the kept data start at 10:03:00 "
         "01-JAN-2026\n"},
        {"late lines of a dropped snapshot",
         {{"b.elvo", header + zzzz(1, "10:01:00") + cpu(1, "11") + zzzz(2, "10:05:00") + cpu(2, "12") +
                         cpu(1, "late")}},
         mergeda(4) + note("b.elvo") + zzzz(4, "10:05:00") + cpu(4, "12"), "",
         "Dropped 1 snapshots in 3 lines of b.elvo, which the data before it cover; the kept data start at 10:05:00 "
         "01-JAN-2026\n"},
        {"data stamped beyond the last ZZZZ line",
         {{"b.elvo", header + zzzz(1, "10:01:00") + cpu(1, "11") + zzzz(2, "10:05:00") + cpu(2, "12") +
                         cpu(3, "13")}},
         mergeda(5) + note("b.elvo") + zzzz(4, "10:05:00") + cpu(4, "12") + cpu(5, "13"), "",
         "Dropped 1 snapshots in 2 lines of b.elvo, which the data before it cover; the kept data start at 10:05:00 "
         "01-JAN-2026\n"},
        {"three captures, each overlapping the one before",
         {{"b.elvo", header + zzzz(1, "10:02:00") + cpu(1, "11") + zzzz(2, "10:03:00") + cpu(2, "12")},
          {"c.elvo", header + zzzz(1, "10:03:00") + cpu(1, "21") + zzzz(2, "10:04:00") + cpu(2, "22")}},
         mergeda(5) + note("b.elvo") + zzzz(4, "10:03:00") + cpu(4, "12") + note("c.elvo") + zzzz(5, "10:04:00") +
             cpu(5, "22"),
         "",
         "Dropped 1 snapshots in 2 lines of b.elvo, which the data before it cover; the kept data start at 10:03:00 "
         "01-JAN-2026\n"
         "Dropped 1 snapshots in 2 lines of c.elvo, which the data before it cover; the kept data start at 10:04:00 "
         "01-JAN-2026\n"},
        {"late lines of the lowest, middle and highest of three dropped snapshots",
         {{"b.elvo", header + zzzz(1, "10:00:00") + cpu(1, "11") + zzzz(2, "10:01:00") + cpu(2, "12") +
                         zzzz(3, "10:02:00") + cpu(3, "13") + zzzz(4, "10:05:00") + cpu(4, "14") + cpu(2, "late") +
                         cpu(3, "late") + cpu(1, "late") + cpu(4, "late")}},
         mergeda(4) + note("b.elvo") + zzzz(4, "10:05:00") + cpu(4, "14") + cpu(4, "late"), "",
         "Dropped 3 snapshots in 9 lines of b.elvo, which the data before it cover; the kept data start at 10:05:00 "
         "01-JAN-2026\n"},
        {"only the second of three captures overlaps",
         {{"b.elvo", header + zzzz(1, "10:01:00") + cpu(1, "11") + zzzz(2, "10:02:00") + cpu(2, "12") +
                         zzzz(3, "10:03:00") + cpu(3, "13")},
          {"c.elvo", header + zzzz(1, "11:00:00") + cpu(1, "21") + zzzz(2, "11:01:00") + cpu(2, "22")}},
         mergeda(6) + note("b.elvo") + zzzz(4, "10:03:00") + cpu(4, "13") + note("c.elvo") + zzzz(5, "11:00:00") +
             cpu(5, "21") + zzzz(6, "11:01:00") + cpu(6, "22"),
         "",
         "Dropped 2 snapshots in 4 lines of b.elvo, which the data before it cover; the kept data start at 10:03:00 "
         "01-JAN-2026\n"},
    };
    for (const Case &c : cases) {
        Sandbox box;
        box.write("a.elvo", a);
        // The first option is args[0], which the later runs overwrite in place.
        std::vector<std::string> args = operands(box, {"-d", "a.elvo"}, c.extras);
        Result r = run(box, args);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        expecttimeline(r.out, c.name);

        // -v may print more than the reports, so only the "Dropped" lines are collected. Its
        // standard output must still match the -d run's.
        args[0] = "-dv";
        Result v = run(box, args);
        std::string dropped;
        std::istringstream lines(v.err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Dropped", 0) == 0)
                dropped += line + "\n";
        EXPECT_EQ(dropped, c.reports) << c.name;
        EXPECT_EQ(v.out, c.out) << c.name;

        // With -a, the merge goes into a.elvo instead of standard output, so only its status and
        // stderr are checked here.
        args[0] = "-da";
        Result in = run(box, args);
        EXPECT_EQ(in.status, 0) << c.name;
        EXPECT_EQ(in.err, c.err) << c.name;
        // An -a -d that adds nothing leaves the original as it was.
        size_t gone = 0;
        // This counts the extras that were dropped whole. In "the whole file overlaps", 1 report
        // matches 1 extra.
        for (size_t at = 0; (at = c.reports.find("nothing of it is kept", at)) != std::string::npos; at++)
            gone++;
        // If every extra was dropped whole, a.elvo must keep its old content, with no note line or
        // new count. Otherwise it holds what the -d run printed.
        EXPECT_EQ(box.read("a.elvo"), gone == c.extras.size() ? a : c.out) << c.name;
    }
}

// The data before an extra file end at their last ZZZZ line; when it has no
// time, an earlier one that has does not stand in for it.
TEST(Overlap, NothingIsDroppedAfterAnUntimedLastZzzzLine)
{
    // Two snapshots and the header's count of three, which the merge with one more makes right.
    const std::string untimed = header + zzzz(1, "10:00:00") + cpu(1, "1") + zzzz(2, "no time") + cpu(2, "2");
    // The last ZZZZ line has no time, but one before it says 10:02:00. An extra at 10:01:00 is
    // still kept, because the untimed line ends the data before it.
    const std::string spanned =
        header + zzzz(1, "10:00:00") + cpu(1, "1") + zzzz(2, "10:02:00") + cpu(2, "2") + zzzz(3, "no time") + cpu(3, "3");
    // The count in spanned is 3 and one extra snapshot makes 4, so this count must be rewritten.
    // In untimed, the stated 3 already matches two snapshots plus one.
    auto withcount = [](std::string s, int total) {
        return s.replace(s.find("snapshots,3"), 11, "snapshots," + std::to_string(total));
    };
    struct Case {
        const char *name;
        // operands puts "-d" first, then these names in order.
        Files files; // the first is the original
        std::string out;
    } cases[] = {
        {"in the original",
         {{"a.elvo", untimed}, {"b.elvo", header + zzzz(1, "09:00:00") + cpu(1, "11")}},
         note("a.elvo") + untimed + note("b.elvo") + zzzz(3, "09:00:00") + cpu(3, "11")},
        {"in the extra file before the last",
         {{"a.elvo", a},
          {"b.elvo", header + zzzz(1, "11:00:00") + cpu(1, "11") + zzzz(2, "no time") + cpu(2, "12")},
          {"c.elvo", header + zzzz(1, "10:30:00") + cpu(1, "21")}},
         mergeda(6) + note("b.elvo") + zzzz(4, "11:00:00") + cpu(4, "11") + zzzz(5, "no time") + cpu(5, "12") +
             note("c.elvo") + zzzz(6, "10:30:00") + cpu(6, "21")},
        // Extra files that start within the span of the data before: -d would
        // drop their start, were an earlier time taken for the end's.
        {"in the original, the extra within its span",
         {{"a.elvo", spanned}, {"b.elvo", header + zzzz(1, "10:01:00") + cpu(1, "11")}},
         withcount(note("a.elvo") + spanned, 4) + note("b.elvo") + zzzz(4, "10:01:00") + cpu(4, "11")},
        {"in the extra before the last, the last within the first's span",
         {{"a.elvo", a},
          {"b.elvo", header + zzzz(1, "11:00:00") + cpu(1, "11") + zzzz(2, "no time") + cpu(2, "12")},
          {"c.elvo", header + zzzz(1, "10:01:00") + cpu(1, "21")}},
         mergeda(6) + note("b.elvo") + zzzz(4, "11:00:00") + cpu(4, "11") + zzzz(5, "no time") + cpu(5, "12") +
             note("c.elvo") + zzzz(6, "10:01:00") + cpu(6, "21")},
    };
    for (const Case &c : cases) {
        Sandbox box;
        // The operands are "-d" followed by every file name, the original first.
        Result r = run(box, operands(box, {"-d"}, c.files));
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        // An untimed end gives no order or overlap warning, even for an extra that starts earlier,
        // such as 09:00:00 after 10:00:00.
        EXPECT_EQ(r.err, "") << c.name;
    }
}

// Without -d, the extra's snapshot at 10:02:00, the second a ends on, is kept and numbered 4. Only
// a warning is given.
TEST(Overlap, WithoutTheOptionNothingIsDropped)
{
    Sandbox box;
    box.write("a.elvo", a);
    box.write("b.elvo", header + zzzz(1, "10:02:00") + cpu(1, "11"));
    Result r = run(box, {"a.elvo", "b.elvo"});
    EXPECT_EQ(r.out, mergeda(4) + note("b.elvo") + zzzz(4, "10:02:00") + cpu(4, "11"));
    EXPECT_EQ(r.err, "warning: b.elvo starts (10:02:00 01-JAN-2026) at the same second as a.elvo ends; readers that "
                     "key snapshots by time keep only one of the two\n");
}

TEST(Hosts, CapturesOfDifferentHostsAreNamed)
{
    // Every extra's data is one snapshot at 11:00:00, after a ends, so only host and configuration
    // warnings can arise.
    const std::string data = zzzz(1, "11:00:00") + cpu(1, "11");
    struct Case {
        const char *name;
        std::string extraheader;
        std::string err;
    } cases[] = {
        {"the same host", header, ""},
        {"another host", "AAA,host,beta\r\nAAA,snapshots,1\nCPU,CPU Total,User%\n",
         "warning: a.elvo is a capture of host alpha but b.elvo of host beta; were captures of two systems mixed?\n"},
        {"no host line in the extra", "AAA,snapshots,1\nCPU,CPU Total,User%\n", ""},
        {"a longer name that starts with the original's", "AAA,host,alphabet\nAAA,snapshots,1\nCPU,CPU Total,User%\n",
         "warning: a.elvo is a capture of host alpha but b.elvo of host alphabet; were captures of two systems "
         "mixed?\n"},
        {"a shorter name that the original's starts with", "AAA,host,alph\nAAA,snapshots,1\nCPU,CPU Total,User%\n",
         "warning: a.elvo is a capture of host alpha but b.elvo of host alph; were captures of two systems mixed?\n"},
        {"another host and another configuration", "AAA,host,beta\nCPU,CPU Total,User%,Sys%\n",
         "warning: a.elvo is a capture of host alpha but b.elvo of host beta; were captures of two systems mixed?\n"
         "warning: the captures describe CPU differently; the configuration may have changed between them and those "
         "columns may not line up\n"},
    };
    for (const Case &c : cases) {
        Sandbox box;
        box.write("a.elvo", a);
        // Only the extra's header varies. Its header lines never reach the output, which is the
        // same in every case.
        box.write("b.elvo", c.extraheader + data);
        Result r = run(box, {"a.elvo", "b.elvo"});
        EXPECT_EQ(r.status, 0) << c.name;
        // Host names are compared whole: a longer or shorter name that shares a prefix still
        // warns. A missing host line gives no warning.
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, mergeda(4) + note("b.elvo") + zzzz(4, "11:00:00") + cpu(4, "11")) << c.name;
    }
}

// Each extra file is compared with the original on its own: another host in
// one of them is not held against the next.
TEST(Hosts, OnlyTheExtraFileOfAnotherHostIsNamed)
{
    // b.elvo is the only input of another host. c.elvo, at 12:00:00, follows it in time.
    const std::string beta = "AAA,host,beta\nAAA,snapshots,1\nCPU,CPU Total,User%\n" + zzzz(1, "11:00:00") + cpu(1, "11");
    const std::string warning =
        "warning: a.elvo is a capture of host alpha but b.elvo of host beta; were captures of two systems mixed?\n";
    struct Case {
        const char *name;
        std::string third;
    } cases[] = {
        {"the third of the original's host", header + zzzz(1, "12:00:00") + cpu(1, "21")},
        {"the third without a host line", "AAA,snapshots,1\nCPU,CPU Total,User%\n" + zzzz(1, "12:00:00") + cpu(1, "21")},
    };
    for (const Case &c : cases) {
        Sandbox box;
        box.write("a.elvo", a);
        box.write("b.elvo", beta);
        box.write("c.elvo", c.third);
        Result r = run(box, {"a.elvo", "b.elvo", "c.elvo"});
        EXPECT_EQ(r.status, 0) << c.name;
        // The warning names b.elvo once and only b.elvo. A c.elvo without a host line, or of host
        // alpha, adds nothing.
        EXPECT_EQ(r.err, warning) << c.name;
        EXPECT_EQ(r.out, mergeda(5) + note("b.elvo") + zzzz(4, "11:00:00") + cpu(4, "11") + note("c.elvo") +
                             zzzz(5, "12:00:00") + cpu(5, "21"))
            << c.name;
    }
}
