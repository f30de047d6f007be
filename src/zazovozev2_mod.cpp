// zazovozev: merges a later capture of the elvo collector into an older one.

#include "end.h"
#include "hosts.h"
#include "list.h"
#include "merge.h"
#include "order.h"
#include "place.h"
#include "progress.h"
#include "record.h"
#include "select.h"
#include "source.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

static const char *const usage[] = {
    "Hint: convert an elvo file so it can be merged with an older one",
    "Syntax: elvomerge [-a] [-v] original-file extra-file",
    "\t[-a] append converted extra-file data to end of the original-file",
    "\t[-v] verbose extra details are output\n",
    "Without -a the merged data is send to stdout, so redirect it (\">\") to",
    "\tsave the converted data.",
    "Note: that header lines are striped out of the 2nd file as they are already",
    "\tin the original file. This assumes no configuration changes like new",
    "\tdisks, LUNs, adapters, networks etc., which would cause header and",
    "\tdata column mismatches",
    "Note: only the timestamps (Tnnnn) and the number of snapshots are modified",
    "\teverything else is unchanged.",
    "Note: be careful as you might have \"missing\" snapshots in the time",
    "\tbetween the data files.",
    "Note: an extra line is added, starting \"AAA,note\" and the filename",
    "\tthis line is ignored other tools but will help in diagnosing errors",
    "Note: do NOT sort the elvo file before merging (sorting not needed now anyway)",
    "Note: elvomerge uses a temporary file called temp.elvo",
    "Example: to merge three files a.elvo, b.elvo and c.elvo",
    "\telvomerge -a a.elvo b.elvo",
    "\telvomerge -a a.elvo c.elvo",
    "\tNow a.elvo contains all the data",
    "Example: to merge three files a.elvo, b.elvo and c.elvo",
    "\telvomerge a.elvo b.elvo >x.elvo",
    "\telvomerge x.elvo c.elvo >y.elvo",
    "\trm x.elvo",
    "\tNow y.elvo contains all the data",
};

// Every option, one a line, after the rows above.
static const char *const optionrows[] = {
    "Options:",
    "  -a, --append          merge into the original file: appended to an archive an",
    "                        earlier -a wrote, else a new file renamed over it; with the",
    "                        original alone, complete an interrupted change to it",
    "      --in-place        with -a: rewrite the original where it is",
    "  -v, --verbose         report progress (on standard error when the data go to",
    "                        standard output)",
    "  -d, --drop-overlap    drop the snapshots of an extra file that the data before",
    "                        it already cover; with -a, pass over the extra files the",
    "                        archive holds and put late ones where their times belong",
    "      --settle=DURATION leave out an extra file changed less than DURATION ago",
    "                        (90, 90s, 10m, 2h, 1d; 0: take all; default with -a -d:",
    "                        two of its snapshot intervals)",
    "  -q, --quiet           print no warnings (--strict still counts them)",
    "  -s, --sort            merge the inputs in the order of their first snapshots",
    "  -l, --list            merge nothing; list each input's host, first and last",
    "                        snapshot, snapshots and interval (with -v, each host's gaps)",
    "      --since=TIME      write only the snapshots from TIME (YYYY-MM-DD[ HH:MM[:SS]])",
    "      --until=TIME      write only the snapshots up to TIME",
    "      --every=N         write only the first snapshot and every N-th after it",
    "      --drop=KINDS      leave out the records of these kinds (comma-separated tags)",
    "      --keep=KINDS      write only the records of these kinds",
    "  -o, --output=FILE     write the merged capture to FILE, replaced whole at the end;",
    "                        FILE may be one of the inputs; %h in FILE: one file per",
    "                        host, each host's inputs merged in time order",
    "  -j, --jobs=N          with %h: merge up to N hosts at once (default 1)",
    "      --strict          every warning is a failure: status 65, nothing written",
    "      --wait=SECONDS    wait at most this long for another run that holds a file",
    "                        this one needs (default 60; 0: not at all)",
    "  -h, -?, --help        print this text",
    "      --version         print the version",
    "Exit status: 0 merged; 33 the original has no snapshot; 64 a wrong command line;",
    "\t65 --strict met a warning, or a selection kept nothing; 66 with %h, an",
    "\tinput was left out (each is named); 75 a file could not be used (the",
    "\tmessage names it).",
    "The manual page has the rest: man zazovozev",
};

// --help: what the tool is for, then the options.
static const char *const synopsis[] = {
    "Usage: zazovozev [OPTION]... ORIGINAL EXTRA...",
    "   or: zazovozev -a ARCHIVE EXTRA...",
    "   or: zazovozev [-a] -o 'FOLDER/%h.elvo' INPUT...",
    "   or: zazovozev -l INPUT...",
    "Merge later captures of the elvo collector into an older one: the merged",
    "capture goes to standard output, into the original (-a), or to FILE (-o).",
    "",
};

static void rows(const char *const *row, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        putstr(out(), row[i]);
        putstr(out(), "\n");
    }
}

// -h and -?: the historic text that scripts may read, then the options.
[[noreturn]] static void hint()
{
    rows(usage, std::size(usage));
    rows(optionrows, std::size(optionrows));
    finish(0);
}

[[noreturn]] static void help()
{
    rows(synopsis, std::size(synopsis));
    rows(optionrows, std::size(optionrows));
    finish(0);
}

[[noreturn]] static void version()
{
    putstr(out(), "zazovozev " ZAZOVOZEV_VERSION "\n");
    finish(0);
}

// A command line that cannot be used: what is wrong has been said, on
// standard error; nothing is read or written.
[[noreturn]] static void usageerror()
{
    std::fputs("Try 'zazovozev --help'.\n", stderr);
    finish(64);
}

enum {
    versionoption = 256,
    helpoption,
    inplaceoption,
    sinceoption,
    untiloption,
    everyoption,
    dropoption,
    keepoption,
    strictoption,
    settleoption,
    waitoption
};

static const struct option longoptions[] = {
    {"help", no_argument, nullptr, helpoption},
    {"version", no_argument, nullptr, versionoption},
    {"append", no_argument, nullptr, 'a'},
    {"in-place", no_argument, nullptr, inplaceoption},
    {"verbose", no_argument, nullptr, 'v'},
    {"drop-overlap", no_argument, nullptr, 'd'},
    {"sort", no_argument, nullptr, 's'},
    {"list", no_argument, nullptr, 'l'},
    {"output", required_argument, nullptr, 'o'},
    {"strict", no_argument, nullptr, strictoption},
    {"settle", required_argument, nullptr, settleoption},
    {"quiet", no_argument, nullptr, 'q'},
    {"wait", required_argument, nullptr, waitoption},
    {"jobs", required_argument, nullptr, 'j'},
    {"since", required_argument, nullptr, sinceoption},
    {"until", required_argument, nullptr, untiloption},
    {"every", required_argument, nullptr, everyoption},
    {"drop", required_argument, nullptr, dropoption},
    {"keep", required_argument, nullptr, keepoption},
    {nullptr, 0, nullptr, 0},
};

// A selection option's value; the first bad one is kept to be refused once
// all options are read.
static void takeselection(int c, Selection &sel, std::string &bad)
{
    std::string why = c == sinceoption   ? setsince(sel, optarg)
                      : c == untiloption ? setuntil(sel, optarg)
                      : c == everyoption ? setevery(sel, optarg)
                      : c == dropoption  ? setdrop(sel, optarg)
                                         : setkeep(sel, optarg);
    if (bad.empty())
        bad = why;
}

// --wait=SECONDS: whole seconds, at most a day.
static void takewait(std::string &bad)
{
    char *end = nullptr;
    errno = 0;
    long seconds = std::strtol(optarg, &end, 10);
    if (end == optarg || *end || errno || seconds < 0 || seconds > 86400) {
        if (bad.empty())
            bad = "zazovozev: --wait needs a number of seconds from 0 to 86400, not '" + shownpath(optarg) + "'";
        return;
    }
    setwait(static_cast<int>(seconds));
}

// The parser answers '?' both for -? and for an option it could not use,
// which it has then complained of; only a long option leaves optopt 0.
static bool askedforhelp(char **argv)
{
    return optopt == 0 && std::strncmp(argv[optind - 1], "--", 2) != 0;
}

// A length of time: digits and an optional unit s, m, h or d; -2 when it is
// not one.
static long long durationof(const char *s)
{
    long long v = 0;
    const char *p = s;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (v > 1'000'000'000)
            return -2;
        v = v * 10 + (*p - '0');
    }
    if (p == s)
        return -2;
    long long unit = *p == 'd' ? 86400 : *p == 'h' ? 3600 : *p == 'm' ? 60 : 1;
    if (*p && (p[1] || !std::strchr("smhd", *p)))
        return -2;
    return v * unit;
}

static void takeletter(int c, Options &opts)
{
    if (c == 'q')
        quietwarn(true);
    else if (c == settleoption)
        opts.settle = durationof(optarg);
    else if (c == 'v')
        opts.verbose = true;
    else if (c == 'a')
        opts.append = true;
    else if (c == 'd')
        opts.drop = true;
    else if (c == 's')
        opts.sort = true;
    else if (c == 'l')
        opts.list = true;
    else if (c == 'o')
        opts.output = optarg;
    else if (c == inplaceoption)
        opts.inplace = true;
    else if (c == strictoption)
        opts.strict = true;
}

// -j's value: a whole number of jobs from 1 up.
static int jobsof(const char *text)
{
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (end == text || *end || errno || n < 1 || n > 1024) {
        std::fprintf(stderr, "zazovozev: --jobs needs a whole number from 1 to 1024, not \"%s\"\n",
                     shownpath(text).c_str());
        usageerror();
    }
    return static_cast<int>(n);
}

// The options, up to the operands; -h, -?, --version and a wrong option end
// the process here, and so does a bad value, before anything is opened.
static Options readoptions(int argc, char **argv, Selection &sel)
{
    Options opts;
    std::string bad;
    int c;
    // The parser's complaints name the tool as its other messages do, not
    // by the path it was started as.
    argv[0] = const_cast<char *>("zazovozev");
    while ((c = getopt_long(argc, argv, "?hvadslqo:j:", longoptions, nullptr)) != -1) {
        if (c >= sinceoption && c <= keepoption)
            takeselection(c, sel, bad);
        else if (c == versionoption)
            version();
        else if (c == waitoption)
            takewait(bad);
        else if (c == helpoption)
            help();
        else if (c == 'h' || (c == '?' && askedforhelp(argv)))
            hint();
        else if (c == '?')
            usageerror();
        else if (c == 'j')
            opts.jobs = jobsof(optarg);
        else
            takeletter(c, opts);
    }
    if (bad.empty())
        bad = checkselection(sel);
    if (bad.empty() && opts.settle < -1)
        bad = "zazovozev: --settle needs a length of time, such as 90, 90s, 10m, 2h or 1d";
    if (!bad.empty()) {
        std::fprintf(stderr, "%s\n", bad.c_str());
        finish(64);
    }
    if (selecting(sel))
        opts.select = &sel;
    // -o - is standard output, as no -o is.
    if (opts.output && isstdin(opts.output)) {
        opts.output = nullptr;
        opts.tostdout = true;
    }
    return opts;
}

// Combinations that cannot be carried out, refused before anything is
// opened.
static void refusecombinations(const Options &opts, int operands)
{
    // A selection may be applied to one file alone, -a with one file
    // completes an interrupted change to it, and a host may have one.
    bool perhost = opts.output && ishosttemplate(opts.output);
    if (operands < (opts.select || opts.append || perhost ? 1 : 2)) {
        std::fputs("Error: this command expects two filenames (elvo collected data files)\n", stderr);
        usageerror();
    }
    const char *why = nullptr;
    if (opts.inplace && !opts.append)
        why = "--in-place rewrites the original file, so it needs -a";
    else if ((opts.output || opts.tostdout) && opts.append && !perhost)
        why = "-o and -a both name where the merged capture goes; give one of them";
    else if (opts.output && !*opts.output)
        why = "-o needs a file name";
    if (why) {
        std::fprintf(stderr, "zazovozev: %s\n", why);
        usageerror();
    }
}

int main(int argc, char **argv)
{
    openstandardfds();
    // A file-size limit makes a write fail, to be reported like any other.
    std::signal(SIGXFSZ, SIG_IGN);
    finishoutofmemory();
    Selection sel;
    Options opts = readoptions(argc, argv, sel);
    if (opts.list && argc > optind) {
        listinputs(argv + optind, argc - optind, opts.verbose);
        finish(0);
    }
    refusecombinations(opts, argc - optind);
    reportsonstdout(opts.append || opts.output);
    progressinit();
    bool perhost = opts.output && ishosttemplate(opts.output);
    // An interrupted change to the original is completed whatever becomes
    // of the other operands.
    if (opts.append && !perhost && !isstdin(argv[optind]))
        completeoriginalfirst(argv[optind]);
    if (perhost)
        mergeperhost(argv + optind, argc - optind, opts);
    if (opts.sort)
        refuseunsortable(argv + optind, argc - optind);
    if (!opts.append && !opts.output)
        refusestdoutinput(argv + optind, argc - optind);
    checkoperands(argv + optind, argc - optind, opts.append);
    std::vector<char *> inputs(argv + optind, argv + argc);
    if (opts.sort) {
        inputs = sortbytime(argv + optind, argc - optind, opts.verbose);
        opts.target = argv[optind];
    }
    merge(inputs[0], inputs.data() + 1, static_cast<int>(inputs.size()) - 1, opts);
    finish(0);
}
