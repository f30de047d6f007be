// The order of the inputs in time: what -d drops when the inputs are not in
// order, and -s, which puts them in order.

#include "harness.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>


namespace {

using Times = std::vector<std::string>; // "HH:MM" on 01-JAN-2026, or "" for a ZZZZ line without a time

std::string zzzz(long long n, const std::string &name, const std::string &hhmm)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "T%04lld", n);
    std::string when = hhmm.empty() ? "no time" : hhmm + ":00,01-JAN-2026";
    // The CPU line tells which input and snapshot it came from.
    return std::string("ZZZZ,") + stamp + "," + when + "\nCPU," + stamp + "," + name + " " + hhmm + "\n";
}

std::string header(const std::string &name, size_t snapshots)
{
    return "AAA,host,alpha\nAAA,name," + name + "\nAAA,snapshots," + std::to_string(snapshots) +
           "\nCPU,CPU Total,User%\n";
}

// A capture whose snapshots are taken at the given times.
std::string capture(const std::string &name, const Times &times)
{
    std::string s = header(name, times.size());
    for (size_t i = 0; i < times.size(); i++)
        s += zzzz(static_cast<long long>(i) + 1, name, times[i]);
    return s;
}

// The merge that keeps, of each input in turn, the snapshots from its
// `skip`th on: the first input's header leads.
std::string merged(const std::vector<std::pair<std::string, Times>> &inputs, const std::vector<size_t> &skip)
{
    size_t total = 0;
    for (size_t i = 0; i < inputs.size(); i++)
        total += inputs[i].second.size() - skip[i];
    std::string out = "AAA,note,merged file " + inputs[0].first + " starts here\n" +
                      header(inputs[0].first, total);
    long long n = 0;
    for (size_t i = 0; i < inputs.size(); i++) {
        const auto &[name, times] = inputs[i];
        if (i > 0 && skip[i] < times.size())
            out += "AAA,note,merged file " + name + " starts here\n";
        for (size_t k = skip[i]; k < times.size(); k++)
            out += zzzz(++n, name, times[k]);
    }
    return out;
}

std::string orderwarning(const std::string &later, const std::string &starts, const std::string &before,
                         const std::string &ends)
{
    return "warning: " + later + " starts (" + starts + ":00 01-JAN-2026) before " + before + " ends (" + ends +
           ":00 01-JAN-2026); were the captures given in the right order?\n";
}

} // namespace

// Only what an input merged before covers in time is dropped: a snapshot in
// a gap between earlier inputs, or before all of them, is kept, and ends the
// dropping for its file.
TEST(Order, DropOnlyWhatAnEarlierInputCovers)
{
    const Times a = {"10:00", "10:01", "10:02"}, b = {"11:00", "11:01", "11:02"};
    struct Case {
        const char *name;
        Times c;
        size_t dropped; // from c's start
        std::string err;
    } cases[] = {
        {"in the gap between two inputs", {"10:30", "10:31"}, 0, orderwarning("c.elvo", "10:30", "b.elvo", "11:02")},
        {"before all inputs", {"09:00", "09:01"}, 0, orderwarning("c.elvo", "09:00", "b.elvo", "11:02")},
        {"in the gap, then within the input before", {"10:30", "11:01", "11:05"}, 0,
         orderwarning("c.elvo", "10:30", "b.elvo", "11:02")},
        {"a true overlap of the input before", {"11:01", "11:02", "11:03"}, 2, ""},
        {"within an input before the last", {"10:01", "10:02", "10:40"}, 2,
         orderwarning("c.elvo", "10:40", "b.elvo", "11:02")},
        {"within the first input, then the last", {"10:01", "11:00", "11:02", "11:30"}, 3, ""},
    };
    for (const Case &c : cases) {
        Sandbox box;
        box.write("a.elvo", capture("a.elvo", a));
        box.write("b.elvo", capture("b.elvo", b));
        box.write("c.elvo", capture("c.elvo", c.c));
        Result r = run(box, {"-dv", "a.elvo", "b.elvo", "c.elvo"});
        EXPECT_EQ(r.status, 0) << c.name;
        std::string warnings = r.err.substr(std::min(r.err.find("warning:"), r.err.size()));
        EXPECT_EQ(warnings, c.err) << c.name;
        EXPECT_EQ(r.out, merged({{"a.elvo", a}, {"b.elvo", b}, {"c.elvo", c.c}}, {0, 0, c.dropped})) << c.name;
        std::string report = "Dropped " + std::to_string(c.dropped) + " snapshots in " +
                             std::to_string(2 * c.dropped) + " lines of c.elvo";
        EXPECT_EQ(r.err.find(report) != std::string::npos, c.dropped > 0) << c.name << "\n" << r.err;
    }
}

// -s gives what the same command gives with the inputs named in time order.
TEST(Order, SortedInputsMergeAsIfGivenInTimeOrder)
{
    const std::map<std::string, std::string> files = {
        {"p.elvo", capture("p.elvo", {"09:00", "09:01", "09:02"})},
        {"p2.elvo", capture("p2.elvo", {"09:00", "09:03"})},
        {"q.elvo", capture("q.elvo", {"10:00", "10:01", "10:02"})},
        {"q2.elvo", capture("q2.elvo", {"10:01", "10:02", "10:03", "10:04"})},
        {"r.elvo", capture("r.elvo", {"11:00", "11:01"})},
        {"u.elvo", capture("u.elvo", {"", ""})},
        {"long.elvo", "AAA,comment," + filler(300000) + "\n" + capture("long.elvo", {"08:00", "08:01"})},
    };
    struct Case {
        const char *name;
        std::vector<std::string> given, timeorder;
    } cases[] = {
        {"in order", {"p.elvo", "q.elvo", "r.elvo"}, {"p.elvo", "q.elvo", "r.elvo"}},
        {"reversed", {"r.elvo", "q.elvo", "p.elvo"}, {"p.elvo", "q.elvo", "r.elvo"}},
        {"shuffled", {"q.elvo", "r.elvo", "p.elvo"}, {"p.elvo", "q.elvo", "r.elvo"}},
        {"ties keep their order", {"q.elvo", "p2.elvo", "p.elvo"}, {"p2.elvo", "p.elvo", "q.elvo"}},
        {"an input without a time stays after the one before it",
         {"r.elvo", "q.elvo", "u.elvo", "p.elvo"},
         {"p.elvo", "q.elvo", "u.elvo", "r.elvo"}},
        {"a first input without a time stays first", {"u.elvo", "r.elvo", "p.elvo"}, {"u.elvo", "p.elvo", "r.elvo"}},
        {"overlapping inputs", {"q2.elvo", "p.elvo", "q.elvo"}, {"p.elvo", "q.elvo", "q2.elvo"}},
        {"a header line longer than the read", {"q.elvo", "long.elvo"}, {"long.elvo", "q.elvo"}},
    };
    for (const Case &c : cases) {
        Sandbox box;
        for (const auto &[name, content] : files)
            box.write(name, content);
        for (const char *drop : {"-s", "-sd"}) {
            // The same options without -s ("--" stands in for none).
            std::vector<std::string> sorted = {drop}, inorder = {drop[2] ? "-d" : "--"};
            sorted.insert(sorted.end(), c.given.begin(), c.given.end());
            inorder.insert(inorder.end(), c.timeorder.begin(), c.timeorder.end());
            Result s = run(box, sorted), want = run(box, inorder);
            EXPECT_EQ(s.status, 0) << c.name << " " << drop;
            EXPECT_EQ(s.out, want.out) << c.name << " " << drop;
            EXPECT_EQ(s.err, want.err) << c.name << " " << drop;
            EXPECT_NE(s.out.find("AAA,name," + c.timeorder[0]), std::string::npos) << c.name;
        }
    }
}

TEST(Order, SortedReportsAppendAndStandardInput)
{
    Sandbox box;
    const std::string p = capture("p.elvo", {"09:00", "09:01"}), q = capture("q.elvo", {"10:00", "10:01"}),
                      r = capture("r.elvo", {"11:00"});
    box.write("p.elvo", p);
    box.write("q.elvo", q);
    box.write("r.elvo", r);
    const std::string want = merged({{"p.elvo", {"09:00", "09:01"}}, {"q.elvo", {"10:00", "10:01"}}, {"r.elvo", {"11:00"}}},
                                    {0, 0, 0});

    // The head of a compressed input is read through its decompression.
    Result gz = runshell(box, "gzip -c q.elvo > q.elvo.gz && $Z --sort -v r.elvo q.elvo.gz p.elvo");
    EXPECT_EQ(gz.status, 0);
    EXPECT_EQ(gz.err.substr(0, gz.err.find('\n') + 1),
              "Merged in the order of their first snapshots: p.elvo, q.elvo.gz, r.elvo\n");
    std::string gzwant = want;
    gzwant.replace(gzwant.find("merged file q.elvo"), 18, "merged file q.elvo.gz");
    EXPECT_EQ(gz.out, gzwant);

    // Under -a the first operand holds the merge, led by the earliest input.
    Result a = run(box, {"-sa", "r.elvo", "q.elvo", "p.elvo"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(box.read("r.elvo"), want);
    EXPECT_EQ(box.read("p.elvo"), p);
    EXPECT_EQ(box.read("q.elvo"), q);

    RunOptions fromstdin;
    fromstdin.stdinpath = box.path("q.elvo");
    Result in = run(box, {"-s", "p.elvo", "-"}, fromstdin);
    EXPECT_EQ(in.status, 64);
    EXPECT_EQ(in.out, "");
    EXPECT_EQ(in.err, "zazovozev: -s reads the start of every input before the merge, and standard input (-) cannot "
                      "be read twice; save it to a file first\n");
    EXPECT_FALSE(box.exists("temp.elvo"));
}

// A pipe by name, a named pipe or a device cannot be read twice either: each
// is refused before a byte of any input is read, and a named pipe's open
// does not wait for a writer.
TEST(Sort, InputsThatCannotBeReadTwiceAreRefused)
{
    Sandbox box;
    box.write("p.elvo", capture("p", {"10:00", "10:01"}));
    const std::string q = capture("q", {"09:00"});
    box.write("q.elvo", q);
    ASSERT_EQ(mkfifo(box.path("fifo").c_str(), 0600), 0);
    const std::string refusal = "zazovozev: -s reads the start of every input before the merge, and ";
    const std::string tail = " is a pipe or a device, which cannot be read twice; save it to a file first\n";
    struct Case {
        const char *name;
        std::string script; // prints the status, then what is left of its pipe
        std::string shown;  // the name in the message
        std::string left;
    } cases[] = {
        {"a pipe as /dev/fd/0", "printf 'AAA,left\\n' | { \"$Z\" -s p.elvo /dev/fd/0; echo $?; cat; }", "/dev/fd/0",
         "AAA,left\n"},
        {"a pipe as /dev/stdin, first", "cat q.elvo | { \"$Z\" -s /dev/stdin p.elvo; echo $?; wc -c; }",
         "/dev/stdin", std::to_string(q.size()) + "\n"},
        {"a named pipe without a writer", "timeout 10 \"$Z\" -s p.elvo fifo; echo $?", "fifo", ""},
        {"a character device", "\"$Z\" -s p.elvo /dev/null; echo $?", "/dev/null", ""},
    };
    for (const Case &c : cases) {
        Result r = runshell(box, c.script);
        EXPECT_EQ(r.out, "64\n" + c.left) << c.name;
        EXPECT_EQ(r.err, refusal + c.shown + tail) << c.name;
        EXPECT_FALSE(box.exists("temp.elvo")) << c.name;
    }
    if (system("bash -c true > /dev/null 2>&1") == 0) {
        Result r = runshell(box, "bash -c '\"$Z\" -s p.elvo <(cat q.elvo); echo $?'");
        EXPECT_EQ(r.out, "64\n");
        EXPECT_EQ(r.err.substr(0, refusal.size() + 8), refusal + "/dev/fd/");
    }
    // Without -s a pipe by name is merged as it comes.
    Result r = runshell(box, "cat q.elvo | \"$Z\" p.elvo /dev/fd/0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("AAA,note,merged file /dev/fd/0 starts here\nZZZZ,T0003,09:00"), std::string::npos) << r.out;
}
