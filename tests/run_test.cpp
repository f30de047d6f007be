// The built tool run as a process: command line, merged output, reports,
// exit statuses and what is left on disk.

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// The original capture, 11 lines long. Its four lines before the first ZZZZ line form the header,
// its count line says 3, and it holds three snapshots, T0001 to T0003.
const std::string original = "AAA,progname,elvo\n"
                             "AAA,snapshots,3\n"
                             "CPU_ALL,CPU Total host,User%,Sys%\n"
                             "TOP,+PID,Time,%CPU,Command\n"
                             "ZZZZ,T0001,10:00:00,01-JAN-2026\n"
                             "CPU_ALL,T0001,1.0,2.0\n"
                             "TOP,1234567,T0001,0.1,bash\n"
                             "ZZZZ,T0002,10:01:00,01-JAN-2026\n"
                             "CPU_ALL,T0002,1.5,2.0\n"
                             "ZZZZ,T0003,10:02:00,01-JAN-2026\n"
                             "CPU_ALL,T0003,1.2,1.9\n";

// The extra capture, with two snapshots. Comparing it with extramerged shows which lines survive.
// The four lines before its first ZZZZ line go. The unstamped line and the line whose stamp
// follows a sixteen-character tag are dropped. VM, DISKWRITESERV and TOP are kept, TOP with its
// stamp in the third field.
const std::string extra = "AAA,progname,elvo\n"
                          "AAA,snapshots,2\n"
                          "CPU_ALL,CPU Total host,User%,Sys%\n"
                          "TOP,+PID,Time,%CPU,Command\n"
                          "ZZZZ,T0001,11:00:00,01-JAN-2026\n"
                          "CPU_ALL,T0001,3.0,1.0\n"
                          "no stamp on this line\n"
                          "VM,T0001,5\n"
                          "DISKWRITESERV,T0001,1.5\n"
                          "TOP,32571428,T0001,4.0,backup\n"
                          "ABCDEFGHIJKLMNOP,T0001,too far\n"
                          "ZZZZ,T0002,11:01:00,01-JAN-2026\n"
                          "CPU_ALL,T0002,2.0,1.0\n";

// The original as the tool writes it: its note line comes first, and its count changes from 3 to
// 5, which is its own 3 snapshots plus the 2 of extra.
const std::string originalmerged = "AAA,note,merged file a.elvo starts here\n"
                                   "AAA,progname,elvo\n"
                                   "AAA,snapshots,5\n"
                                   "CPU_ALL,CPU Total host,User%,Sys%\n"
                                   "TOP,+PID,Time,%CPU,Command\n"
                                   "ZZZZ,T0001,10:00:00,01-JAN-2026\n"
                                   "CPU_ALL,T0001,1.0,2.0\n"
                                   "TOP,1234567,T0001,0.1,bash\n"
                                   "ZZZZ,T0002,10:01:00,01-JAN-2026\n"
                                   "CPU_ALL,T0002,1.5,2.0\n"
                                   "ZZZZ,T0003,10:02:00,01-JAN-2026\n"
                                   "CPU_ALL,T0003,1.2,1.9\n";

// The extra after conversion. Its header lines are gone, and every kept stamp is raised by 3, the
// original's last snapshot number, so T0001 becomes T0004 and T0002 becomes T0005.
const std::string extramerged = "AAA,note,merged file b.elvo starts here\n"
                                "ZZZZ,T0004,11:00:00,01-JAN-2026\n"
                                "CPU_ALL,T0004,3.0,1.0\n"
                                "VM,T0004,5\n"
                                "DISKWRITESERV,T0004,1.5\n"
                                "TOP,32571428,T0004,4.0,backup\n"
                                "ZZZZ,T0005,11:01:00,01-JAN-2026\n"
                                "CPU_ALL,T0005,2.0,1.0\n";

// The whole expected merge of original and extra, used wherever the default inputs are merged.
const std::string merged = originalmerged + extramerged;

// The -v reports for original and extra. These figures fit the files as follows. The extra's 13
// lines, less its first ZZZZ line, give 12. Of its 7 kept lines, all but that first ZZZZ line give
// 6. The last snapshot is 3 + 2 = 5.
const std::string reports = "First file has 3 snapshots in 11 lines\n"
                            "Skipped 4 header lines in second file\n"
                            "Out of 12 lines, converted 6 lines, last snapshot was 5\n";

// The usage text. Tests compare it only as a prefix of standard output, so anything printed after
// it is not checked.
const std::string usage =
    "Hint: convert an elvo file so it can be merged with an older one\n"
    "Syntax: elvomerge [-a] [-v] original-file extra-file\n"
    "\t[-a] append converted extra-file data to end of the original-file\n"
    "\t[-v] verbose extra details are output\n\n"
    "Without -a the merged data is send to stdout, so redirect it (\">\") to\n"
    "\tsave the converted data.\n"
    "Note: that header lines are striped out of the 2nd file as they are already\n"
    "\tin the original file. This assumes no configuration changes like new\n"
    "\tdisks, LUNs, adapters, networks etc., which would cause header and\n"
    "\tdata column mismatches\n"
    "Note: only the timestamps (Tnnnn) and the number of snapshots are modified\n"
    "\teverything else is unchanged.\n"
    "Note: be careful as you might have \"missing\" snapshots in the time\n"
    "\tbetween the data files.\n"
    "Note: an extra line is added, starting \"AAA,note\" and the filename\n"
    "\tthis line is ignored other tools but will help in diagnosing errors\n"
    "Note: do NOT sort the elvo file before merging (sorting not needed now anyway)\n"
    "Note: elvomerge uses a temporary file called temp.elvo\n"
    "Example: to merge three files a.elvo, b.elvo and c.elvo\n"
    "\telvomerge -a a.elvo b.elvo\n"
    "\telvomerge -a a.elvo c.elvo\n"
    "\tNow a.elvo contains all the data\n"
    "Example: to merge three files a.elvo, b.elvo and c.elvo\n"
    "\telvomerge a.elvo b.elvo >x.elvo\n"
    "\telvomerge x.elvo c.elvo >y.elvo\n"
    "\trm x.elvo\n"
    "\tNow y.elvo contains all the data\n";

const std::string operanderror = "Error: this command expects two filenames (elvo collected data files)\n";

// Options that send the tool's standard output into the file at path instead of a capture. The
// tests use this to point it at /dev/full and at temp.elvo itself.
RunOptions tofile(const std::string &path)
{
    RunOptions o;
    o.stdoutpath = path;
    return o;
}

// Options that give the tool a file-size limit of bytes. A write that would pass the limit fails,
// and the tests expect the text "File too large" for it.
RunOptions limited(long long bytes)
{
    RunOptions o;
    o.filelimit = bytes;
    return o;
}

// Options that start the tool with its standard output already closed.
RunOptions closedstdout()
{
    RunOptions o;
    o.closedstdout = true;
    return o;
}

// Options that run the tool as an unprivileged user. This is needed where a file's mode bits must
// refuse a write even when the tests run as root.
RunOptions asnobody()
{
    RunOptions o;
    o.unprivileged = true;
    return o;
}

// Replaces each occurrence of from in s with to. The search resumes after the inserted text, so
// text that was just put in is never matched again. For example, replacing ",T0001" with ",T0003"
// in ",T0001,T0001" gives ",T0003,T0003".
std::string replaceall(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// A sandbox holding a.elvo and b.elvo, which by default are original and extra. Tests pass other
// contents to build edge cases around the same two names.
struct Inputs : Sandbox {
    Inputs(const std::string &a = original, const std::string &b = extra)
    {
        write("a.elvo", a);
        write("b.elvo", b);
    }
};

} // namespace

TEST(CommandLine, UsageIsPrintedAndNothingIsOpened)
{
    // A wrong command line says what is wrong on standard error and fails;
    // asked for, the usage text starts with its historic rows.
    const std::string tryhelp = "Try 'zazovozev --help'.\n";
    // One command line, with its expected status, whether the usage text should start standard
    // output, and the exact standard error. In these cases -h and -? succeed even among the
    // operands. After --, the word -a counts as an operand, which leaves one file and the operand
    // error.
    struct Case {
        std::vector<std::string> args;
        int status;
        bool help;
        std::string err;
    } cases[] = {
        {{}, 64, false, operanderror + tryhelp},
        {{"a.elvo"}, 64, false, operanderror + tryhelp},
        {{"-h", "a.elvo", "b.elvo"}, 0, true, ""},
        {{"a.elvo", "-?", "b.elvo"}, 0, true, ""},
        {{"-v", "-x", "a.elvo", "b.elvo"}, 64, false, "zazovozev: invalid option -- 'x'\n" + tryhelp},
        {{"-v", "--", "-a"}, 64, false, operanderror + tryhelp},
    };
    // Each case gets a fresh sandbox. Afterwards it checks that temp.elvo never appeared and that
    // a.elvo kept its contents, since neither a refused command line nor a help request may touch
    // the files.
    for (const Case &c : cases) {
        Inputs box;
        Result r = run(box, c.args);
        // Failure messages name each case by its first argument, or by "(none)" for the empty
        // command line.
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what;
        if (c.help)
            EXPECT_EQ(r.out.substr(0, usage.size()), usage) << what;
        else
            EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_FALSE(box.exists("temp.elvo")) << what;
        EXPECT_EQ(box.read("a.elvo"), original) << what;
    }
}

// Without -a, the merge goes to standard output with nothing on standard error. Both inputs keep
// their contents, and temp.elvo is gone by the time the tool exits.
TEST(Merge, ToStandardOutput)
{
    Inputs box;
    Result r = run(box, {"a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, merged);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(box.exists("temp.elvo"));
    EXPECT_EQ(box.read("a.elvo"), original);
    EXPECT_EQ(box.read("b.elvo"), extra);
}

// Giving -v once, twice, bundled as -vv or after the operands yields the same reports on standard
// error. Standard output still carries the full merge, untouched by the reports.
TEST(Merge, VerboseReportsGoToStandardErrorWhateverTheSpellingOfTheOptions)
{
    for (auto args : std::vector<std::vector<std::string>>{
             {"-v", "a.elvo", "b.elvo"}, {"-v", "-v", "a.elvo", "b.elvo"}, {"-vv", "a.elvo", "b.elvo"},
             {"a.elvo", "b.elvo", "-v"}}) {
        Inputs box;
        Result r = run(box, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, merged) << args[0];
        EXPECT_EQ(r.err, reports) << args[0];
    }
}

// Under -a, whether bundled with -v or spread around the operands, the merge replaces a.elvo. The
// reports then go to standard output, followed by the line saying where the output went, and
// standard error stays empty.
TEST(Merge, AppendRewritesTheOriginal)
{
    for (auto args : std::vector<std::vector<std::string>>{{"-av", "a.elvo", "b.elvo"},
                                                           {"a.elvo", "-v", "b.elvo", "-a"}}) {
        Inputs box;
        Result r = run(box, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, reports + "Output placed back in a.elvo\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("a.elvo"), merged);
        EXPECT_EQ(box.read("b.elvo"), extra);
        EXPECT_FALSE(box.exists("temp.elvo"));
    }
}

// The original's own note line, which the first -a gave it, is not
// repeated by the next one.
TEST(Merge, AppendTwiceKeepsOneNoteLineOfTheOriginal)
{
    Inputs box;
    box.write("c.elvo", extra);
    ASSERT_EQ(run(box, {"-a", "a.elvo", "b.elvo"}).status, 0);
    ASSERT_EQ(run(box, {"-a", "a.elvo", "c.elvo"}).status, 0);
    // After two appends, the count is 3 + 2 + 2 = 7. The third file's snapshots follow on from 5
    // as T0006 and T0007, under a note that names c.elvo.
    std::string want = merged;
    want.replace(want.find("snapshots,5"), 11, "snapshots,7");
    std::string third = replaceall(replaceall(replaceall(extramerged, "b.elvo", "c.elvo"), ",T0005", ",T0007"),
                                   ",T0004", ",T0006");
    EXPECT_EQ(box.read("a.elvo"), want + third);
}

// The same file is read as both inputs. The second copy loses its four lines before its first ZZZZ
// line and has its stamps raised by 3, so T0001 to T0003 become T0004 to T0006, and the total is 3
// + 3 = 6.
TEST(Merge, TheSameFileAsBothOperands)
{
    Inputs box;
    Result r = run(box, {"a.elvo", "a.elvo"});
    EXPECT_EQ(r.status, 0);
    std::string tail = "AAA,note,merged file a.elvo starts here\n"
                       "ZZZZ,T0004,10:00:00,01-JAN-2026\n"
                       "CPU_ALL,T0004,1.0,2.0\n"
                       "TOP,1234567,T0004,0.1,bash\n"
                       "ZZZZ,T0005,10:01:00,01-JAN-2026\n"
                       "CPU_ALL,T0005,1.5,2.0\n"
                       "ZZZZ,T0006,10:02:00,01-JAN-2026\n"
                       "CPU_ALL,T0006,1.2,1.9\n";
    std::string head = originalmerged;
    head.replace(head.find("snapshots,5"), 11, "snapshots,6");
    EXPECT_EQ(r.out, head + tail);
}

// An extra with no ZZZZ line has every line counted as a header line and skipped. Only the
// original comes out, under its note. No note for b.elvo is written, and the total stays at 3.
TEST(Merge, ExtraWithoutSnapshotsAddsNothing)
{
    Inputs box(original, "AAA,progname,elvo\nCPU_ALL,T0001,1.0\n");
    Result r = run(box, {"-v", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    std::string want = originalmerged;
    want.replace(want.find("snapshots,5"), 11, "snapshots,3");
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "First file has 3 snapshots in 11 lines\n"
                     "Skipped 2 header lines in second file\n"
                     "Out of 2 lines, converted 0 lines, last snapshot was 3\n");
}

// The extra has no lines before its first ZZZZ line, so nothing is skipped and both lines come out
// renumbered T0004. The report's "1 lines" counts them less that first ZZZZ line.
TEST(Merge, ExtraThatBeginsWithItsFirstSnapshot)
{
    Inputs box(original, "ZZZZ,T0001,a\nCPU_ALL,T0001,1\n");
    Result r = run(box, {"-v", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "First file has 3 snapshots in 11 lines\n"
                     "Skipped 0 header lines in second file\n"
                     "Out of 1 lines, converted 1 lines, last snapshot was 4\n");
    EXPECT_EQ(r.out, replaceall(originalmerged, "snapshots,5", "snapshots,4") +
                         "AAA,note,merged file b.elvo starts here\nZZZZ,T0004,a\nCPU_ALL,T0004,1\n");
}

// Every line that starts exactly "AAA,snapshots," gets the total, whatever follows the comma: an
// empty value, a stamp, or a line in the extra. A count ending in CR loses the CR, while
// "AAA,snapshot," is left as it is. The original's last line has no newline and gains one because
// more output follows. The total is 1 + 1 = 2, since each file's last ZZZZ line says T0001.
TEST(Merge, EveryCountLineGetsTheTotalWhereverItStands)
{
    Inputs box("AAA,snapshots,1\r\nZZZZ,T0001,a\nAAA,snapshots,\nAAA,snapshot,9\nAAA,snapshots,1",
               "ZZZZ,T0001,b\nAAA,snapshots,T0001\n");
    Result r = run(box, {"a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "AAA,note,merged file a.elvo starts here\n"
                     "AAA,snapshots,2\nZZZZ,T0001,a\nAAA,snapshots,2\nAAA,snapshot,9\nAAA,snapshots,2\n"
                     "AAA,note,merged file b.elvo starts here\nZZZZ,T0002,b\nAAA,snapshots,2\n");
}

// The original holds a hundred count lines, each with a different value, and all of them come out
// as 2, in standard output and in the file written back.
TEST(Merge, ManyCountLines)
{
    std::string a = "ZZZZ,T0001,a\n", want = "AAA,note,merged file a.elvo starts here\nZZZZ,T0001,a\n";
    for (int i = 0; i < 100; i++) {
        a += "AAA,snapshots," + std::to_string(i) + "\nCPU,T0001," + std::to_string(i) + "\n";
        want += "AAA,snapshots,2\nCPU,T0001," + std::to_string(i) + "\n";
    }
    want += "AAA,note,merged file b.elvo starts here\nZZZZ,T0002,b\n";
    Inputs box(a, "ZZZZ,T0001,b\n");
    Result r = run(box, {"a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    // Written back, the count lines are looked for again on the way out too.
    Result in = run(box, {"-a", "a.elvo", "b.elvo"});
    EXPECT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(box.read("a.elvo"), want);
}

// The tool reads both inputs from named pipes, and the notes name the pipes fa and fb. The listing
// printed after the merge shows no temp.elvo left behind.
TEST(Merge, PipesInAndOut)
{
    Inputs box;
    // A writer whose pipe the tool never opened is stopped, not waited for.
    Result r = runshell(box, "mkfifo fa fb && { cat a.elvo > fa & wa=$!; cat b.elvo > fb & wb=$!; "
                             "\"$Z\" -v fa fb | cat > out; kill $wa $wb 2>/dev/null; wait; } && cat out && ls");
    EXPECT_EQ(r.status, 0);
    std::string want = merged;
    want.replace(0, want.find('\n'), "AAA,note,merged file fa starts here");
    want.replace(want.find("merged file b.elvo"), 18, "merged file fb");
    EXPECT_EQ(r.out, want + "a.elvo\nb.elvo\nfa\nfb\nout\n");
    EXPECT_EQ(r.err, reports);
}

// The offset comes from the last ZZZZ line in the file that carries a number, not from the highest
// one. T0009, then T0002, then a bare T give 2, so the extra's T0001 becomes T0003. With no count
// line in the original, no total is written.
TEST(Merge, LastZzzzLineInFileOrderGivesTheOffset)
{
    Inputs box("ZZZZ,T0009,a\nZZZZ,T0002,b\nZZZZ,T,c\n", "ZZZZ,T0001,x\n");
    Result r = run(box, {"a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "AAA,note,merged file a.elvo starts here\nZZZZ,T0009,a\nZZZZ,T0002,b\nZZZZ,T,c\n"
                     "AAA,note,merged file b.elvo starts here\nZZZZ,T0003,x\n");
}

// The offset here is 9998. Each stamp is read as a number whatever its width or leading zeros,
// raised, and written back with at least four digits. T1 gives T9999, T0002 gives T10000, T00035
// gives T10033 and T000000005 gives T10003. "ZZZZ,T" has no digits and is dropped. The last line
// keeps its lack of a newline.
TEST(Merge, StampsOfAnyWidthKeepTheRestOfTheLine)
{
    std::string a = "ZZZZ,T9998,a\n";
    Inputs box(a, "ZZZZ,T1,x\nCPU,T0002\nCPU,T0003,y\nCPU,T00035,w\nCPU,T00001,v\nCPU,T000000005,u\nCPU,T0003\n"
                  "ZZZZ,T\nTOP,T12,z");
    Result r = run(box, {"a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "AAA,note,merged file a.elvo starts here\n" + a +
                         "AAA,note,merged file b.elvo starts here\n"
                         "ZZZZ,T9999,x\nCPU,T10000\nCPU,T10001,y\nCPU,T10033,w\nCPU,T9999,v\nCPU,T10003,u\n"
                         "CPU,T10001\nTOP,T10010,z");
}

// The original's last line lacks a newline. When the extra adds lines, a newline is supplied so
// that the note for b.elvo starts a line of its own. When the extra has no snapshots, the original
// comes out byte for byte, still without one.
TEST(Merge, MissingFinalNewlineOfTheOriginal)
{
    struct Case {
        std::string b;
        std::string out;
    } cases[] = {
        {"ZZZZ,T0001,b\n", "AAA,note,merged file a.elvo starts here\nZZZZ,T0001,a\nCPU,T0001,1\n"
                           "AAA,note,merged file b.elvo starts here\nZZZZ,T0002,b\n"},
        {"no snapshots here\n", "AAA,note,merged file a.elvo starts here\nZZZZ,T0001,a\nCPU,T0001,1"},
    };
    for (const Case &c : cases) {
        Inputs box("ZZZZ,T0001,a\nCPU,T0001,1", c.b);
        Result r = run(box, {"a.elvo", "b.elvo"});
        EXPECT_EQ(r.status, 0) << c.b;
        EXPECT_EQ(r.out, c.out) << c.b;
        EXPECT_EQ(r.err, "") << c.b;
    }
}

TEST(Merge, LongLinesAndNulBytesPassWhole)
{
    const size_t big = 3 << 20; // longer than any buffer of the tool
    std::string longtext = filler(big) + "\0tail"s;
    std::string a = "AAA,snapshots,1\n" + longtext + "\nZZZZ,T0001,a\n";
    // In the extra, HDR stands before the first ZZZZ line and is skipped, and NOSTAMP carries no
    // stamp and is dropped. DATA and CPU keep everything after their raised stamp, including text
    // past 3 MiB and a NUL byte.
    std::string b = "HDR," + longtext + "\n" + "ZZZZ,T0001,b\n" + "DATA,T0001," + longtext + "\n" +
                    "NOSTAMP," + longtext + "\n" + "CPU,T0001,\0x\n"s;
    Inputs box(a, b);
    Result r = run(box, {"-v", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    // The original has 3 lines. The extra's 5 lines, less its first ZZZZ line, give 4, and the
    // kept DATA and CPU lines give 2. The last snapshot is 1 + 1 = 2.
    EXPECT_EQ(r.err, "First file has 1 snapshots in 3 lines\n"
                     "Skipped 1 header lines in second file\n"
                     "Out of 4 lines, converted 2 lines, last snapshot was 2\n");
    std::string want = "AAA,note,merged file a.elvo starts here\n"
                       "AAA,snapshots,2\n" +
                       longtext + "\nZZZZ,T0001,a\n" + "AAA,note,merged file b.elvo starts here\n" +
                       "ZZZZ,T0002,b\n" + "DATA,T0002," + longtext + "\n" + "CPU,T0002,\0x\n"s;
    // Comparing sizes first gives a short message when the lengths differ. The EXPECT_TRUE after
    // it avoids printing megabytes of text when the bytes differ.
    EXPECT_EQ(r.out.size(), want.size());
    EXPECT_TRUE(r.out == want);
}

TEST(Merge, StampDigitsLongerThanTheBuffer)
{
    // Stamps with 2 MiB of leading zeros are still read as 3, 1 and 2. The extra's stamps become
    // T0004 and T0005, written in four digits. The zeros in the CPU line's value field after the
    // stamp are copied unchanged.
    std::string zeros = filler(2 << 20, "0");
    Inputs box("ZZZZ,T" + zeros + "3,a\n", "ZZZZ,T" + zeros + "1,b\nCPU,T" + zeros + "2," + zeros + "\n");
    Result r = run(box, {"a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    std::string want = "AAA,note,merged file a.elvo starts here\nZZZZ,T" + zeros + "3,a\n" +
                       "AAA,note,merged file b.elvo starts here\nZZZZ,T0004,b\nCPU,T0005," + zeros + "\n";
    EXPECT_TRUE(r.out == want) << r.out.substr(0, 200);
}

namespace {

// The note line the tool writes ahead of each file's own lines.
std::string note(const std::string &name)
{
    return "AAA,note,merged file " + name + " starts here\n";
}

// A snapshot whose data lines carry `body`: one with the stamp right after
// the kind, one with it in the third field.
std::string snapshot(int n, const std::string &time, const std::string &body)
{
    // For the numbers used here, up to 10001, "T%04d" needs at most 7 bytes with the terminator.
    char t[16];
    std::snprintf(t, sizeof t, "T%04d", n);
    return std::string("ZZZZ,") + t + "," + time + ",01-JAN-2026\nCPU," + t + "," + body + "\nTOP,0042," + t + "," +
           body + "\nCPU," + t + ",3.0\n";
}

} // namespace

// Lines about as long as half the write buffer, as the read buffer, and
// longer, whose stamps widen (T9999 goes on as T10000) or narrow (a
// selection numbers T10000 as T0001), in the original and in an extra file.
// The CPU lines of the first two sizes are half a buffer long once widened,
// and a byte more; that of the third is a whole buffer.
TEST(Merge, LongLinesWhoseStampsChangeWidth)
{
    // This head has no count line, so the selections made with --since are checked without any
    // total to rewrite.
    const std::string head = "AAA,progname,elvo\nCPU,CPU Total,User%\n";
    const std::string a = head + snapshot(9999, "10:00:00", "1.0");
    for (size_t size : {(512u << 10) - 12, (512u << 10) - 11, (1u << 20) - 11, (1u << 20) + 40, (5u << 20) + 7}) {
        SCOPED_TRACE(size);
        const std::string body = filler(size);
        // The stamps 1 and 2 in b, raised by a's 9999, widen to T10000 and T10001. The file n
        // already holds those wide stamps. A --since time past a's first snapshot keeps only its
        // last two, renumbered T0001 and T0002.
        const std::string b = head + snapshot(1, "11:00:00", body) + snapshot(2, "11:00:01", body);
        const std::string n = a + snapshot(10000, "10:00:01", body) + snapshot(10001, "10:00:02", body);
        // With a --since time after a's only snapshot, just a's header lines remain, and the
        // extra's snapshots are numbered from 1 instead of following on from 9999.
        Inputs box(a, b);
        box.write("n.elvo", n);
        struct Case {
            const char *name;
            std::vector<std::string> args;
            std::string want;
        } cases[] = {
            {"widened in the extra", {"a.elvo", "b.elvo"},
             note("a.elvo") + a + note("b.elvo") + snapshot(10000, "11:00:00", body) +
                 snapshot(10001, "11:00:01", body)},
            {"narrowed in the original", {"--since=2026-01-01 10:00:01", "n.elvo"},
             note("n.elvo") + head + snapshot(1, "10:00:01", body) + snapshot(2, "10:00:02", body)},
            {"narrowed in the extra", {"--since=2026-01-01 11:00", "a.elvo", "b.elvo"},
             note("a.elvo") + head + note("b.elvo") + snapshot(1, "11:00:00", body) + snapshot(2, "11:00:01", body)},
        };
        for (const Case &c : cases) {
            Result r = run(box, c.args);
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            EXPECT_EQ(r.out.size(), c.want.size()) << c.name;
            // Finds the byte index of the first difference, so that a failure prints 60 bytes
            // around it rather than the whole output.
            size_t at = std::mismatch(r.out.begin(), r.out.end(), c.want.begin(), c.want.end()).first - r.out.begin();
            EXPECT_TRUE(r.out == c.want) << c.name << ": first difference at byte " << at << ": \""
                                         << r.out.substr(at > 20 ? at - 20 : 0, 60) << "\"";
        }
    }
}

namespace {

// One snapshot of an ordinary capture, its values and time of day taken from
// seed.
std::string snapshot(long long stamp, long long seed, int day)
{
    // The four lines fit in 256 bytes for every stamp and seed these tests use.
    char s[256];
    // The seed is taken as seconds to give the time of day: seed 3725 gives 01:02:05. CPU_ALL's
    // first value is seed % 50 plus .5, its last is 47 minus that plus .5, and TOP's PID is 1000 +
    // seed in seven digits.
    int n = std::snprintf(s, sizeof s,
                          "ZZZZ,T%04lld,%02lld:%02lld:%02lld,%02d-JAN-2026\n"
                          "CPU_ALL,T%04lld,%lld.5,2.0,0.0,%lld.5\n"
                          "DISKBUSY,T%04lld,1.0,%lld.0,0.0\n"
                          "TOP,%07lld,T%04lld,0.1,2.0,bash\n",
                          stamp, seed / 3600 % 24, seed / 60 % 60, seed % 60, day, stamp, seed % 50, 47 - seed % 50,
                          stamp, seed % 100, 1000 + seed, stamp);
    // Builds the string from as many bytes as snprintf reports having written.
    return std::string(s, static_cast<size_t>(n));
}

// Snapshots first to last of a day, their stamps raised by shift.
std::string snapshots(long long first, long long last, long long shift, int day)
{
    // For example, snapshots(1, 3, 10, 1) gives stamps T0011 to T0013, with the times and values
    // of seeds 1 to 3.
    std::string s;
    for (long long i = first; i <= last; i++)
        s += snapshot(i + shift, i, day);
    return s;
}

// A count line, which the merge rewrites to hold the total of both files.
std::string countline(long long total)
{
    return "AAA,snapshots," + std::to_string(total) + "\n";
}

// A five-line header whose second line is the count line, describing the same kinds that snapshot
// writes.
std::string header(long long total)
{
    return "AAA,progname,elvo\n" + countline(total) + "CPU_ALL,CPU Total host,User%,Sys%,Wait%,Idle%\n" +
           "DISKBUSY,Disk %Busy host,sda,sdb,sdc\nTOP,+PID,Time,%CPU,%Usr,Command\n";
}

// Says where long texts part, instead of printing them whole.
testing::AssertionResult samebytes(const std::string &got, const std::string &want)
{
    // Equal strings pass. Otherwise it scans to the first differing byte and reports both sizes
    // and the 60 bytes of each side from there.
    if (got == want)
        return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return testing::AssertionFailure() << got.size() << " bytes instead of " << want.size() << ", first difference at "
                                       << at << ": \"" << got.substr(at, 60) << "\" instead of \""
                                       << want.substr(at, 60) << "\"";
}

} // namespace

TEST(Merge, CapturesOfOrdinarySize)
{
    // Captures larger than the tool's buffers. The smaller original is kept
    // in runs longer than the 64 KiB write buffer; in the larger one the
    // second count line lies past the 1 MiB read buffer, so that its place in
    // temp.elvo counts bytes already written, and the output pass copies more
    // than a buffer's worth between count lines.
    struct Case {
        long long n;     // snapshots of the original
        long long again; // the count line stands again after this one
        long long m;     // snapshots of the extra file
        size_t past;     // where the second count line must lie beyond
    } cases[] = {
        {1000, 900, 200, 64 << 10},
        {11000, 9000, 2000, 1 << 20},
    };
    // Each case builds an original of n snapshots and an extra of m snapshots, and runs the tool
    // three ways.
    for (const Case &c : cases) {
        // The original's count lines give total.
        auto original = [&c](long long total) {
            // Puts total in both count lines of the original: the one in the header and the one
            // after snapshot again.
            return header(total) + snapshots(1, c.again, 0, 1) + countline(total) + snapshots(c.again + 1, c.n, 0, 1);
        };
        const std::string a = original(c.n);
        // Confirms the layout this case depends on: the later count line starts past the buffer
        // size given in past.
        ASSERT_GT(a.rfind(countline(c.n)), c.past);
        // The extra has its own header and an unstamped ERROR line halfway through, which the
        // merge drops.
        const std::string b = header(c.m) + snapshots(1, c.m / 2, 0, 2) + "ERROR,a line without a stamp\n" +
                              snapshots(c.m / 2 + 1, c.m, 0, 2);
        // Both count lines carry n + m, for example 1000 + 200 = 1200. The extra's snapshots 1 to
        // m come out stamped n + 1 to n + m.
        const std::string want = "AAA,note,merged file a.elvo starts here\n" + original(c.n + c.m) +
                                 "AAA,note,merged file b.elvo starts here\n" + snapshots(1, c.m, c.n, 2);
        // The tool writes to a file, through a pipe, and back into the original under -a. Each
        // script writes the exit status to standard error so that a failure shows in r.err.
        for (std::string script : {
                 "\"$Z\" a.elvo b.elvo > out.elvo; echo \"exit $?\" >&2",
                 "{ \"$Z\" a.elvo b.elvo; echo \"exit $?\" >&2; } | cat > out.elvo",
                 "\"$Z\" -a a.elvo b.elvo; echo \"exit $?\" >&2; mv a.elvo out.elvo",
             }) {
            Inputs box(a, b);
            Result r = runshell(box, script);
            std::string what = std::to_string(a.size()) + " bytes: " + script;
            EXPECT_EQ(r.err, "exit 0\n") << what;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_TRUE(samebytes(box.read("out.elvo"), want)) << what;
            EXPECT_FALSE(box.exists("temp.elvo")) << what;
        }
    }
}

TEST(Merge, NoteLineStaysOneLine)
{
    Sandbox box;
    // The file name contains a newline and a CR. The note line shows each of them as '?' so that
    // it stays one line. The rest of the merge is unchanged.
    box.write("a\nb\r.elvo", original);
    box.write("b.elvo", extra);
    Result r = run(box, {"a\nb\r.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, replaceall(merged, "merged file a.elvo", "merged file a?b?.elvo"));
}

// The original's last ZZZZ says 4000000000. The extra's T4000000000 therefore becomes 8000000000,
// and the count line gets the same total.
TEST(Merge, NumbersBeyondThirtyTwoBits)
{
    Inputs box("AAA,snapshots,1\nZZZZ,T4000000000,a\n", "ZZZZ,T4000000000,b\n");
    Result r = run(box, {"a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "AAA,note,merged file a.elvo starts here\nAAA,snapshots,8000000000\nZZZZ,T4000000000,a\n"
                     "AAA,note,merged file b.elvo starts here\nZZZZ,T8000000000,b\n");
}

TEST(Merge, AStampTooLongToRememberDoesNotStickToTheTotal)
{
    // The last snapshot number read gives the total, also when the stamp
    // before it was too long for its rewrite to be kept for reuse.
    Inputs box("AAA,snapshots,1\nZZZZ,T0001,a\n",
               "ZZZZ,T0001,b\nCPU,T0001,x\nCPU,T1234567890123456789012345,y\nCPU,T0001,z\n");
    // The 25-digit stamp comes out as eighteen nines. The line after it, T0001, still becomes
    // T0002, and the total stays 1 + 1 = 2.
    Result r = run(box, {"a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "AAA,note,merged file a.elvo starts here\nAAA,snapshots,2\nZZZZ,T0001,a\n"
                     "AAA,note,merged file b.elvo starts here\nZZZZ,T0002,b\nCPU,T0002,x\n"
                     "CPU,T999999999999999999,y\nCPU,T0002,z\n");
}

TEST(NoSnapshots, StopsWithStatus33AndKeepsTheCopyOnlyUnderAppend)
{
    // To standard output the messages go to standard error and temp.elvo,
    // which nothing needs, goes; under -a they go to standard output and
    // temp.elvo keeps the copy.
    for (std::string a : {"AAA,progname,elvo\nCPU_ALL,T0001,1\n", "ZZZZ,T0001,a\nZZZZ,T0000,b\n", ""}) {
        // Counts lines by newlines, matching the "in N lines" of the expected message.
        long long lines = std::count(a.begin(), a.end(), '\n');
        std::string said = "First file has 0 snapshots in " + std::to_string(lines) + " lines\n" +
                           "File a.elvo does not include any ZZZZ lines! - this can't be an elvo output file = stopping.\n";
        Inputs box(a);
        Result r = run(box, {"-v", "a.elvo", "b.elvo"});
        EXPECT_EQ(r.status, 33);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, said);
        EXPECT_FALSE(box.exists("temp.elvo"));
        // The same input run again with -a, which moves the messages to standard output.
        r = run(box, {"-a", "-v", "a.elvo", "b.elvo"});
        EXPECT_EQ(r.status, 33);
        EXPECT_EQ(r.out, said);
        EXPECT_EQ(r.err, "");
        // temp.elvo keeps the note and the original exactly as read. The original itself is not
        // rewritten.
        EXPECT_EQ(box.read("temp.elvo"), "AAA,note,merged file a.elvo starts here\n" + a);
        EXPECT_EQ(box.read("a.elvo"), a);
    }
}

TEST(Failures, OpenAndReadFailures)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
        std::string out;
        // Set for no case below, since each open fails before temp.elvo is made.
        bool temp; // temp.elvo is left behind
    } cases[] = {
        {"missing original", {"nope.elvo", "b.elvo"},
         "failed to open original file for reading: No such file or directory\nfile: \"nope.elvo\"\n", "", false},
        {"missing extra", {"a.elvo", "nope.elvo"},
         "failed to open extra data file for reading: No such file or directory\nfile: \"nope.elvo\"\n", "", false},
        {"directory as original", {"d", "b.elvo"},
         "failed to open original file for reading: Is a directory\nfile: \"d\"\n", "", false},
        {"directory as extra", {"a.elvo", "d"},
         "failed to open extra data file for reading: Is a directory\nfile: \"d\"\n", "", false},
    };
    // The directory d is an input that exists but opens as a directory. Every case expects status
    // 75, the system's error text with the role of the file on standard error, and the file named
    // in quotes.
    for (const Case &c : cases) {
        Inputs box;
        mkdir(box.path("d").c_str(), 0777);
        Result r = run(box, c.args);
        EXPECT_EQ(r.status, 75) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(box.exists("temp.elvo"), c.temp) << c.name;
        EXPECT_EQ(box.read("a.elvo"), original) << c.name;
    }
}

TEST(Failures, TemporaryFileThatCannotBeCreated)
{
    Inputs box;
    // A directory named temp.elvo makes its creation fail under -a. The reason goes to standard
    // error and the quoted name to standard output, and a.elvo keeps its contents.
    mkdir(box.path("temp.elvo").c_str(), 0777);
    Result r = run(box, {"-a", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "failed to open temporary file for write: Is a directory\n");
    EXPECT_EQ(r.out, "file: \"temp.elvo\"\n");
    EXPECT_EQ(box.read("a.elvo"), original);
}

TEST(Failures, StandardOutputFullOrClosed)
{
    // A closed standard output must not pass for one that took the data.
    struct Case {
        const char *name;
        RunOptions opts;
        std::string error;
    } cases[] = {
        {"full", tofile("/dev/full"), "No space left on device"},
        {"closed", closedstdout(), "Bad file descriptor"},
    };
    for (const Case &c : cases) {
        Inputs box;
        Result r = run(box, {"-v", "a.elvo", "b.elvo"}, c.opts);
        EXPECT_EQ(r.status, 75) << c.name;
        EXPECT_EQ(box.read("a.elvo"), original) << c.name;
        EXPECT_EQ(box.read("b.elvo"), extra) << c.name;
        EXPECT_EQ(r.err, reports + "failed to write standard output: " + c.error + "\nfile: \"standard output\"\n")
            << c.name;
        EXPECT_FALSE(box.exists("temp.elvo")) << c.name;
    }
}

TEST(Failures, AppendNeedsNoStandardOutput)
{
    // Under -a, the merge goes back into a.elvo, so a closed standard output is no error: the
    // status is 0 and nothing is reported.
    Inputs box;
    Result r = run(box, {"-a", "a.elvo", "b.elvo"}, closedstdout());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("a.elvo"), merged);
    EXPECT_FALSE(box.exists("temp.elvo"));
}

TEST(Failures, UsageToAFullStandardOutput)
{
    Sandbox box;
    // The usage text is itself checked for a failed write, which turns a help request into status
    // 75.
    Result r = run(box, {"-h"}, tofile("/dev/full"));
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "failed to write standard output: No space left on device\nfile: \"standard output\"\n");
}

TEST(Failures, TemporaryFileOverTheFileSizeLimit)
{
    Inputs box;
    // The merge is longer than 100 bytes, so this limit stops temp.elvo short. a.elvo is then
    // never rewritten, and neither input changes.
    Result r = run(box, {"-a", "a.elvo", "b.elvo"}, limited(100));
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "failed to write temporary file: File too large\nfile: \"temp.elvo\"\n");
    EXPECT_EQ(box.read("a.elvo"), original);
    EXPECT_EQ(box.read("b.elvo"), extra);
}

TEST(Failures, WriteFailureOfTheOriginalLeavesTheMergedDataInTemp)
{
    // The count grows from one digit to two, so the rewritten original is one
    // byte longer than temp.elvo: a file-size limit of temp.elvo's size lets
    // temp.elvo be written whole and stops the original short.
    std::string a = original;
    // A count of 0 in the original, so that the rewritten count takes one more digit than the
    // count as read.
    a.replace(a.find("snapshots,3"), 11, "snapshots,0");
    // The extra's last ZZZZ now says T0007. The total becomes 3 + 7 = 10, and that line is written
    // as T0010.
    std::string b = extra + "ZZZZ,T0007,x\n";
    Inputs box(a, b);
    // temp.elvo holds the count line as read, 0. The total goes in only while the original is
    // written, which turns "0" into "10" and adds the one byte that breaks the limit.
    std::string temp = merged;
    temp.replace(temp.find("snapshots,5"), 11, "snapshots,0");
    temp += "ZZZZ,T0010,x\n";
    Result r = run(box, {"-a", "-v", "a.elvo", "b.elvo"}, limited(static_cast<long long>(temp.size())));
    EXPECT_EQ(r.status, 75);
    // -v does not say that it was placed back.
    EXPECT_EQ(r.out.find("Output placed back"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "failed to write original file: File too large\nfile: \"a.elvo\"\n"
                     "the original is unchanged; the merged data are in " +
                         box.path("temp.elvo") + "\n");
    EXPECT_EQ(box.read("temp.elvo"), temp);
    EXPECT_EQ(box.read("a.elvo"), a);
}

TEST(Failures, UnwritableOriginalUnderAppend)
{
    // Root is expected to run unprivileged. Any other user who can write to / is skipped, since
    // mode bits may not stop that user.
    if (geteuid() != 0 && access("/", W_OK) == 0)
        GTEST_SKIP() << "cannot make a file unwritable for this user";
    Inputs box;
    // Mode 0444 leaves a.elvo readable, so the merge into temp.elvo succeeds and only the rewrite
    // of a.elvo is refused.
    chmod(box.path("a.elvo").c_str(), 0444);
    Result r = run(box, {"-a", "a.elvo", "b.elvo"}, asnobody());
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "failed to open original file writing: Permission denied\n");
    EXPECT_EQ(r.out, "file: \"a.elvo\"\n");
    EXPECT_EQ(box.read("a.elvo"), original);
    // temp.elvo holds the merge with the count as read, 3, since the total is put in only on the
    // way into the original.
    std::string temp = merged;
    temp.replace(temp.find("snapshots,5"), 11, "snapshots,3");
    EXPECT_EQ(box.read("temp.elvo"), temp);
}

// An original on a read-only file system is said to be on one, not to be
// refused by its permissions.
TEST(Failures, OriginalOnAReadOnlyFileSystemUnderAppend)
{
    Inputs box;
    mkdir(box.path("ro").c_str(), 0755);
    box.write("ro/a.elvo", original);
    // The directory mounted read-only over itself, seen by this run alone.
    Result r = runshell(box, "unshare -m sh -c 'mount --bind ro ro && mount -o remount,ro,bind ro || exit 99; "
                             "\"$Z\" -a ro/a.elvo b.elvo; echo $?'");
    if (r.status == 99 || r.out.empty())
        GTEST_SKIP() << "cannot mount a directory read-only here: " << r.err;
    EXPECT_EQ(r.err, "failed to open original file writing: Read-only file system\n");
    EXPECT_EQ(r.out, "file: \"ro/a.elvo\"\n75\n");
    EXPECT_EQ(box.read("ro/a.elvo"), original);
}

TEST(TemporaryFile, AnOperandThatIsTempIsRefusedBeforeAnythingIsTouched)
{
    struct Case {
        std::vector<std::string> args;
        std::string named;
    } cases[] = {
        {{"a.elvo", "b.elvo"}, "a.elvo"},       // temp.elvo is a hard link to a.elvo
        {{"-a", "x.elvo", "./temp.elvo"}, "./temp.elvo"},
        {{"x.elvo", "../w/temp.elvo"}, "../w/temp.elvo"},
    };
    // The hard link makes temp.elvo and a.elvo one file, so each operand here names the temporary
    // file. The run is refused with status 75 and nothing written, and both the link and x.elvo
    // keep their contents.
    for (const Case &c : cases) {
        Inputs box;
        box.write("x.elvo", original);
        ASSERT_EQ(link(box.path("a.elvo").c_str(), box.path("temp.elvo").c_str()), 0);
        Result r = run(box, c.args);
        EXPECT_EQ(r.status, 75) << c.named;
        EXPECT_EQ(r.err, "input is the temporary file temp.elvo\nfile: \"" + c.named + "\"\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(box.read("temp.elvo"), original);
        EXPECT_EQ(box.read("x.elvo"), original);
    }
}

TEST(TemporaryFile, ExtraNamedTempThatDoesNotExistYet)
{
    Inputs box;
    // Every input is looked for before temp.elvo is made.
    Result r = run(box, {"a.elvo", "temp.elvo"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "failed to open extra data file for reading: No such file or directory\nfile: \"temp.elvo\"\n");
    EXPECT_FALSE(box.exists("temp.elvo"));
    EXPECT_EQ(box.read("a.elvo"), original);
}

// A symbolic link named temp.elvo makes the run fail with the text of ELOOP under -a. The file the
// link points to keeps its contents, and a.elvo is untouched.
TEST(TemporaryFile, ASymbolicLinkThereIsNotFollowed)
{
    Inputs box;
    box.write("victim", "precious\n");
    ASSERT_EQ(symlink("victim", box.path("temp.elvo").c_str()), 0);
    Result r = run(box, {"-a", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "failed to open temporary file for write: Too many levels of symbolic links\n");
    EXPECT_EQ(r.out, "file: \"temp.elvo\"\n");
    EXPECT_EQ(box.read("victim"), "precious\n");
    EXPECT_EQ(box.read("a.elvo"), original);
}

TEST(TemporaryFile, ARunThatFindsItLockedLeavesItAlone)
{
    Inputs box;
    box.write("temp.elvo", "another run's data\n");
    // The tests hold an exclusive flock on temp.elvo and release it only after run returns. Given
    // --wait=0, the tool must give up rather than block, and the held file keeps the other run's
    // data.
    int fd = open(box.path("temp.elvo").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Result r = run(box, {"--wait=0", "-a", "a.elvo", "b.elvo"});
    close(fd);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "temp.elvo is in use by another run in this directory\nfile: \"temp.elvo\"\n");
    EXPECT_EQ(box.read("temp.elvo"), "another run's data\n");
    EXPECT_EQ(box.read("a.elvo"), original);
}

TEST(TemporaryFile, TwoRunsAtOnceInOneDirectory)
{
    // The first run reads its extra file from a pipe and so holds temp.elvo
    // until the pipe is written; the second run starts once the lock shows.
    // Should it never show, the first run is stopped rather than left waiting
    // on the pipe; should the first run end without reading the pipe, so is
    // its writer.
    Inputs box;
    box.write("c.elvo", original);
    // The loop polls every 0.01 s, for up to 500 tries or about 5 s, looking for temp.elvo's inode
    // in /proc/locks. The second run must then fail with 75. Only after that is the pipe fed, so
    // the first run can finish with 0.
    Result r = runshell(box, "mkfifo fb && { \"$Z\" -a a.elvo fb & first=$!; tries=0; "
                             "until [ -e temp.elvo ] && grep -q \":$(stat -c %i temp.elvo) \" /proc/locks; do "
                             "  tries=$((tries + 1)); "
                             "  if [ $tries -gt 500 ]; then "
                             "    kill $first; wait $first; "
                             "    echo \"the first run had not locked temp.elvo after 5 s of waiting\"; exit 1; "
                             "  fi; "
                             "  sleep 0.01; "
                             "done; "
                             "\"$Z\" --wait=0 -a c.elvo b.elvo; echo \"second $?\"; "
                             "cat b.elvo > fb & writer=$!; wait $first; status=$?; kill $writer 2>/dev/null; "
                             "echo \"first $status\"; }");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "second 75\nfirst 0\n");
    EXPECT_EQ(r.err, "temp.elvo is in use by another run in this directory\nfile: \"temp.elvo\"\n");
    // The first run's merge reaches a.elvo, with the pipe named in its note. The refused second
    // run leaves c.elvo as it was.
    std::string want = merged;
    want.replace(want.find("merged file b.elvo"), 18, "merged file fb");
    EXPECT_EQ(box.read("a.elvo"), want);
    EXPECT_EQ(box.read("c.elvo"), original);
    EXPECT_FALSE(box.exists("temp.elvo"));
}

TEST(TemporaryFile, ALeftoverLongerThanTheMergeIsEmptiedFirst)
{
    for (auto args : std::vector<std::vector<std::string>>{{"a.elvo", "b.elvo"}, {"-a", "a.elvo", "b.elvo"}}) {
        Inputs box;
        // A leftover temp.elvo three times the size of the merge. The result must hold exactly the
        // merge, with none of the leftover's tail after it.
        box.write("temp.elvo", filler(3 * merged.size(), "left over from a run that failed\n"));
        Result r = run(box, args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        // Under -a the result is read back from a.elvo. Otherwise it is taken from standard
        // output.
        EXPECT_EQ(args[0] == "-a" ? box.read("a.elvo") : r.out, merged) << args[0];
        EXPECT_FALSE(box.exists("temp.elvo")) << args[0];
    }
}

TEST(TemporaryFile, StandardOutputRedirectedIntoIt)
{
    for (auto args : std::vector<std::vector<std::string>>{{"a.elvo", "b.elvo"}, {"-av", "a.elvo", "b.elvo"}}) {
        Inputs box;
        // Standard output opened onto temp.elvo is refused with status 75, with or without -a, and
        // a.elvo keeps its contents.
        Result r = run(box, args, tofile(box.path("temp.elvo")));
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(r.err, "standard output is the temporary file temp.elvo\nfile: \"temp.elvo\"\n");
        EXPECT_EQ(box.read("a.elvo"), original);
    }
}

namespace {

// Seven header lines plus more. The count line says 2. The disks argument changes the DISKBUSY
// description, and more appends further header lines; these are the two ways the cases make
// configurations differ.
std::string fitheader(const std::string &when, const std::string &disks = "sda,sdb", const std::string &more = "")
{
    return "AAA,progname,elvo\nAAA,time," + when + "\nAAA,snapshots,2\nCPU_ALL,CPU Total host,User%,Sys%\n" +
           "DISKBUSY,Disk %Busy host," + disks + "\nDISKREAD,Disk Read KB/s host,sda,sdb\n" +
           "TOP,+PID,Time,%CPU,Command\n" + more;
}

// Two snapshots, T0001 and T0002, with the times given in first and second. The lines in more go
// into the first snapshot, before the second ZZZZ line.
std::string fitdata(const std::string &first, const std::string &second, const std::string &more = "")
{
    return "ZZZZ,T0001," + first + "\nCPU_ALL,T0001,1.0,2.0\nDISKBUSY,T0001,1,2\nDISKREAD,T0001,3,4\n" +
           "TOP,1234567,T0001,0.1,bash\n" + more + "ZZZZ,T0002," + second + "\nCPU_ALL,T0002,1.5,2.5\n";
}

// Puts a CR before each LF, so "a\nb\n" becomes "a\r\nb\r\n".
std::string crlf(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Raises the stamps T0001 and T0002 by 2, as the merge does for an extra that follows an original
// of 2 snapshots.
std::string shifted(const std::string &s)
{
    return replaceall(replaceall(s, ",T0001", ",T0003"), ",T0002", ",T0004");
}

} // namespace

TEST(Fit, WarningsAboutCapturesThatDoNotFitTogether)
{
    const std::string a = fitheader("10:00:00") + fitdata("10:00:00,01-JAN-2026", "10:01:00,01-JAN-2026");
    const std::string later = fitdata("12:00:00,02-JAN-2026", "12:01:00,02-JAN-2026");
    const std::string config = "warning: the captures describe ";
    const std::string columns = " differently; the configuration may have changed between them and those "
                                "columns may not line up\n";
    // Captures a day apart, with more header lines and more lines in their first snapshot.
    auto first = [](const std::string &header, const std::string &data) {
        return fitheader("10:00:00", "sda,sdb", header) + fitdata("10:00:00,01-JAN-2026", "10:01:00,01-JAN-2026", data);
    };
    auto second = [](const std::string &header, const std::string &data) {
        return fitheader("12:00:00", "sda,sdb", header) + fitdata("12:00:00,02-JAN-2026", "12:01:00,02-JAN-2026", data);
    };
    // A stamped data line whose tag is exactly fifteen bytes. It is kept in the merge, while the
    // sixteen-byte tag in extra is dropped.
    const std::string fifteen = "FIFTEENBYTESTAG,T0001,1\n";
    const std::string net = "NET,Network I/O,eth0\n";
    const std::string netlines = "NET,T0001,1\nNETPACKET,T0001,2\n";
    std::string manyheader, manydata, manyother;
    // Twelve kinds, NETA to NETL, each described with one column in the original and two in the
    // extra. Their stamped lines are added only to the extra.
    for (char c = 'A'; c <= 'L'; c++) {
        manyheader += std::string("NET") + c + ",Network " + c + ",eth0\n";
        manyother += std::string("NET") + c + ",Network " + c + ",eth0,eth1\n";
        manydata += std::string("NET") + c + ",T0001,1\n";
    }
    // In these cases, a kind is named only when its header lines differ and stamped lines of it
    // are present. CRLF headers match LF ones. At most ten kinds are named and the rest are
    // counted: the 12 NET kinds, plus NETPACKET in the later case, give "and 2 more" and "and 3
    // more". Time warnings compare the original's last ZZZZ time with the extra's first, reading
    // month names in any case. Lines without a date, or with an unknown month, give no warning.
    struct Case {
        const char *name;
        std::string a;
        std::string b;
        std::string err;
    } cases[] = {
        {"same configuration, another day", a, fitheader("12:00:00") + later, ""},
        {"line endings differ", a, crlf(fitheader("12:00:00")) + later, ""},
        {"one more disk", a, fitheader("12:00:00", "sda,sdb,sdc") + later, config + "DISKBUSY" + columns},
        {"a kind only the extra describes", a,
         fitheader("12:00:00", "sda,sdb", "JFSFILE,JFS Filespace %Used host,/,/home\n") +
             fitdata("12:00:00,02-JAN-2026", "12:01:00,02-JAN-2026", "JFSFILE,T0001,10.0,20.0\n"),
         config + "JFSFILE" + columns},
        {"two kinds differ, both with stamped lines", a,
         fitheader("12:00:00", "sda,sdb,sdc", "JFSFILE,JFS Filespace %Used host,/,/home\n") +
             fitdata("12:00:00,02-JAN-2026", "12:01:00,02-JAN-2026", "JFSFILE,T0001,10.0,20.0\n"),
         config + "DISKBUSY, JFSFILE" + columns},
        {"a described kind without stamped lines", a,
         fitheader("12:00:00", "sda,sdb", "JFSFILE,JFS Filespace %Used host,/,/home\n") + later, ""},
        {"no header section in the extra", a, later, ""},
        {"a tag of fifteen bytes", first("FIFTEENBYTESTAG,Widths,a\n", fifteen),
         second("FIFTEENBYTESTAG,Widths,a,b\n", fifteen), config + "FIFTEENBYTESTAG" + columns},
        {"a tag that begins another", first(net + "NETPACKET,Packets,eth0\n", netlines),
         second(net + "NETPACKET,Packets,eth0,eth1\n", netlines), config + "NETPACKET" + columns},
        {"only the first of a kind's header lines differs", first(net + "NET,units,KB/s\n", netlines),
         second("NET,Network I/O,eth0,eth1\nNET,units,KB/s\n", netlines), config + "NET" + columns},
        {"twelve kinds differ", fitheader("10:00:00", "sda,sdb", manyheader) +
                                    fitdata("10:00:00,01-JAN-2026", "10:01:00,01-JAN-2026"),
         fitheader("12:00:00", "sda,sdb", manyother) + fitdata("12:00:00,02-JAN-2026", "12:01:00,02-JAN-2026", manydata),
         config + "NETA, NETB, NETC, NETD, NETE, NETF, NETG, NETH, NETI, NETJ and 2 more" + columns},
        // NETPACKET's lines do not stamp NET, looked up among many kinds.
        {"a tag that begins another, more than eight kinds pending",
         first(manyheader + net + "NETPACKET,Packets,eth0\n", manydata),
         second(manyother + "NET,Network I/O,eth0,eth1\nNETPACKET,Packets,eth0,eth1\n",
                manydata + "NETPACKET,T0001,2\n"),
         config + "NETA, NETB, NETC, NETD, NETE, NETF, NETG, NETH, NETI, NETJ and 3 more" + columns},
        {"extra starts before the original ends", a,
         fitheader("12:00:00") + fitdata("10:00:30,01-jan-2026", "10:01:30,01-JAN-2026"),
         "warning: b.elvo starts (10:00:30 01-jan-2026) before a.elvo ends (10:01:00 01-JAN-2026); "
         "were the captures given in the right order?\n"},
        {"an earlier year", a, fitheader("12:00:00") + fitdata("23:59:59,31-DEC-2025", "00:00:09,01-JAN-2026"),
         "warning: b.elvo starts (23:59:59 31-DEC-2025) before a.elvo ends (10:01:00 01-JAN-2026); "
         "were the captures given in the right order?\n"},
        {"the same second", a, fitheader("12:00:00") + fitdata("10:01:00,01-Jan-2026", "10:02:00,01-JAN-2026"),
         "warning: b.elvo starts (10:01:00 01-Jan-2026) at the same second as a.elvo ends; readers that key "
         "snapshots by time keep only one of the two\n"},
        {"no dates", fitheader("10:00:00") + fitdata("10:00:00", "10:01:00"),
         fitheader("12:00:00") + fitdata("09:00:00", "09:01:00"), ""},
        {"a date that does not parse", a, fitheader("12:00:00") + fitdata("09:00:00,01-XYZ-2026", "09:01:00"), ""},
    };
    for (const Case &c : cases) {
        Inputs box(c.a, c.b);
        Result r = run(box, {"a.elvo", "b.elvo"});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // Every case expects the same merge whatever it warns about. The original's count of 2
        // becomes 4, the extra's lines before its first ZZZZ line are dropped, and the extra's
        // stamps are raised by 2.
        std::string head = c.a;
        head.replace(head.find("AAA,snapshots,2"), 15, "AAA,snapshots,4");
        std::string data = c.b.substr(c.b.find("ZZZZ,"));
        EXPECT_EQ(r.out, "AAA,note,merged file a.elvo starts here\n" + head +
                             "AAA,note,merged file b.elvo starts here\n" + shifted(data))
            << c.name;
    }
}
