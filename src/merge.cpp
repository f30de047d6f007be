// The merge run: the original copied into temp.elvo behind a note line,
// each extra file added with its header dropped and its snapshots
// renumbered, then temp.elvo written out with its count lines raised, to
// standard output or in the original's place. Each step is a pass over one
// input.
#include "merge.h"

#include "end.h"
#include "fit.h"
#include "io.h"
#include "lines.h"
#include "number.h"
#include "order.h"
#include "place.h"
#include "report.h"
#include "select.h"
#include "source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The selection as the passes apply it, over the whole output in its order.
struct Chosen {
    const Selection *s = nullptr; // null: the output is the merge's own
    Picker picker;
    Kindtally kinds{};
    bool keeping = true; // the snapshot being read is written
    // The earliest and latest readable snapshot times met, for the message
    // when nothing is kept.
    bool timed = false;
    Snaptime first{}, last{};
};

// What the whole run keeps, from the original to the last extra file.
struct Run {
    End end;
    long long total = 0; // the snapshot count so far
    bool newline = true; // what was written so far ends in a newline, or is empty
    Counts counts;       // the count lines written so far
    Fit fit;
    Machine machine{}; // of the input the data so far end in
    Spans spans;       // the time each input merged so far covers
    Chosen sel;
    bool added = false; // an extra file kept a snapshot
};

// What the passes over one extra file keep; each file has a fresh one.
struct Pass {
    Numbering num;
    Tally tally;
    bool noted = false; // under a selection: its note line is written
};

// The note line stays one line whatever the path holds.
static void putnote(Output &o, const char *path)
{
    putstr(o, notehead);
    for (const char *s = path; *s;) {
        size_t n = std::strcspn(s, "\n\r");
        put(o, s, n);
        s += n;
        if (*s) {
            put(o, "?", 1);
            s++;
        }
    }
    putstr(o, notetail);
}

// A count line is kept, and where it lands remembered.
static void keepcount(Input &in, const Line &l, Run &r)
{
    long long start = sinkpos(in, l.start);
    r.newline = keepline(in, l);
    remember(r.counts, start, sinkpos(in, in.pos));
}

// A ZZZZ line of the original is kept as it is: the data so far end there.
static void keepzzzz(Input &in, const Line &l, Run &r)
{
    const char *s = at(in, l);
    r.end.timed = snapshottime(s, l.n, r.end.time);
    if (r.end.timed)
        spanzzzz(r.spans, r.end.time);
    Number num = readnumber(s + 6, l.n - 6);
    if (num.used > 0 && num.open && !l.whole) {
        in.pos = l.start + l.n;
        long long mag = moredigits(in, num.mag, true);
        r.end.zzzz = num.neg ? -mag : mag;
        r.newline = keeptonewline(in);
        return;
    }
    if (num.used > 0)
        r.end.zzzz = value(num);
    r.newline = keepline(in, l);
}

// The decision for the snapshot whose ZZZZ line is s: its new number, or 0
// when it is dropped with all its lines.
static long long choose(Chosen &c, const char *s, size_t n)
{
    Snaptime t;
    bool timed = snapshottime(s, n, t);
    if (timed) {
        if (!c.timed || comparetimes(t, c.first) < 0)
            c.first = t;
        if (!c.timed || comparetimes(t, c.last) > 0)
            c.last = t;
        c.timed = true;
    }
    long long k = pick(c.picker, *c.s, timed ? &t : nullptr);
    c.keeping = k > 0;
    return k;
}

// A ZZZZ line of the original under a selection. The data so far end there
// as they would without it; a kept one takes its new number, which its
// snapshot's stamps follow.
static void selectzzzzoriginal(Input &in, const Line &l, Run &r, Numbering &num)
{
    const char *s = at(in, l);
    num.number = r.end.zzzz; // a ZZZZ line without a number has the last one
    long long would = wouldbe(num, s, l.n, 6);
    r.end.timed = snapshottime(s, l.n, r.end.time);
    r.end.zzzz = would;
    // -d looks at the spans the inputs cover before any selection.
    if (r.end.timed)
        spanzzzz(r.spans, r.end.time);
    long long k = choose(r.sel, s, l.n);
    if (k == 0) {
        dropline(in, l);
        return;
    }
    selectshift(num, sum(k, -would));
    r.newline = restamp(in, l, 6, num);
}

// A line of the original under a selection: in the header it is kept
// unless its kind is dropped; after it, it goes with its snapshot, and in a
// kept snapshot it is kept unless its kind is dropped, its stamp moved.
static void selectline(Input &in, const Line &l, Run &r, Numbering &num, bool header)
{
    const char *s = at(in, l);
    if (!header && iszzzz(s, l.n)) {
        selectzzzzoriginal(in, l, r, num);
        return;
    }
    if (!(header || r.sel.keeping) || !passkind(*r.sel.s, r.sel.kinds, s, l.n)) {
        dropline(in, l);
        return;
    }
    long j = header ? -1 : findstamp(s, l.n);
    if (iscount(s, l.n))
        keepcount(in, l, r);
    else if (j >= 0)
        r.newline = restamp(in, l, static_cast<size_t>(j) + 2, num);
    else
        r.newline = keepline(in, l);
}

// What a line of the original tells the checks of the extra files' fit;
// returns whether the header goes on past it.
static bool fitoriginal(Run &r, const char *s, const Line &l, bool header)
{
    header = header && !iszzzz(s, l.n);
    if (header) {
        addheader(*r.fit.tags, s, l.n, l.whole, false);
        notehost(r.fit.host, s, l.n);
        notemachine(r.machine, s, l.n);
    }
    if (s[0] == 'A' && l.whole)
        addnote(r.fit.notes, s, l.n);
    return header;
}

// Copies the original as it is, or under a selection what it keeps of it;
// returns the number of its lines.
static long long originalpass(Input &in, Run &r)
{
    Numbering num; // under a selection: the original's own numbers, moved by it
    Line l;
    bool header = true;
    long long lines = 0;
    while (nextline(in, l)) {
        lines++;
        const char *s = at(in, l);
        header = fitoriginal(r, s, l, header);
        if (r.sel.s)
            selectline(in, l, r, num, header);
        else if (iscount(s, l.n))
            keepcount(in, l, r);
        else if (iszzzz(s, l.n))
            keepzzzz(in, l, r);
        else
            r.newline = keepline(in, l);
    }
    emit(in);
    return lines;
}

// Drops the header section; true when it ends at a ZZZZ line, which is then
// the current line.
static bool headerpass(Input &in, Line &l, Run &r, Pass &pass)
{
    while (nextline(in, l)) {
        if (iszzzz(at(in, l), l.n)) {
            pass.tally.started = snapshottime(at(in, l), l.n, pass.tally.start);
            return true;
        }
        addheader(*r.fit.tags, at(in, l), l.n, l.whole, true);
        notehost(pass.tally.host, at(in, l), l.n);
        notemachine(pass.tally.machine, at(in, l), l.n);
        pass.tally.skipped++;
        dropline(in, l);
    }
    return false;
}

static Cover coverof(const Timespan &span)
{
    return Cover{span.path, span.first, span.last};
}

// With -d: drops the snapshots at the start of the extra file while each
// lies within the time an input of the same machine merged before covers,
// with every line among them. The current line is the file's first ZZZZ
// line. True when a snapshot is left to keep: its ZZZZ line is then the
// current line.
static bool droppass(Input &in, Line &l, Spans &spans, Pass &pass)
{
    const Identity machine = identify(pass.tally.machine);
    for (;;) {
        Snaptime t;
        bool timed = snapshottime(at(in, l), l.n, t);
        const Timespan *cover = timed ? covering(spans, t, machine) : nullptr;
        if (!cover) {
            pass.tally.start = t;
            pass.tally.started = timed;
            return true;
        }
        if (pass.tally.droppedsnaps == 0)
            pass.tally.firstcover = coverof(*cover);
        pass.tally.lastcover = coverof(*cover);
        Number num = readnumber(at(in, l) + 6, l.n - 6);
        if (num.used > 0)
            dropsnapshot(pass.num, value(num));
        spanfrom(spans, t);
        pass.tally.droppedsnaps++;
        do {
            pass.tally.droppedlines++;
            dropline(in, l);
            if (!nextline(in, l))
                return false;
            pass.tally.datalines++;
        } while (!iszzzz(at(in, l), l.n));
    }
}

// A line of an extra file's data section: where its stamp's digits start,
// or -1 when it is dropped, having none or belonging to a snapshot -d drops.
static long datastamp(Input &in, const Line &l, Run &r, Pass &pass)
{
    pass.tally.datalines++;
    const char *s = at(in, l);
    long j = findstamp(s, l.n);
    if (j < 0) {
        dropline(in, l);
        return -1;
    }
    size_t p = static_cast<size_t>(j) + 2;
    if (pass.num.dropping && indropped(pass.num, s + p, l.n - p)) {
        pass.tally.droppedlines++;
        dropline(in, l);
        return -1;
    }
    pass.tally.hit++;
    markstamped(*r.fit.tags, s, l.n);
    return static_cast<long>(p);
}

// A stamped line other than a ZZZZ line, renumbered and kept.
static void keepstamped(Input &in, const Line &l, size_t p, Run &r, Pass &pass)
{
    bool count = iscount(at(in, l), l.n);
    long long start = count ? sinkpos(in, l.start) : 0;
    r.newline = restamp(in, l, p, pass.num);
    if (count)
        remember(r.counts, start, sinkpos(in, in.pos));
}

// The extra file's lines after its first kept ZZZZ line, renumbered.
static void datapass(Input &in, Run &r, Pass &pass, const char *path)
{
    Line l;
    while (nextline(in, l)) {
        long p = datastamp(in, l, r, pass);
        if (p < 0)
            continue;
        if (!iszzzz(at(in, l), l.n)) {
            keepstamped(in, l, static_cast<size_t>(p), r, pass);
            continue;
        }
        r.newline = restampzzzz(in, l, static_cast<size_t>(p), pass.num, r.end, path);
        if (r.end.timed)
            spanzzzz(r.spans, r.end.time);
    }
    emit(in);
}

// Before the note line of the next input: a missing newline is supplied.
static void endline(Input &in, Run &r, Output &tempout)
{
    if (r.newline)
        return;
    endcount(r.counts, sinkpos(in, in.mark));
    put(tempout, "\n", 1);
    r.newline = true;
}

// A ZZZZ line of an extra file under a selection: numbered as without it,
// plus the shift to its new number when it is kept. The file's note line goes
// just before its first kept snapshot.
static void selectzzzz(Input &in, const Line &l, size_t p, Run &r, Pass &pass, Output &tempout, const char *path)
{
    const char *s = at(in, l);
    long long would = wouldbe(pass.num, s, l.n, p);
    long long k = choose(r.sel, s, l.n);
    if (k == 0) {
        passzzzz(pass.num, s, l.n, p, r.end, path);
        if (r.end.timed)
            spanzzzz(r.spans, r.end.time);
        dropline(in, l);
        return;
    }
    if (!pass.noted) {
        endline(in, r, tempout);
        putnote(tempout, path);
        pass.noted = true;
    }
    selectshift(pass.num, sum(k, -would));
    r.newline = restampzzzz(in, l, p, pass.num, r.end, path);
    if (r.end.timed)
        spanzzzz(r.spans, r.end.time);
}

// datapass under a selection: the lines of dropped snapshots and of dropped
// kinds are read for their numbers and not written.
static void selectdata(Input &in, Run &r, Pass &pass, Output &tempout, const char *path)
{
    Line l;
    while (nextline(in, l)) {
        long j = datastamp(in, l, r, pass);
        if (j < 0)
            continue;
        size_t p = static_cast<size_t>(j);
        const char *s = at(in, l);
        if (iszzzz(s, l.n)) {
            selectzzzz(in, l, p, r, pass, tempout, path);
            continue;
        }
        if (!r.sel.keeping || !passkind(*r.sel.s, r.sel.kinds, s, l.n)) {
            passstamp(pass.num, s, l.n, p);
            dropline(in, l);
            continue;
        }
        keepstamped(in, l, p, r, pass);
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
    if (r.counts.rescan) {
        scanoutput(in, total);
        return;
    }
    char count[48];
    size_t len = countline(total, count);
    long long from = 0;
    for (int i = 0; i < r.counts.n; i++) {
        const Span &c = r.counts.spans[i];
        copyrange(*in.sink, in.fd, from, c.at, in.buf.get(), in);
        put(*in.sink, count, len);
        from = c.at + c.len;
    }
    copyrange(*in.sink, in.fd, from, -1, in.buf.get(), in);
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
    long long lines = originalpass(in, r);
    r.total = r.end.zzzz;
    r.end.path = path;
    closespan(r.spans, path, r.machine);
    if (verbose)
        sayoriginal(r.end.zzzz, lines);
    if (r.end.zzzz == 0) {
        putstr(say(), "File ");
        putstr(say(), shownpath(path).c_str());
        putstr(say(), " does not include any ZZZZ lines! - this can't be an elvo output file = stopping.\n");
        finish(33);
    }
}

// The passes over one extra file: its header dropped, with -d the snapshots
// the data before cover, then its note line and its snapshots renumbered
// into temp.elvo. Returns whether a snapshot of it was kept.
static bool extrapasses(Input &in, Run &r, Pass &pass, Output &tempout, const char *path, const Options &opts,
                        bool many)
{
    Line l;
    bool snapshots = headerpass(in, l, r, pass);
    if (snapshots && opts.drop && r.end.timed) {
        snapshots = droppass(in, l, r.spans, pass);
        if (snapshots && pass.num.dropping)
            closegap(pass.num);
        if (snapshots && pass.tally.droppedsnaps > 0)
            pass.tally.hit++;
    }
    if (snapshots && r.sel.s) {
        // The merge supplies a missing newline here whatever is kept after.
        endline(in, r, tempout);
        selectzzzz(in, l, 6, r, pass, tempout, path);
    } else if (snapshots) {
        endline(in, r, tempout);
        putnote(tempout, path);
        r.newline = restampzzzz(in, l, 6, pass.num, r.end, path);
        if (r.end.timed)
            spanzzzz(r.spans, r.end.time);
    }
    if (opts.verbose)
        sayskipped(pass.tally, path, many);
    if (snapshots && r.sel.s)
        selectdata(in, r, pass, tempout, path);
    else if (snapshots)
        datapass(in, r, pass, path);
    else
        pass.num.number = 0; // a file whose snapshots were all dropped adds nothing
    r.total = lastnumber(pass.num);
    if (opts.verbose)
        sayconverted(pass.tally, r.total, path, many);
    if (opts.verbose && pass.tally.droppedsnaps > 0)
        saydropped(pass.tally, path, snapshots);
    // Where the data merged before reach up to its start, for the gap
    // warning; the file's own span is not among them yet.
    long long upto = 0;
    const Timespan *held = pass.tally.started ? heldupto(r.spans, pass.tally.start, upto) : nullptr;
    if (held)
        pass.tally.held = Cover{held->path, held->first, upto};
    closespan(r.spans, path, pass.tally.machine);
    return snapshots;
}

// An extra file that today's collector is still writing ends within a line,
// or grows while it is read; it is merged as it was read.
static void warnunsettled(const Input &in, const Source &s, const struct stat &opened, const char *path)
{
    struct stat now;
    if (in.last != '\n')
        warnf("%s ends within a line; is it still being written?\n", shownpath(path).c_str());
    else if (S_ISREG(opened.st_mode) && fstat(s.fd, &now) == 0 &&
             (now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
              now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec))
        warnf("%s changed while it was read; is it still being written?\n", shownpath(path).c_str());
}

// One extra file into temp.elvo, numbered to follow the data before it; then
// the warnings of their junction.
static void addextra(Input &in, Run &r, Output &tempout, const Junction &j, const Options &opts)
{
    Source extra;
    opensource(extra, j.extrapath, "failed to open extra data file for reading", false);
    refusetempinput(extra.fd, j.extrapath);
    Pass pass{numbering(r.end), Tally{}};
    resetextra(*r.fit.tags);
    openinput(in, extra, "failed to read extra data file", j.extrapath, &tempout);
    struct stat opened {};
    fstat(extra.fd, &opened);
    bool kept = extrapasses(in, r, pass, tempout, j.extrapath, opts, j.many);
    warnunsettled(in, extra, opened, j.extrapath);
    closesource(extra);
    warnfit(j, r.fit, pass.tally);
    if (pass.tally.hit > 0 && pass.tally.skipped > 0)
        r.machine = pass.tally.machine;
    r.added = r.added || kept;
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

// -o: temp.elvo into the new file beside the output file, which is then
// renamed over it.
static void writeoutputfile(Input &in, int temp, const Run &r, const Original &dest, Replacement &place,
                            const char *path, bool verbose)
{
    const char *kept = "the output file is unchanged";
    if (lseek(temp, 0, SEEK_SET) != 0)
        failopen("failed to open temporary file for reading", tempname);
    Output o;
    openoutput(o, place.fd, "failed to write output file", path);
    o.afterword = kept;
    openinput(in, temp, "failed to read temporary file", tempname, &o);
    in.afterword = kept;
    output(in, r, r.total);
    flush(o);
    endreplace(place, path, dest);
    if (verbose) {
        putstr(say(), "Output written to ");
        putstr(say(), shownpath(path).c_str());
        putstr(say(), "\n");
    }
}

// An interrupted rewrite in place is finished from the complete merged
// capture it left in temp.elvo; the extra files are not read again.
static void finishrewrite(int temp, const Original &original, const char *originalpath, bool verbose)
{
    std::fprintf(stderr, "finishing the rewrite in place of %s that an interrupted run began, from the merged "
                         "capture it left in temp.elvo; the extra files are not read again\n",
                 shownpath(originalpath).c_str());
    requirewritable(originalpath, original);
    rewriteinplace(originalpath, original, temp, verbose);
    saycomplete(originalpath);
}

static void removetemp()
{
    if (unlink(tempname) != 0)
        warnf("could not remove temp.elvo: %s\n", std::strerror(errno));
}

// Reading temp.elvo while it is written would lose an input.
static void refusetempinputs(char *const *extras, int nextras)
{
    for (int i = 0; i < nextras; i++)
        refusetempinput(extras[i]);
}

// Standard input as the original is never written back, so it needs no
// lock; a named original is opened and, under -a, locked here.
static Original openfirst(const char *path, Source &src, bool append)
{
    Original original;
    if (isstdin(path)) {
        opensource(src, path, "failed to open original file for reading", append);
        original.fd = src.fd;
    } else {
        original = openoriginal(path, append);
        adoptsource(src, original.fd, path, append);
    }
    return original;
}

// Under -a with the inputs sorted, the file written back may be another
// than the one that leads the merge: it is opened and locked as the
// original, and the leading input is opened for reading only.
static Original opentarget(const char *target, const char *originalpath, Source &src, bool append)
{
    if (target == originalpath)
        return openfirst(originalpath, src, append);
    Original original = openoriginal(target, append);
    opensource(src, originalpath, "failed to open original file for reading", false);
    refusetempinput(src.fd, originalpath);
    return original;
}

// A selection that keeps no snapshot writes nothing: the window asked for
// and the span the data cover are said instead, and temp.elvo is removed.
[[noreturn]] static void keptnothing(const Selection &s, const Chosen &c)
{
    std::string why = "zazovozev: the selection keeps no snapshot, so nothing is written";
    if (s.hassince || s.hasuntil)
        why += std::string("; the window asked for is ") + (s.hassince ? s.since.text : "the start") + " to " +
               (s.hasuntil ? s.until.text : "the end");
    if (s.every > 1)
        why += ", one snapshot in " + std::to_string(s.every);
    if (c.timed)
        why += std::string("; the data cover ") + c.first.text + " to " + c.last.text;
    else
        why += "; no snapshot time of the data could be read";
    std::fprintf(stderr, "%s\n", why.c_str());
    removetemp();
    finish(65);
}

// --strict: the warnings given are failures, and nothing is written.
[[noreturn]] static void refusewarned(bool append)
{
    long long n = warningcount();
    std::fprintf(stderr, "zazovozev: --strict: %lld warning%s, so nothing was written%s\n", n, n == 1 ? "" : "s",
                 append ? "; the original is unchanged" : "");
    removetemp();
    finish(65);
}

// -a -d where every snapshot of every extra file was dropped: the original
// already holds them all and is left as it is, not written again.
[[noreturn]] static void nothingnew(const char *originalpath)
{
    putstr(say(), "Nothing was new: the data of the extra files are already in ");
    putstr(say(), shownpath(originalpath).c_str());
    putstr(say(), ", which is left as it was\n");
    removetemp();
    finish(0);
}

static void startselection(Run &r, const Selection *s)
{
    if (!s)
        return;
    r.sel.s = s;
    r.sel.kinds = starttally(*s);
}

// Once every input is in temp.elvo: the -v line of the selection, and the
// total is what it kept.
static void endselection(Run &r, bool verbose)
{
    if (verbose) {
        putstr(say(), selectreport(*r.sel.s, r.sel.picker, r.sel.kinds).c_str());
        putstr(say(), "\n");
    }
    if (r.sel.picker.kept == 0)
        keptnothing(*r.sel.s, r.sel);
    r.total = r.sel.picker.kept;
}

void merge(const char *originalpath, char *const *extras, int nextras, const Options &opts)
{
    Run r;
    inittags(*r.fit.tags);
    startselection(r, opts.select);
    Input in;
    Source originalsource;
    const char *target = opts.append && opts.target ? opts.target : originalpath;
    Original original = opentarget(target, originalpath, originalsource, opts.append);
    Fd held(isstdin(target) ? -1 : original.fd);
    Fd helddir(original.dir);
    refusetempinput(original.fd, target);
    refusetempinputs(extras, nextras);
    Replacement place;
    Original dest; // -o
    if (opts.output) {
        dest = openoutputfile(opts.output);
        place = preparereplace(opts.output, dest, false, opts.verbose);
    }
    Fd helddest(dest.fd), helddestdir(dest.dir);
    if (opts.append)
        place = preparereplace(target, original, opts.inplace, opts.verbose);
    Temp opened = opentemp(opts.append && opts.inplace ? target : nullptr);
    Fd temp(opened.fd);
    // Nothing needs temp.elvo once a run that leaves its inputs alone ends.
    if (!opts.append)
        removetemponfinish(tempname);
    if (opened.final) {
        finishrewrite(temp.fd, original, target, opts.verbose);
        removetemp();
        return;
    }
    // Names of temp.elvo that did not exist until now.
    refusetempinputs(extras, nextras);
    Output tempout;
    openoutput(tempout, temp.fd, "failed to write temporary file", tempname);
    keeponfinish(&tempout);

    copyoriginal(in, originalsource, r, tempout, originalpath, opts.verbose);
    for (int i = 0; i < nextras; i++)
        addextra(in, r, tempout, Junction{originalpath, extras[i], nextras > 1, r.end, &r.machine}, opts);
    flush(tempout);
    // Under -a the original is replaced next, so the full copy must be safe
    // on disk first.
    if (opts.append)
        syncfile(tempout);
    keeponfinish(nullptr);
    if (opts.strict && warningcount() > 0)
        refusewarned(opts.append);
    if (opts.append && opts.drop && !r.sel.s && !r.added)
        nothingnew(target);
    if (r.sel.s)
        endselection(r, opts.verbose);

    // The original stays open under -a: its lock keeps other runs out until
    // it has been replaced.
    if (opts.output)
        writeoutputfile(in, temp.fd, r, dest, place, opts.output, opts.verbose);
    else
        writemerged(in, temp.fd, r, original, place, target, opts);
    removetemponfinish(nullptr);
    removetemp();
}
