// The selection options run as the tool: the output checked against the
// reference filter applied to the same merge without them, the values the
// tool refuses, and the selection that keeps nothing.

#include "harness.h"
#include "selectref.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <zlib.h>

namespace {

std::string stamp(int n)
{
    char s[16];
    // The four-digit zero padding matches what the reference writes for a renumbered stamp
    // ("%04lld"), so stamp(7) gives "T0007" in both and the outputs can be compared byte for byte.
    std::snprintf(s, sizeof s, "T%04d", n);
    return s;
}

// A capture of `snaps` snapshots `step` minutes apart from day/hour of
// January 2026, numbered from `first`, with a few kinds of data line.
std::string capture(const std::string &host, int day, int hour, int snaps, int step, int first = 1)
{
    // The header holds the AAA lines, a BBBP line and one header line per data kind. Its
    // "AAA,snapshots," line is the one the reference rewrites to the count of kept snapshots.
    std::string s = "AAA,progname,elvo\nAAA,host," + host + "\nAAA,snapshots," + std::to_string(snaps) +
                    "\nBBBP,000,uname\nCPU_ALL,CPU Total,User%\nMEM,Memory MB,free\nTOP,+PID,Time,CPU%\n"
                    "UARG,+Time,PID,Command\n";
    for (int i = 0; i < snaps; i++) {
        // m counts minutes from midnight of `day`, and a whole day's worth moves into d. For c
        // (hour 23, step 10), i = 6 gives m = 1380 + 60 = 1440, so d = 7 and m = 0, written as
        // "00:00:00,07-JAN-2026". No month rollover is made.
        int m = hour * 60 + i * step;
        int d = day + m / (24 * 60);
        m %= 24 * 60;
        char zz[64];
        std::snprintf(zz, sizeof zz, ",%02d:%02d:00,%02d-JAN-2026\n", m / 60, m % 60, d);
        std::string t = stamp(first + i);
        s += "ZZZZ," + t + zz;
        // Each snapshot gets five data lines stamped with its own T number. MEM carries 100 + i,
        // so the MEM lines of different snapshots differ. TOP and BBBP put the stamp third, after
        // a comma at byte 8, which the reference's stamp search (bytes 2 to 15) still finds.
        s += "CPU_ALL," + t + ",1.5\nMEM," + t + "," + std::to_string(100 + i) + "\n";
        s += "TOP,0042," + t + ",0.5\nUARG," + t + ",42,sleep\nBBBP,001," + t + ",x\n";
    }
    return s;
}

// Three days of a capture every 10 minutes in three files; the second
// starts where the first ends, the third overlaps the second's last hour.
const std::string a = capture("alpha", 5, 0, 144, 10);      // 5 Jan 00:00 .. 23:50
const std::string b = capture("alpha", 6, 0, 144, 10);      // 6 Jan
// c starts at 6 Jan 23:00, so its first six snapshots (23:00 to 23:50) share times with b's last
// six. It runs 150 snapshots to 7 Jan 23:50, and its stamps start at T0007 rather than continuing
// b's.
const std::string c = capture("alpha", 6, 23, 150, 10, 7);  // 6 Jan 23:00 on, numbered from 7

struct Case {
    const char *name;
    std::vector<std::string> args; // the selection options
    Refselect ref;
    // Puts "-d" ahead of the selection options and the operands in the command line.
    bool drop = false;   // -d
    // Runs a.elvo alone, and the reference input is then built by alone() instead of by a plain
    // run.
    bool single = false; // the first file alone
};

std::vector<Case> cases()
{
    Refselect window;
    window.since = "2026-01-05 09:00";
    // The T form of the time is given on purpose. The reference keeps only the digits, so this
    // becomes "20260106170000", and the since value pads to "20260105090000".
    window.until = "2026-01-06T17:00:00";
    Refselect dates;
    dates.since = "2026-01-06";
    // A date alone pads to midnight, so this window ends at 7 Jan 00:00:00 exactly and keeps no
    // later snapshot of c.
    dates.until = "2026-01-07";
    Refselect since;
    since.since = "2026-01-06 23:30";
    Refselect every;
    every.every = 7;
    Refselect drop;
    drop.drop = {"TOP", "UARG"};
    Refselect keep;
    keep.keep = {"CPU_ALL", "MEM"};
    // A copy of window with a step and a keep list added, so the case mixes all three selections.
    Refselect all = window;
    all.every = 5;
    all.keep = {"MEM"};
    Refselect late;
    late.since = "2026-01-06 23:20";
    late.every = 3;
    // Each entry pairs the tool's arguments with the Refselect meaning the same thing. The
    // arguments mix the "=value" and separate-word spellings, and repeated or comma-joined --drop
    // values.
    return {
        {"window", {"--since=2026-01-05 09:00", "--until", "2026-01-06T17:00:00"}, window},
        {"dates", {"--since", "2026-01-06", "--until=2026-01-07"}, dates},
        {"sincealone", {"--since=2026-01-06 23:30"}, since},
        {"every", {"--every=7"}, every},
        {"drop", {"--drop=TOP", "--drop", "UARG"}, drop},
        {"keep", {"--keep=CPU_ALL,MEM"}, keep},
        {"all", {"--since=2026-01-05 09:00", "--until=2026-01-06T17:00:00", "--every", "5", "--keep=MEM"}, all},
        {"withd", {"--since=2026-01-06 23:20", "--every=3"}, late, true},
        {"everywithd", {"--every=7"}, every, true},
        {"single", {"--every=7", "--drop=UARG,TOP"}, [] { Refselect o; o.every = 7; o.drop = {"UARG", "TOP"}; return o; }(),
         false, true},
    };
}

std::vector<std::string> operands(const Case &k)
{
    // The single cases run a.elvo alone.
    if (k.single)
        return {"a.elvo"};
    return {"a.elvo", "b.elvo", "c.elvo"};
}

// With select false the command is the plain merge that the reference reads. With it true, the
// same command gains the case's options between -d and the operands.
std::vector<std::string> command(const Case &k, bool select)
{
    std::vector<std::string> args;
    if (k.drop)
        args.push_back("-d");
    if (select)
        args.insert(args.end(), k.args.begin(), k.args.end());
    for (const std::string &o : operands(k))
        args.push_back(o);
    return args;
}

void writeall(const Sandbox &box)
{
    box.write("a.elvo", a);
    box.write("b.elvo", b);
    box.write("c.elvo", c);
}

// The merge of the first file with nothing: its note line, then the file.
std::string alone(const std::string &name, const std::string &content)
{
    return "AAA,note,merged file " + name + " starts here\n" + content;
}

TEST(SelectRun, OutputIsTheReferenceSelectionOfTheMerge)
{
    for (const Case &k : cases()) {
        SCOPED_TRACE(k.name);
        Sandbox box;
        writeall(box);
        std::string merged;
        // The tool refuses one file with no selection (see OneFileNeedsASelection), so the merge
        // of a.elvo alone is built here as its note line followed by the file.
        if (k.single) {
            merged = alone("a.elvo", a);
        } else {
            Result plain = run(box, command(k, false));
            ASSERT_EQ(plain.status, 0) << plain.err;
            merged = plain.out;
        }
        // The reference is applied to the unselected merge, so the tool's selection is checked
        // against the rules applied to its own merge.
        std::string want = selectref(merged, k.ref);
        // Guards against a case whose reference output equals the merge, which would let a tool
        // that ignores the options pass.
        ASSERT_NE(want, merged); // each case selects something
        Result r = run(box, command(k, true));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want);
        // The tool may use temp.elvo, and after a successful run it must be gone.
        EXPECT_FALSE(box.exists("temp.elvo"));
    }
}

// The same with -a, and with -a --in-place: the first file is replaced by
// what standard output would have held, and the others are untouched.
TEST(SelectRun, AppendReplacesTheOriginalBySelection)
{
    for (bool inplace : {false, true}) {
        for (const Case &k : cases()) {
            SCOPED_TRACE(std::string(k.name) + (inplace ? " in place" : ""));
            Sandbox box;
            writeall(box);
            // The expected file content is the standard output of the same command without -a, run
            // in the same sandbox before the -a run changes a.elvo.
            Result want = run(box, command(k, true));
            ASSERT_EQ(want.status, 0) << want.err;
            std::vector<std::string> args = command(k, true);
            args.insert(args.begin(), "-a");
            if (inplace)
                args.insert(args.begin(), "--in-place");
            Result r = run(box, args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(box.read("a.elvo"), want.out);
            EXPECT_EQ(box.read("b.elvo"), b);
            EXPECT_EQ(box.read("c.elvo"), c);
            EXPECT_FALSE(box.exists("temp.elvo"));
        }
    }
}

std::string gzipped(const std::string &text)
{
    // compressBound covers the deflated data. The extra 64 bytes leave room for the gzip header
    // and trailer, so one deflate call with Z_FINISH can write the whole stream.
    uLongf n = compressBound(text.size()) + 64;
    std::string out(n, '\0');
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip wrapper instead of a zlib one.
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // total_out is the number of bytes deflate wrote, so the buffer is trimmed to the gzip stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(SelectRun, CompressedInputsAndStandardInput)
{
    Sandbox box;
    box.write("a.elvo.gz", gzipped(a));
    box.write("b.elvo.gz", gzipped(b));
    Result plain = run(box, {"a.elvo.gz", "b.elvo.gz"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    Refselect o;
    o.since = "2026-01-05 22:00";
    o.until = "2026-01-06 02:00";
    o.drop = {"UARG"};
    Result r = run(box, {"--since=2026-01-05 22:00", "--until=2026-01-06 02:00", "--drop=UARG", "a.elvo.gz", "b.elvo.gz"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, selectref(plain.out, o));

    box.write("b.elvo", b);
    RunOptions in;
    in.stdinpath = box.path("b.elvo");
    // The operand "-" reads standard input, here fed from b.elvo. The expected note line then
    // names "-", as alone("-", b) builds it.
    r = run(box, {"--every=10", "-"}, in);
    EXPECT_EQ(r.status, 0) << r.err;
    Refselect ten;
    ten.every = 10;
    EXPECT_EQ(r.out, selectref(alone("-", b), ten));
}

TEST(SelectRun, VerboseSaysWhatWasKept)
{
    Sandbox box;
    writeall(box);
    // The header lines of the dropped kinds count too.
    Result r = run(box, {"-v", "--every=2", "--drop=TOP,UARG", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Two files of 144 snapshots each with --every=2 keep 144 of 288.
    EXPECT_NE(r.err.find("Kept 144 of 288 snapshots; dropped 145 TOP lines, 145 UARG lines\n"), std::string::npos)
        << r.err;
}

TEST(SelectRun, BadValuesAreRefusedBeforeAnythingIsWritten)
{
    struct Bad {
        std::vector<std::string> args;
        std::string says;
    } bads[] = {
        {{"--since=2026-13-01"}, "--since: \"2026-13-01\" is not a real date and time of the form YYYY-MM-DD[ HH:MM[:SS]]"},
        {{"--until", "yesterday"}, "--until: \"yesterday\" is not a date and time of the form YYYY-MM-DD[ HH:MM[:SS]]"},
        {{"--every=0"}, "--every: \"0\" is not a whole number of 1 or more"},
        {{"--every=x"}, "--every: \"x\" is not a whole number"},
        {{"--drop=TOP,,MEM"}, "--drop: \"TOP,,MEM\" is not a comma-separated list of record kinds"},
        {{"--drop=ZZZZ"}, "names ZZZZ, which is always kept"},
        {{"--keep="}, "--keep: \"\" is not a comma-separated list"},
        {{"--drop=TOP", "--keep=MEM"}, "--drop and --keep exclude each other"},
        {{"--since=2026-01-06", "--until=2026-01-05 23:59"}, "is later than --until"},
    };
    for (const Bad &k : bads) {
        for (bool append : {false, true}) {
            SCOPED_TRACE(k.says + (append ? " -a" : ""));
            Sandbox box;
            writeall(box);
            std::vector<std::string> args = k.args;
            if (append)
                args.insert(args.begin(), "-a");
            args.push_back("a.elvo");
            args.push_back("b.elvo");
            Result r = run(box, args);
            // Refused options end with status 64, both with and without -a. Nothing goes to
            // standard output and both inputs keep their content.
            EXPECT_EQ(r.status, 64);
            EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(box.exists("temp.elvo"));
            EXPECT_EQ(box.read("a.elvo"), a);
            EXPECT_EQ(box.read("b.elvo"), b);
        }
    }
}

TEST(SelectRun, OneFileNeedsASelection)
{
    Sandbox box;
    writeall(box);
    Result r = run(box, {"a.elvo"});
    // A lone file with no selection is refused with status 64, as the bad option values are.
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("this command expects two filenames"), std::string::npos);
    EXPECT_FALSE(box.exists("temp.elvo"));
}

// --every=1 or a window wider than the data keeps every snapshot, and is
// still a selection: one file alone comes out whole behind its note line,
// and two files as their merge.
TEST(SelectRun, ASelectionThatKeepsEverythingIsStillOne)
{
    Sandbox box;
    writeall(box);
    Result plain = run(box, {"a.elvo", "b.elvo"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (std::vector<std::string> options : {std::vector<std::string>{"--every=1"},
                                             {"--since=2026-01-01", "--until=2026-02-01"}, {"--every", "1"}}) {
        SCOPED_TRACE(options[0]);
        std::vector<std::string> args = options;
        args.push_back("a.elvo");
        Result r = run(box, args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The comparison sits in EXPECT_TRUE so that a failure prints only the first 200 bytes of
        // the output, not both whole strings.
        EXPECT_TRUE(r.out == alone("a.elvo", a)) << r.out.substr(0, 200);
        EXPECT_EQ(r.err, "");
        args.push_back("b.elvo");
        r = run(box, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == plain.out);
        EXPECT_FALSE(box.exists("temp.elvo"));
    }
}

TEST(SelectRun, NothingKeptWritesNothing)
{
    for (bool append : {false, true}) {
        SCOPED_TRACE(append ? "-a" : "stdout");
        Sandbox box;
        writeall(box);
        // The window lies wholly after the data, which end on 6 Jan 23:50, so no snapshot is kept.
        std::vector<std::string> args = {"--since=2026-02-01", "--until=2026-02-07 17:00", "a.elvo", "b.elvo"};
        if (append)
            args.insert(args.begin(), "-a");
        Result r = run(box, args);
        // When nothing is kept the status is 65. The message gives the asked window and the data's
        // span, from a's first time to b's last.
        EXPECT_EQ(r.status, 65);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("the selection keeps no snapshot, so nothing is written; the window asked for is "
                             "2026-02-01 to 2026-02-07 17:00; the data cover 00:00:00 05-JAN-2026 to "
                             "23:50:00 06-JAN-2026"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(box.read("a.elvo"), a);
        EXPECT_EQ(box.read("b.elvo"), b);
        EXPECT_FALSE(box.exists("temp.elvo"));
    }
}

} // namespace

namespace {

// An input that ends within a line gets its newline from the merge when
// another input with snapshots follows, kept or not.
TEST(SelectRun, MissingNewlineAtAnInputsEnd)
{
    // a without its final newline, so its last snapshot's last line ends unterminated.
    std::string cut = a.substr(0, a.size() - 1);
    struct Window {
        const char *since, *until;
    } windows[] = {{"2026-01-05 23:50", "2026-01-05 23:50"},
                   {"2026-01-05 23:50", "2026-01-06 00:10"},
                   {"2026-01-05 23:00", "2026-01-05 23:40"}};
    for (const Window &w : windows) {
        SCOPED_TRACE(w.since + std::string(" to ") + w.until);
        Sandbox box;
        box.write("a.elvo", cut);
        box.write("b.elvo", b);
        Result plain = run(box, {"a.elvo", "b.elvo"});
        ASSERT_EQ(plain.status, 0) << plain.err;
        Refselect o;
        o.since = w.since;
        o.until = w.until;
        Result r = run(box, {std::string("--since=") + w.since, std::string("--until=") + w.until, "a.elvo", "b.elvo"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, selectref(plain.out, o));
    }
}

} // namespace

namespace {

// Lines longer than the reader's buffer, in kept and dropped snapshots of
// both inputs, of kept and dropped kinds.
TEST(SelectRun, LinesLongerThanTheBuffer)
{
    // 3 << 20 is 3145728 bytes, a line length the test expects to exceed the reader's buffer.
    std::string longline = filler(3 << 20);
    // Four snapshots an hour apart from 00:00 and four from 04:00, so the two files together cover
    // 5 Jan 00:00 to 07:00 without overlap.
    std::string one = capture("alpha", 5, 0, 4, 60);
    std::string two = capture("alpha", 5, 4, 4, 60);
    // A long TOP line in snapshot 2 and a long MEM line in snapshot 3 of each.
    for (std::string *s : {&one, &two}) {
        // Inserting just before the ZZZZ line of snapshot 3 puts the long line at the end of
        // snapshot 2's body, matching its T0002 stamp.
        size_t at = s->find("ZZZZ,T0003");
        s->insert(at, "TOP,0042,T0002," + longline + "\n");
        at = s->find("ZZZZ,T0004");
        s->insert(at, "MEM,T0003," + longline + "\n");
    }
    Sandbox box;
    box.write("a.elvo", one);
    box.write("b.elvo", two);
    Result plain = run(box, {"a.elvo", "b.elvo"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    struct Pick {
        std::vector<std::string> args;
        Refselect ref;
    } picks[] = {
        {{"--since=2026-01-05 02:00"}, [] { Refselect o; o.since = "2026-01-05 02:00"; return o; }()},
        {{"--every=2"}, [] { Refselect o; o.every = 2; return o; }()},
        {{"--drop=TOP"}, [] { Refselect o; o.drop = {"TOP"}; return o; }()},
        {{"--keep=MEM", "--every=3"}, [] { Refselect o; o.keep = {"MEM"}; o.every = 3; return o; }()},
    };
    for (const Pick &k : picks) {
        SCOPED_TRACE(k.args[0]);
        std::vector<std::string> args = k.args;
        args.push_back("a.elvo");
        args.push_back("b.elvo");
        Result r = run(box, args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string want = selectref(plain.out, k.ref);
        // Sizes are compared first and the strings only through EXPECT_TRUE, so a failure reports
        // two lengths rather than printing megabytes.
        EXPECT_EQ(r.out.size(), want.size());
        EXPECT_TRUE(r.out == want);
    }
}

} // namespace

namespace {

// ZZZZ lines of the original whose time cannot be read, or that have no
// number: the window keeps them, and they take their new number.
TEST(SelectRun, UnreadableTimesAndNumberlessZzzzLines)
{
    std::string one = capture("alpha", 5, 0, 6, 60);
    // The time and date fields of the 02:00 snapshot (T0003) become one field, "bad time". The
    // reference then finds fewer than four fields, reads no time and keeps the snapshot in any
    // window.
    one.replace(one.find("02:00:00,05-JAN-2026"), 20, "bad time");
    // Stripping the number from the 03:00 snapshot's ZZZZ line makes the reference give it the
    // number of the ZZZZ line before it, 3. With every=1 it is the second kept, so the shift is 2
    // - 3 = -1 and "T3" is written as "T0002".
    one.replace(one.find("ZZZZ,T0004"), 10, "ZZZZ,T");
    Sandbox box;
    box.write("a.elvo", one);
    box.write("b.elvo", b);
    Result plain = run(box, {"a.elvo", "b.elvo"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (int every : {1, 2}) {
        SCOPED_TRACE(every);
        Refselect o;
        o.since = "2026-01-05 03:00";
        o.until = "2026-01-06 00:30";
        o.every = every;
        Result r = run(box, {"--since=2026-01-05 03:00", "--until=2026-01-06 00:30", "--every=" + std::to_string(every),
                             "a.elvo", "b.elvo"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, selectref(plain.out, o));
        // The bad-time snapshot is the first one the window keeps, so for both every=1 and every=2
        // it becomes number 1.
        EXPECT_NE(r.out.find("ZZZZ,T0001,bad time\n"), std::string::npos);
    }
}

} // namespace

// A kind named that no input has warns, naming the kinds they have; the
// output is what it would be without the warning, and --strict refuses it.
TEST(SelectRun, KindsThatNoInputHasWarn)
{
    // The listed kinds are those of the data lines. AAA and ZZZZ do not appear.
    const std::string have = "the kinds the inputs have: BBBP, CPU_ALL, MEM, TOP, UARG\n";
    struct Case {
        std::vector<std::string> args;
        std::string err; // empty: no warning
    } cases[] = {
        {{"--keep=CPU,MEM"}, "warning: --keep names a kind CPU that no input has (kinds are told apart by case, and * "
                             "is no wildcard); " + have},
        {{"--keep=CPU*"}, "warning: --keep names a kind CPU* that no input has (kinds are told apart by case, and * "
                          "is no wildcard); " + have},
        {{"--keep=cpu_all", "--keep=NET"}, "warning: --keep names kinds cpu_all, NET that no input has (kinds are "
                                            "told apart by case, and * is no wildcard); " + have},
        {{"--drop=TOP,DISKBUSY"}, "warning: --drop names a kind DISKBUSY that no input has (kinds are told apart by "
                                  "case, and * is no wildcard); " + have},
        {{"--keep=CPU_ALL,UARG"}, ""},
        {{"--drop=TOP,UARG"}, ""},
    };
    for (const Case &c : cases) {
        Sandbox box;
        box.write("a.elvo", a);
        box.write("b.elvo", b);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"a.elvo", "b.elvo"});
        Result r = run(box, args);
        // A kind no input has only warns. The run still succeeds and writes output, and the
        // warning, when there is one, is all of standard error.
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_FALSE(r.out.empty()) << c.args[0];
        args.insert(args.begin(), "--strict");
        Result strict = run(box, args);
        // With --strict, a run that would warn fails with status 65, and one that would not still
        // succeeds with 0.
        EXPECT_EQ(strict.status, c.err.empty() ? 0 : 65) << c.args[0];
    }
}
