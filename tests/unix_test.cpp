// The tool among other command-line tools: --help and --version, standard
// input as an operand, compressed inputs and the ones refused, and the
// progress line on a terminal.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <zlib.h>

namespace {

const std::string original = "AAA,progname,elvo\n"
                             "AAA,snapshots,2\n"
                             "CPU_ALL,CPU Total host,User%,Sys%\n"
                             "ZZZZ,T0001,10:00:00,01-JAN-2026\n"
                             "CPU_ALL,T0001,1.0,2.0\n"
                             "ZZZZ,T0002,10:01:00,01-JAN-2026\n"
                             "CPU_ALL,T0002,1.5,2.0\n";

const std::string extra = "AAA,progname,elvo\n"
                          "AAA,snapshots,1\n"
                          "CPU_ALL,CPU Total host,User%,Sys%\n"
                          "ZZZZ,T0001,11:00:00,01-JAN-2026\n"
                          "CPU_ALL,T0001,3.0,1.0\n";

std::string merged(const std::string &a, const std::string &b)
{
    std::string head = original;
    // Eleven is the length of "snapshots,2", so only the count changes. The result is a note line,
    // the original with its count raised to 3, and a note line for the second name. Then comes the
    // extra's one snapshot, renumbered T0003, with its three header lines left out.
    head.replace(head.find("snapshots,2"), 11, "snapshots,3");
    return "AAA,note,merged file " + a + " starts here\n" + head + "AAA,note,merged file " + b +
           " starts here\nZZZZ,T0003,11:00:00,01-JAN-2026\nCPU_ALL,T0003,3.0,1.0\n";
}

// The literal is split so that the '7' is not read as part of the hex escape. The NUL is appended
// as a one-character string because a literal would end at it.
const std::string xzmagic = "\xfd" "7zXZ" + std::string(1, '\0');
const std::string zstdmagic = "\x28\xb5\x2f\xfd";

// A gzip member holding s; level 0 stores it, so that the member is as long
// as the data.
std::string gzip(const std::string &s, int level = Z_DEFAULT_COMPRESSION)
{
    // 16 + MAX_WBITS asks zlib for a gzip header and trailer instead of a zlib wrapper.
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound gives the largest output for this input, so the single Z_FINISH call below can
    // finish the stream. A smaller buffer would leave deflate short of Z_STREAM_END and throw.
    std::string out(deflateBound(&z, s.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(s.data()));
    // avail_in is a uInt, so inputs must stay below 4 GiB.
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    // Trims the buffer from its upper bound down to the bytes actually written.
    out.resize(z.total_out);
    if (deflateEnd(&z) != Z_OK)
        throw std::runtime_error("deflateEnd failed");
    return out;
}

// A capture of n snapshots numbered from 1 starting at the given hour, with
// lines long enough to cross the tool's buffer.
std::string capture(int n, int hour, bool longline)
{
    std::string s = "AAA,progname,elvo\nAAA,snapshots," + std::to_string(n) +
                    "\nCPU_ALL,CPU Total host,User%,Sys%\nTOP,+PID,Time,%CPU,Command\n";
    for (int i = 1; i <= n; i++) {
        char stamp[64];
        // The stamp buffer holds two strings: the snapshot tag at offset 0, which is at most 8
        // bytes with its NUL for i up to 9999, and the clock at offset 8.
        std::snprintf(stamp, sizeof stamp, "T%04d", i);
        // Minutes and seconds come from i. For example, i = 75 with hour 11 gives T0075 at
        // 11:01:15, and i = 300 with hour 10 gives 10:05:00.
        std::snprintf(stamp + 8, sizeof stamp - 8, "%02d:%02d:%02d", hour, i / 60 % 60, i % 60);
        s += "ZZZZ," + std::string(stamp) + "," + std::string(stamp + 8) + ",01-JAN-2026\n";
        s += "CPU_ALL," + std::string(stamp) + "," + std::to_string(i % 97) + ".5,2.0\n";
        // TOP lines vary between 200 and 499 filler characters with i, so lines do not all fall on
        // the same offsets.
        s += "TOP,1234567," + std::string(stamp) + "," + filler(static_cast<size_t>(200 + i % 300)) + "\n";
        // With n = 250, the single long DISKBUSY line of 1536 << 10 = 1,572,864 filler characters
        // comes after snapshot 125.
        if (longline && i == n / 2)
            s += "DISKBUSY," + std::string(stamp) + "," + filler(1536 << 10) + "\n";
    }
    return s;
}

struct Inputs : Sandbox {
    // Defaults give the small two-snapshot original and one-snapshot extra as a.elvo and b.elvo.
    Inputs(const std::string &a = original, const std::string &b = extra)
    {
        write("a.elvo", a);
        write("b.elvo", b);
    }
};

// Sets only stdinpath, which each caller below points at the file that serves as the run's
// standard input.
RunOptions fromstdin(const std::string &path)
{
    RunOptions o;
    o.stdinpath = path;
    return o;
}

} // namespace

TEST(CommandLine, LongOptionsAndStandardInput)
{
    // rfind(prefix, 0) == 0 checks that the output starts with the prefix. The short -h prints a
    // hint, while --help prints the full usage, which the --help cases then expect verbatim.
    std::string usage = run(Sandbox(), {"-h"}).out;
    ASSERT_EQ(usage.rfind("Hint: ", 0), 0u);
    std::string help = run(Sandbox(), {"--help"}).out;
    ASSERT_EQ(help.rfind("Usage: zazovozev ", 0), 0u);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string in;  // standard input, when given
        int status;
        std::string out;
        std::string err; // exactly, or as a part when it starts with '*'
        std::string a;   // a.elvo afterwards
    } cases[] = {
        {"long forms of the letters", {"--verbose", "--append", "--drop-overlap", "a.elvo", "b.elvo"}, "", 0,
         "First file has 2 snapshots in 7 lines\nSkipped 3 header lines in second file\n"
         "Out of 4 lines, converted 1 lines, last snapshot was 3\n"
         "Output placed back in a.elvo\n",
         "", merged("a.elvo", "b.elvo")},
        {"--help", {"--help"}, "", 0, help, "", original},
        {"--help before operands", {"--help", "a.elvo", "b.elvo"}, "", 0, help, "", original},
        {"--version", {"a.elvo", "--version", "b.elvo"}, "", 0, "zazovozev " ZAZOVOZEV_VERSION "\n", "", original},
        {"an unknown long option", {"--frobnicate", "a.elvo", "b.elvo"}, "", 64, "",
         "*unrecognized option '--frobnicate'\nTry 'zazovozev --help'.\n", original},
        {"original from standard input", {"-", "b.elvo"}, original, 0, merged("-", "b.elvo"), "", original},
        {"extra from standard input", {"-v", "a.elvo", "-"}, extra, 0, merged("a.elvo", "-"),
         "First file has 2 snapshots in 7 lines\nSkipped 3 header lines in second file\n"
         "Out of 4 lines, converted 1 lines, last snapshot was 3\n",
         original},
        {"extra from standard input under -a", {"-a", "a.elvo", "-"}, extra, 0, "", "", merged("a.elvo", "-")},
        {"a file named -", {"a.elvo", "./-"}, "", 0, merged("a.elvo", "./-"), "", original},
        {"original from standard input under -a", {"-a", "-", "b.elvo"}, original, 75, "",
         "-a cannot write into standard input; leave out -a and redirect standard output instead\nfile: \"-\"\n",
         original},
        {"standard input twice", {"-", "-"}, original, 75, "",
         "standard input can be read only once, but \"-\" is given more than once\nfile: \"-\"\n", original},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh sandbox, so a.elvo starts as the original and no earlier output
        // is seen.
        Inputs box;
        // A real file named "-" holds the extra, so "./-" reads that file while a bare "-" reads
        // standard input. The "a file named -" case proves the two are told apart.
        box.write("-", extra);
        box.write("stdin", c.in);
        Result r = run(box, c.args, fromstdin(box.path("stdin")));
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        expectmessage(r.err, c.err, c.name);
        // Only the -a cases that succeed change a.elvo. Every refused or printing case must leave
        // the original as it was.
        EXPECT_EQ(box.read("a.elvo"), c.a) << c.name;
        EXPECT_FALSE(box.exists("temp.elvo")) << c.name;
    }
}

TEST(Compressed, MergeIsTheSameAsFromThePlainFiles)
{
    // The extra's long line of about 1.5 MiB is longer than the 1 MiB middle member, so the cuts
    // cannot both sit between lines.
    const std::string a = capture(300, 10, false), b = capture(250, 11, true);
    // Members that split lines, as when compressed pieces are concatenated.
    const size_t cut1 = 1000, cut2 = cut1 + (1 << 20);
    // Three gzip members, the middle one at level 1, concatenated so the tool must read on past
    // each member's end.
    const std::string members =
        gzip(b.substr(0, cut1)) + gzip(b.substr(cut1, cut2 - cut1), 1) + gzip(b.substr(cut2));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string a, b, in; // in: standard input
    } cases[] = {
        {"compressed original", {"-v", "a.elvo", "b.elvo"}, gzip(a), b, ""},
        {"compressed extra", {"-v", "a.elvo", "b.elvo"}, a, gzip(b), ""},
        {"both, the extra in three members", {"a.elvo", "b.elvo"}, gzip(a), members, ""},
        {"compressed extra from standard input", {"a.elvo", "-"}, a, "", gzip(b)},
        {"compressed extra under -a", {"-av", "a.elvo", "b.elvo"}, a, gzip(b, 9), ""},
    };
    for (const Case &c : cases) {
        // Both sandboxes get the same plain a and b. The packed one swaps in the compressed form
        // the case names, so the two runs should be indistinguishable.
        Inputs plain(a, b), packed(c.a, c.b);
        plain.write("stdin", b);
        packed.write("stdin", c.in);
        Result want = run(plain, c.args, fromstdin(plain.path("stdin")));
        Result got = run(packed, c.args, fromstdin(packed.path("stdin")));
        ASSERT_EQ(want.status, 0) << c.name;
        // A sanity check on the plain run: standard output plus a.elvo together must exceed both
        // inputs less 1 MiB. A run that lost the 1.5 MiB line would fail this.
        ASSERT_GT(want.out.size() + plain.read("a.elvo").size(), a.size() + b.size() - (1 << 20)) << c.name;
        EXPECT_EQ(got.status, 0) << c.name;
        EXPECT_EQ(got.err, want.err) << c.name;
        // EXPECT_TRUE on == reports no values on failure, and these outputs run to megabytes.
        EXPECT_TRUE(got.out == want.out) << c.name;
        // Matches "-a" and bundled forms such as "-av".
        bool append = c.args[0].rfind("-a", 0) == 0;
        // Under -a, the compressed run must write the same merge into a.elvo as the plain run.
        // Otherwise a.elvo keeps the case's own content byte for byte, compressed or not.
        EXPECT_TRUE(packed.read("a.elvo") == (append ? plain.read("a.elvo") : c.a)) << c.name;
        EXPECT_FALSE(packed.exists("temp.elvo")) << c.name;
    }
}

// Through a pipe, the first bytes that tell a compressed input may come in
// more than one read.
TEST(Compressed, MagicBytesSplitAcrossReadsOfAPipe)
{
    struct Case {
        const char *name;
        std::string script; // $A and $B name the original's and the extra's content
        std::string out;    // of the plain files
    } cases[] = {
        {"extra from standard input, cut after one byte",
         "{ head -c 1 $B; sleep 0.3; tail -c +2 $B; } | \"$Z\" a.elvo -", merged("a.elvo", "-")},
        {"extra from a named pipe, cut after one byte",
         "rm -f f && mkfifo f && { { head -c 1 $B; sleep 0.3; tail -c +2 $B; } > f & } && \"$Z\" a.elvo f",
         merged("a.elvo", "f")},
        {"original from standard input, cut after one byte",
         "{ head -c 1 $A; sleep 0.3; tail -c +2 $A; } | \"$Z\" - b.elvo", merged("-", "b.elvo")},
    };
    for (const Case &c : cases) {
        Inputs box;
        box.write("a.gz", gzip(original));
        box.write("b.gz", gzip(extra));
        // The same script runs first over the plain files and then over their gzip forms. Both
        // runs must produce the same merge, and the compressed one must print nothing on standard
        // error.
        Result plain = runshell(box, "A=a.elvo B=b.elvo; " + c.script);
        EXPECT_EQ(plain.status, 0) << c.name;
        EXPECT_EQ(plain.out, c.out) << c.name;
        Result packed = runshell(box, "A=a.gz B=b.gz; " + c.script);
        EXPECT_EQ(packed.status, 0) << c.name;
        EXPECT_EQ(packed.err, "") << c.name;
        EXPECT_EQ(packed.out, c.out) << c.name;
    }
}

TEST(Failures, CompressedAndRefusedInputs)
{
    const std::string gzextra = gzip(extra), gzoriginal = gzip(original);
    std::string badcheck = gzextra;
    // A gzip trailer is the CRC-32 followed by the 4-byte length. Eight bytes from the end is
    // therefore the CRC's first byte, and XOR with 0x55 spoils it without changing the size.
    badcheck[badcheck.size() - 8] ^= 0x55; // the trailer's CRC-32
    std::string badoriginal = gzoriginal;
    badoriginal[badoriginal.size() - 8] ^= 0x55;
    const std::string truncated = "failed to read extra data file: truncated gzip data (the stream ends before "
                                  "its end marker)\nfile: \"b.elvo\"\n";
    const std::string xz = "failed to read extra data file: truncated xz data (the stream ends before its end "
                           "marker)\n";
    const std::string zstd = "truncated zstd data (the stream ends before the end of its frame)\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string a, b, in;
        std::string err;
        bool temp; // temp.elvo is left behind: under -a, which keeps what it had merged
    } cases[] = {
        {"extra cut before its trailer", {"a.elvo", "b.elvo"}, original, gzextra.substr(0, gzextra.size() - 8), "",
         truncated, false},
        {"extra cut in the middle, under -a", {"-a", "a.elvo", "b.elvo"}, original,
         gzextra.substr(0, gzextra.size() / 2), "", truncated, true},
        {"nothing but the magic", {"a.elvo", "b.elvo"}, original, "\x1f\x8b", "", truncated, false},
        {"extra's check value wrong", {"-a", "a.elvo", "b.elvo"}, original, badcheck, "",
         "failed to read extra data file: damaged gzip data (incorrect data check, at byte 121 of the file)\n"
         "file: \"b.elvo\"\n",
         true},
        {"original's check value wrong", {"a.elvo", "b.elvo"}, badoriginal, extra, "",
         "failed to read original file: damaged gzip data (incorrect data check, at byte 133 of the file)\n"
         "file: \"a.elvo\"\n",
         false},
        {"bytes after the last member", {"a.elvo", "b.elvo"}, original, gzextra + "AAA,more\n", "",
         "failed to read extra data file: damaged gzip data (incorrect header check, at byte 127 of the file)\n"
         "file: \"b.elvo\"\n",
         false},
        {"compressed original under -a", {"-a", "a.elvo", "b.elvo"}, gzoriginal, extra, "",
         "-a writes a compressed original back only as gzip, into a name that ends in .gz; leave out -a "
         "and redirect standard output to a new file instead\nfile: \"a.elvo\"\n",
         false},
        {"xz extra cut short, under -a", {"-a", "a.elvo", "b.elvo"}, original, xzmagic + "rest", "",
         xz + "file: \"b.elvo\"\n", true},
        {"zstd original cut short", {"a.elvo", "b.elvo"}, zstdmagic, extra, "",
         "failed to read original file: " + zstd + "file: \"a.elvo\"\n", false},
        {"zstd extra from standard input, damaged", {"a.elvo", "-"}, original, extra,
         zstdmagic + std::string(24, '\x08'),
         "failed to read extra data file: damaged zstd data (Unsupported frame parameter)\nfile: \"-\"\n", false},
    };
    for (const Case &c : cases) {
        Inputs box(c.a, c.b);
        box.write("stdin", c.in);
        Result r = run(box, c.args, fromstdin(box.path("stdin")));
        // Every refused input ends with status 75, empty standard output, and a.elvo unchanged,
        // even under -a.
        EXPECT_EQ(r.status, 75) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(box.exists("temp.elvo"), c.temp) << c.name;
        EXPECT_EQ(box.read("a.elvo"), c.a) << c.name;
    }
}

namespace {

// What a terminal shows after the bytes written to it: carriage returns go
// back to the start of the line, and trailing blanks are not seen.
std::string screen(const std::string &shown)
{
    std::vector<std::string> rows(1);
    size_t col = 0;
    for (char c : shown) {
        // A carriage return only moves the column. Later characters overwrite the row, so "abc\rX"
        // shows as "Xbc".
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            // A newline starts a new, empty row. A message ending in "\n" therefore leaves an
            // empty last row, and the result ends in "\n" as the expected messages do.
            rows.emplace_back();
            col = 0;
        } else {
            std::string &row = rows.back();
            // Writing past the end of the row pads the gap with blanks, as a terminal would show
            // them.
            if (row.size() <= col)
                row.resize(col + 1, ' ');
            row[col++] = c;
        }
    }
    std::string out;
    for (size_t i = 0; i < rows.size(); i++) {
        // find_last_not_of returns npos for a row of blanks only; npos + 1 wraps to 0, so such a
        // row becomes empty. A progress line overwritten with blanks thus vanishes.
        out += rows[i].substr(0, rows[i].find_last_not_of(' ') + 1);
        if (i + 1 < rows.size())
            out += '\n';
    }
    return out;
}

RunOptions onterminal()
{
    RunOptions o;
    o.terminal = true;
    return o;
}

// The extra file through a pipe in two parts with a pause between them, so
// that the run lasts more than a second. The first part is larger than a
// pipe holds, so the pause starts only once the tool is reading.
const char slowpipe[] = "{ head -c 262144 b.elvo; sleep 1.2; tail -c +262145 b.elvo; } | \"$Z\" a.elvo - > out";

} // namespace

TEST(Progress, ShownOnATerminalAfterASecondAndClearedBeforeEveryMessage)
{
    const std::string a = capture(300, 10, false), b = capture(1500, 11, false);
    // Both halves of the slow pipe must be large: the first fills the 262,144-byte head, and the
    // rest still has to arrive after the 1.2 s pause.
    ASSERT_GT(b.size(), 262144u * 2);
    const std::string early = capture(1500, 9, false);
    struct Case {
        const char *name;
        std::string b;
        std::string err;
    } cases[] = {
        {"a clean merge", b, ""},
        {"a warning at the end of the extra", early,
         "warning: - starts (09:00:01 01-JAN-2026) before a.elvo ends (10:05:00 01-JAN-2026); were the captures "
         "given in the right order?\n"},
        {"a truncated stream", gzip(b, 0).substr(0, b.size() - 100),
         "failed to read extra data file: truncated gzip data (the stream ends before its end marker)\n"
         "file: \"-\"\n"},
    };
    for (const Case &c : cases) {
        Inputs box(a, c.b);
        Result r = runshell(box, slowpipe, onterminal());
        // The progress line is drawn from the start of the line, after a carriage return.
        EXPECT_NE(r.err.find("\rreading standard input: "), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(" MB/s"), std::string::npos) << c.name;
        // Once overwrites are resolved, only the messages may remain visible, so the progress line
        // must have been blanked out before each one.
        EXPECT_EQ(screen(r.err), c.err) << c.name << ": " << r.err;
        if (c.err.empty()) {
            // The slow run's output file must equal that of an ordinary run reading b.elvo from
            // standard input.
            EXPECT_TRUE(box.read("out") == run(box, {"a.elvo", "-"}, fromstdin(box.path("b.elvo"))).out) << c.name;
        }
    }
}

TEST(Progress, NeverOnARedirectedStandardErrorNorInTheFirstSecond)
{
    Inputs box(capture(300, 10, false), capture(1500, 9, false));
    const std::string warning = "warning: - starts (09:00:01 01-JAN-2026) before a.elvo ends (10:05:00 "
                                "01-JAN-2026); were the captures given in the right order?\n";
    // Standard error is not a terminal here, so only the warning appears, even though the run
    // lasts past a second.
    Result slow = runshell(box, slowpipe);
    EXPECT_EQ(slow.status, 0);
    EXPECT_EQ(slow.err, warning);
    // On a terminal but without the pipe's pause, the run ends before a second has passed, so no
    // progress line is drawn.
    Result quick = run(box, {"a.elvo", "-"}, [&] {
        RunOptions o = onterminal();
        o.stdinpath = box.path("b.elvo");
        return o;
    }());
    EXPECT_EQ(quick.status, 0);
    // The terminal ends each line with a carriage return.
    EXPECT_EQ(quick.err, warning.substr(0, warning.size() - 1) + "\r\n");
}

// An input that arrives slowly shows the count growing on the line, not the
// first count again and again.
TEST(Progress, TheCountFollowsTheInput)
{
    const std::string b = capture(4000, 11, false);
    // The 1.2 s pause and the two 0.7 s pauses fall after 300,000, 600,000 and 900,000 bytes, so
    // the input must be longer than the last of these.
    ASSERT_GT(b.size(), 1200000u);
    Inputs box(capture(300, 10, false), b);
    Result r = runshell(box,
                        "{ head -c 300000 b.elvo; sleep 1.2; tail -c +300001 b.elvo | head -c 300000; sleep 0.7; "
                        "tail -c +600001 b.elvo | head -c 300000; sleep 0.7; tail -c +900001 b.elvo; } | "
                        "\"$Z\" a.elvo - > out",
                        onterminal());
    EXPECT_EQ(r.status, 0);
    const std::string label = "\rreading standard input: ";
    std::vector<std::string> counts;
    // Collects each distinct count written after the label, up to " MB". A count that grows shows
    // up as at least two different values.
    for (size_t at = r.err.find(label); at != std::string::npos; at = r.err.find(label, at + 1)) {
        size_t from = at + label.size();
        std::string count = r.err.substr(from, r.err.find(" MB", from) - from);
        if (std::find(counts.begin(), counts.end(), count) == counts.end())
            counts.push_back(count);
    }
    EXPECT_GE(counts.size(), 2u) << r.err;
    EXPECT_EQ(screen(r.err), "");
    EXPECT_TRUE(box.read("out") == run(box, {"a.elvo", "-"}, fromstdin(box.path("b.elvo"))).out);
}

// The share of a file read so far, for a plain and a compressed extra file:
// each read of it is held up by 0.4 s, so that the line is drawn after each.
// The share rises from above 0 % to 100 %, never past it; for the compressed
// file it is of the compressed bytes.
TEST(Progress, ThePercentageOfAFileFollowsItsReads)
{
    // system returns nonzero when strace cannot be run, and the test is skipped rather than
    // failed.
    if (system("strace -V > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    const std::string plain = capture(8000, 11, false);
    ASSERT_GT(plain.size(), 3u << 20);
    // Stored, not compressed: six reads of the compressed file.
    const std::string packed = gzip(capture(2000, 11, false), 0);
    // Over five blocks of 128 KiB, 655,360 bytes, so at least six reads if each read takes 128
    // KiB.
    ASSERT_GT(packed.size(), 5u * (128 << 10));
    for (const std::string &b : {plain, packed}) {
        Inputs box(capture(300, 10, false), b);
        // -P limits tracing to b.elvo, and delay_exit=400000 holds each of its reads for 0.4 s.
        // Leak detection is turned off for the traced run because LeakSanitizer does not run under
        // a tracer.
        Result r = runshell(box, "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -P \"$PWD/b.elvo\" -e trace=read "
                                 "-e inject=read:delay_exit=400000 \"$Z\" a.elvo b.elvo > out",
                            onterminal());
        EXPECT_EQ(r.status, 0);
        const std::string label = "\rreading b.elvo: ";
        std::vector<int> shares;
        for (size_t at = r.err.find(label); at != std::string::npos; at = r.err.find(label, at + 1)) {
            // The share is the number between ", " and '%' after the label.
            size_t comma = r.err.find(", ", at + label.size()), percent = r.err.find('%', comma);
            ASSERT_NE(percent, std::string::npos) << r.err;
            // std::stoi throws if no digits are found there, which fails the test.
            shares.push_back(std::stoi(r.err.substr(comma + 2, percent - comma - 2)));
        }
        ASSERT_GE(shares.size(), 3u) << r.err;
        // The first share must be nonzero yet below half, so the line was drawn early, not only at
        // the end.
        EXPECT_GT(shares.front(), 0) << r.err;
        EXPECT_LT(shares.front(), 50) << r.err;
        // Shares never go down, and the last is exactly 100.
        EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end())) << r.err;
        EXPECT_EQ(shares.back(), 100) << r.err;
        EXPECT_EQ(screen(r.err), "");
    }
}
