#include "merge.h"

#include "fit.h"
#include "io.h"
#include "lines.h"
#include "source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char tempname[] = "temp.elvo";
static const char tempinput[] = "input is the temporary file temp.elvo";

// Where a snapshot-count line stands in temp.elvo.
struct Span {
    long long at;
    long long len;
};

// A capture has one count line; a few more are remembered so that the output
// pass need not read temp.elvo through. Beyond that it is read and scanned.
constexpr int maxcounts = 64;

// The lines of one snapshot carry the same stamp, so the last rewrite is
// kept with the bytes it replaced, to be used again while they recur.
struct Lastrewrite {
    char from[stampdigits];
    Rewrite to;
};

struct Run {
    long long lastzzzz = 0; // number of the original's last ZZZZ line
    long long number = 0;   // last snapshot number read from the extra file
    long long originallines = 0;
    long long skipped = 0;
    long long datalines = 0;
    long long hit = 0;
    bool originalnewline = true; // the original ends in a newline, or is empty
    Span counts[maxcounts];
    int ncounts = 0;
    bool rescan = false; // more count lines than counts can hold
    Lastrewrite last{};
    std::unique_ptr<Tags> tags = std::make_unique<Tags>();
    Snaptime originalend{};   // time of the original's last snapshot
    Snaptime extrastart{};    // time of the extra file's first snapshot
    bool originalended = false;
    bool extrastarted = false;
};

static void remember(Run &r, long long at, long long end)
{
    if (r.ncounts == maxcounts)
        r.rescan = true;
    else
        r.counts[r.ncounts++] = {at, end - at};
}

static bool samefile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reading temp.elvo while it is being written would lose an input, so an
// operand that is that file, by any name, is refused before it is touched.
static void refusetempinputs(int original, const char *originalpath, const char *extrapath)
{
    struct stat temp, st;
    if (lstat(tempname, &temp) != 0)
        return;
    if (fstat(original, &st) == 0 && samefile(st, temp))
        failsay(tempinput, originalpath);
    if (stat(extrapath, &st) == 0 && samefile(st, temp))
        failsay(tempinput, extrapath);
}

// Creates or takes over temp.elvo without following a link planted there,
// and locks it for the whole run before anything in it is truncated.
// Standard output must not be that file either: what went there would land
// on the merged data, or over the copy kept after a failure.
static int opentemp()
{
    const char *what = "failed to open temporary file for write";
    for (int tries = 0; tries < 100; tries++) {
        int fd = open(tempname, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0)
            failopen(what, tempname);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                failsay("temp.elvo is in use by another run in this directory", tempname);
            failopen(what, tempname);
        }
        // The run that held the lock may have removed the name meanwhile.
        struct stat held, named;
        if (fstat(fd, &held) != 0)
            failopen(what, tempname);
        if (lstat(tempname, &named) != 0 || !samefile(held, named)) {
            close(fd);
            continue;
        }
        struct stat st;
        if (fstat(1, &st) == 0 && samefile(st, held))
            failsay("standard output is the temporary file temp.elvo", tempname);
        if (ftruncate(fd, 0) != 0)
            failopen(what, tempname);
        return fd;
    }
    failsay("temp.elvo is in use by another run in this directory", tempname);
}

// The note line stays one line whatever the path holds.
static void putnote(Output &o, const char *path)
{
    putstr(o, "AAA,note,merged file ");
    for (const char *s = path; *s;) {
        size_t n = std::strcspn(s, "\n\r");
        put(o, s, n);
        s += n;
        if (*s) {
            put(o, "?", 1);
            s++;
        }
    }
    putstr(o, " starts here\n");
}

static void originalpass(Input &in, Run &r)
{
    Line l;
    bool header = true;
    while (nextline(in, l)) {
        r.originallines++;
        const char *s = at(in, l);
        header = header && !iszzzz(s, l.n);
        if (header)
            addheader(*r.tags, s, l.n, l.whole, false);
        if (iscount(s, l.n)) {
            long long at = sinkpos(in, l.start);
            r.originalnewline = keepline(in, l);
            remember(r, at, sinkpos(in, in.pos));
            continue;
        }
        if (iszzzz(s, l.n)) {
            r.originalended = snapshottime(s, l.n, r.originalend);
            Number num = readnumber(s + 6, l.n - 6);
            if (num.used > 0 && num.open && !l.whole) {
                in.pos = l.start + l.n;
                long long mag = moredigits(in, num.mag, true);
                r.lastzzzz = num.neg ? -mag : mag;
                r.originalnewline = keeptonewline(in);
                continue;
            }
            if (num.used > 0)
                r.lastzzzz = value(num);
        }
        r.originalnewline = keepline(in, l);
    }
    emit(in);
}

// Rewrites the stamp whose digits start at offset p of the line, and keeps
// the line.
static void restamp(Input &in, const Line &l, size_t p, Run &r)
{
    const char *s = at(in, l);
    const Rewrite &prev = r.last.to;
    if (prev.used > 0 && p + prev.used < l.n && std::memcmp(s + p, r.last.from, prev.used) == 0 &&
        !isdigitbyte(s[p + prev.used])) {
        replace(in, l, p, prev.used, prev.text, prev.len);
        keepline(in, l, p + prev.used);
        return;
    }
    Rewrite w = renumber(s, l.n, p, r.lastzzzz, r.number);
    if (w.used > 0 && w.open && !l.whole) {
        // The digits run on past the buffer: read them all before writing.
        Number num = readnumber(s + p, l.n - p);
        in.pos = l.start + p;
        emit(in);
        in.mark = in.pos = l.start + l.n;
        long long mag = moredigits(in, num.mag, false);
        r.number = num.neg ? -mag : mag;
        char text[stampdigits];
        put(*in.sink, text, formatstamp(sum(r.lastzzzz, r.number), text));
        keeptonewline(in);
        return;
    }
    if (w.used > 0 && w.used <= sizeof r.last.from && !w.open) {
        std::memcpy(r.last.from, s + p, w.used);
        r.last.to = w;
    }
    replace(in, l, p, w.used, w.text, w.len);
    keepline(in, l, p + w.used);
}

// Drops the header section; true when it ends at a ZZZZ line, which is then
// the current line.
static bool headerpass(Input &in, Line &l, Run &r)
{
    while (nextline(in, l)) {
        if (iszzzz(at(in, l), l.n)) {
            r.extrastarted = snapshottime(at(in, l), l.n, r.extrastart);
            return true;
        }
        addheader(*r.tags, at(in, l), l.n, l.whole, true);
        r.skipped++;
        dropline(in, l);
    }
    return false;
}

static void datapass(Input &in, Run &r)
{
    Line l;
    while (nextline(in, l)) {
        r.datalines++;
        long j = findstamp(at(in, l), l.n);
        if (j < 0) {
            dropline(in, l);
            continue;
        }
        r.hit++;
        markstamped(*r.tags, at(in, l), l.n);
        bool count = iscount(at(in, l), l.n);
        long long start = sinkpos(in, l.start);
        restamp(in, l, static_cast<size_t>(j) + 2, r);
        if (count)
            remember(r, start, sinkpos(in, in.pos));
    }
    emit(in);
}

// The output pass when count lines had to be looked for again.
static void scanoutput(Input &in, long long total)
{
    char count[48];
    size_t len = countline(total, count);
    Line l;
    while (nextline(in, l)) {
        if (iscount(at(in, l), l.n)) {
            dropline(in, l);
            put(*in.sink, count, len);
        } else {
            keepline(in, l);
        }
    }
    emit(in);
}

// The output pass: temp.elvo copied with its count lines replaced.
static void output(Input &in, const Run &r, long long total)
{
    if (r.rescan) {
        scanoutput(in, total);
        return;
    }
    char count[48];
    size_t len = countline(total, count);
    long long from = 0;
    for (int i = 0; i < r.ncounts; i++) {
        copyrange(*in.sink, in.fd, from, r.counts[i].at, in.buf.get(), in);
        put(*in.sink, count, len);
        from = r.counts[i].at + r.counts[i].len;
    }
    copyrange(*in.sink, in.fd, from, -1, in.buf.get(), in);
}

// Warnings only: the merge goes on the same whatever they say.
static void warnfit(const Run &r, const char *originalpath, const char *extrapath)
{
    if (r.skipped > 0)
        warnconfig(*r.tags);
    if (!r.originalended || !r.extrastarted)
        return;
    int order = comparetimes(r.extrastart, r.originalend);
    if (order < 0)
        std::fprintf(stderr, "warning: %s starts (%s) before %s ends (%s); were the captures given in the right order?\n",
                     extrapath, r.extrastart.text, originalpath, r.originalend.text);
    else if (order == 0)
        std::fprintf(stderr,
                     "warning: %s starts (%s) at the same second as %s ends; readers that key snapshots by time "
                     "keep only one of the two\n",
                     extrapath, r.extrastart.text, originalpath);
}

static void syncfile(Output &o)
{
    // Pipes and character devices cannot be synchronised and need not be.
    if (fsync(o.fd) != 0 && errno != EINVAL)
        failio(o.what, o.path, errno, o.afterword);
}

// The original pass: the note line and the whole original into temp.elvo.
static void copyoriginal(Input &in, Source &src, Run &r, Output &tempout, const char *path, int verbose)
{
    putnote(tempout, path);
    openinput(in, src, "failed to read original file", path, &tempout);
    originalpass(in, r);
    if (verbose)
        sayf("First file has %lld snapshots in %lld lines\n", r.lastzzzz, r.originallines);
    if (r.lastzzzz == 0) {
        putstr(out(), "File ");
        putstr(out(), path);
        putstr(out(), " does not include any ZZZZ lines! - this can't be an elvo output file = stopping.\n");
        finish(33);
    }
}

// The extra pass: the extra file's snapshots, renumbered, into temp.elvo.
static void addextra(Input &in, Source &src, Run &r, Output &tempout, const char *path, int verbose)
{
    openinput(in, src, "failed to read extra data file", path, &tempout);
    Line l;
    bool snapshots = headerpass(in, l, r);
    if (snapshots) {
        if (!r.originalnewline) {
            // A count line that ended the original takes this newline as its own.
            long long end = sinkpos(in, in.mark);
            if (r.ncounts > 0 && r.counts[r.ncounts - 1].at + r.counts[r.ncounts - 1].len == end)
                r.counts[r.ncounts - 1].len++;
            put(tempout, "\n", 1);
        }
        putnote(tempout, path);
        restamp(in, l, 6, r);
    }
    if (verbose)
        sayf("Skipped %lld header lines in second file\n", r.skipped);
    if (snapshots)
        datapass(in, r);
    if (verbose)
        sayf("Out of %lld lines, converted %lld lines, last snapshot was %lld\n", r.skipped + r.datalines, r.hit,
             sum(r.lastzzzz, r.number));
}

// The output pass: temp.elvo, read from its start, to standard output or,
// under -a, over the original.
static void writemerged(Input &in, int temp, const Run &r, const char *originalpath, int verbose, int append)
{
    if (lseek(temp, 0, SEEK_SET) != 0)
        failopen("failed to open temporary file for reading", tempname);
    Output dest;
    const char *kept = append ? "the merged data are in temp.elvo" : nullptr;
    if (append) {
        int fd = open(originalpath, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            failopen("failed to open original file writing", originalpath);
        openoutput(dest, fd, "failed to write original file", originalpath);
        dest.afterword = kept;
        if (verbose) {
            putstr(out(), "Output placed back in ");
            putstr(out(), originalpath);
            putstr(out(), "\n");
        }
    }
    Output &to = append ? dest : out();
    openinput(in, temp, "failed to read temporary file", tempname, &to);
    in.afterword = kept;
    output(in, r, sum(r.lastzzzz, r.number));
    flush(to);
    if (append)
        syncfile(dest);
    closeoutput(to);
}

void merge(const char *originalpath, const char *extrapath, int verbose, int append)
{
    Run r;
    inittags(*r.tags);
    Input in;
    Source original;
    opensource(original, originalpath, "failed to open original file for reading", append);
    refusetempinputs(original.fd, originalpath, extrapath);
    Fd temp(opentemp());
    Output tempout;
    openoutput(tempout, temp.fd, "failed to write temporary file", tempname);
    keeponfinish(&tempout);

    copyoriginal(in, original, r, tempout, originalpath, verbose);
    closesource(original);

    Source extra;
    opensource(extra, extrapath, "failed to open extra data file for reading", false);
    struct stat st, held;
    if (fstat(extra.fd, &st) == 0 && fstat(temp.fd, &held) == 0 && samefile(st, held))
        failsay(tempinput, extrapath);
    addextra(in, extra, r, tempout, extrapath, verbose);
    closesource(extra);
    warnfit(r, originalpath, extrapath);
    flush(tempout);
    // Under -a the original is emptied next, so its only full copy must be
    // safe on disk first.
    if (append)
        syncfile(tempout);
    keeponfinish(nullptr);

    writemerged(in, temp.fd, r, originalpath, verbose, append);
    if (unlink(tempname) != 0)
        std::fprintf(stderr, "warning: could not remove temp.elvo: %s\n", std::strerror(errno));
}
