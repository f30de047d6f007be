#include "merge.h"

#include "fit.h"
#include "io.h"
#include "lines.h"
#include "place.h"
#include "source.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
    long long number;
};

// The inputs already merged into the original, by the hash of the name each
// note line of the original gives; enough for years of daily merges.
constexpr int maxnotes = 4096;

// What has been written to temp.elvo so far ends with a ZZZZ line: its
// number is the offset of the next extra file, and its time is when the data
// before that file end.
struct End {
    long long zzzz = 0;
    Snaptime time{};
    bool timed = false;
    const char *path = nullptr; // the input it came from
};

struct Run {
    long long lastzzzz = 0; // the offset of the extra file being added
    long long number = 0;   // last snapshot number read from that file
    long long total = 0;    // the snapshot count after that file
    End end;
    bool newline = true; // what was written so far ends in a newline, or is empty
    long long originallines = 0;
    // Counts of the extra file being added.
    long long skipped = 0;
    long long datalines = 0;
    long long hit = 0;
    Snaptime extrastart{}; // time of its first snapshot written
    bool extrastarted = false;
    // With -d, the snapshots dropped from its start, and the range of their
    // numbers: every line stamped in that range is dropped.
    long long droppedsnaps = 0;
    long long droppedlines = 0;
    bool dropping = false;
    long long droplo = 0, drophi = 0;
    Host originalhost{};
    Host extrahost{};
    Span counts[maxcounts];
    int ncounts = 0;
    bool rescan = false; // more count lines than counts can hold
    Lastrewrite last{};
    std::unique_ptr<Tags> tags = std::make_unique<Tags>();
    uint64_t notes[maxnotes];
    int nnotes = 0;
};

static void remember(Run &r, long long at, long long end)
{
    if (r.ncounts == maxcounts)
        r.rescan = true;
    else
        r.counts[r.ncounts++] = {at, end - at};
}

static const char notehead[] = "AAA,note,merged file ";
static const char notetail[] = " starts here\n";

// The hash of a name as a note line gives it.
static uint64_t notehash(const char *s, size_t n)
{
    uint64_t h = 14695981039346656037ULL;
    for (size_t i = 0; i < n; i++) {
        char c = s[i] == '\n' || s[i] == '\r' ? '?' : s[i];
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return h;
}

static void remembernote(Run &r, const char *s, size_t n)
{
    const size_t head = sizeof notehead - 1, tail = sizeof notetail - 1;
    if (r.nnotes == maxnotes || n < head + tail || std::memcmp(s, notehead, head) != 0 ||
        std::memcmp(s + n - tail, notetail, tail) != 0)
        return;
    r.notes[r.nnotes++] = notehash(s + head, n - head - tail);
}

// A second merge of the same file is usually a rerun of a merge whose last
// step had already been done.
static void warnmergedagain(const Run &r, const char *originalpath, const char *extrapath)
{
    uint64_t h = notehash(extrapath, std::strlen(extrapath));
    for (int i = 0; i < r.nnotes; i++) {
        if (r.notes[i] == h) {
            std::fprintf(stderr, "warning: %s already holds the data of %s, which are merged into it a second time\n",
                         originalpath, extrapath);
            return;
        }
    }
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
        if (header) {
            addheader(*r.tags, s, l.n, l.whole, false);
            notehost(r.originalhost, s, l.n);
        }
        if (s[0] == 'A' && l.whole)
            remembernote(r, s, l.n);
        if (iscount(s, l.n)) {
            long long at = sinkpos(in, l.start);
            r.newline = keepline(in, l);
            remember(r, at, sinkpos(in, in.pos));
            continue;
        }
        if (iszzzz(s, l.n)) {
            r.end.timed = snapshottime(s, l.n, r.end.time);
            Number num = readnumber(s + 6, l.n - 6);
            if (num.used > 0 && num.open && !l.whole) {
                in.pos = l.start + l.n;
                long long mag = moredigits(in, num.mag, true);
                r.lastzzzz = num.neg ? -mag : mag;
                r.newline = keeptonewline(in);
                continue;
            }
            if (num.used > 0)
                r.lastzzzz = value(num);
        }
        r.newline = keepline(in, l);
    }
    emit(in);
}

// Rewrites the stamp whose digits start at offset p of the line, and keeps
// the line; returns whether it ended in a newline.
static bool restamp(Input &in, const Line &l, size_t p, Run &r)
{
    const char *s = at(in, l);
    const Rewrite &prev = r.last.to;
    if (prev.used > 0 && p + prev.used < l.n && std::memcmp(s + p, r.last.from, prev.used) == 0 &&
        !isdigitbyte(s[p + prev.used])) {
        replace(in, l, p, prev.used, prev.text, prev.len);
        r.number = r.last.number;
        return keepline(in, l, p + prev.used);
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
        return keeptonewline(in);
    }
    if (w.used > 0 && w.used <= sizeof r.last.from && !w.open) {
        std::memcpy(r.last.from, s + p, w.used);
        r.last.to = w;
        r.last.number = r.number;
    }
    replace(in, l, p, w.used, w.text, w.len);
    return keepline(in, l, p + w.used);
}

// A ZZZZ line of the extra file, as it is written: the data so far end there.
static bool restampzzzz(Input &in, const Line &l, size_t p, Run &r, const char *path)
{
    r.end.timed = snapshottime(at(in, l), l.n, r.end.time);
    r.end.path = path;
    if (p != 6) {
        // The stamp found is not the ZZZZ line's own number, which stays as
        // it is and is read as the original's would be.
        Number num = readnumber(at(in, l) + 6, l.n - 6);
        if (num.used > 0)
            r.end.zzzz = value(num);
        return restamp(in, l, p, r);
    }
    bool newline = restamp(in, l, p, r);
    r.end.zzzz = sum(r.lastzzzz, r.number);
    return newline;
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
        notehost(r.extrahost, at(in, l), l.n);
        r.skipped++;
        dropline(in, l);
    }
    return false;
}

// Whether the stamp at p belongs to a dropped snapshot.
static bool indropped(const Input &in, const Line &l, size_t p, const Run &r)
{
    Number num = readnumber(at(in, l) + p, l.n - p);
    long long n = value(num);
    return num.used > 0 && n >= r.droplo && n <= r.drophi;
}

// With -d: drops the snapshots at the start of the extra file that do not
// start later than the data before it end, with every line among them. The
// current line is the file's first ZZZZ line. True when a snapshot is left to
// keep: its ZZZZ line is then the current line.
static bool dropoverlap(Input &in, Line &l, Run &r)
{
    for (;;) {
        Snaptime t;
        bool timed = snapshottime(at(in, l), l.n, t);
        if (!timed || comparetimes(t, r.end.time) > 0) {
            r.extrastart = t;
            r.extrastarted = timed;
            return true;
        }
        Number num = readnumber(at(in, l) + 6, l.n - 6);
        if (num.used > 0) {
            long long n = value(num);
            r.droplo = r.dropping ? std::min(r.droplo, n) : n;
            r.drophi = r.dropping ? std::max(r.drophi, n) : n;
            r.dropping = true;
        }
        r.droppedsnaps++;
        do {
            r.droppedlines++;
            dropline(in, l);
            if (!nextline(in, l))
                return false;
            r.datalines++;
        } while (!iszzzz(at(in, l), l.n));
    }
}

static void datapass(Input &in, Run &r, const char *path)
{
    Line l;
    while (nextline(in, l)) {
        r.datalines++;
        long j = findstamp(at(in, l), l.n);
        if (j < 0) {
            dropline(in, l);
            continue;
        }
        size_t p = static_cast<size_t>(j) + 2;
        if (r.dropping && indropped(in, l, p, r)) {
            r.droppedlines++;
            dropline(in, l);
            continue;
        }
        r.hit++;
        markstamped(*r.tags, at(in, l), l.n);
        bool count = iscount(at(in, l), l.n);
        long long start = sinkpos(in, l.start);
        r.newline = iszzzz(at(in, l), l.n) ? restampzzzz(in, l, p, r, path) : restamp(in, l, p, r);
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
// `before` is where the data before the extra file ended. With more than
// one extra file the configuration warning names the two files compared.
static void warnfit(const Run &r, const End &before, const char *originalpath, const char *extrapath, bool many)
{
    if (r.hit > 0)
        warnmergedagain(r, originalpath, extrapath);
    warnhost(r.originalhost, r.extrahost, originalpath, extrapath);
    if (r.skipped > 0)
        warnconfig(*r.tags, many ? originalpath : nullptr, extrapath);
    if (r.droppedsnaps > 0 && r.hit == 0) {
        std::fprintf(stderr, "warning: %s holds nothing later than the data before it, which end at %s (%s); all "
                             "its snapshots were dropped\n",
                     extrapath, before.time.text, before.path);
        return;
    }
    if (!before.timed || !r.extrastarted)
        return;
    int order = comparetimes(r.extrastart, before.time);
    if (order < 0)
        std::fprintf(stderr, "warning: %s starts (%s) before %s ends (%s); were the captures given in the right order?\n",
                     extrapath, r.extrastart.text, before.path, before.time.text);
    else if (order == 0)
        std::fprintf(stderr,
                     "warning: %s starts (%s) at the same second as %s ends; readers that key snapshots by time "
                     "keep only one of the two\n",
                     extrapath, r.extrastart.text, before.path);
}

static void syncfile(Output &o)
{
    // Pipes and character devices cannot be synchronised and need not be.
    if (fsync(o.fd) != 0 && errno != EINVAL)
        failio(o.what, o.path, errno, o.afterword);
}

// The original pass: the note line and the whole original into temp.elvo.
static void copyoriginal(Input &in, Source &src, Run &r, Output &tempout, const char *path, bool verbose)
{
    putnote(tempout, path);
    openinput(in, src, "failed to read original file", path, &tempout);
    originalpass(in, r);
    r.end.zzzz = r.total = r.lastzzzz;
    r.end.path = path;
    if (verbose)
        sayf("First file has %lld snapshots in %lld lines\n", r.lastzzzz, r.originallines);
    if (r.lastzzzz == 0) {
        putstr(out(), "File ");
        putstr(out(), path);
        putstr(out(), " does not include any ZZZZ lines! - this can't be an elvo output file = stopping.\n");
        finish(33);
    }
}

// Starts the count of an extra file afresh; its offset is where the data
// before it end.
static void startextra(Run &r)
{
    r.lastzzzz = r.end.zzzz;
    r.number = 0;
    r.skipped = r.datalines = r.hit = 0;
    r.extrastarted = false;
    r.droppedsnaps = r.droppedlines = 0;
    r.dropping = false;
    r.extrahost = Host{};
    r.last = Lastrewrite{};
    resetextra(*r.tags);
}

// Before the note line of the next input: a missing newline is supplied.
static void endline(Input &in, Run &r, Output &tempout)
{
    if (r.newline)
        return;
    // A count line that ended the data so far takes this newline as its own.
    long long end = sinkpos(in, in.mark);
    if (r.ncounts > 0 && r.counts[r.ncounts - 1].at + r.counts[r.ncounts - 1].len == end)
        r.counts[r.ncounts - 1].len++;
    put(tempout, "\n", 1);
    r.newline = true;
}

// With two files the reports say "second file"; with more, they name each.
static void sayskipped(const Run &r, const char *path, bool many)
{
    if (!many) {
        sayf("Skipped %lld header lines in second file\n", r.skipped);
        return;
    }
    sayf("Skipped %lld header lines in ", r.skipped);
    putstr(out(), path);
    putstr(out(), "\n");
}

static void sayconverted(const Run &r, const char *path, bool many)
{
    if (!many) {
        sayf("Out of %lld lines, converted %lld lines, last snapshot was %lld\n", r.skipped + r.datalines, r.hit,
             r.total);
        return;
    }
    sayf("Out of %lld lines of ", r.skipped + r.datalines);
    putstr(out(), path);
    sayf(", converted %lld lines, last snapshot was %lld\n", r.hit, r.total);
}

static void saydropped(const Run &r, const char *path, bool kept)
{
    sayf("Dropped %lld snapshots in %lld lines of ", r.droppedsnaps, r.droppedlines);
    putstr(out(), path);
    putstr(out(), ", which the data before it cover; ");
    if (!kept)
        putstr(out(), "nothing of it is kept\n");
    else if (r.extrastarted)
        sayf("the kept data start at %s\n", r.extrastart.text);
    else
        putstr(out(), "the kept data start at a snapshot without a time\n");
}

// The extra pass: the extra file's snapshots, renumbered, into temp.elvo.
static void addextra(Input &in, Source &src, Run &r, Output &tempout, const char *path, const Options &opts, bool many)
{
    startextra(r);
    openinput(in, src, "failed to read extra data file", path, &tempout);
    Line l;
    bool snapshots = headerpass(in, l, r);
    if (snapshots && opts.drop && r.end.timed) {
        snapshots = dropoverlap(in, l, r);
        // The kept snapshots follow on from the data before without a gap;
        // a first kept ZZZZ line without a number of its own takes the next.
        if (snapshots && r.dropping) {
            r.lastzzzz = sum(r.lastzzzz, -r.drophi);
            r.number = sum(r.drophi, 1);
        }
        if (snapshots && r.droppedsnaps > 0)
            r.hit++;
    }
    if (snapshots) {
        endline(in, r, tempout);
        putnote(tempout, path);
        r.newline = restampzzzz(in, l, 6, r, path);
    }
    if (opts.verbose)
        sayskipped(r, path, many);
    if (snapshots)
        datapass(in, r, path);
    if (!snapshots)
        r.number = 0; // a file whose snapshots were all dropped adds nothing
    r.total = sum(r.lastzzzz, r.number);
    if (opts.verbose)
        sayconverted(r, path, many);
    if (opts.verbose && r.droppedsnaps > 0)
        saydropped(r, path, snapshots);
}

static void sayplaced(const char *originalpath)
{
    putstr(out(), "Output placed back in ");
    putstr(out(), originalpath);
    putstr(out(), "\n");
}

// Standard output may still fail once the original holds the merge; the
// message then says so.
static void saycomplete(const char *originalpath)
{
    static std::string done;
    done = std::string("the merge is complete: ") + originalpath + " holds the merged data";
    out().afterword = done.c_str();
}

// The output pass: temp.elvo, read from its start, to standard output or,
// under -a, to the new file that replaces the original, or to a fresh
// temp.elvo that the original is then rewritten from.
static void writemerged(Input &in, int temp, const Run &r, const Original &original, Replacement &place,
                        const char *originalpath, const Options &opts)
{
    if (lseek(temp, 0, SEEK_SET) != 0)
        failopen("failed to open temporary file for reading", tempname);
    if (!opts.append) {
        openinput(in, temp, "failed to read temporary file", tempname, &out());
        output(in, r, r.total);
        closeoutput(out());
        return;
    }
    requirewritable(originalpath, original);
    const char *kept = "the original is unchanged; the merged data are in temp.elvo";
    Output dest;
    if (place.inplace) {
        openoutput(dest, freshtemp(), "failed to write temporary file", tempname);
        kept = "the original is unchanged";
    } else {
        openoutput(dest, place.fd, "failed to write original file", originalpath);
        if (opts.verbose)
            sayplaced(originalpath);
    }
    dest.afterword = kept;
    openinput(in, temp, "failed to read temporary file", tempname, &dest);
    in.afterword = kept;
    output(in, r, r.total);
    flush(dest);
    if (place.inplace) {
        Fd final(dest.fd);
        rewriteinplace(originalpath, original, final.fd, opts.verbose);
    } else {
        endreplace(place, originalpath, original);
    }
    saycomplete(originalpath);
}

// An interrupted rewrite in place is finished from the complete merged
// capture it left in temp.elvo; the extra files are not read again.
static void finishrewrite(int temp, const Original &original, const char *originalpath, bool verbose)
{
    std::fprintf(stderr, "finishing the rewrite in place of %s that an interrupted run began, from the merged "
                         "capture it left in temp.elvo; the extra files are not read again\n",
                 originalpath);
    requirewritable(originalpath, original);
    rewriteinplace(originalpath, original, temp, verbose);
    saycomplete(originalpath);
}

static void removetemp()
{
    if (unlink(tempname) != 0)
        std::fprintf(stderr, "warning: could not remove temp.elvo: %s\n", std::strerror(errno));
}

// An extra file that today's collector is still writing ends within a line,
// or grows while it is read; it is merged as it was read.
static void warnunsettled(const Input &in, const Source &s, const struct stat &opened, const char *path)
{
    struct stat now;
    if (in.last != '\n')
        std::fprintf(stderr, "warning: %s ends within a line; is it still being written?\n", path);
    else if (S_ISREG(opened.st_mode) && fstat(s.fd, &now) == 0 &&
             (now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
              now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec))
        std::fprintf(stderr, "warning: %s changed while it was read; is it still being written?\n", path);
}

// Reading temp.elvo while it is written would lose an input.
static void refusetempinputs(char *const *extras, int nextras)
{
    for (int i = 0; i < nextras; i++)
        refusetempinput(extras[i]);
}

void merge(const char *originalpath, char *const *extras, int nextras, const Options &opts)
{
    Run r;
    inittags(*r.tags);
    Input in;
    // Standard input as the original is never written back, so it needs no
    // lock; a named original is opened and, under -a, locked here.
    Original original;
    Source originalsource;
    if (isstdin(originalpath)) {
        opensource(originalsource, originalpath, "failed to open original file for reading", opts.append);
        original.fd = originalsource.fd;
    } else {
        original = openoriginal(originalpath, opts.append);
        adoptsource(originalsource, original.fd, originalpath, opts.append);
    }
    Fd held(isstdin(originalpath) ? -1 : original.fd);
    Fd helddir(original.dir);
    refusetempinput(original.fd, originalpath);
    refusetempinputs(extras, nextras);
    Replacement place;
    if (opts.append)
        place = preparereplace(originalpath, original, opts.inplace, opts.verbose);
    Temp opened = opentemp(opts.append && opts.inplace ? originalpath : nullptr);
    Fd temp(opened.fd);
    if (opened.final) {
        finishrewrite(temp.fd, original, originalpath, opts.verbose);
        removetemp();
        return;
    }
    // Names of temp.elvo that did not exist until now.
    refusetempinputs(extras, nextras);
    Output tempout;
    openoutput(tempout, temp.fd, "failed to write temporary file", tempname);
    keeponfinish(&tempout);

    copyoriginal(in, originalsource, r, tempout, originalpath, opts.verbose);

    bool many = nextras > 1;
    for (int i = 0; i < nextras; i++) {
        const char *path = extras[i];
        Source extra;
        opensource(extra, path, "failed to open extra data file for reading", false);
        refusetempinput(extra.fd, path);
        End before = r.end;
        struct stat opened {};
        fstat(extra.fd, &opened);
        addextra(in, extra, r, tempout, path, opts, many);
        warnunsettled(in, extra, opened, path);
        closesource(extra);
        warnfit(r, before, originalpath, path, many);
    }
    flush(tempout);
    // Under -a the original is replaced next, so the full copy must be safe
    // on disk first.
    if (opts.append)
        syncfile(tempout);
    keeponfinish(nullptr);

    // The original stays open under -a: its lock keeps other runs out until
    // it has been replaced.
    writemerged(in, temp.fd, r, original, place, originalpath, opts);
    removetemp();
}
