// The tool in scripts and pipes: what reaches standard output, standard
// error and the directory for each kind of command line, -o FILE, --strict,
// and the runs that must change nothing.

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds a capture of five header lines (host, interval 60, a snapshot count equal to
// times.size(), a CPU_ALL column line), then one ZZZZ line and one CPU_ALL line for each time. For
// example, two times give 5 + 2×2 = 9 lines, which is the "9 lines" in the -v report below.
std::string capture(const std::string &host, const std::vector<std::string> &times)
{
    std::string s = "AAA,progname,elvo\nAAA,host," + host + "\nAAA,interval,60\nAAA,snapshots," +
                    std::to_string(times.size()) + "\nCPU_ALL,CPU Total,User%\n";
    for (size_t i = 0; i < times.size(); i++) {
        char stamp[24];
        // Stamps count from 1 and are padded to four digits, so i = 0 gives T0001; 24 bytes hold
        // any size_t that %04zu can print.
        std::snprintf(stamp, sizeof stamp, "T%04zu", i + 1);
        s += std::string("ZZZZ,") + stamp + "," + times[i] + ",01-JAN-2026\nCPU_ALL," + stamp + ",1.0\n";
    }
    return s;
}

// a and b share the host, and b's times carry on a's at the 60-second interval, so merging them
// raises none of the warnings that the --strict test provokes.
const std::string a = capture("alpha", {"10:00:00", "10:01:00"});
const std::string b = capture("alpha", {"10:02:00", "10:03:00"});

// What `zazovozev a.elvo b.elvo` writes.
std::string merged(const std::string &first = "a.elvo", const std::string &second = "b.elvo")
{
    // The expected merge is a note naming the first file, then a whole with its count rewritten
    // from 2 to 4 (11 is the length of "snapshots,2"), then a note for the second file and b's two
    // snapshots renumbered T0003 and T0004; b's five header lines are not copied.
    std::string s = "AAA,note,merged file " + first + " starts here\n" + a;
    s.replace(s.find("snapshots,2"), 11, "snapshots,4");
    return s + "AAA,note,merged file " + second +
           " starts here\nZZZZ,T0003,10:02:00,01-JAN-2026\nCPU_ALL,T0003,1.0\n"
           "ZZZZ,T0004,10:03:00,01-JAN-2026\nCPU_ALL,T0004,1.0\n";
}

// The three lines -v prints for a.elvo and b.elvo: 9 lines in a, and b's 5 header lines skipped.
const std::string reports = "First file has 2 snapshots in 9 lines\n"
                            "Skipped 5 header lines in second file\n"
                            "Out of 8 lines, converted 3 lines, last snapshot was 4\n";
// Every usage error ends with this line after the parser's own complaint.
const std::string tryhelp = "Try 'zazovozev --help'.\n";

struct Box : Sandbox {
    // Each Box starts with both inputs written, so each case in a loop gets the same starting
    // directory.
    Box()
    {
        write("a.elvo", a);
        write("b.elvo", b);
    }
    // The names in the directory, but for the inputs.
    std::set<std::string> others() const
    {
        // Comparing this set against the expected set catches any temporary or output file a run
        // leaves behind, because the inputs and the dot entries are left out.
        std::set<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != "a.elvo" && n != "b.elvo")
                names.insert(n);
        }
        closedir(d);
        return names;
    }
};

ino_t inode(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

} // namespace

// Each command line: its status, what it printed where, and what it left.
TEST(Scripts, WhatGoesWhere)
{
    // The complaint for an extra input that cannot be opened; three cases share it.
    const std::string missing = "failed to open extra data file for reading: No such file or directory\n";
    struct Case {
        const char *name;
        // Runs through a shell so that redirections, && chains and globs act on the tool the way
        // they do in a script.
        std::string script; // run by sh in the box, $Z the tool
        // 64 marks a usage error, 75 a refusal or failure on a file, and 0 success, as the cases
        // below use them.
        int status;
        std::string out, err;
        // a.elvo is checked in every case because -a writes there; most cases expect it unchanged.
        std::string a;                // a.elvo afterwards
        std::set<std::string> others; // what else the directory holds
    } cases[] = {
        {"unknown option before a command that deletes", "$Z -a --inplace a.elvo b.elvo && rm b.elvo", 64, "",
         "*unrecognized option '--inplace'\n" + tryhelp, a, {}},
        {"a missing option value", "$Z a.elvo b.elvo -o", 64, "", "*requires an argument -- 'o'\n" + tryhelp, a, {}},
        {"a glob that matched one file", "$Z a*.elvo > month.elvo", 64, "",
         "Error: this command expects two filenames (elvo collected data files)\n" + tryhelp, a, {"month.elvo"}},
        {"-o with -a", "$Z -a -o x.elvo a.elvo b.elvo", 64, "",
         "zazovozev: -o and -a both name where the merged capture goes; give one of them\n" + tryhelp, a, {}},
        {"-v to standard output", "$Z -v a.elvo b.elvo", 0, merged(), reports, a, {}},
        {"-v with -a", "$Z -v -a a.elvo b.elvo", 0,
         reports + "Output placed back in a.elvo\n",
         "", merged(), {}},
        {"-v with -o", "$Z -v -o m.elvo a.elvo b.elvo && cat m.elvo", 0,
         reports + "Output written to m.elvo\n" + merged(), "", a, {"m.elvo"}},
        {"missing first input", "$Z nosuch.elvo a.elvo b.elvo", 75, "",
         "failed to open original file for reading: No such file or directory\nfile: \"nosuch.elvo\"\n", a, {}},
        {"missing middle input", "$Z a.elvo nosuch.elvo b.elvo", 75, "", missing + "file: \"nosuch.elvo\"\n", a, {}},
        {"missing last input", "$Z a.elvo b.elvo nosuch.elvo > m.elvo", 75, "",
         missing + "file: \"nosuch.elvo\"\n", a, {"m.elvo"}},
        {"missing last input under -a", "$Z -a a.elvo b.elvo nosuch.elvo", 75, "file: \"nosuch.elvo\"\n", missing, a,
         {}},
        {"standard output appended to an input", "$Z a.elvo b.elvo >> a.elvo", 75, "",
         "zazovozev: standard output is an input file, which would be read while it is written; nothing was "
         "merged\nfile: \"a.elvo\"\nto write the merged capture over an input, name it with -o instead of "
         "redirecting standard output\n",
         a, {}},
        {"standard input and output the same file", "$Z - b.elvo < a.elvo >> a.elvo", 75, "",
         "*standard output is an input file", a, {}},
        {"-o onto an input", "$Z -o a.elvo a.elvo b.elvo", 0, "", "", merged(), {}},
        {"-o onto the later input", "$Z --output=b.elvo a.elvo b.elvo && cat b.elvo", 0, merged(), "", a, {}},
        {"-o onto temp.elvo", "$Z -o temp.elvo a.elvo b.elvo", 75, "",
         "the output file is the temporary file temp.elvo, which the run works in; name another\nfile: "
         "\"temp.elvo\"\n",
         a, {}},
        {"-o onto a directory", "mkdir d && $Z -o d a.elvo b.elvo", 75, "",
         "-o needs the name of a file, not of a directory\nfile: \"d\"\n", a, {"d"}},
        {"-o onto a FIFO", "mkfifo f && $Z -o f a.elvo b.elvo", 75, "",
         "the output file is not a regular file, so -o cannot replace it\nfile: \"f\"\n", a, {"f"}},
        {"a name with control bytes", "$Z a.elvo \"$(printf 'x\\033[2Jy\\\\z')\"", 75, "",
         "failed to open extra data file for reading: No such file or directory\nfile: \"x\\x1b[2Jy\\\\z\"\n", a,
         {}},
    };
    // A fresh Box for each case keeps files left by one case from reaching the next.
    for (const Case &c : cases) {
        Box box;
        Result r = runshell(box, c.script);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        // expectmessage is used here rather than EXPECT_EQ because some expected messages begin
        // with '*' instead of the full text.
        expectmessage(r.err, c.err, c.name);
        EXPECT_EQ(box.read("a.elvo"), c.a) << c.name;
        EXPECT_EQ(box.others(), c.others) << c.name;
    }
}

// --help starts with a Usage: line; -h and -? keep the historic text first,
// and all three end with the same option rows. The parser's complaints name
// the tool, not its path; -o - is standard output.
TEST(Scripts, Conventions)
{
    Sandbox box;
    // Three runs in one sandbox; only standard output is kept from each.
    std::string help = run(box, {"--help"}).out, h = run(box, {"-h"}).out, q = run(box, {"-?"}).out;
    // rfind with position 0 can match only at the start, so comparing with 0 is a starts-with
    // test.
    EXPECT_EQ(help.rfind("Usage: zazovozev [OPTION]... ORIGINAL EXTRA...\n", 0), 0u) << help;
    EXPECT_EQ(h.rfind("Hint: convert an elvo file so it can be merged with an older one\n"
                      "Syntax: elvomerge [-a] [-v] original-file extra-file\n",
                      0),
              0u);
    EXPECT_EQ(h, q);
    // The option rows are everything from "Options:\n" to the end; the ASSERT stops the test
    // before substr would get npos.
    size_t rows = h.find("Options:\n");
    ASSERT_NE(rows, std::string::npos);
    EXPECT_EQ(help.substr(help.find("Options:\n")), h.substr(rows));

    struct Case {
        std::vector<std::string> args;
        std::string err;
    } complaints[] = {
        {{"-x", "a", "b"}, "zazovozev: invalid option -- 'x'\n"},
        {{"a", "b", "-o"}, "zazovozev: option requires an argument -- 'o'\n"},
        {{"--frob", "a", "b"}, "zazovozev: unrecognized option '--frob'\n"},
    };
    // Each complaint must name the tool as "zazovozev:" and be followed by tryhelp, with status
    // 64.
    for (const Case &c : complaints) {
        Result r = run(box, c.args);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.err, c.err + tryhelp);
    }

    box.write("a.elvo", a);
    box.write("b.elvo", b);
    // "-" after -o names standard output, so the merge appears in r.out and no file named "-" is
    // created.
    Result r = run(box, {"-o", "-", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, merged());
    EXPECT_FALSE(box.exists("-"));
    // -a still conflicts with -o when -o names standard output, and the refusal comes before
    // a.elvo is touched.
    r = run(box, {"-a", "-o", "-", "a.elvo", "b.elvo"});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(box.read("a.elvo"), a);
}

// Each string below must appear somewhere in --help output; the last one is the pointer to the
// manual page.
TEST(Scripts, HelpListsEveryOption)
{
    Sandbox box;
    // --help is a success: status 0 and nothing on standard error.
    Result r = run(box, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char *option : {"-a, --append", "--in-place", "-v, --verbose", "-d, --drop-overlap", "-s, --sort",
                               "--since=TIME", "--until=TIME", "--every=N", "--drop=KINDS", "--keep=KINDS",
                               "-o, --output=FILE", "--strict", "--settle=DURATION", "-q, --quiet", "--help",
                               "--version", "man zazovozev"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

// -o replaces the file whole: its mode and inode change only as a rename
// makes them, a new file gets the mode a redirection would give it, and a
// file a rename could not replace whole is refused before anything is read.
TEST(Scripts, OutputFileIsReplacedWhole)
{
    Box box;
    box.write("m.elvo", "old\n");
    // A mode that no umask would produce, so keeping it afterwards shows that the run copied it.
    chmod(box.path("m.elvo").c_str(), 0640);
    ino_t before = inode(box.path("m.elvo"));
    // With umask 022 a redirection creates files as 0666 & ~022 = 0644, the mode new.elvo is
    // expected to get.
    Result r = runshell(box, "umask 022; $Z -o m.elvo a.elvo b.elvo && $Z -o new.elvo a.elvo b.elvo");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("m.elvo"), merged());
    EXPECT_EQ(box.read("new.elvo"), merged());
    struct stat st;
    ASSERT_EQ(stat(box.path("m.elvo").c_str(), &st), 0);
    // The same mode but a new inode shows that m.elvo was replaced by a new file, not rewritten in
    // place.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(st.st_ino, before);
    ASSERT_EQ(stat(box.path("new.elvo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A second name for m.elvo; a rename onto m.elvo would leave m.link on the old file, so -o
    // must refuse.
    ASSERT_EQ(link(box.path("m.elvo").c_str(), box.path("m.link").c_str()), 0);
    // The inputs are reversed here, but the refusal must come before either is read, and m.elvo
    // keeps the merge from the run above.
    r = run(box, {"-o", "m.elvo", "b.elvo", "a.elvo"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "the output file has another name (a hard link), which a new file would not replace, so -o "
                     "would not replace it whole; nothing was merged\nfile: \"m.elvo\"\nwrite the merged capture "
                     "to another file, or redirect standard output to it\n");
    EXPECT_EQ(box.read("m.elvo"), merged());
    // m.link still exists and no temporary file is left beside the three names.
    EXPECT_EQ(box.others(), (std::set<std::string>{"m.elvo", "m.link", "new.elvo"}));
}

TEST(Scripts, OutputFileInADirectoryThatCannotBeWritten)
{
    // Only root can start the tool as another user; without that the directory permissions below
    // would not stop the run.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    Box box;
    // The directory is made by root with mode 0755, so the unprivileged run can read it but not
    // create names in it.
    mkdir(box.path("ro").c_str(), 0755);
    box.write("ro/m.elvo", "old\n");
    // The file itself is writable by everyone; the refusal must therefore come from the directory,
    // for an existing target and for a new one alike.
    chmod(box.path("ro/m.elvo").c_str(), 0666);
    RunOptions nobody;
    nobody.unprivileged = true;
    for (const char *target : {"ro/m.elvo", "ro/new.elvo"}) {
        Result r = run(box, {"-o", target, "a.elvo", "b.elvo"}, nobody);
        EXPECT_EQ(r.status, 75) << target;
        EXPECT_EQ(r.out, "") << target;
        EXPECT_NE(r.err.find("a new file cannot be made in the output file's directory (Permission denied), so -o "
                             "would not replace it whole; nothing was merged"),
                  std::string::npos)
            << target << ": " << r.err;
        EXPECT_EQ(box.read("ro/m.elvo"), "old\n") << target;
        EXPECT_FALSE(box.exists("ro/new.elvo")) << target;
        // others() lists only the top level, so this shows that no temporary file was made beside
        // the inputs either.
        EXPECT_EQ(box.others(), (std::set<std::string>{"ro"})) << target;
    }
}

// --strict: after all the warnings, status 65 and nothing written anywhere.
TEST(Scripts, StrictTurnsEveryWarningIntoAFailure)
{
    struct Case {
        const char *name;
        // Written over the b.elvo that Box made, so each case supplies its own extra file.
        std::string b;     // the extra file
        // The gap case ends a at 10:01:00 and starts the extra file at 12:00:00, far more than one
        // 60-second interval later.
        std::string warns; // a part of the warning, or "" for none
    } cases[] = {
        {"no warning", b, ""},
        {"another host", capture("beta", {"10:02:00"}), "of host beta; were captures of two systems mixed?"},
        {"out of order", capture("alpha", {"09:00:00"}), "were the captures given in the right order?"},
        {"a gap", capture("alpha", {"12:00:00"}), "snapshots of 60 seconds are missing between them"},
        {"a half-written extra", b + "CPU_ALL,T0002,1", "ends within a line; is it still being written?"},
    };
    for (const Case &c : cases) {
        // Each warning is checked in all three places the merge can go: standard output, -o and
        // -a.
        for (const char *how : {"stdout", "-o", "-a"}) {
            Box box;
            box.write("b.elvo", c.b);
            // Old content in m.elvo shows whether -o wrote anything before --strict failed.
            box.write("m.elvo", "old\n");
            std::string mode = how;
            std::vector<std::string> args = {"--strict", "a.elvo", "b.elvo"};
            // Options are put in front of the inputs so that the command line reads in the usual
            // order.
            if (mode == "-o")
                args.insert(args.begin(), {"-o", "m.elvo"});
            else if (mode == "-a")
                args.insert(args.begin(), "-a");
            Result r = run(box, args);
            std::string what = std::string(c.name) + ", " + how;
            // The case without a warning only has to succeed silently; the files it writes are not
            // checked.
            if (c.warns.empty()) {
                EXPECT_EQ(r.status, 0) << what << ": " << r.err;
                EXPECT_EQ(r.err, "") << what;
                continue;
            }
            // Status 65 is distinct from the usage error (64) and the file failures (75).
            EXPECT_EQ(r.status, 65) << what;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_NE(r.err.find(c.warns), std::string::npos) << what << ": " << r.err;
            EXPECT_NE(r.err.find("zazovozev: --strict: "), std::string::npos) << what << ": " << r.err;
            EXPECT_EQ(box.read("a.elvo"), a) << what;
            EXPECT_EQ(box.read("m.elvo"), "old\n") << what;
            // Nothing but m.elvo may remain: no temporary file, no new file, and a.elvo still as
            // Box wrote it.
            EXPECT_EQ(box.others(), std::set<std::string>{"m.elvo"}) << what;
        }
    }
}

// A run to standard output or -o that is interrupted leaves nothing: no
// temp.elvo, no new file, the output file as it was.
TEST(Scripts, AnInterruptedRunLeavesNothing)
{
    // Both commands read f as the extra input, one writing to a redirection and one with -o.
    for (const char *command : {"\"$Z\" a.elvo f > out", "\"$Z\" -o m.elvo a.elvo f"}) {
        for (const char *sig : {"INT", "TERM", "HUP"}) {
            Box box;
            box.write("m.elvo", "old\n");
            // The run holds the FIFO's writing end itself, so its read waits
            // until the signal comes.
            Result r = runshell(box, std::string("mkfifo f && exec 3<>f && { (sleep 0.3; kill -") + sig +
                                         " $$) & } && trap - INT && exec " + command);
            std::string what = std::string(command) + " " + sig;
            // Not 0 and not one of the tool's own exit codes: the run ended because of the signal.
            EXPECT_GE(r.status, 128) << what << ": " << r.err;
            std::set<std::string> left = box.others();
            // f is made by mkfifo and out by the shell's redirection before the tool starts, so
            // neither counts as something the tool left.
            left.erase("f");
            left.erase("out");
            EXPECT_EQ(left, std::set<std::string>{"m.elvo"}) << what;
            EXPECT_EQ(box.read("m.elvo"), "old\n") << what;
        }
    }
}

// -a -d with nothing new: the original is not written again at all.
TEST(Scripts, AppendThatAddsNothingLeavesTheOriginalAlone)
{
    Box box;
    // -d makes the first run add only what b.elvo holds beyond a.elvo.
    Result first = run(box, {"-a", "-d", "a.elvo", "b.elvo"});
    ASSERT_EQ(first.status, 0) << first.err;
    std::string once = box.read("a.elvo");
    ino_t ino = inode(box.path("a.elvo"));
    // The same command again finds nothing new to add.
    Result again = run(box, {"-a", "-d", "a.elvo", "b.elvo"});
    EXPECT_EQ(again.status, 0);
    // Neither output stream gets a report or a warning on this run.
    EXPECT_EQ(again.out + again.err, "");
    EXPECT_EQ(box.read("a.elvo"), once);
    // An unchanged inode and unchanged content show that a.elvo was not replaced and not
    // rewritten.
    EXPECT_EQ(inode(box.path("a.elvo")), ino);
    // Beside it, only the index of what it holds.
    EXPECT_EQ(box.others(), std::set<std::string>{"a.elvo.zazovozev-index"});
}
