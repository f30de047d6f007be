// Unit tests of the selection pieces (option values, the kind of a line, the
// decision for each snapshot, the -v line) and of the reference filter the
// process-level tests compare the tool against.

#include "select.h"
#include "selectref.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

static Snaptime timeof(const std::string &zzzz)
{
    // A zeroed time is returned when the line cannot be read, and the EXPECT marks the test
    // failed.
    Snaptime t{};
    EXPECT_TRUE(snapshottime(zzzz.data(), zzzz.size(), t)) << zzzz;
    return t;
}

// Accepted forms: a date alone, or a date with a space or 'T' and HH:MM with optional :SS; 2000 is
// a leap year because it is divisible by 400.
TEST(SelectOptions, GoodTimes)
{
    struct Case {
        std::string value;
        int year, month, day, hour, minute, second;
    } cases[] = {
        {"2026-01-01", 2026, 1, 1, 0, 0, 0},
        {"2026-03-31 10:05", 2026, 3, 31, 10, 5, 0},
        {"2026-03-31T10:05", 2026, 3, 31, 10, 5, 0},
        {"2026-12-31 23:59:59", 2026, 12, 31, 23, 59, 59},
        {"2026-12-31T00:00:07", 2026, 12, 31, 0, 0, 7},
        {"2024-02-29", 2024, 2, 29, 0, 0, 0},
        {"2000-02-29", 2000, 2, 29, 0, 0, 0},
    };
    for (const Case &c : cases) {
        Selection s;
        // An empty returned string means that the value was accepted.
        EXPECT_EQ(setuntil(s, c.value), "") << c.value;
        EXPECT_TRUE(s.hasuntil);
        // Fields in order year, month, day, hour, minute, second; the index in the failure message
        // refers to that order.
        const int got[] = {s.until.year, s.until.month, s.until.day, s.until.hour, s.until.minute, s.until.second};
        const int want[] = {c.year, c.month, c.day, c.hour, c.minute, c.second};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(got[i], want[i]) << c.value << " field " << i;
    }
}

// Two messages: "form" for text that does not have the shape, and "real" for the right shape
// naming a date or time that does not exist.
TEST(SelectOptions, BadValuesNameTheOptionAndTheForm)
{
    // Neither message allows a trailing zone letter, a lowercase 't', two spaces or the ZZZZ
    // line's own 01-JAN-2026 form.
    const std::string form = " is not a date and time of the form YYYY-MM-DD[ HH:MM[:SS]]";
    // 1900 is not a leap year because it is a century not divisible by 400; 2025 is not one at
    // all.
    const std::string real = " is not a real date and time of the form YYYY-MM-DD[ HH:MM[:SS]]";
    // AAA and ZZZZ may not be dropped; every list must be non-empty with no empty item between,
    // before or after its commas.
    const std::string kinds = "a comma-separated list of record kinds such as TOP,UARG";
    struct Case {
        std::string (*set)(Selection &, std::string_view);
        std::string value;
        std::string message;
    } cases[] = {
        {setsince, "2026-13-01", "zazovozev: --since: \"2026-13-01\"" + real},
        {setsince, "2026-02-30", "zazovozev: --since: \"2026-02-30\"" + real},
        {setsince, "2025-02-29", "zazovozev: --since: \"2025-02-29\"" + real},
        {setsince, "1900-02-29", "zazovozev: --since: \"1900-02-29\"" + real},
        {setsince, "2026-04-31", "zazovozev: --since: \"2026-04-31\"" + real},
        {setsince, "2026-00-10", "zazovozev: --since: \"2026-00-10\"" + real},
        {setsince, "2026-01-00", "zazovozev: --since: \"2026-01-00\"" + real},
        {setuntil, "2026-01-01 24:00", "zazovozev: --until: \"2026-01-01 24:00\"" + real},
        {setuntil, "2026-01-01 10:60", "zazovozev: --until: \"2026-01-01 10:60\"" + real},
        {setuntil, "2026-01-01 10:00:60", "zazovozev: --until: \"2026-01-01 10:00:60\"" + real},
        {setuntil, "", "zazovozev: --until: \"\"" + form},
        {setuntil, "2026-1-01", "zazovozev: --until: \"2026-1-01\"" + form},
        {setuntil, "26-01-01", "zazovozev: --until: \"26-01-01\"" + form},
        {setuntil, "2026/01/01", "zazovozev: --until: \"2026/01/01\"" + form},
        {setuntil, "2026-01-01 10", "zazovozev: --until: \"2026-01-01 10\"" + form},
        {setuntil, "2026-01-01t10:00", "zazovozev: --until: \"2026-01-01t10:00\"" + form},
        {setuntil, "2026-01-01  10:00", "zazovozev: --until: \"2026-01-01  10:00\"" + form},
        {setuntil, "2026-01-01 10:00:00Z", "zazovozev: --until: \"2026-01-01 10:00:00Z\"" + form},
        {setuntil, "01-JAN-2026", "zazovozev: --until: \"01-JAN-2026\"" + form},
        {setevery, "0", "zazovozev: --every: \"0\" is not a whole number of 1 or more"},
        {setevery, "", "zazovozev: --every: \"\" is not a whole number of 1 or more"},
        {setevery, "-2", "zazovozev: --every: \"-2\" is not a whole number of 1 or more"},
        {setevery, "+2", "zazovozev: --every: \"+2\" is not a whole number of 1 or more"},
        {setevery, "2.5", "zazovozev: --every: \"2.5\" is not a whole number of 1 or more"},
        {setevery, "3x", "zazovozev: --every: \"3x\" is not a whole number of 1 or more"},
        {setevery, "000", "zazovozev: --every: \"000\" is not a whole number of 1 or more"},
        {setdrop, "AAA", "zazovozev: --drop: \"AAA\" names AAA, which is always kept; give " + kinds},
        {setdrop, "TOP,ZZZZ", "zazovozev: --drop: \"TOP,ZZZZ\" names ZZZZ, which is always kept; give " + kinds},
        {setdrop, "", "zazovozev: --drop: \"\" is not " + kinds},
        {setdrop, "TOP,,UARG", "zazovozev: --drop: \"TOP,,UARG\" is not " + kinds},
        {setkeep, "TOP,", "zazovozev: --keep: \"TOP,\" is not " + kinds},
        {setkeep, ",TOP", "zazovozev: --keep: \",TOP\" is not " + kinds},
    };
    for (const Case &c : cases) {
        Selection s;
        EXPECT_EQ(c.set(s, c.value), c.message);
        // A rejected value leaves the Selection at its defaults: no window, every 1, no kind list
        // given.
        EXPECT_FALSE(s.hassince || s.hasuntil || s.every != 1 || s.dropgiven || s.keepgiven) << c.value;
    }
}

TEST(SelectOptions, EveryAndKinds)
{
    Selection s;
    // A default Selection chooses nothing, so selecting() is false.
    EXPECT_FALSE(selecting(s));
    // Leading zeros are accepted when the value is not zero, so "007" gives 7 while "000" is
    // refused.
    EXPECT_EQ(setevery(s, "007"), "");
    EXPECT_EQ(s.every, 7);
    EXPECT_TRUE(picksnapshots(s));
    // A number too large for the field is accepted and held at stampmax instead of being refused.
    EXPECT_EQ(setevery(s, "123456789012345678901234567890"), "");
    EXPECT_EQ(s.every, stampmax);

    Selection k;
    // A second --keep adds to the list: AAA,TOP then UARG,TOP holds TOP only once; AAA is allowed
    // in --keep although --drop refuses it.
    EXPECT_EQ(setkeep(k, "AAA,TOP"), "");
    EXPECT_EQ(setkeep(k, "UARG,TOP"), "");
    EXPECT_EQ(k.kinds, (std::vector<std::string>{"AAA", "TOP", "UARG"}));
    EXPECT_EQ(k.mode, keepkinds);
    EXPECT_TRUE(selecting(k));
    // A kind list alone selects lines but not snapshots, so picksnapshots() stays false.
    EXPECT_FALSE(picksnapshots(k));
    EXPECT_EQ(checkselection(k), "");
}

TEST(SelectOptions, Combinations)
{
    Selection s;
    EXPECT_EQ(setsince(s, "2026-01-01T10:00"), "");
    // --since equal to --until is accepted: the window holds a single instant.
    EXPECT_EQ(setuntil(s, "2026-01-01 10:00:00"), "");
    EXPECT_EQ(checkselection(s), "");
    EXPECT_EQ(setuntil(s, "2026-01-01 09:59:59"), "");
    // One second earlier is refused; the message quotes both values as they were typed, with 'T'
    // or a space.
    EXPECT_EQ(checkselection(s),
              "zazovozev: --since \"2026-01-01T10:00\" is later than --until \"2026-01-01 09:59:59\"; no snapshot "
              "could be kept");

    Selection k;
    EXPECT_EQ(setdrop(k, "TOP"), "");
    EXPECT_EQ(setkeep(k, "CPU_ALL"), "");
    // Each setter accepts its list; only checkselection() refuses the pair.
    EXPECT_EQ(checkselection(k), "zazovozev: --drop and --keep exclude each other; give one of them");
}

TEST(SelectWindow, EdgesIncludedAndDateAloneIsMidnight)
{
    Selection s;
    ASSERT_EQ(setsince(s, "2026-01-01T10:00"), "");
    // A date alone is midnight at its start, so the window ends at 2026-01-02 00:00:00.
    ASSERT_EQ(setuntil(s, "2026-01-02"), "");
    struct Case {
        std::string zzzz;
        bool in;
    } cases[] = {
        {"ZZZZ,T0001,09:59:59,01-JAN-2026\n", false},
        {"ZZZZ,T0002,10:00:00,01-JAN-2026\n", true},
        {"ZZZZ,T0003,23:59:60,01-jan-2026\n", true},
        {"ZZZZ,T0004,00:00:00,02-JAN-2026\n", true},
        {"ZZZZ,T0005,00:00:01,02-JAN-2026\n", false},
        {"ZZZZ,T0006,10:00:00,01-JAN-2025\n", false},
        {"ZZZZ,T0007,10:00:00,01-FEB-2026\n", false},
    };
    // Both ends are included: 10:00:00 and 00:00:00 are in, one second outside either end is out.
    for (const Case &c : cases)
        EXPECT_EQ(inwindow(s, timeof(c.zzzz)), c.in) << c.zzzz;

    Selection open;
    // With only --until, there is no lower end, so a time in 1970 is inside.
    ASSERT_EQ(setuntil(open, "2026-01-01 10:00:00"), "");
    EXPECT_TRUE(inwindow(open, timeof("ZZZZ,T0001,10:00:00,01-JAN-1970\n")));
    EXPECT_FALSE(inwindow(open, timeof("ZZZZ,T0001,10:00:01,01-JAN-2026\n")));
}

// Snapshots in output order, "-" for a ZZZZ line whose time cannot be read.
static std::vector<long long> numbers(const Selection &s, const std::vector<std::string> &times, Picker &p)
{
    // pick() returns each snapshot's number in the output, or 0 when it is dropped.
    std::vector<long long> got;
    for (const std::string &t : times) {
        if (t == "-") {
            got.push_back(pick(p, s, nullptr));
            continue;
        }
        Snaptime st = timeof("ZZZZ,T0001," + t + ",01-JAN-2026\n");
        got.push_back(pick(p, s, &st));
    }
    return got;
}

TEST(SelectPicker, EveryCountsOverTheWindowAndUnreadableTimesStay)
{
    // Two "-" entries stand for ZZZZ lines whose time cannot be read.
    const std::vector<std::string> times = {"09:00:00", "10:00:00", "10:01:00", "-",        "10:03:00",
                                            "10:04:00", "10:05:00", "10:06:00", "11:00:00", "-"};
    Selection all;
    Picker p;
    // Without a selection, all ten are numbered 1 to 10, unreadable times included.
    EXPECT_EQ(numbers(all, times, p), (std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    Selection window;
    ASSERT_EQ(setsince(window, "2026-01-01 10:00"), "");
    ASSERT_EQ(setuntil(window, "2026-01-01 10:06"), "");
    Picker q;
    // The window 10:00 to 10:06 drops 09:00 and 11:00 but keeps both unreadable times, which gives
    // eight numbers.
    EXPECT_EQ(numbers(window, times, q), (std::vector<long long>{0, 1, 2, 3, 4, 5, 6, 7, 0, 8}));

    ASSERT_EQ(setevery(window, "3"), "");
    Picker r;
    // --every 3 counts only snapshots inside the window: of its 8, the 1st, 4th and 7th (10:00,
    // 10:03, 10:06) are kept as 1, 2, 3.
    EXPECT_EQ(numbers(window, times, r), (std::vector<long long>{0, 1, 0, 0, 2, 0, 0, 3, 0, 0}));
    // seen counts every snapshot, inwindow the 8 that passed the window, and kept the 3 that
    // --every let through.
    EXPECT_EQ(r.seen, 10);
    EXPECT_EQ(r.inwindow, 8);
    EXPECT_EQ(r.kept, 3);

    Selection every;
    ASSERT_EQ(setevery(every, "4"), "");
    Picker e;
    // With no window, --every 4 counts all ten, keeping the 1st, 5th and 9th: 09:00, 10:03 and
    // 11:00.
    EXPECT_EQ(numbers(every, times, e), (std::vector<long long>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0}));
}

TEST(SelectKinds, DropAndKeep)
{
    Selection drop, keep;
    ASSERT_EQ(setdrop(drop, "TOP,UARG,DISKWRITESERV,PLAIN,BBBP"), "");
    ASSERT_EQ(setkeep(keep, "TOP,CPU_ALL,PLAIN"), "");
    // The kind is the text before the first comma, or the whole line without its ending when there
    // is none, and it must match exactly; keep mode also keeps AAA, ZZZZ and the BBB kinds shown.
    struct Case {
        std::string line;
        bool dropkept, keepkept;
    } cases[] = {
        {"TOP,0012345,T0001,35.0\n", false, true},
        {"TOP,+PID,Time,%CPU\r\n", false, true},
        {"UARG,T0001,x\n", false, false},
        {"DISKWRITESERV,T0001,1.2\n", false, false},
        {"DISKWRITESERVX,T0001,1.2\n", true, false},
        {"TO,T0001\n", true, false},
        {"TOPS,T0001\n", true, false},
        {"CPU_ALL,T0001,12.5\n", true, true},
        {"CPU_AL,T0001,12.5\n", true, false},
        {"MEM,T0001,7982.4\n", true, false},
        {"AAA,snapshots,4\n", true, true},
        {"AAA,note,merged file b starts here\n", true, true},
        {"AAAA,x\n", true, false},
        {"AA,x\n", true, false},
        {"BBBP,000,/etc/fstab\n", false, true},
        {"BBB,x\n", true, true},
        {"BBBZ\n", true, true},
        {"ZZZZ,T0001,10:00:00,01-JAN-2026\n", true, true},
        {"ZZZZ,X\n", true, true},
        {"ZZZZZ,T0001\n", true, false},
        // A line without a comma is a kind of its own, line ending aside.
        {"PLAIN\n", false, true},
        {"PLAIN\r\n", false, true},
        {"PLAIN", false, true},
        {"PLAINER\n", true, false},
        {"PLAIN TEXT\n", true, false},
        {"ZZZZ\n", true, true},
        {"AAA\r\n", true, true},
        {"\n", true, false},
        {"", true, false},
        {",T0001\n", true, false},
        {std::string("TOP\0,x\n", 7), true, false},
    };
    // The drop and keep selections are checked on the same line, so each case shows both results.
    for (const Case &c : cases) {
        EXPECT_EQ(keepkind(drop, c.line.data(), c.line.size()), c.dropkept) << c.line;
        EXPECT_EQ(keepkind(keep, c.line.data(), c.line.size()), c.keepkept) << c.line;
    }

    // Only the start of a very long line is needed.
    std::string longline = "TOP,T0001," + std::string(100000, 'x');
    // Only drop.longest + 2 bytes are passed, yet TOP is still found and dropped.
    EXPECT_FALSE(keepkind(drop, longline.data(), drop.longest + 2));
    std::string longkind = std::string(100000, 'T') + ",x\n";
    // A kind 100000 bytes long matches nothing, so --drop keeps it and --keep drops it.
    EXPECT_TRUE(keepkind(drop, longkind.data(), longkind.size()));
    EXPECT_FALSE(keepkind(keep, longkind.data(), longkind.size()));

    Selection none;
    // A Selection with no kinds keeps every line.
    EXPECT_TRUE(keepkind(none, "UARG,x\n", 7));
}

static void feed(const Selection &s, Kindtally &t, const std::vector<std::string> &lines, int &kept)
{
    // passkind's true counts as 1, so kept becomes the number of lines let through.
    for (const std::string &l : lines)
        kept += passkind(s, t, l.data(), l.size());
}

TEST(SelectReport, CountsOfDroppedKinds)
{
    const std::vector<std::string> lines = {
        "AAA,snapshots,3\n", "ZZZZ,T0001,10:00:00,01-JAN-2026\n", "TOP,1,T0001,x\n", "MEM,T0001,1\n",
        "TOP,2,T0001,x\n",   "\n",
        "AVERYLONGKINDTHATNOTABLEHASROOMFOR,T0001\n",
    };
    Selection drop;
    ASSERT_EQ(setdrop(drop, "UARG,TOP"), "");
    Kindtally t = starttally(drop);
    int kept = 0;
    feed(drop, t, lines, kept);
    // Of the seven lines only the two TOP lines are dropped.
    EXPECT_EQ(kept, 5);
    Picker p;
    p.seen = 1;
    p.kept = 1;
    // Named kinds are reported in the order given, even with a count of 0, and "snapshot" is
    // singular for 1.
    EXPECT_EQ(selectreport(drop, p, t), "Kept 1 of 1 snapshot; dropped 0 UARG lines, 2 TOP lines");

    Selection keep;
    ASSERT_EQ(setkeep(keep, "TOP"), "");
    Kindtally u = starttally(keep);
    kept = 0;
    // With --keep TOP, only the AAA, ZZZZ and two TOP lines pass, 4 in all once the extra MEM line
    // is added.
    feed(keep, u, lines, kept);
    feed(keep, u, {"MEM,T0002,1\n"}, kept);
    EXPECT_EQ(kept, 4);
    // Fields are set directly so that the report reads 120 kept of 8640.
    p = Picker{8640, 8640, 120};
    EXPECT_EQ(selectreport(keep, p, u),
              "Kept 120 of 8640 snapshots; dropped 2 MEM lines, 1 (empty) line, 1 line of other kinds");

    Kindtally v = starttally(keep);
    // A tally with no lines in it reports "dropped no lines".
    EXPECT_EQ(selectreport(keep, p, v), "Kept 120 of 8640 snapshots; dropped no lines");
    Selection none;
    // Without a selection, the report has no clause about dropped lines.
    EXPECT_EQ(selectreport(none, Picker{3, 3, 3}, starttally(none)), "Kept 3 of 3 snapshots");
}

TEST(SelectReport, KindsBeyondTheTallyCountTogether)
{
    Selection keep;
    ASSERT_EQ(setkeep(keep, "TOP"), "");
    Kindtally t = starttally(keep);
    // Each of the tallymax + 5 distinct kinds is fed twice, and none is TOP, so every line is
    // dropped.
    for (int round = 0; round < 2; round++)
        for (int k = 0; k < tallymax + 5; k++) {
            std::string line = "K" + std::to_string(k) + ",T0001\n";
            EXPECT_FALSE(passkind(keep, t, line.data(), line.size()));
        }
    // Only the first tallymax kinds get their own entries; the last 5, seen twice, make other =
    // 10.
    EXPECT_EQ(t.n, tallymax);
    EXPECT_EQ(t.other, 10);
    for (int k = 0; k < tallymax; k++) {
        EXPECT_EQ(std::string(t.name[k], t.len[k]), "K" + std::to_string(k));
        // Each kept entry holds its kind's exact name and both of its lines.
        EXPECT_EQ(t.lines[k], 2);
    }
}

// A merged output of three inputs: the original (its note line first, then
// its header, where a stamp is not one of a snapshot), b and c, each with a
// note line before its first snapshot.
static const std::string merged = "AAA,note,merged file a starts here\n"
                                  "AAA,snapshots,6\n"
                                  "BBBP,000,uname\n"
                                  "TOP,+PID,Time\n"
                                  "MEM,Memory MB\n"
                                  "XTRA,T0004,in the header\n"
                                  "ZZZZ,T0001,10:00:00,01-JAN-2026\r\n"
                                  "MEM,T0001,1\n"
                                  "TOP,0042,T0001,9\n"
                                  "ZZZZ,T0002,10:01:00,01-JAN-2026\n"
                                  "MEM,T0002,2\n"
                                  "TOP,0042,T0001,late\n"
                                  "AAA,note,merged file b starts here\n"
                                  "ZZZZ,T0003,11:00:00,01-JAN-2026\n"
                                  "MEM,T0003,3\r\n"
                                  "BBBP,001,T0003,x\n"
                                  "ZZZZ,T0004,bad time\n"
                                  "MEM,T0004,4\n"
                                  "AAA,note,merged file c starts here\n"
                                  "ZZZZ,T0005,12:00:00,01-JAN-2026\n"
                                  "MEM,T0005,5\n"
                                  "AAA,snapshots,6\n"
                                  "ZZZZ,T0006,12:01:00,01-JAN-2026\n"
                                  "MEM,T0006,6";

// Its header, as it stands when three snapshots are kept.
static const std::string header3 = "AAA,note,merged file a starts here\n"
                                   "AAA,snapshots,3\n"
                                   "BBBP,000,uname\n"
                                   "TOP,+PID,Time\n"
                                   "MEM,Memory MB\n"
                                   "XTRA,T0004,in the header\n";

TEST(SelectReference, WindowMovesStampsAndNoteLines)
{
    Refselect o;
    o.since = "2026-01-01T10:01";
    o.until = "2026-01-01 11:00:00";
    // Kept are 10:01, 11:00 and the unreadable T0004, renumbered 1 to 3; stamps after them move by
    // the same amount (T0001 "late" becomes T0000, BBBP's T0003 becomes T0002), header stamps such
    // as XTRA's T0004 do not, and c's note goes with its snapshots.
    EXPECT_EQ(selectref(merged, o), header3 +
                                    "ZZZZ,T0001,10:01:00,01-JAN-2026\n"
                                    "MEM,T0001,2\n"
                                    "TOP,0042,T0000,late\n"
                                    "AAA,note,merged file b starts here\n"
                                    "ZZZZ,T0002,11:00:00,01-JAN-2026\n"
                                    "MEM,T0002,3\r\n"
                                    "BBBP,001,T0002,x\n"
                                    "ZZZZ,T0003,bad time\n"
                                    "MEM,T0003,4\n");

    // Nothing of the original kept: its note line stays at the top all the
    // same, with the header.
    o.since = "2026-01-01 12:00";
    // An empty string sets no --until, so everything from 12:00 on is kept.
    o.until = "";
    // The unreadable T0004 stays, the later "AAA,snapshots" line is rewritten to 3 like the
    // header's, and the output ends without a newline as the input does.
    EXPECT_EQ(selectref(merged, o), header3 +
                                    "AAA,note,merged file b starts here\n"
                                    "ZZZZ,T0001,bad time\n"
                                    "MEM,T0001,4\n"
                                    "AAA,note,merged file c starts here\n"
                                    "ZZZZ,T0002,12:00:00,01-JAN-2026\n"
                                    "MEM,T0002,5\n"
                                    "AAA,snapshots,3\n"
                                    "ZZZZ,T0003,12:01:00,01-JAN-2026\n"
                                    "MEM,T0003,6");
}

TEST(SelectReference, EveryAndKinds)
{
    Refselect o;
    // Of the six snapshots the 1st, 3rd and 5th are kept; the unreadable T0004 counts as 4th and
    // is dropped.
    o.every = 2;
    // Dropping TOP also removes the header's TOP,+PID line and the TOP lines inside snapshots.
    o.drop = {"TOP"};
    // The trailing "AAA,snapshots,6" from c's part remains, rewritten to 3, although the snapshot
    // after it is dropped.
    EXPECT_EQ(selectref(merged, o), "AAA,note,merged file a starts here\n"
                                    "AAA,snapshots,3\n"
                                    "BBBP,000,uname\n"
                                    "MEM,Memory MB\n"
                                    "XTRA,T0004,in the header\n"
                                    "ZZZZ,T0001,10:00:00,01-JAN-2026\r\n"
                                    "MEM,T0001,1\n"
                                    "AAA,note,merged file b starts here\n"
                                    "ZZZZ,T0002,11:00:00,01-JAN-2026\n"
                                    "MEM,T0002,3\r\n"
                                    "BBBP,001,T0002,x\n"
                                    "AAA,note,merged file c starts here\n"
                                    "ZZZZ,T0003,12:00:00,01-JAN-2026\n"
                                    "MEM,T0003,5\n"
                                    "AAA,snapshots,3\n");

    // c keeps nothing and leaves no note line; --keep keeps AAA, BBBP and
    // ZZZZ lines besides the kinds named.
    o = Refselect{};
    // The window ends at 2026-01-01 00:00:00, so T0004 one second later is out; of the three
    // inside, --every 3 keeps only the first.
    o.until = "2026-01-01";
    o.every = 3;
    o.keep = {"TOP"};
    // b's note goes because none of its snapshots is kept, and the header's MEM line goes because
    // --keep does not name MEM.
    EXPECT_EQ(selectref("AAA,note,merged file a starts here\n"
                        "AAA,snapshots,4\n"
                        "TOP,+PID\n"
                        "MEM,Memory MB\n"
                        "ZZZZ,T0001,23:58:00,31-DEC-2025\n"
                        "TOP,1,T0001\n"
                        "ZZZZ,T0002,23:59:00,31-DEC-2025\n"
                        "TOP,1,T0002\n"
                        "AAA,note,merged file b starts here\n"
                        "ZZZZ,T0003,00:00:00,01-JAN-2026\n"
                        "BBBP,001,T0003,x\n"
                        "MEM,T0003,1\n"
                        "TOP,1,T0003\n"
                        "AAA,note,merged file c starts here\n"
                        "ZZZZ,T0004,00:00:01,01-JAN-2026\n"
                        "TOP,1,T0004\n",
                        o),
              "AAA,note,merged file a starts here\n"
              "AAA,snapshots,1\n"
              "TOP,+PID\n"
              "ZZZZ,T0001,23:58:00,31-DEC-2025\n"
              "TOP,1,T0001\n");
}

TEST(SelectReference, UnreadableTimesNumberlessZzzzAndKindsWithoutComma)
{
    // A ZZZZ line without a number takes the number of the one before as its
    // own, so its snapshot's stamps move by the same amount as that one's.
    Refselect o;
    // The first snapshot, 09:00, is before --since; the one with an unreadable month stays despite
    // the window.
    o.since = "2026-01-01 10:00";
    o.drop = {"PLAIN"};
    // Both "PLAIN" lines are dropped whatever their ending, "PLAINER" is kept as a kind of its
    // own, and the count falls from 3 to 2.
    EXPECT_EQ(selectref("AAA,snapshots,3\n"
                        "PLAIN\n"
                        "ZZZZ,T0001,09:00:00,01-JAN-2026\n"
                        "MEM,T0001,1\n"
                        "ZZZZ,T0002,10:00:00,01-XYZ-2026\n"
                        "PLAIN\r\n"
                        "PLAINER\n"
                        "MEM,T0002,2\n"
                        "ZZZZ,T,10:30:00,01-JAN-2026\n"
                        "MEM,T0003,3\n",
                        o),
              "AAA,snapshots,2\n"
              "ZZZZ,T0001,10:00:00,01-XYZ-2026\n"
              "PLAINER\n"
              "MEM,T0001,2\n"
              "ZZZZ,T0002,10:30:00,01-JAN-2026\n"
              "MEM,T0003,3\n");
}
