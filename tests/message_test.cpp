// What a failure says: where the complete data are, with the directory of
// any file named by a relative name, in the words of the options given.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string capture(int snaps, int day)
{
    std::string s = "AAA,progname,elvo\nAAA,host,alpha\nAAA,snapshots," + std::to_string(snaps) +
                    "\nCPU_ALL,CPU Total,User%\n";
    for (int i = 1; i <= snaps; i++) {
        char z[80];
        std::snprintf(z, sizeof z, "ZZZZ,T%04d,10:%02d:00,%02d-JAN-2026\nCPU_ALL,T%04d,%d\n", i, i, day, i, i);
        s += z;
    }
    return s;
}

struct Case {
    const char *name;
    std::string setup;   // shell commands before the run, in the sandbox
    std::string command; // the run, with $Z for the tool
    long long limit;     // a file-size limit for the run, or -1; 0: the complete merge's size (see below)
    int status;
    std::vector<std::string> says;  // each a part of standard error; $DIR is the sandbox
    std::vector<std::string> never; // none of these in standard error or output
    std::string unchanged;          // a file the failure leaves as it was
};

} // namespace

TEST(Messages, EachFailureSaysWhereTheCompleteDataAre)
{
    std::vector<Case> cases = {
        // The count line gains a digit, so the archive is rewritten whole
        // through a record as large as it; the limit lets the append through
        // and stops the record. The append is put back: the archive and the
        // extra file hold everything, not the working file.
        {"a digit gained, no room for the record", "\"$Z\" -a a.elvo b.elvo", "\"$Z\" -a -v a.elvo c.elvo", 0, 75,
         {"the original is as it was before this run and the extra files are untouched, so they hold the complete "
          "data: run the same command again",
          "($DIR/temp.elvo holds only the extra files' renumbered data, and is no capture)"},
         {"the merged data are in", "Output placed back"},
         "a.elvo"},
    };
    if (geteuid() == 0)
        // Root's -o through another user's link speaks of -o and the output
        // file, not of -a and an original.
        cases.push_back({"-o through another user's link", "ln -s target out.elvo && chown -h 65534 out.elvo",
                         "\"$Z\" -o out.elvo a.elvo b.elvo", -1, 75,
                         {"the output file is a symbolic link of another user than the file's owner, which -o run "
                          "as root does not follow; nothing was merged\nfile: \"out.elvo\"\ngive the path of the "
                          "file itself; the inputs are unchanged\n"},
                         {"-a", "original"},
                         "target"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.write("a.elvo", capture(5, 1));
        box.write("b.elvo", capture(4, 2));
        box.write("c.elvo", capture(2, 3));
        box.write("target", "mine\n");
        if (!c.setup.empty()) {
            ASSERT_EQ(runshell(box, c.setup).status, 0);
        }
        std::string before = box.read(c.unchanged);
        RunOptions opts;
        opts.filelimit = c.limit;
        if (c.limit == 0) {
            // The complete merge: the record of the rewrite, which holds it
            // behind a header line, does not fit; the append's end and its
            // record, which holds the original's bytes, do.
            std::string merged = run(box, {"a.elvo", "c.elvo"}).out;
            opts.filelimit = static_cast<long long>(merged.size());
        }
        Result r = runshell(box, c.command, opts);
        EXPECT_EQ(r.status, c.status);
        for (std::string want : c.says) {
            if (want.find("$DIR") != std::string::npos)
                want.replace(want.find("$DIR"), 4, box.dir);
            EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n---\n" << r.err;
        }
        for (const std::string &no : c.never)
            EXPECT_EQ((r.err + r.out).find(no), std::string::npos) << no << "\n---\n" << r.err << r.out;
        EXPECT_EQ(box.read(c.unchanged), before);
    }
}

// A user who may write an archive but not set its times (not its owner):
// when the count line gains a digit, the append is put back without its old
// time, and the rewrite that follows is not taken for a change by another.
TEST(Messages, DigitGainedInAnotherUsersArchive)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    Sandbox box;
    box.write("a.elvo", capture(5, 1));
    box.write("b.elvo", capture(4, 2));
    box.write("c.elvo", capture(2, 3));
    ASSERT_EQ(run(box, {"-a", "a.elvo", "b.elvo"}).status, 0);
    std::string want = run(box, {"a.elvo", "c.elvo"}).out;
    want.erase(0, want.find('\n') + 1); // under -a the archive's note line is not repeated
    ASSERT_EQ(chmod(box.dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(box.path("a.elvo").c_str(), 0666), 0);
    RunOptions nobody;
    nobody.unprivileged = true;
    Result r = run(box, {"-a", "a.elvo", "c.elvo"}, nobody);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.read("a.elvo"), want);
    EXPECT_FALSE(box.exists("temp.elvo"));
}
