// Many extra files in one run: the same capture as merging them one by one,
// each into the result of the one before.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace {

// Builds a header with a count line and a CPU_ALL column line, then count snapshots stamped from
// first upward, one hour apart from 10:00 on the given day, each followed by one CPU_ALL line. For
// example, capture(1, 3, day) stamps T0001 to T0003 at 10, 11 and 12 o'clock. The more text is
// appended unchanged.
std::string capture(int first, int count, const std::string &day, const std::string &more = "")
{
    std::string s = "AAA,progname,elvo\nAAA,snapshots," + std::to_string(count) +
                    "\nCPU_ALL,CPU Total host,User%,Sys%\n";
    for (int i = 0; i < count; i++) {
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "T%04d", first + i);
        char when[32];
        std::snprintf(when, sizeof when, "%02d:00:00,%s", 10 + i, day.c_str());
        s += std::string("ZZZZ,") + stamp + "," + when + "\nCPU_ALL," + stamp + ",1.0,2.0\n";
    }
    return s + more;
}

// The chained runs' result without the note lines of the intermediate files.
std::string chained(const Sandbox &box, const std::vector<std::string> &files)
{
    // The first two files are merged into x1. Each later file is then merged into the result
    // before it, x(i-1), giving xi. The last result is printed and the x files are removed so the
    // sandbox is left as it was.
    std::string script = "\"$Z\" " + files[0] + " " + files[1] + " > x1";
    for (size_t i = 2; i < files.size(); i++)
        script += " && \"$Z\" x" + std::to_string(i - 1) + " " + files[i] + " > x" + std::to_string(i);
    script += " && cat x" + std::to_string(files.size() - 1) + " && rm x*";
    Result r = runshell(box, script);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string kept;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line, '\n');) {
        // Notes that name an intermediate x file would never appear in a single run over the same
        // operands, so they are dropped. None of the tests name a file starting with x, so no real
        // note is lost.
        bool intermediate = line.rfind("AAA,note,merged file x", 0) == 0;
        if (!intermediate)
            kept += line + (lines.eof() ? "" : "\n");
    }
    return kept;
}

// Each capture starts at T0001, so every merge has to renumber. There are 3 snapshots on the first
// day and 2 on each later one, all at different dates.
const std::string day1 = capture(1, 3, "01-JAN-2026");
const std::string day2 = capture(1, 2, "02-JAN-2026");
const std::string day3 = capture(1, 2, "03-JAN-2026");

} // namespace

TEST(Many, TheSameCaptureAsChainedRuns)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files; // name, content; the first is the original
        std::vector<std::string> operands;                       // default: the files in order
    } cases[] = {
        {"three days", {{"a", day1}, {"b", day2}, {"c", day3}}, {}},
        {"an extra without snapshots in the middle",
         {{"a", day1}, {"b", "AAA,progname,elvo\nCPU_ALL,T0001,1\n"}, {"c", day3}}, {}},
        {"no final newline in the original and in an extra",
         {{"a", day1 + "CPU_ALL,T0003,9"}, {"b", day2 + "CPU_ALL,T0002,9"}, {"c", day3}}, {}},
        {"a count line without a final newline ends an extra",
         {{"a", day1}, {"b", day2 + "AAA,snapshots,T0001"}, {"c", day3}}, {}},
        {"count lines in the extras",
         {{"a", day1}, {"b", capture(1, 2, "02-JAN-2026", "AAA,snapshots,T0001\n")}, {"c", day3 + "AAA,snapshots,T0002\n"}},
         {}},
        {"data stamped past the last ZZZZ line", {{"a", day1}, {"b", day2 + "CPU_ALL,T0007,late\n"}, {"c", day3}}, {}},
        {"stamps widen past T9999 in the third file",
         {{"a", capture(9990, 3, "01-JAN-2026")}, {"b", day2}, {"c", capture(1, 6, "03-JAN-2026")}}, {}},
        {"the same file more than once", {{"a", day1}, {"b", day2}}, {"a", "b", "b", "a"}},
        {"four days, the last without snapshots",
         {{"a", day1}, {"b", day2}, {"c", day3}, {"d", "AAA,progname,elvo\n"}}, {}},
    };
    for (const Case &c : cases) {
        Sandbox box;
        // When a case gives no operands, the files are used in the order they are listed.
        // Otherwise, as in the repeated-file case, operands may name the same file several times.
        std::vector<std::string> operands = c.operands;
        for (const auto &[name, content] : c.files) {
            box.write(name, content);
            if (c.operands.empty())
                operands.push_back(name);
        }
        // The chained result is computed first, while the first operand is still unchanged; the -a
        // run below overwrites it.
        std::string want = chained(box, operands);
        Result r = run(box, operands);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, want) << c.name;
        std::vector<std::string> append = operands;
        // With -a the merge goes into the first operand and nothing is printed. The file must then
        // hold exactly what the output-to-standard-output run printed, and no temp.elvo may be
        // left behind.
        append.insert(append.begin(), "-a");
        Result a = run(box, append);
        EXPECT_EQ(a.status, 0) << c.name;
        EXPECT_EQ(a.out, "") << c.name;
        EXPECT_EQ(box.read(operands[0]), want) << c.name;
        EXPECT_FALSE(box.exists("temp.elvo")) << c.name;
    }
}

TEST(Many, ReportsAndWarningsNameEachFile)
{
    Sandbox box;
    box.write("a", day1);
    box.write("b", day3);
    // Only c has a DISK column line. The expected column warning therefore names a and c, and c's
    // dates on 02-JAN, which come before b's on 03-JAN, add the order warning after c's reports.
    box.write("c", capture(1, 2, "02-JAN-2026").replace(0, 0, "DISK,Disk host,sda\n") + "DISK,T0001,5\n");
    box.write("d", "no snapshots\n");
    // To standard output, reports and warnings share standard error, each
    // warning after the reports of the file it is about.
    Result r = run(box, {"-v", "a", "b", "c", "d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("AAA,note"), 0u);
    EXPECT_EQ(r.err, "First file has 3 snapshots in 9 lines\n"
                     "Skipped 3 header lines in b\n"
                     "Out of 6 lines of b, converted 3 lines, last snapshot was 5\n"
                     "Skipped 4 header lines in c\n"
                     "Out of 8 lines of c, converted 4 lines, last snapshot was 6\n"
                     "warning: a and c describe DISK differently; the configuration may have changed between them "
                     "and those columns may not line up\n"
                     "warning: c starts (10:00:00 02-JAN-2026) before b ends (11:00:00 03-JAN-2026); were the "
                     "captures given in the right order?\n"
                     "Skipped 1 header lines in d\n"
                     "Out of 1 lines of d, converted 0 lines, last snapshot was 7\n");
}

TEST(Many, TenThousandOperands)
{
    Sandbox box;
    box.write("a", capture(1, 1, "01-JAN-2026"));
    // The ZZZZ line's time field is "x", not a valid time, and standard error is still expected to
    // be empty. Each of the 10000 copies adds one snapshot: the count becomes 10001 and the last
    // stamp widens to T10001.
    box.write("b", "ZZZZ,T0001,x\nCPU_ALL,T0001,1\n");
    std::vector<std::string> args = {"a"};
    for (int i = 0; i < 10000; i++)
        args.push_back("b");
    Result r = run(box, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("AAA,snapshots,10001\n"), std::string::npos);
    std::string tail = "AAA,note,merged file b starts here\nZZZZ,T10001,x\nCPU_ALL,T10001,1\n";
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// Each extra file's descriptor is given back once it is read: far more
// operands than the run may hold open at once.
TEST(Many, MoreOperandsThanOpenDescriptors)
{
    for (bool append : {false, true}) {
        Sandbox box;
        box.write("a", capture(1, 1, "01-JAN-2026"));
        box.write("b", "ZZZZ,T0001,x\nCPU_ALL,T0001,1\n");
        // exec gives the tool the 256-descriptor limit set by ulimit. With 1000 operands the run
        // succeeds only if each extra file is closed after it is read, in both modes.
        std::string script = "ulimit -n 256 && exec \"$Z\" " + std::string(append ? "-a " : "") + "a";
        for (int i = 0; i < 1000; i++)
            script += " b";
        Result r = runshell(box, script);
        const char *name = append ? "-a" : "to standard output";
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err, "") << name;
        std::string merged = append ? box.read("a") : r.out;
        EXPECT_NE(merged.find("AAA,snapshots,1001\n"), std::string::npos) << name;
        std::string tail = "AAA,note,merged file b starts here\nZZZZ,T1001,x\nCPU_ALL,T1001,1\n";
        // The size check comes first so that substr never starts past the end of a short result.
        EXPECT_TRUE(merged.size() > tail.size() && merged.substr(merged.size() - tail.size()) == tail) << name;
        EXPECT_FALSE(box.exists("temp.elvo")) << name;
    }
}

TEST(Many, AFailingThirdFileLeavesEveryInputAlone)
{
    // Every input is looked at before anything is written: nothing is
    // merged, not even temp.elvo is made. The "file:" line goes where the
    // reports go: standard error, or standard output under -a.
    struct Case {
        const char *name;
        std::string third;
        std::string why;
    } cases[] = {
        {"missing", "nope", "No such file or directory"},
        {"a directory", "d", "Is a directory"},
        {"temp.elvo", "temp.elvo", "No such file or directory"},
        {"temp.elvo by another name", "sub/../temp.elvo", "No such file or directory"},
    };
    for (const Case &c : cases) {
        for (bool append : {false, true}) {
            Sandbox box;
            box.write("a", day1);
            box.write("b", day2);
            // d is the directory case. sub exists so that sub/../temp.elvo resolves to the
            // sandbox's temp.elvo, which must not exist either.
            mkdir(box.path("d").c_str(), 0777);
            mkdir(box.path("sub").c_str(), 0777);
            std::vector<std::string> args = {"a", "b", c.third};
            if (append)
                args.insert(args.begin(), "-a");
            Result r = run(box, args);
            std::string error = "failed to open extra data file for reading: " + c.why + "\n";
            std::string file = "file: \"" + c.third + "\"\n";
            // Exit status 75 in both modes. Under -a the "file:" line moves to standard output,
            // the error text stays on standard error, and a and b keep their bytes.
            EXPECT_EQ(r.status, 75) << c.name;
            EXPECT_EQ(r.out, append ? file : "") << c.name;
            EXPECT_EQ(r.err, append ? error : error + file) << c.name;
            EXPECT_FALSE(box.exists("temp.elvo")) << c.name;
            EXPECT_EQ(box.read("a"), day1) << c.name;
            EXPECT_EQ(box.read("b"), day2) << c.name;
        }
    }
}

TEST(Many, AnUnreadableThirdFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    Sandbox box;
    box.write("a", day1);
    box.write("b", day2);
    box.write("c", day3);
    // a belongs to uid and gid 65534 for the unprivileged run. c, with mode 0, cannot be opened by
    // that run, which gives "Permission denied" before anything is written to a.
    ASSERT_EQ(chown(box.path("a").c_str(), 65534, 65534), 0);
    chmod(box.path("c").c_str(), 0);
    RunOptions nobody;
    nobody.unprivileged = true;
    Result r = run(box, {"-a", "a", "b", "c"}, nobody);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.out, "file: \"c\"\n");
    EXPECT_EQ(r.err, "failed to open extra data file for reading: Permission denied\n");
    EXPECT_EQ(box.read("a"), day1);
}
