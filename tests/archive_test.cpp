// The archive that knows what it holds: the site's daily line
// (-a -d -o 'arch/%h.elvo' inbox/*) run day after day, with captures that
// arrive late, twice, from two machines under one name, with a clock that
// steps back or without dates, or while they are still being written; reruns
// that read little; windows read by seeking; the index beside the archive.

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One "day" of a machine: snapshots a minute apart, each day following the
// one before without a gap (day d starts at 10:00 + (d - 1) * per minutes).
struct Day {
    int day;
    std::string cpus;
    int per;          // snapshots
    int stepback;     // from this snapshot on, the clock is an hour back
    bool dated;       // ZZZZ lines carry a date
    std::string filling; // more bytes in each data line
    Day(int d, std::string c = "4", int n = 4, int back = 0, bool date = true, std::string fill = "")
        : day(d), cpus(std::move(c)), per(n), stepback(back), dated(date), filling(std::move(fill))
    {
    }
};

std::string stamp(int n)
{
    char s[16];
    std::snprintf(s, sizeof s, "T%04d", n);
    return s;
}

std::string clock(int minutes)
{
    char s[16];
    std::snprintf(s, sizeof s, "%02d:%02d:00", minutes / 60, minutes % 60);
    return s;
}

std::string capture(const Day &d)
{
    std::string s = "AAA,progname,elvo\nAAA,host,web1\nAAA,interval,60\nAAA,snapshots," + std::to_string(d.per) +
                    "\nAAA,cpus," + d.cpus + "\nCPU_ALL,CPU Total,User%\n";
    for (int i = 1; i <= d.per; i++) {
        int at = 600 + (d.day - 1) * d.per + i - 1 - (d.stepback && i >= d.stepback ? 60 : 0);
        s += "ZZZZ," + stamp(i) + "," + clock(at) + (d.dated ? ",01-JAN-2026\n" : "\n");
        s += "CPU_ALL," + stamp(i) + ",day " + std::to_string(d.day) + " cpus " + d.cpus + " at " + clock(at) +
             d.filling + "\n";
    }
    return s;
}

std::string name(const Day &d)
{
    return "inbox/d" + std::to_string(d.day) + "-" + d.cpus + ".elvo";
}

// A site: an inbox the collectors leave captures in, long finished, and
// the folder of archives, kept plain or compressed.
struct Site {
    Sandbox box;
    bool gz = false;
    explicit Site(bool compressed = false) : gz(compressed)
    {
        runshell(box, "mkdir inbox arch");
    }
    void arrive(const Day &d) const
    {
        box.write(name(d), capture(d));
        box.age(name(d));
    }
    // The daily line over the whole inbox.
    Result cron(const std::vector<std::string> &more = {}) const
    {
        std::string script = std::string("\"$Z\" -a -d -o 'arch/%h.elvo") + (gz ? ".gz'" : "'");
        for (const std::string &a : more)
            script += " '" + a + "'";
        return runshell(box, script + " inbox/*");
    }
    // The archive's text.
    std::string archive() const
    {
        if (!gz)
            return box.read("arch/web1.elvo");
        Result r = runshell(box, "gzip -t arch/web1.elvo.gz && zcat arch/web1.elvo.gz");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

// Each day's data lines, once each, whatever else the archive holds.
void expectonce(const std::string &archive, const std::vector<Day> &days, const std::string &where)
{
    for (const Day &d : days)
        EXPECT_EQ(count(archive, "day " + std::to_string(d.day) + " cpus " + d.cpus + " at "), size_t(d.per))
            << where << ": day " << d.day;
    size_t snapshots = 0;
    for (const Day &d : days)
        snapshots += static_cast<size_t>(d.per);
    EXPECT_EQ(count(archive, "\nZZZZ,"), snapshots) << where;
}

// The runs of one arrival order: each string is a day's arrivals, "" a run
// with nothing new.
std::string arrivals(const std::vector<std::vector<int>> &runs, const std::string &cpus, std::string &said,
                     bool gz = false)
{
    Site site(gz);
    for (const auto &run : runs) {
        for (int d : run)
            site.arrive(Day{d, cpus});
        Result r = site.cron();
        EXPECT_EQ(r.status, 0) << r.err;
        said += r.out + r.err;
    }
    return site.archive();
}

} // namespace

// However the days arrive, the archive is byte for byte the one they give in
// time order, with every snapshot once; reruns and runs that bring only a
// late day say nothing.
TEST(Archive, EveryArrivalOrderGivesTheSameArchive)
{
    std::string said;
    const std::string want = arrivals({{1}, {2}, {3}, {4}, {5}}, "4", said);
    EXPECT_EQ(said, "");
    expectonce(want, {{1}, {2}, {3}, {4}, {5}}, "in time");
    const struct {
        const char *name;
        std::vector<std::vector<int>> runs;
    } orders[] = {
        {"one day late", {{1}, {2}, {4}, {3}, {5}}},
        {"two days late", {{1}, {2}, {5}, {3}, {4}}},
        {"late days in reverse", {{1}, {5}, {4}, {3}, {2}}},
        {"a day before the first", {{2}, {3}, {4}, {5}, {1}}},
        {"two before the first at once", {{3}, {4}, {5}, {1, 2}}},
        {"all at once, then reruns", {{1, 2, 3, 4, 5}, {}, {}}},
        {"reruns between days", {{1}, {}, {2}, {}, {3, 4}, {}, {5}, {}}},
    };
    for (const auto &o : orders) {
        std::string s;
        std::string got = arrivals(o.runs, "4", s);
        EXPECT_EQ(got, want) << o.name;
        // An archive kept compressed holds the same text.
        std::string z;
        EXPECT_EQ(arrivals(o.runs, "4", z, true), want) << o.name << ", compressed";
        EXPECT_EQ(z, s) << o.name << ", compressed";
        // Only the holes the late days leave are warned of.
        std::istringstream lines(s);
        for (std::string line; std::getline(lines, line);)
            EXPECT_NE(line.find("snapshots of 60 seconds are missing"), std::string::npos) << o.name << ": " << line;
    }
}

// Two machines under one host name: each snapshot of each machine once, in
// whatever order their days arrive, and nothing added again by reruns.
TEST(Archive, TwoMachinesUnderOneNameSideBySide)
{
    auto run = [](const std::vector<std::vector<Day>> &runs) {
        Site site;
        for (const auto &days : runs) {
            for (const Day &d : days)
                site.arrive(d);
            EXPECT_EQ(site.cron().status, 0);
        }
        return site.archive();
    };
    Day a1{1, "4"}, a2{2, "4"}, a3{3, "4"}, b1{1, "8"}, b2{2, "8"}, b3{3, "8"};
    std::string want = run({{a1, b1}, {a2, b2}, {a3, b3}, {}, {}});
    expectonce(want, {a1, b1, a2, b2, a3, b3}, "in time");
    EXPECT_EQ(run({{a1, b1}, {a3, b3}, {a2}, {b2}, {}}), want);
    EXPECT_EQ(run({{a3, b3}, {a1}, {b1, a2, b2}}), want);
}

// Reruns add nothing when a capture's clock steps back or its ZZZZ lines
// carry no date; with the index gone, the times still tell the stepped
// capture.
TEST(Archive, RerunsOfOddCapturesAddNothing)
{
    Site site;
    site.arrive(Day{1});
    site.arrive(Day{2, "4", 4, 3});
    site.arrive(Day{3, "4", 4, 0, false});
    ASSERT_EQ(site.cron().status, 0);
    std::string once = site.archive();
    expectonce(once, {Day{1}, Day{2}, Day{3}}, "first run");
    struct stat before, after;
    ASSERT_EQ(stat(site.box.path("arch/web1.elvo").c_str(), &before), 0);
    Result r = site.cron();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    ASSERT_EQ(stat(site.box.path("arch/web1.elvo").c_str(), &after), 0);
    EXPECT_EQ(site.archive(), once);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // -v says why each input was passed over.
    r = site.cron({"-v"});
    EXPECT_EQ(count(r.out, "is already in arch/web1.elvo; passed over"), 3u) << r.out;

    // Without the index, the snapshots' times tell what is held.
    ASSERT_EQ(unlink(site.box.path("arch/web1.elvo.zazovozev-index").c_str()), 0);
    runshell(site.box, "rm inbox/d3-4.elvo");
    r = site.cron();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(site.archive(), once);
    EXPECT_TRUE(site.box.exists("arch/web1.elvo.zazovozev-index"));
}

// A capture still being written is left for a later run, whole: seen at
// several cuts while its collector writes it, it ends in the archive as if
// it had arrived complete. One that ends within a line and has settled is
// taken, with its warning, once.
TEST(Archive, ACaptureStillBeingWrittenWaits)
{
    Site whole;
    whole.arrive(Day{1, "4", 6});
    whole.arrive(Day{2, "4", 6});
    ASSERT_EQ(whole.cron().status, 0);

    Site site;
    site.arrive(Day{1, "4", 6});
    const std::string day2 = capture(Day{2, "4", 6});
    for (size_t cut : {day2.size() / 3, day2.size() / 2 + 7, day2.size() - 1, day2.size()}) {
        site.box.write(name(Day{2}), day2.substr(0, cut)); // written just now
        Result r = site.cron();
        EXPECT_EQ(r.status, 0) << cut;
        EXPECT_EQ(r.out + r.err, "") << cut;
        EXPECT_EQ(count(site.archive(), "day 2 "), 0u) << cut;
    }
    Result v = site.cron({"-v"});
    EXPECT_NE(v.out.find("d2-4.elvo changed "), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("s ago and may still be written; it is left for a later run\n"), std::string::npos) << v.out;
    site.box.age(name(Day{2}));
    EXPECT_EQ(site.cron().status, 0);
    EXPECT_EQ(site.archive(), whole.archive());

    // --settle=0 takes everything now.
    Site now;
    now.box.write(name(Day{1}), capture(Day{1}));
    EXPECT_EQ(now.cron({"--settle=0"}).status, 0);
    EXPECT_EQ(count(now.archive(), "day 1 "), 4u);

    // A crashed collector's capture, cut within a line and long settled.
    Site crashed;
    crashed.arrive(Day{1});
    std::string cut = capture(Day{2});
    crashed.box.write(name(Day{2}), cut.substr(0, cut.size() - 5));
    crashed.box.age(name(Day{2}));
    Result r = crashed.cron();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count(r.err, "ends within a line"), 1u) << r.err;
    r = crashed.cron();
    EXPECT_EQ(r.out + r.err, "");
}

// A rerun over an inbox the archive already holds reads its inputs' two
// ends, not the inputs: well under a tenth of the inbox.
TEST(Archive, ARerunReadsLittle)
{
    Site site;
    std::vector<Day> days;
    for (int d = 1; d <= 8; d++) {
        days.push_back(Day{d, "4", 100, 0, true, "," + std::string(5000, 'x')});
        site.arrive(days.back());
    }
    ASSERT_EQ(site.cron().status, 0);
    long long inbox = 0;
    for (const Day &d : days)
        inbox += static_cast<long long>(site.box.read(name(d)).size());
    Result r = runshell(site.box, "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=read,pread64 -o trace \"$Z\" "
                                  "-a -d -o 'arch/%h.elvo' inbox/* && awk 'match($0, /= [0-9]+$/) { n += substr($0, "
                                  "RSTART + 2) } END { print n + 0 }' trace");
    if (r.status != 0 && r.err.find("strace") != std::string::npos)
        GTEST_SKIP() << "strace is not usable here";
    ASSERT_EQ(r.status, 0) << r.err;
    long long read = std::stoll(r.out);
    EXPECT_LT(read * 10, inbox) << read << " bytes read for an inbox of " << inbox;
}

// --since/--until over an archive give what reading it through gives, and
// read only where the window is.
TEST(Archive, AWindowIsReadBySeeking)
{
    Site site;
    for (int d = 1; d <= 12; d++)
        site.arrive(Day{d, "4", 10, d == 7 ? 4 : 0, true, "," + std::string(200, 'y')});
    ASSERT_EQ(site.cron().status, 0);
    const std::string archive = site.archive();
    // Each window, and at most how many of the archive's bytes it reads
    // (in twelfths): a day out of twelve reads about one.
    const struct {
        std::vector<std::string> args;
        long long twelfths;
    } windows[] = {
        {{"--since=2026-01-01 10:30", "--until=2026-01-01 10:39:59"}, 2},
        {{"--since=2026-01-01 11:40"}, 2},
        {{"--until=2026-01-01 10:02"}, 2},
        {{"--since=2026-01-01 11:00", "--until=2026-01-01 11:05", "--keep=CPU_ALL", "--every=2"}, 3},
        {{"--since=2026-01-01 10:58", "--until=2026-01-01 11:02"}, 4}, // where day 7's clock stepped back
        {{"--since=2026-02-01"}, 0},
    };
    for (const auto &w : windows) {
        std::string args;
        for (const std::string &a : w.args)
            args += " '" + a + "'";
        Result seek = runshell(site.box, "\"$Z\" -v" + args + " arch/web1.elvo");
        Result scan = runshell(site.box, "cat arch/web1.elvo | \"$Z\"" + args + " - > scan; s=$?; sed 's/merged file - "
                                         "starts/merged file arch\\/web1.elvo starts/' scan; exit $s");
        EXPECT_EQ(seek.status, scan.status) << args;
        EXPECT_EQ(seek.out, scan.out) << args;
        // It said how little it read.
        size_t at = seek.err.find("the window was read from byte ");
        ASSERT_NE(at, std::string::npos) << args << seek.err;
        long long from = 0, to = 0;
        std::sscanf(seek.err.c_str() + at, "the window was read from byte %lld to %lld", &from, &to);
        EXPECT_LE((to - from) * 12, static_cast<long long>(archive.size()) * w.twelfths) << args;
    }
}

// A kill at any call of a run that puts a late day into its place, then the
// same command: the archive is the one the days give in time order.
TEST(Archive, AKilledInsertionIsMadeWholeByTheSameCommand)
{
    Site site;
    for (int d : {1, 2, 4})
        site.arrive(Day{d});
    ASSERT_EQ(site.cron().status, 0);
    std::string before = site.archive();
    std::string want;
    {
        Site ordered;
        for (int d : {1, 2, 3, 4})
            ordered.arrive(Day{d});
        ASSERT_EQ(ordered.cron().status, 0);
        want = ordered.archive();
    }
    site.arrive(Day{3});
    std::string command = "-a -d -o 'arch/%h.elvo' inbox/*";
    Sandbox probe;
    runshell(probe, "mkdir inbox arch");
    probe.write("arch/web1.elvo", before);
    for (int d : {1, 2, 3, 4}) {
        probe.write(name(Day{d}), capture(Day{d}));
        probe.age(name(Day{d}));
    }
    auto calls = systemcalls(probe, command);
    ASSERT_GT(calls.size(), 20u);
    for (const auto &[call, nth] : calls) {
        std::string where = call + " #" + std::to_string(nth);
        Site s;
        s.box.write("arch/web1.elvo", before);
        for (int d : {1, 2, 3, 4})
            s.arrive(Day{d});
        runshell(s.box, "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=" + call + " -e inject=" +
                            call + ":signal=KILL:when=" + std::to_string(nth) + " \"$Z\" " + command);
        std::string now = s.archive();
        EXPECT_TRUE(now == before || now == want) << where;
        Result r = runshell(s.box, "\"$Z\" " + command);
        EXPECT_EQ(r.status, 0) << where << ": " << r.err;
        EXPECT_EQ(s.archive(), want) << where;
    }
}

// The index is a cache: damaged, planted, from another archive, behind a
// link or another user's, it is rebuilt or passed over, never followed into
// a wrong merge.
TEST(Archive, AnIndexThatDoesNotFitIsRebuilt)
{
    Site ref;
    for (int d : {1, 2, 3})
        ref.arrive(Day{d});
    ASSERT_EQ(ref.cron().status, 0);
    ref.arrive(Day{4});
    ASSERT_EQ(ref.cron().status, 0);
    const std::string want = ref.archive();

    const struct {
        const char *name;
        std::string plant; // shell, in the site's folder, after the first run
    } cases[] = {
        {"garbage", "printf 'zazovozev-index 1\\nfile 1 2 3\\n' > arch/web1.elvo.zazovozev-index"},
        {"cut short", "head -c 100 arch/web1.elvo.zazovozev-index > x && mv x arch/web1.elvo.zazovozev-index"},
        {"of another archive", "cp arch/other.elvo.zazovozev-index arch/web1.elvo.zazovozev-index"},
        {"a link to another archive's", "rm arch/web1.elvo.zazovozev-index && ln -s other.elvo.zazovozev-index "
                                         "arch/web1.elvo.zazovozev-index"},
        {"another user's", "chown nobody arch/web1.elvo.zazovozev-index 2>/dev/null || true"},
        {"writable by all", "chmod 666 arch/web1.elvo.zazovozev-index"},
        {"stale: the archive was changed since",
         "cp arch/web1.elvo.zazovozev-index keep && printf 'AAA,note,x\\n' >> arch/web1.elvo && "
         "head -c -11 arch/web1.elvo > x && cat x > arch/web1.elvo && cp keep arch/web1.elvo.zazovozev-index"},
    };
    for (const auto &c : cases) {
        Site site;
        for (int d : {1, 2, 3})
            site.arrive(Day{d});
        ASSERT_EQ(site.cron().status, 0);
        // Another archive beside it, whose index says other things.
        site.box.write("arch/other.elvo", ref.archive());
        ASSERT_EQ(runshell(site.box, "\"$Z\" -a -d arch/other.elvo inbox/d1-4.elvo").status, 0);
        ASSERT_EQ(runshell(site.box, c.plant).status, 0) << c.name;
        site.arrive(Day{4});
        Result r = site.cron();
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(site.archive(), want) << c.name;
        // Rerun: nothing new, nothing said.
        r = site.cron();
        EXPECT_EQ(r.out + r.err, "") << c.name;
        EXPECT_EQ(site.archive(), want) << c.name;
    }
}

// Moved and renamed, an archive is still appended to, with no second note
// line at its top; --list -v shows what it was made from and its holes.
TEST(Archive, AnArchiveStaysAnArchive)
{
    Site site;
    for (int d : {1, 2, 4})
        site.arrive(Day{d});
    ASSERT_EQ(site.cron().status, 0);
    ASSERT_EQ(runshell(site.box, "mkdir moved && mv arch/web1.elvo moved/renamed.elvo").status, 0);
    site.box.write("d5.elvo", capture(Day{5}));
    Result r = runshell(site.box, "\"$Z\" -a -d -v moved/renamed.elvo d5.elvo");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Output appended to moved/renamed.elvo"), std::string::npos) << r.out;
    std::string moved = site.box.read("moved/renamed.elvo");
    EXPECT_EQ(count(moved, "AAA,note,"), 4u);
    EXPECT_EQ(moved.rfind("AAA,note,merged file inbox/d1-4.elvo starts here\n", 0), 0u);

    r = runshell(site.box, "\"$Z\" -l -v moved/renamed.elvo");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("moved/renamed.elvo is an archive of 4 inputs:\n"
                         "  inbox/d1-4.elvo: 10:00:00 01-JAN-2026 to 10:03:00 01-JAN-2026, 4 snapshots\n"
                         "  inbox/d2-4.elvo: 10:04:00 01-JAN-2026 to 10:07:00 01-JAN-2026, 4 snapshots\n"
                         "  inbox/d4-4.elvo: 10:12:00 01-JAN-2026 to 10:15:00 01-JAN-2026, 4 snapshots\n"
                         "  d5.elvo: 10:16:00 01-JAN-2026 to 10:19:00 01-JAN-2026, 4 snapshots\n"
                         "  no data for 5m00s, from 10:07:00 01-JAN-2026 to 10:12:00 01-JAN-2026 (about 4 "
                         "snapshots)\n"),
              std::string::npos)
        << r.err;
}
