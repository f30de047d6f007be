// Archives kept compressed: an output named *.gz is written as gzip members
// that zcat, Python and the tool itself read back as the plain bytes; a day
// appended to it gives what the plain archive gets, also when a run is
// killed at any system call and run again; a window out of it is what a full
// read gives; gzip files of other makings are converted once, damaged ones
// refused with nothing changed. And inputs compressed with xz and zstd.

#include "harness.h"

#include <gtest/gtest.h>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

// Day d's capture of host `host`: n snapshots a minute apart, with lines of
// some variety so that a day spans several members.
std::string day(int d, int n, const std::string &host = "web1")
{
    std::string s = "AAA,progname,elvo\nAAA,host," + host + "\nAAA,snapshots," + std::to_string(n) +
                    "\nCPU_ALL,CPU Total " + host + ",User%,Sys%\nTOP,+PID,Time,%CPU,Command\n";
    char date[32];
    std::snprintf(date, sizeof date, "%02d-JAN-2026", d);
    for (int i = 1; i <= n; i++) {
        char zzzz[96];
        int at = i * (86399 / n);
        std::snprintf(zzzz, sizeof zzzz, "ZZZZ,T%04d,%02d:%02d:%02d,%s\n", i, at / 3600, at / 60 % 60, at % 60, date);
        s += zzzz;
        std::string t = "T" + std::string(4 - std::min<size_t>(4, std::to_string(i).size()), '0') + std::to_string(i);
        s += "CPU_ALL," + t + "," + std::to_string((i * 37 + d) % 97) + ".5,2." + std::to_string(i % 10) + "\n";
        for (int p = 0; p < 8; p++)
            s += "TOP," + std::to_string(1000 + p * 17 + d) + "," + t + "," + std::to_string((i * p + d) % 100) +
                 "." + std::to_string((i * 2654435761u + p * 40503u + d) % 100000) + ",proc" + std::to_string(p) + "\n";
    }
    return s;
}

std::string gzipped(const std::string &s)
{
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&z, s.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string xzed(const std::string &s)
{
    std::string out(lzma_stream_buffer_bound(s.size()), '\0');
    size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t *>(s.data()), s.size(),
                                reinterpret_cast<uint8_t *>(out.data()), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("xz failed");
    out.resize(pos);
    return out;
}

std::string zstded(const std::string &s)
{
    std::string out(ZSTD_compressBound(s.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3);
    if (ZSTD_isError(n))
        throw std::runtime_error("zstd failed");
    out.resize(n);
    return out;
}

// What a reader makes of a file in the sandbox: its text, or "" when it fails.
std::string zcat(const Sandbox &box, const std::string &name)
{
    Result r = runshell(box, "zcat " + name);
    return r.status == 0 ? r.out : "";
}

std::string pythongzip(const Sandbox &box, const std::string &name)
{
    Result r = runshell(box, "python3 -c 'import gzip,sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())' " +
                                 name);
    return r.status == 0 ? r.out : "";
}

// The text of each gzip member of a file, by Python's zlib.
std::vector<size_t> membersizes(const Sandbox &box, const std::string &name)
{
    Result r = runshell(box, "python3 -c '\n"
                             "import sys, zlib\n"
                             "d = open(sys.argv[1], \"rb\").read()\n"
                             "while d:\n"
                             "    o = zlib.decompressobj(31)\n"
                             "    print(len(o.decompress(d)))\n"
                             "    d = o.unused_data\n"
                             "' " + name);
    std::vector<size_t> sizes;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
        sizes.push_back(std::stoul(l));
    return sizes;
}

std::string renamed(std::string s, const std::string &from, const std::string &to)
{
    std::string a = "merged file " + from + " starts", b = "merged file " + to + " starts";
    for (size_t p = s.find(a); p != std::string::npos; p = s.find(a, p + b.size()))
        s.replace(p, a.size(), b);
    return s;
}

bool havepython()
{
    return system("python3 -c 'import gzip' > /dev/null 2>&1") == 0;
}

bool havestrace()
{
    return system("strace -V > /dev/null 2>&1") == 0;
}

struct Days : Sandbox {
    explicit Days(int n, int snapshots = 40)
    {
        for (int d = 1; d <= n; d++)
            write("d" + std::to_string(d) + ".elvo", day(d, snapshots));
    }
    // What no run should leave: a record, a new file.
    std::vector<std::string> strays() const
    {
        std::vector<std::string> found;
        for (const auto &e : std::filesystem::directory_iterator(dir)) {
            std::string n = e.path().filename();
            if (n.find(".zazovozev-") != std::string::npos || n == "temp.elvo")
                found.push_back(n);
        }
        return found;
    }
};

} // namespace

// Each way of writing a compressed file gives, through every reader, the
// bytes the same run writes to a plain file, in members of at most 64 KiB of
// text, not much larger than gzip makes of them.
TEST(GzipArchive, WrittenCompressedIsReadBackWhole)
{
    if (!havepython())
        GTEST_SKIP() << "python3 is not installed";
    struct Case {
        const char *name;
        std::string setup;           // shell commands before the run
        std::string gz, plain;       // the run writing compressed, and plainly
        std::string gzfile, plainfile;
    } cases[] = {
        {"-o, two days", "", "-o a.gz d1.elvo d2.elvo", "-o a.elvo d1.elvo d2.elvo", "a.gz", "a.elvo"},
        {"-o with a selection", "", "--every=3 --drop=TOP -o a.gz d1.elvo d2.elvo d3.elvo",
         "--every=3 --drop=TOP -o a.elvo d1.elvo d2.elvo d3.elvo", "a.gz", "a.elvo"},
        {"%h template", "mkdir gz plain", "-o 'gz/%h.elvo.gz' d1.elvo d2.elvo d3.elvo",
         "-o 'plain/%h.elvo' d1.elvo d2.elvo d3.elvo", "gz/web1.elvo.gz", "plain/web1.elvo"},
        {"-a onto a plain file named .gz", "cp d1.elvo a.gz && cp d1.elvo a.elvo", "-a a.gz d2.elvo",
         "-a a.elvo d2.elvo", "a.gz", "a.elvo"},
    };
    for (const Case &c : cases) {
        Days box(3, 400);
        ASSERT_EQ(runshell(box, c.setup).status, 0) << c.name;
        Result gz = runshell(box, "\"$Z\" " + c.gz), plain = runshell(box, "\"$Z\" " + c.plain);
        ASSERT_EQ(plain.status, 0) << c.name << plain.err;
        EXPECT_EQ(gz.status, 0) << c.name << gz.err;
        std::string want = renamed(box.read(c.plainfile), c.plainfile, c.gzfile);
        ASSERT_GT(want.size(), 20000u) << c.name;
        EXPECT_TRUE(zcat(box, c.gzfile) == want) << c.name;
        EXPECT_TRUE(pythongzip(box, c.gzfile) == want) << c.name;
        EXPECT_EQ(runshell(box, "gzip -t " + c.gzfile).status, 0) << c.name;
        // The tool reads it as it reads the plain file.
        Result back = runshell(box, "\"$Z\" --every=1 " + c.gzfile);
        Result ref = runshell(box, "\"$Z\" --every=1 " + c.plainfile);
        EXPECT_EQ(back.status, 0) << c.name << back.err;
        EXPECT_TRUE(renamed(back.out, c.gzfile, c.plainfile) == ref.out) << c.name;
        std::vector<size_t> members = membersizes(box, c.gzfile);
        EXPECT_GT(members.size(), want.size() / 65536 + 1) << c.name;
        for (size_t n : members)
            EXPECT_LE(n, size_t{65536}) << c.name;
        double size = static_cast<double>(box.read(c.gzfile).size()), whole = static_cast<double>(gzipped(want).size());
        EXPECT_LE(size, 1.15 * whole) << c.name;
    }
}

// Day after day, -a onto the compressed archive gives what it gives onto the
// plain one, appended at the end: of the old file's bytes only the count
// member changes, also when the count gains a digit (9 snapshots, then 12).
TEST(GzipArchive, AppendedDayByDayIsThePlainArchive)
{
    for (int snapshots : {3, 300}) {
        Days box(6, snapshots);
        ASSERT_EQ(runshell(box, "\"$Z\" -o a.gz d1.elvo d2.elvo && \"$Z\" -o a.elvo d1.elvo d2.elvo").status, 0);
        // The first -a puts the note line naming the archive in: a rewrite.
        for (int d = 3; d <= 6; d++) {
            std::string before = box.read("a.gz"), dn = "d" + std::to_string(d) + ".elvo";
            Result r = runshell(box, "\"$Z\" -av a.gz " + dn);
            ASSERT_EQ(r.status, 0) << d << r.err;
            ASSERT_EQ(runshell(box, "\"$Z\" -a a.elvo " + dn).status, 0);
            EXPECT_TRUE(zcat(box, "a.gz") == renamed(box.read("a.elvo"), "a.elvo", "a.gz")) << d;
            EXPECT_EQ(runshell(box, "gzip -t a.gz").status, 0) << d;
            if (d == 3) {
                // Appended where it is: a hard link to it sees every day.
                ASSERT_EQ(runshell(box, "ln a.gz a.link").status, 0);
                continue;
            }
            EXPECT_NE(r.out.find("Output appended to a.gz"), std::string::npos) << d << r.out;
            std::string after = box.read("a.gz");
            ASSERT_GT(after.size(), before.size()) << d;
            size_t changed = 0, first = std::string::npos;
            for (size_t i = 0; i < before.size(); i++)
                if (before[i] != after[i]) {
                    changed++;
                    first = std::min(first, i);
                }
            EXPECT_LE(changed, 101u) << d;
            EXPECT_TRUE(changed == 0 || first < 65536) << d;
        }
        EXPECT_TRUE(box.read("a.link") == box.read("a.gz")) << snapshots;
        EXPECT_EQ(box.strays(), std::vector<std::string>{}) << snapshots;
    }
}

// A compressed append killed before any of its system calls, then run again:
// the archive is what the command gives, whole and checked, never torn.
TEST(GzipArchive, KillAtEachCallThenTheSameCommand)
{
    if (!havestrace())
        GTEST_SKIP() << "strace is not installed";
    Days base(4, 30);
    ASSERT_EQ(runshell(base, "\"$Z\" -o a.gz d1.elvo d2.elvo && \"$Z\" -a a.gz d3.elvo").status, 0);
    const std::string start = base.read("a.gz");
    auto make = [&start]() {
        auto box = std::make_unique<Days>(4, 30);
        box->write("a.gz", start);
        return box;
    };
    auto text = [](const Sandbox &b) { return zcat(b, "a.gz"); };
    auto once = make();
    ASSERT_EQ(runshell(*once, "\"$Z\" -a a.gz d4.elvo").status, 0);
    const std::string done = text(*once);
    ASSERT_EQ(runshell(*once, "\"$Z\" -a a.gz d4.elvo").status, 0);
    const std::string twice = text(*once);
    ASSERT_NE(done, twice);
    auto calls = systemcalls(*make(), "-a a.gz d4.elvo");
    ASSERT_GT(calls.size(), 30u);
    int putback = 0;
    for (const auto &[name, nth] : calls) {
        std::string where = name + " #" + std::to_string(nth);
        auto box = make();
        runshell(*box, "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e trace=" + name + " -e inject=" + name +
                           ":signal=KILL:when=" + std::to_string(nth) + " \"$Z\" -a a.gz d4.elvo");
        Result r = runshell(*box, "\"$Z\" -a a.gz d4.elvo");
        EXPECT_EQ(r.status, 0) << where << ": " << r.err;
        putback += r.err.find("from the record beside it") != std::string::npos;
        std::string now = text(*box);
        EXPECT_TRUE(now == done || now == twice) << where;
        EXPECT_EQ(runshell(*box, "gzip -t a.gz").status, 0) << where;
        EXPECT_EQ(box->strays(), std::vector<std::string>{}) << where;
    }
    EXPECT_GT(putback, 0);
}

// --since and --until on a compressed archive write what they write on the
// plain one, reading only what the window needs; so does --list, which
// reads the two ends.
TEST(GzipArchive, WindowIsTheFullRead)
{
    Days box(5, 300);
    ASSERT_EQ(runshell(box, "\"$Z\" -o a.gz d1.elvo d2.elvo d3.elvo d4.elvo d5.elvo && "
                            "\"$Z\" -o a.elvo d1.elvo d2.elvo d3.elvo d4.elvo d5.elvo")
                  .status,
              0);
    for (std::string window : {"--since='2026-01-02 00:00' --until='2026-01-02 23:59'", "--since='2026-01-05 01:00'",
                               "--until='2026-01-01 02:00'", "--since='2026-01-03 04:30' --until='2026-01-04 00:10'"}) {
        Result gz = runshell(box, "\"$Z\" " + window + " a.gz"), plain = runshell(box, "\"$Z\" " + window + " a.elvo");
        ASSERT_EQ(plain.status, 0) << window << plain.err;
        EXPECT_EQ(gz.status, 0) << window << gz.err;
        EXPECT_GT(plain.out.size(), 1000u) << window;
        EXPECT_TRUE(renamed(gz.out, "a.gz", "a.elvo") == plain.out) << window;
    }
    // A day out of twelve: the members outside it are not read, whatever
    // their bytes. Those of the first and the last days' middles are made
    // garbage, which a full read refuses.
    Days year(12, 3000);
    ASSERT_EQ(runshell(year, "for a in a.gz a.elvo; do cp d1.elvo $a && for d in d?.elvo d??.elvo; do "
                             "[ $d = d1.elvo ] || \"$Z\" -a $a $d || exit 1; done; done")
                  .status,
              0);
    const std::string day6 = "--since='2026-01-06 00:00' --until='2026-01-06 23:59' ";
    Result whole = runshell(year, "\"$Z\" " + day6 + "a.elvo");
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::string archive = year.read("a.gz");
    const size_t twelfth = archive.size() / 12;
    for (size_t at : {twelfth + twelfth / 2, 10 * twelfth + twelfth / 2})
        for (size_t i = at; i < at + 2000; i++)
            archive[i] = 'x';
    year.write("a.gz", archive);
    EXPECT_EQ(runshell(year, "\"$Z\" --every=1 a.gz").status, 75);
    Result part = runshell(year, "\"$Z\" " + day6 + "a.gz");
    EXPECT_EQ(part.status, 0) << part.err;
    EXPECT_TRUE(renamed(part.out, "a.gz", "a.elvo") == whole.out);
    // A window outside the data: the same message, with the span the whole
    // archive covers.
    for (std::string window : {"--since='2026-02-01 00:00'", "--until='2025-12-01 00:00'"}) {
        Result gz = runshell(year, "\"$Z\" " + window + " a.gz");
        Result plain = runshell(year, "\"$Z\" " + window + " a.elvo");
        EXPECT_EQ(plain.status, 65) << window;
        EXPECT_EQ(gz.status, plain.status) << window;
        EXPECT_EQ(gz.err, plain.err) << window;
    }
    // --list reads its two ends only: what it says is the plain file's, in
    // less than 1 MiB of reads.
    Result listed = runshell(year, "\"$Z\" -l a.gz | sed 's/^a.gz\t/a.elvo\t/'"),
           listplain = runshell(year, "\"$Z\" -l a.elvo");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, listplain.out);
    if (havestrace()) {
        Result traced = runshell(year, "ASAN_OPTIONS=detect_leaks=0 strace -e trace=read,pread64 -o trace \"$Z\" -l "
                                       "a.gz > /dev/null && sed -n 's/.*= \\([0-9]*\\)$/\\1/p' trace | "
                                       "awk '{s += $1} END {print s + 0}'");
        ASSERT_EQ(traced.status, 0) << traced.err;
        EXPECT_LT(std::stol(traced.out), 1L << 20) << traced.err;
        EXPECT_GT(archive.size(), size_t{2} << 20);
    }

}

// gzip files of other makings: whole ones are converted by one rewrite, said
// under -v, and appended to from then on; damaged ones are refused, their
// damage's byte named, and nothing changes.
TEST(GzipArchive, ForeignAndDamagedArchives)
{
    Days plain(3, 200);
    ASSERT_EQ(runshell(plain, "\"$Z\" -o a.elvo d1.elvo d2.elvo && \"$Z\" -o a.gz d1.elvo d2.elvo").status, 0);
    // Archives that begin with their note line, as -a would have written.
    const std::string note = "AAA,note,merged file a.gz starts here\n";
    const std::string text = note + plain.read("a.elvo"), ours = plain.read("a.gz");
    std::string badcrc = gzipped(text);
    badcrc[badcrc.size() - 6] ^= 0x40;
    std::string ourslast = ours;
    ourslast[ours.size() - 82] ^= 0x40; // the check value of the last data member
    const std::string converted = "*Rewritten whole, not appended to, since it does not end with the member this "
                                  "tool ends a compressed archive with\n";
    struct Case {
        const char *name;
        std::string archive;
        int status;
        std::string err; // exactly, or a part when it starts with '*'
        std::string out; // a part of it
    } cases[] = {
        {"one member, made by gzip", gzipped(text), 0, "", converted.substr(1)},
        {"concatenated members", gzipped(text.substr(0, 1000)) + gzipped(text.substr(1000)), 0, "",
         converted.substr(1)},
        {"a member with a bad CRC", badcrc, 75,
         "failed to read original file: damaged gzip data (incorrect data check, at byte " +
             std::to_string(badcrc.size() - 4) + " of the file)\nfile: \"a.gz\"\n",
         ""},
        {"trailing garbage", gzipped(text) + "garbage\n", 75, "*damaged gzip data (incorrect header check, at byte",
         ""},
        {"truncated", gzipped(text).substr(0, 5000), 75, "*truncated gzip data", ""},
        {"our own, its last member damaged", ourslast, 75, "*damaged gzip data (incorrect data check", ""},
    };
    for (const Case &c : cases) {
        Days box(3, 200);
        box.write("a.gz", c.archive);
        Result r = run(box, {"-av", "a.gz", "d3.elvo"});
        EXPECT_EQ(r.status, c.status) << c.name << r.err;
        expectmessage(r.err, c.err, c.name);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << r.out;
        if (c.status != 0) {
            // As under -a with a plain original, temp.elvo keeps what was merged.
            EXPECT_TRUE(box.read("a.gz") == c.archive) << c.name;
            continue;
        }
        EXPECT_EQ(box.strays(), std::vector<std::string>{}) << c.name;
        // Converted: the plain archive's text with the day, then appended to.
        box.write("a.elvo", renamed(text, "a.gz", "a.elvo"));
        ASSERT_EQ(run(box, {"-a", "a.elvo", "d3.elvo"}).status, 0);
        EXPECT_TRUE(zcat(box, "a.gz") == renamed(box.read("a.elvo"), "a.elvo", "a.gz")) << c.name;
        ASSERT_EQ(run(box, {"-a", "a.gz", "d1.elvo"}).status, 0) << c.name;
        Result again = run(box, {"-av", "a.gz", "d2.elvo"});
        EXPECT_NE(again.out.find("Output appended to a.gz"), std::string::npos) << c.name << again.out;
        EXPECT_EQ(runshell(box, "gzip -t a.gz").status, 0) << c.name;
    }
    // A compressed archive is never rewritten in place as plain text.
    Days box(3, 20);
    box.write("a.gz", ours);
    Result r = run(box, {"-a", "--in-place", "a.gz", "d3.elvo"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "--in-place rewrites only plain originals, and this one is kept compressed; leave out --in-place\n"
                     "file: \"a.gz\"\n");
    EXPECT_TRUE(box.read("a.gz") == ours);
}

// The inbox's captures compressed with xz or zstd merge as the plain ones.
TEST(GzipArchive, XzAndZstdInputs)
{
    const std::string a = day(1, 300), b = day(2, 300);
    for (auto pack : {xzed, zstded}) {
        Sandbox box;
        box.write("a.elvo", a);
        box.write("b.elvo", b);
        box.write("pa", pack(a));
        box.write("pb", pack(b));
        Result want = runshell(box, "cp a.elvo x && cp b.elvo y && \"$Z\" x y");
        Result got = runshell(box, "cp pa x && cp pb y && \"$Z\" x y");
        ASSERT_EQ(want.status, 0) << want.err;
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(got.out == want.out);
        Result piped = runshell(box, "cat pb | \"$Z\" a.elvo -");
        Result plainpipe = runshell(box, "cat b.elvo | \"$Z\" a.elvo -");
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_TRUE(piped.out == plainpipe.out);
        std::string cut = pack(b);
        box.write("pb", cut.substr(0, cut.size() / 2));
        Result r = runshell(box, "\"$Z\" a.elvo pb");
        EXPECT_EQ(r.status, 75);
        EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
    }
}
