// What is said where one capture meets the next: the configuration compared
// line by line, gaps, another interval, another machine under the same name.

#include "harness.h"

#include <gtest/gtest.h>

namespace {

// Builds a snapshot marker line from a stamp of T and n padded to four digits, then the time text:
// zzzz(2, "10:01:00,01-JAN-2026") gives "ZZZZ,T0002,10:01:00,01-JAN-2026\n".
std::string zzzz(int n, const std::string &when)
{
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "T%04d", n);
    return std::string("ZZZZ,") + stamp + "," + when + "\n";
}

// Gives one data line with the same T%04d stamp, for example cpu(1) is "CPU,T0001,1.0\n", so each
// snapshot in these captures holds exactly one CPU line.
std::string cpu(int n)
{
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "T%04d", n);
    return std::string("CPU,") + stamp + ",1.0\n";
}

// A capture of two snapshots at the given times ("HH:MM:SS,DD-MON-YYYY").
std::string capture(const std::string &header, const std::string &first, const std::string &second)
{
    // Every capture numbers its snapshots 1 and 2 whatever the times. A second input is therefore
    // renumbered to follow the first, and its first snapshot comes out as T0003, which the loops
    // below look for.
    return header + zzzz(1, first) + cpu(1) + zzzz(2, second) + cpu(2);
}

const std::string cpuline = "CPU,CPU Total,User%,Sys%\n";

// Header lines in the order host, interval, a snapshot count of 2 matching capture(), cpus and OS,
// then cpuline. Each case overrides only the argument it is about, so every other junction check
// still sees equal values.
std::string head(const std::string &host = "alpha", const std::string &interval = "60",
                 const std::string &cpus = "4", const std::string &os = "Linux 6.1")
{
    return "AAA,host," + host + "\nAAA,interval," + interval + "\nAAA,snapshots,2\nAAA,cpus," + cpus +
           "\nAAA,OS," + os + "\n" + cpuline;
}

// Shared tail of the column warning; the expected text puts "warning: the captures describe CPU"
// in front of it.
const std::string columns =
    " differently; the configuration may have changed between them and those columns may not line up\n";

} // namespace

TEST(Junction, HeaderLinesComparedWithoutTrailingCommasOrCarriageReturn)
{
    // The second file's only snapshot comes one 60-second step after the first file ends, so there
    // is no gap warning, and standard error can hold only the header comparison.
    const std::string data = zzzz(1, "10:00:00,01-JAN-2026") + cpu(1) + zzzz(2, "10:01:00,01-JAN-2026") + cpu(2);
    const std::string later = zzzz(1, "10:02:00,01-JAN-2026") + cpu(1);
    // Each case pairs the first file's CPU header line with the second's. The cases show that
    // trailing commas and a final carriage return are ignored, while a column after a trailing
    // comma or an empty field inside the line counts as a difference.
    struct Case {
        const char *name;
        std::string aline, bline;
        std::string err;
    } cases[] = {
        {"trailing commas", "CPU,CPU Total,User%,Sys%\n", "CPU,CPU Total,User%,Sys%,,,\n", ""},
        {"trailing commas and a carriage return", "CPU,CPU Total,User%,Sys%,\n", "CPU,CPU Total,User%,Sys%,,\r\n",
         ""},
        {"another column after a trailing comma", "CPU,CPU Total,User%,Sys%,\n", "CPU,CPU Total,User%,Sys%,Wait%\n",
         "warning: the captures describe CPU" + columns},
        {"an empty field within the line", "CPU,CPU Total,User%,Sys%\n", "CPU,CPU Total,User%,,Sys%\n",
         "warning: the captures describe CPU" + columns},
    };
    for (const Case &c : cases) {
        Sandbox box;
        // The count line comes before the CPU line. It says 2 here and 1 in b.elvo, matching the
        // snapshots in data and later.
        box.write("a.elvo", "AAA,snapshots,2\n" + c.aline + data);
        box.write("b.elvo", "AAA,snapshots,1\n" + c.bline + later);
        Result r = run(box, {"a.elvo", "b.elvo"});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // A header difference changes only standard error: the status stays 0 and b.elvo's
        // snapshot is still appended as T0003.
        EXPECT_NE(r.out.find("ZZZZ,T0003,10:02:00"), std::string::npos) << c.name;
    }
}

TEST(Junction, WarningsWhereOneCaptureMeetsTheNext)
{
    const std::string a = capture(head(), "10:00:00,01-JAN-2026", "10:01:00,01-JAN-2026");
    const std::string soon = "10:02:00,01-JAN-2026";
    // The first file ends at 10:01:00 and the second starts at 10:05:00, which is 240 seconds or
    // four 60-second steps; the message counts about 3 snapshots as missing. The case of 10:03:00,
    // two steps after the end, expects no warning at all.
    const std::string gapwarning = "warning: b.elvo starts at 10:05:00 01-JAN-2026, 4m00s after a.elvo ends at "
                                   "10:01:00 01-JAN-2026; about 3 snapshots of 60 seconds are missing between them\n";
    const std::string samehost = "warning: a.elvo and b.elvo are both captures of host alpha, but ";
    const std::string othermachine = " differ; is it another machine under the same name?\n";
    // The expected err is the whole of standard error, so the order matters. The interval warning
    // comes before the gap, and the gap is measured in the earlier file's 60 seconds. The host
    // warning comes before the column warning. Control bytes in host and OS are printed as \x
    // escapes. A trailing comma after the CPU count and a carriage return after the OS are not
    // differences.
    struct Case {
        const char *name;
        std::vector<std::string> inputs; // a.elvo, b.elvo, ...
        std::string err;
    } cases[] = {
        {"a clean daily series over the turn of a year",
         {capture(head(), "00:00:04,30-DEC-2025", "23:59:04,30-DEC-2025"),
          capture(head(), "00:00:02,31-DEC-2025", "23:59:02,31-DEC-2025"),
          capture(head(), "00:00:01,01-JAN-2026", "23:59:59,01-JAN-2026")},
         ""},
        {"two intervals after the end is no gap",
         {a, capture(head(), "10:03:00,01-JAN-2026", "10:04:00,01-JAN-2026")}, ""},
        {"a gap of minutes", {a, capture(head(), "10:05:00,01-JAN-2026", "10:06:00,01-JAN-2026")}, gapwarning},
        {"a gap of a day over the end of a month",
         {capture(head(), "10:00:00,31-JAN-2026", "10:01:00,31-JAN-2026"),
          capture(head(), "10:01:30,01-FEB-2026", "10:02:30,01-FEB-2026")},
         "warning: b.elvo starts at 10:01:30 01-FEB-2026, 1d00h00m30s after a.elvo ends at 10:01:00 31-JAN-2026; "
         "about 1440 snapshots of 60 seconds are missing between them\n"},
        {"another interval; the gap is measured in the interval before",
         {a, capture(head("alpha", "30"), "10:05:00,01-JAN-2026", "10:05:30,01-JAN-2026")},
         "warning: a.elvo takes a snapshot every 60 seconds but b.elvo every 30; the merged snapshots are not "
         "evenly spaced\n" +
             gapwarning},
        {"more CPUs under the same name",
         {a, capture(head("alpha", "60", "8"), soon, "10:03:00,01-JAN-2026")},
         samehost + "the CPUs (4 and 8)" + othermachine},
        {"another system under the same name, escaped",
         {capture(head("al\x01pha", "60", "4", "Linux\x1b[2J"), "10:00:00,01-JAN-2026", "10:01:00,01-JAN-2026"),
          capture(head("al\x01pha", "60", "4,", "Linux 6.6\r"), soon, "10:03:00,01-JAN-2026")},
         "warning: a.elvo and b.elvo are both captures of host al\\x01pha, but the OS (Linux\\x1b[2J and Linux 6.6) "
         "differ; is it another machine under the same name?\n"},
        {"both, with another configuration",
         {a, "AAA,host,alpha\nAAA,interval,60\nAAA,cpus,8\nAAA,OS,Linux 5.10\nCPU,CPU Total,User%,Sys%,Wait%\n" +
                 zzzz(1, soon) + cpu(1)},
         samehost + "the CPUs (4 and 8) and the OS (Linux 6.1 and Linux 5.10)" + othermachine +
             "warning: the captures describe CPU" + columns},
        {"more CPUs under another name is another host",
         {a, capture(head("beta", "60", "8"), soon, "10:03:00,01-JAN-2026")},
         "warning: a.elvo is a capture of host alpha but b.elvo of host beta; were captures of two systems mixed?\n"},
        {"the junction is with the input before, not the first",
         {a, capture(head("alpha", "60", "8"), soon, "10:03:00,01-JAN-2026"),
          capture(head("alpha", "60", "8"), "10:10:00,01-JAN-2026", "10:11:00,01-JAN-2026")},
         "warning: a.elvo and b.elvo are both captures of host alpha, but the CPUs (4 and 8)" + othermachine +
             "warning: c.elvo starts at 10:10:00 01-JAN-2026, 7m00s after b.elvo ends at 10:03:00 01-JAN-2026; "
             "about 6 snapshots of 60 seconds are missing between them\n"},
    };
    for (const Case &c : cases) {
        Sandbox box;
        std::vector<std::string> args;
        for (size_t i = 0; i < c.inputs.size(); i++) {
            // Inputs are named by position, so the first is a.elvo, the second b.elvo and the
            // third c.elvo, which is how the messages refer to them.
            std::string name = std::string(1, static_cast<char>('a' + i)) + ".elvo";
            box.write(name, c.inputs[i]);
            args.push_back(name);
        }
        Result r = run(box, args);
        EXPECT_EQ(r.status, 0) << c.name;
        // In the three-input case, c.elvo is compared with b.elvo: it has the same 8 CPUs, so
        // there is no host warning. Its gap is counted from b.elvo's end at 10:03:00: 7m00s, about
        // 6 snapshots.
        EXPECT_EQ(r.err, c.err) << c.name;
        // The warnings stop nothing: the second input follows the first.
        EXPECT_NE(r.out.find("ZZZZ,T0003,"), std::string::npos) << c.name;
    }
}
