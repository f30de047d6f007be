// The merge run: the original copied into temp.elvo behind a note line,
// each extra file added with its header dropped and its snapshots
// renumbered, then temp.elvo written out with its count lines raised, to
// standard output or in the original's place. Each step is a pass over one
// input.
#include "merge.h"

#include "archive.h"
#include "arrival.h"
#include "end.h"
#include "gzip.h"
#include "fit.h"
#include "io.h"
#include "lines.h"
#include "number.h"
#include "order.h"
#include "place.h"
#include "record.h"
#include "report.h"
#include "select.h"
#include "source.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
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
    // Under -a -d: what the archive holds, and the inputs this run merged
    // into it, for its index.
    const Holdings *held = nullptr;
    bool indexing = false; // the output is an archive, whose index is made anew
    std::vector<Held> merged;
    std::vector<Key> passed; // extra files it held all of already
    bool endsonly = false;   // the original is an archive read at its two ends only, without an index
};


// What the passes over one extra file keep; each file has a fresh one.
struct Pass {
    Numbering num;
    Tally tally;
    bool noted = false; // under a selection: its note line is written
};

// The note line stays one line whatever the path holds: a line break in it
// is a '?' there.
static std::string noteof(const char *path)
{
    std::string note = notehead;
    for (const char *s = path; *s; s++)
        note += *s == '\n' || *s == '\r' ? '?' : *s;
    return note + notetail;
}

// What the index of an archive keeps of an input merged into it.
static Held heldof(const char *path, const Machine &m, const Key &key)
{
    Held h;
    std::string note = noteof(path);
    h.name = note.substr(std::strlen(notehead), note.size() - (std::strlen(notehead)) - (std::strlen(notetail)));
    h.machine = identify(m);
    h.machineknown = m.host.seen || m.cpus.seen || m.os.seen;
    h.key = key;
    return h;
}

static void putnote(Output &o, const char *path)
{
    std::string note = noteof(path);
    put(o, note.data(), note.size());
}

// Whether the original begins with a note line, as every archive that -a
// or a %h run wrote does, whatever name it now has: under -a it gets no
// second one.
static bool beginswithnote(int fd)
{
    std::string head(std::strlen(notehead), '\0');
    return peek(fd, head.data(), head.size()) == head.size() && head == notehead;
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
    if (r.spans.interval == 0)
        r.spans.interval = intervalof(r.machine);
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
// returns the number of its lines. header: reading starts in the header;
// headonly: it stops after the header's ZZZZ line, and gives -1 when there
// is none within headlimit bytes.
static long long originalpass(Input &in, Run &r, bool header = true, bool headonly = false, long long stop = -1)
{
    Numbering num; // under a selection: the original's own numbers, moved by it
    Line l;
    long long lines = 0;
    while (nextline(in, l)) {
        if (headonly && sinkpos(in, l.start) > headlimit)
            return -1;
        if (stop >= 0 && readpos(in, l.start) >= stop)
            break;
        lines++;
        const char *s = at(in, l);
        header = fitoriginal(r, s, l, header);
        if (r.sel.s)
            selectline(in, l, r, num, header);
        else if (iscount(s, l.n))
            keepcount(in, l, r);
        else if (iszzzz(s, l.n) && headonly) {
            keepzzzz(in, l, r);
            break;
        } else if (iszzzz(s, l.n))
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
            putcount(*in.sink, count, len);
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
        putcount(*in.sink, count, len);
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

// The original pass: the note line and the whole original into temp.elvo;
// `noted`: the original is written back and begins with its own note line,
// which it then does not get a second time.
static void copyoriginal(Input &in, Source &src, Run &r, Output &tempout, const char *path, bool verbose, bool noted,
                         long long stop = -1)
{
    if (!noted)
        putnote(tempout, path);
    openinput(in, src, "failed to read original file", path, &tempout);
    long long lines = originalpass(in, r, true, false, stop);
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

// A window out of one plain file: its header is read, then only the bytes
// where the window's snapshots can be, which the index beside the file
// tells (made when missing, if the file is the run's user's own). The
// output is that of reading the file through. False, with nothing read,
// when the file is not one to seek in.
static bool copywindow(Input &in, Source &src, Run &r, Output &tempout, const char *path, bool verbose)
{
    struct stat st;
    if (isstdin(path) || src.coding != Coding::plain || fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    Holdings h = holdingsofpath(src.fd, path, st.st_uid == geteuid());
    long long from, to;
    if (!windowof(h, *r.sel.s, from, to) || lseek(src.fd, 0, SEEK_CUR) != static_cast<off_t>(src.head.len))
        return false;
    putnote(tempout, path);
    openinput(in, src, "failed to read original file", path, &tempout);
    originalpass(in, r, true, false, h.headerend);
    if (lseek(src.fd, from, SEEK_SET) != from)
        failio("failed to read original file", path, errno, nullptr);
    openinput(in, src, "failed to read original file", path, &tempout);
    originalpass(in, r, false, false, to - from);
    r.end.zzzz = r.total = h.snapshots;
    r.end.path = path;
    // What the data cover, for the message when the window keeps nothing.
    if (!h.stretches.empty()) {
        long long first = h.stretches[0].first, last = h.stretches[0].last;
        for (const Stretch &x : h.stretches) {
            first = std::min(first, x.first);
            last = std::max(last, x.last);
        }
        r.sel.timed = snaptimeof(first, r.sel.first) && snaptimeof(last, r.sel.last);
    }
    if (verbose)
        sayf("First file has %lld snapshots; the window was read from byte %lld to %lld of %lld\n", h.snapshots, from,
             to, h.size);
    return true;
}

// The passes over one extra file: its header dropped, with -d the snapshots
// the data before cover, then its note line and its snapshots renumbered
// into temp.elvo. Returns whether a snapshot of it was kept.
static bool extrapasses(Input &in, Run &r, Pass &pass, Output &tempout, const char *path, const Options &opts,
                        bool many)
{
    Line l;
    bool snapshots = headerpass(in, l, r, pass);
    // An archive's index tells what it holds even where its data end
    // without a time.
    if (snapshots && opts.drop && (r.end.timed || r.held)) {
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

// Under -a -d: the spans of time the archive covers are those its index
// gives, machine by machine and with its holes, not the one span from its
// first snapshot to its last that reading its two ends would give.
static void seedspans(Run &r, const char *path)
{
    const Holdings &h = *r.held;
    r.spans.done.clear();
    for (const Stretch &st : h.stretches) {
        const Held &in = h.inputs[static_cast<size_t>(st.input)];
        r.spans.done.push_back(Timespan{st.first, st.last, in.name.empty() ? path : in.name.c_str(), in.machine});
    }
    r.spans.opened = r.spans.done.size();
    r.spans.open = false;
    if (h.interval > 0)
        r.spans.interval = h.interval;
}

// The archive's lines from where it was split up to the byte stop (or its
// end), with every stamp moved by shift so that they follow what was put
// before them.
static void shiftpass(Input &in, Run &r, long long shift, long long stop, const char *path, bool stampedonly = false)
{
    Numbering num;
    num.offset = shift;
    Line l;
    while (nextline(in, l)) {
        if (stop >= 0 && readpos(in, l.start) >= stop)
            break;
        const char *s = at(in, l);
        long j = findstamp(s, l.n);
        if (j < 0 && stampedonly)
            dropline(in, l);
        else if (iscount(s, l.n))
            keepcount(in, l, r);
        else if (j < 0)
            r.newline = keepline(in, l);
        else if (iszzzz(s, l.n))
            r.newline = restampzzzz(in, l, static_cast<size_t>(j) + 2, num, r.end, path);
        else
            r.newline = restamp(in, l, static_cast<size_t>(j) + 2, num);
    }
    emit(in);
    r.total = r.end.zzzz;
}

// One extra file into temp.elvo, numbered to follow the data before it; then
// the warnings of their junction.
static void addextra(Input &in, Run &r, Output &tempout, const Junction &j, const Options &opts)
{
    Source extra;
    opensource(extra, j.extrapath, "failed to open extra data file for reading", false);
    refusetempinput(extra.fd, j.extrapath);
    refuseinterrupted(extra.fd, j.extrapath);
    Pass pass{numbering(r.end), Tally{}};
    resetextra(*r.fit.tags);
    openinput(in, extra, "failed to read extra data file", j.extrapath, &tempout);
    struct stat opened {};
    fstat(extra.fd, &opened);
    bool kept = extrapasses(in, r, pass, tempout, j.extrapath, opts, j.many);
    if (kept && r.indexing)
        r.merged.push_back(heldof(j.extrapath, pass.tally.machine, keyof(extra.fd)));
    else if (r.indexing && pass.tally.droppedsnaps > 0)
        r.passed.push_back(keyof(extra.fd));
    warnunsettled(in, extra, opened, j.extrapath);
    closesource(extra);
    Junction said = j;
    said.verbose = opts.verbose;
    said.endsonly = r.endsonly;
    warnfit(said, r.fit, pass.tally);
    if (pass.tally.hit > 0 && pass.tally.skipped > 0)
        r.machine = pass.tally.machine;
    r.added = r.added || kept;
}

// An extra file whose snapshots go before all of the archive's leads it, as
// the original would have had it arrived first: its note line and all its
// lines, then the archive's first input as an extra file it followed
// (behind its note line, without its header and the lines without a
// stamp), then the rest of the archive. Returns the shift of the archive's
// snapshot numbers.
static long long leadarchive(Input &in, Input &archive, Source &src, Run &r, Output &tempout,
                             const std::vector<Placed> &plan, size_t &i, const char *path, const Options &opts)
{
    const Holdings &h = *r.held;
    Source lead;
    opensource(lead, plan[0].path, "failed to open extra data file for reading", false);
    copyoriginal(in, lead, r, tempout, plan[0].path, opts.verbose, false);
    r.merged.push_back(heldof(plan[0].path, r.machine, keyof(lead.fd)));
    closesource(lead);
    seedspans(r, path);
    for (i = 1; i < plan.size() && plan[i].at == h.headerend; i++)
        addextra(in, r, tempout, Junction{plan[0].path, plan[i].path, true, r.end, &r.machine}, opts);
    openinput(archive, src, "failed to read original file", path, &tempout);
    // The archive's header is passed over.
    Line l;
    while (nextline(archive, l) && readpos(archive, l.start) < h.headerend)
        dropline(archive, l);
    endline(archive, r, tempout);
    putnote(tempout, h.inputs[0].name.empty() ? path : h.inputs[0].name.c_str());
    long long shift = r.end.zzzz;
    long long stop = h.inputs.size() > 1 ? h.inputs[1].offset : -1;
    if (i < plan.size() && plan[i].at >= 0 && (stop < 0 || plan[i].at < stop))
        stop = plan[i].at;
    shiftpass(archive, r, shift, stop, path, true);
    r.added = true;
    return shift;
}

// Under -a -d with extra files that go before the archive's end: the
// archive is copied up to the place of the first, which is added there, and
// copied on from there with its snapshots renumbered to follow it, and so on;
// the extra files that go at its end follow. The archive is the one the
// same captures give when they arrive in time order.
static void weave(Input &in, Source &src, Run &r, Output &tempout, const std::vector<Placed> &plan, const char *path,
                  const Options &opts)
{
    Input archive;
    size_t i = 0;
    long long shift = 0;
    if (plan[0].at == r.held->headerend) {
        shift = leadarchive(in, archive, src, r, tempout, plan, i, path, opts);
        shiftpass(archive, r, shift, i < plan.size() ? plan[i].at : -1, path);
    } else {
        copyoriginal(archive, src, r, tempout, path, opts.verbose, beginswithnote(src.fd), plan[0].at);
        seedspans(r, path);
    }
    bool many = plan.size() > 1;
    while (i < plan.size() && plan[i].at >= 0) {
        long long place = plan[i].at, before = r.end.zzzz;
        for (; i < plan.size() && plan[i].at == place; i++)
            addextra(in, r, tempout, Junction{path, plan[i].path, many, r.end, &r.machine}, opts);
        shift = sum(shift, r.end.zzzz - before);
        endline(in, r, tempout);
        shiftpass(archive, r, shift, i < plan.size() ? plan[i].at : -1, path);
    }
    for (; i < plan.size(); i++)
        addextra(in, r, tempout, Junction{path, plan[i].path, many, r.end, &r.machine}, opts);
}

// Once the archive was changed: its index is made anew from what it held
// and what this run merged into it. unchangedto: the archive's bytes before
// this offset of its text are as they were; fileat: for an archive kept
// compressed, the byte of the file where the member holding that offset
// starts.
static void reindex(const Original &o, const Holdings &before, long long unchangedto, const Run &r,
                    long long fileat = 0)
{
    Fd fd(openat(o.dir, o.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.fd >= 0 && fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode))
        updateholdings(fd.fd, o.dir, o.name, before, unchangedto, r.merged, r.passed, fileat);
}

// What the append path knows of the original from its two ends.
struct Ends {
    Counts counts;           // its header's count lines, where they are in it
    long long headbytes = 0; // its bytes up to the end of the last of them
    long long size = 0;
    long long total = 0; // its snapshot count
    bool gzip = false;   // kept compressed, as gzip.h writes it
    Gzend gz;
};

// Where the original's last ZZZZ line starts, looked for backwards from its
// end over at most headlimit bytes; -1 when there is none there, or it has
// no number.
static long long lastzzzz(int fd, long long size)
{
    static char buf[(1 << 20) + 16];
    const long long chunk = 1 << 20;
    for (long long end = size; end > 0 && size - end < headlimit; end -= chunk) {
        // The newline before a line that starts at lo, and enough of a line
        // that starts before end to tell it, are read too.
        long long lo = std::max(0LL, end - chunk), from = lo > 0 ? lo - 1 : 0, to = std::min(size, end + 15);
        if (pread(fd, buf, static_cast<size_t>(to - from), from) != to - from)
            return -1;
        for (long long p = end - 1; p >= lo; p--) {
            const char *s = buf + (p - from);
            if (p > 0 && s[-1] != '\n')
                continue;
            size_t n = static_cast<size_t>(to - p);
            if (iszzzz(s, n))
                return readnumber(s + 6, n - 6).used > 0 ? p : -1;
        }
    }
    return -1;
}

// The original's last snapshot, read from its last ZZZZ line on: its number
// is the snapshot count, and the original covers one span of time, from its
// first snapshot to it, which is all that its two ends tell. Returns why it
// cannot be appended to, or null.
static const char *lastsnapshot(Input &in, Run &r, Ends &e, const char *path)
{
    originalpass(in, r, false);
    if (r.counts.n > 0)
        return "a count line follows its header";
    if (!r.end.timed || r.end.zzzz == 0)
        return "its last snapshot has no time or number";
    r.total = e.total = r.end.zzzz;
    r.end.path = path;
    joinspans(r.spans);
    closespan(r.spans, path, r.machine);
    return nullptr;
}

// The original's header, up to its first ZZZZ line, and its last snapshot,
// from its last ZZZZ line, read as the original pass reads them, into a sink
// that only counts: they tell the passes over the extra files all that the
// whole original would. Returns why the original cannot be appended to, or
// null.
static const char *readends(int fd, const char *path, Run &r, Ends &e)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "it cannot be looked at";
    e.size = st.st_size;
    long long last = lastzzzz(fd, e.size);
    if (last < 0)
        return "no numbered snapshot starts in its last 64 MiB";
    Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    Output nowhere;
    openoutput(nowhere, null.fd, "failed to read original file", path);
    Input in;
    if (null.fd < 0 || lseek(fd, 0, SEEK_SET) != 0)
        return "it cannot be read";
    openinput(in, fd, "failed to read original file", path, &nowhere);
    if (originalpass(in, r, true, true) < 0 || !r.end.timed)
        return "its header does not end within 64 MiB at a snapshot with a time";
    e.counts = r.counts;
    r.counts = Counts{};
    if (e.counts.rescan)
        return "its header has too many count lines";
    if (e.counts.n > 0)
        e.headbytes = e.counts.spans[e.counts.n - 1].at + e.counts.spans[e.counts.n - 1].len;
    flush(nowhere);
    nowhere.written = last;
    if (lseek(fd, last, SEEK_SET) != last)
        return "it cannot be read";
    openinput(in, fd, "failed to read original file", path, &nowhere);
    return lastsnapshot(in, r, e, path);
}

// readends for an original kept compressed: its end member says where its
// count member and its last ZZZZ line are, and only the members from there
// are inflated, and those of the header.
static const char *readgzends(int fd, const char *path, Run &r, Ends &e)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "it cannot be looked at";
    e.size = st.st_size;
    e.gzip = true;
    if (!readgzend(fd, e.size, e.gz))
        return "it does not end with the member this tool ends a compressed archive with";
    Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    Output nowhere;
    openoutput(nowhere, null.fd, "failed to read original file", path);
    if (null.fd < 0 || lseek(fd, 0, SEEK_SET) != 0)
        return "it cannot be read";
    Input in;
    {
        Source head;
        adoptsource(head, fd, path, false);
        openinput(in, head, "failed to read original file", path, &nowhere);
        if (originalpass(in, r, true, true) < 0 || !r.end.timed)
            return "its header does not end within 64 MiB at a snapshot with a time";
    }
    e.counts = r.counts;
    r.counts = Counts{};
    char m[countmembersize];
    if (e.counts.n != 1 || e.gz.countat < 0 ||
        pread(fd, m, countmembersize, e.gz.countat) != static_cast<ssize_t>(countmembersize))
        return "its header has not one count line in a member of its own";
    const std::string was(m, countmembersize);
    e.headbytes = e.gz.countat + static_cast<long long>(countmembersize);
    flush(nowhere);
    Source last;
    if (lseek(fd, e.gz.lastat, SEEK_SET) != e.gz.lastat)
        return "it cannot be read";
    adoptsource(last, fd, path, false);
    Texts t{"failed to read original file", path, nullptr};
    for (long long skip = e.gz.lastskip; skip > 0;) {
        size_t n = readsource(last, m, std::min<long long>(skip, sizeof m), t);
        if (n == 0)
            return "its end member does not say where its last snapshot is";
        skip -= static_cast<long long>(n);
    }
    openinput(in, last, "failed to read original file", path, &nowhere);
    if (const char *why = lastsnapshot(in, r, e, path))
        return why;
    // The snapshot count is read from the member, as a rewrite would read it.
    char count[48];
    if (was != countmember(count, countline(e.total, count)))
        e.counts.spans[0].len = -1; // not what it would say: rewritten, as countssay tells
    return nullptr;
}

// Why the original is not appended to, before its ends are read; null when
// it may be.
// Why an original that no -a run wrote is not appended to: the usual case,
// which -v does not mention.
static const char notarchive[] = "it does not begin with a note line";

static const char *whynotappend(const Original &o, const Source &src, const char *path, const char *target,
                                char *const *extras, int nextras, const Options &opts, bool late)
{
    if (late)
        return "an extra file goes before its end";
    if (opts.select)
        return "a selection is given";
    if (path != target)
        return "another input leads the merge";
    // It would grow while it is read.
    for (int i = 0; i < nextras; i++) {
        struct stat st;
        if (stat(extras[i], &st) == 0 && samefile(st, o.st))
            return "an extra file is the original itself";
    }
    if (!o.writable)
        return "it is not writable";
    if (gzname(target) && src.coding != Coding::gzip)
        return "it is not compressed yet";
    if (src.coding != Coding::plain && !gzname(target))
        return "it is compressed";
    if (!beginswithnote(o.fd))
        return notarchive;
    return nullptr;
}

// Under -a: whether the merge is appended to the original where it is. Its
// ends are read, and the record of the append is made with the original's
// first bytes up to its count line, all that putting it back needs. When it
// is not appended, r is as it was (without a selection, as new) and why
// says why.
static bool startappend(Original &o, Source &src, const char *path, const char *target, char *const *extras,
                        int nextras, const Options &opts, const std::string &operation, Run &r, Ends &e, Record &rec,
                        const char *&why, bool late)
{
    why = whynotappend(o, src, path, target, extras, nextras, opts, late);
    if (why)
        return false;
    off_t at = lseek(o.fd, 0, SEEK_CUR);
    why = src.coding == Coding::gzip ? readgzends(o.fd, path, r, e) : readends(o.fd, path, r, e);
    lseek(o.fd, at, SEEK_SET);
    bool made = false;
    if (!why) {
        rec = beginrecord(target, o, Change::append, operation, &made);
        if (!made)
            why = "no record of the append can be made beside it";
    }
    // What the ends told goes: the whole original is read instead.
    if (why) {
        const Holdings *held = r.held;
        bool indexing = r.indexing;
        r = Run{};
        inittags(*r.fit.tags);
        r.held = held;
        r.indexing = indexing;
        return false;
    }
    // More than the count lines need is kept: a later run tells by them that
    // the file is still the one this record puts back.
    const long long told = 1 << 16;
    recordbytes(rec, target, o, std::max(e.headbytes, std::min(e.size, told)));
    if (opts.verbose)
        sayf("First file has %lld snapshots; only its header and its last snapshot were read\n", e.total);
    return true;
}

// The count lines of the original's header take the new total where they
// are, when it has their length.
static bool countsfit(const Ends &e, long long total)
{
    char count[48];
    size_t len = countline(total, count);
    for (int i = 0; i < e.counts.n; i++)
        if (e.counts.spans[i].len != static_cast<long long>(len))
            return false;
    return true;
}

// The count lines of the original's header already say total: with nothing
// appended, the original is then what a rewrite would give. (One that says
// more snapshots than it has, as a capture cut short does, is corrected.)
static bool countssay(const Ends &e, int fd, long long total)
{
    if (e.gzip)
        return e.counts.spans[0].len >= 0 && e.total == total;
    char count[48], now[48];
    size_t len = countline(total, count);
    for (int i = 0; i < e.counts.n; i++)
        if (e.counts.spans[i].len != static_cast<long long>(len) ||
            pread(fd, now, len, e.counts.spans[i].at) != static_cast<ssize_t>(len) || std::memcmp(now, count, len) != 0)
            return false;
    return true;
}

// Standard output may still fail once the original holds the merge; the
// message then says so.
static void saycomplete(const char *originalpath)
{
    static std::string done;
    done = std::string("the merge is complete: ") + originalpath + " holds the merged data";
    out().afterword = done.c_str();
}

// In place: the complete merged capture is written into the record beside
// the original, which is synced, and then over the original from its start.
// It is temp.elvo with its count lines raised or, after an append that could
// not be made (original >= 0), the original with its count lines raised and
// then temp.elvo, which holds what was to be appended.
static void rewritewhole(Input &in, int original, int temp, const Run &r, const Original &o, const char *path,
                         const std::string &operation)
{
    // After an append that could not be made, the working file holds only
    // what was to be appended, and the original was put back.
    static std::string putback;
    putback = "the original is as it was before this run and the extra files are untouched, so they hold the "
              "complete data: run the same command again once the cause is mended (" +
              tempshown() + " holds only the extra files' renumbered data, and is no capture)";
    const char *kept = original >= 0 ? putback.c_str() : keptintemp();
    Record rec = beginrecord(path, o, Change::inplace, operation, nullptr, original >= 0 ? kept : nullptr);
    Output dest;
    openoutput(dest, rec.fd, "failed to write the record of the change beside the original file", path);
    dest.afterword = kept;
    if (original >= 0) {
        if (lseek(original, 0, SEEK_SET) != 0)
            failio("failed to read original file", path, errno, kept);
        openinput(in, original, "failed to read original file", path, &dest);
        in.afterword = kept;
        scanoutput(in, r.total);
    }
    if (lseek(temp, 0, SEEK_SET) != 0)
        failopen("failed to open temporary file for reading", tempname);
    openinput(in, temp, "failed to read temporary file", tempname, &dest);
    in.afterword = kept;
    output(in, r, r.total);
    flush(dest);
    checkunchanged(path, o, kept, false);
    checkreads(kept);
    warnwider(path, o.st.st_mode);
    markrewrite(path, o, rec);
    readyrecord(rec, path, o);
    rewritefromrecord(path, o, rec);
    droprecord(rec, path, o);
}

// The append under way, for undoappend.
static struct {
    const Original *o;
    Record *rec;
    const char *path;
} appendnow;

// A failure during the append puts the original back as it was.
static void undoappend()
{
    undoonstop(nullptr);
    if (undorecord(*appendnow.rec, *appendnow.o)) {
        std::fprintf(stderr, "the original is as it was before\n");
        return;
    }
    std::fprintf(stderr, "putting the original back failed too (%s); the record beside it still holds what puts it "
                         "back: run: %s\n",
                 std::strerror(errno), completecommand(appendnow.path).c_str());
}

// The append: once the record of the original's old end and header is
// ready, the passes over the extra files write straight at the original's
// end, through dest; a failure from there on puts the original back.
static void beginappend(Output &dest, const Original &o, Record &rec, const Ends &e, const char *path)
{
    checkunchanged(path, o, "the original is unchanged", false);
    undoappendonstop(rec, o, path);
    readyrecord(rec, path, o);
    appendnow = {&o, &rec, path};
    undoonfinish(undoappend);
    openoutput(dest, o.fd, "failed to write original file", path);
    dest.written = e.size;
    if (lseek(o.fd, e.size, SEEK_SET) != e.size)
        failwrite(dest);
    if (e.gzip) {
        Gzend before = e.gz;
        before.size = e.size; // the old end member stays, empty, before the new members
        startdeflate(dest, before);
    }
}

// The count lines of the header and of the data appended are rewritten
// where they are, the original synced and the record dropped.
static void endappend(Output &dest, const Run &r, const Original &o, Record &rec, const Ends &e, const char *path)
{
    // Another program wrote at its end meanwhile: what it wrote is not
    // written over when nothing of the append has reached the file yet;
    // else the original is put back. (Written compressed, the bytes that
    // reached the file are not counted in dest.written, which counts text.)
    struct stat now;
    if (!e.gzip && (fstat(o.fd, &now) != 0 || now.st_size != dest.written)) {
        if (dest.written == e.size)
            dropappendrecord(rec, path, o);
        failwhy("failed to write original file", path, "another program wrote to it while the append was made",
                dest.written == e.size ? "the original is as that program left it" : nullptr);
    }
    flush(dest);
    checkreads(nullptr);
    // A compressed archive's last members and its end member are written
    // first: its record then says the size they made.
    long long size = dest.written;
    struct stat st;
    if (e.gzip) {
        enddeflate(dest);
        if (fstat(o.fd, &st) != 0)
            failwrite(dest);
        size = st.st_size;
    }
    warnwider(path, o.st.st_mode);
    appendedrecord(rec, path, o, size);
    char count[48];
    size_t len = countline(r.total, count);
    if (e.gzip) {
        std::string m = countmember(count, len);
        if (pwrite(o.fd, m.data(), m.size(), e.gz.countat) != static_cast<ssize_t>(m.size()))
            failwrite(dest);
    }
    for (const Counts *c : {&e.counts, &r.counts})
        for (int i = 0; i < c->n && !e.gzip; i++)
            if (pwrite(o.fd, count, len, c->spans[i].at) != static_cast<ssize_t>(len))
                failwrite(dest);
    if (fsync(o.fd) != 0)
        failwrite(dest);
    dropappendrecord(rec, path, o);
}

// The extra files added nothing (with -d, all their snapshots were
// covered): the original is left as it was, which is news only under -v.
static void saynothingnew(const char *path, bool verbose)
{
    if (!verbose)
        return;
    putstr(say(), "Nothing was new: the data of the extra files are already in ");
    putstr(say(), shownpath(path).c_str());
    putstr(say(), ", which is left as it was\n");
}

static void leftalone(Record &rec, const Original &o, const char *path, bool verbose)
{
    dropappendrecord(rec, path, o);
    saynothingnew(path, verbose);
}

// The new count lines do not fit where the old ones are: what was appended
// goes to temp.elvo, the original is put back, and it is rewritten whole in
// place from the two.
static void rewriteinstead(Input &in, Output &dest, int temp, Run &r, Original &o, Record &rec, const Ends &e,
                           const char *path, const std::string &operation)
{
    flush(dest);
    Output moved;
    openoutput(moved, temp, "failed to write temporary file", tempname);
    Input from;
    openinput(from, o.fd, "failed to read original file", path, &moved);
    copyrange(moved, o.fd, e.size, dest.written, from.buf.get(), from);
    flush(moved);
    for (int i = 0; i < r.counts.n; i++)
        r.counts.spans[i].at -= e.size;
    undoonstop(nullptr);
    if (!undorecord(rec, o))
        failio("failed to write original file", path, errno, nullptr);
    undoonfinish(nullptr);
    // Put back but perhaps for its time, which only its owner may set: the
    // rewrite expects it as it is now, not as it was.
    if (fstat(o.fd, &o.st) != 0)
        failio("failed to read original file", path, errno, nullptr);
    rewritewhole(in, o.fd, temp, r, o, path, operation);
}

// A compressed archive keeps one count line, in its header: an extra file
// with count lines among its data is not appended to it. The append is put
// back.
[[noreturn]] static void refusecountsgz(Output &dest, Record &rec, const Original &o, const char *path)
{
    forgetdeflate(dest);
    if (!undorecord(rec, o))
        failio("failed to write original file", path, errno, nullptr);
    undoonfinish(nullptr);
    failsay("an extra file has count lines among its data, which a compressed archive does not take where it is; "
            "the archive is as it was; merge into a plain file instead",
            path);
}

// The output pass into the new file beside the file it replaces (temp.elvo
// read from where it stands), then the rename over it.
static void replacefromtemp(Input &in, int temp, const Run &r, Replacement &place, const Original &o,
                            const char *path, const char *what, const char *kept)
{
    Output dest;
    openoutput(dest, place.fd, what, path);
    dest.afterword = kept;
    openinput(in, temp, "failed to read temporary file", tempname, &dest);
    in.afterword = kept;
    if (gzname(path))
        startdeflate(dest, Gzend{});
    output(in, r, r.total);
    if (dest.deflating)
        enddeflate(dest);
    flush(dest);
    checkreads(kept);
    struct stat st;
    if (fstat(place.fd, &st) == 0)
        warnwider(path, st.st_mode);
    endreplace(place, path, o);
}

// The output pass: temp.elvo, read from its start, to standard output or,
// under -a, to the new file that replaces the original, or to a fresh
// temp.elvo that the original is then rewritten from.
static void writemerged(Input &in, int temp, const Run &r, const Original &original, Replacement &place,
                        const char *originalpath, const Options &opts, const std::string &operation)
{
    if (lseek(temp, 0, SEEK_SET) != 0)
        failopen("failed to open temporary file for reading", tempname);
    if (!opts.append) {
        openinput(in, temp, "failed to read temporary file", tempname, &out());
        output(in, r, r.total);
        checkreads("what went to standard output is not to be used");
        closeoutput(out());
        return;
    }
    requirewritable(originalpath, original);
    // Said once it is so: a failure on the way says where the data are.
    if (place.inplace)
        rewritewhole(in, -1, temp, r, original, originalpath, operation);
    else
        replacefromtemp(in, temp, r, place, original, originalpath, "failed to write original file", keptintemp());
    if (opts.verbose)
        sayplaced(originalpath);
    saycomplete(originalpath);
}

// -o: temp.elvo into the new file beside the output file, which is then
// renamed over it.
static void writeoutputfile(Input &in, int temp, const Run &r, const Original &dest, Replacement &place,
                            const char *path, bool verbose)
{
    if (lseek(temp, 0, SEEK_SET) != 0)
        failopen("failed to open temporary file for reading", tempname);
    replacefromtemp(in, temp, r, place, dest, path, "failed to write output file", "the output file is unchanged");
    if (verbose) {
        putstr(say(), "Output written to ");
        putstr(say(), shownpath(path).c_str());
        putstr(say(), "\n");
    }
}

static void removetemp()
{
    // Forgotten first: once removed, the name may be another run's.
    removetemponfinish(nullptr);
    if (!tempunnamed() && unlink(tempname) != 0)
        warnf("could not remove temp.elvo: %s\n", std::strerror(errno));
}

// Reading temp.elvo while it is written would lose an input.
static void refusetempinputs(char *const *extras, int nextras)
{
    for (int i = 0; i < nextras; i++)
        refusetempinput(extras[i]);
}

// An interrupted change to the original that an -a run completed first.
struct Recovered {
    bool found = false;
    std::string operation; // of a rewrite in place
};

// The original, before a byte of it is read: without -a refused while a
// change to it is half done; under -a that change is completed first.
static Original openrecorded(const char *path, bool append, Recovered &was)
{
    Original original = openoriginal(path, append);
    if (append)
        was.operation = completerecord(path, original, was.found);
    else
        refuseinterrupted(original.fd, path);
    return original;
}

// Standard input as the original is never written back, so it needs no
// lock; a named original is opened and, under -a, locked here.
static Original openfirst(const char *path, Source &src, bool append, Recovered &was)
{
    Original original;
    if (isstdin(path)) {
        opensource(src, path, "failed to open original file for reading", append);
        original.fd = src.fd;
        refuseinterrupted(src.fd, path);
    } else {
        original = openrecorded(path, append, was);
        adoptsource(src, original.fd, path, append);
    }
    return original;
}

// Under -a with the inputs sorted, the file written back may be another
// than the one that leads the merge: it is opened and locked as the
// original, and the leading input is opened for reading only.
static Original opentarget(const char *target, const char *originalpath, Source &src, bool append, Recovered &was)
{
    if (target == originalpath)
        return openfirst(originalpath, src, append, was);
    Original original = openrecorded(target, append, was);
    opensource(src, originalpath, "failed to open original file for reading", false);
    refusetempinput(src.fd, originalpath);
    refuseinterrupted(src.fd, originalpath);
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
[[noreturn]] static void nothingnew(const char *originalpath, bool verbose)
{
    saynothingnew(originalpath, verbose);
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

// What identifies the run's merge, to tell a rerun of an interrupted one:
// the options that change its result, and every input but the original.
static std::string operationofrun(const char *path, const char *target, char *const *extras, int nextras,
                                  const Options &opts)
{
    std::string options = opts.drop ? "-d" : "";
    if (opts.sort)
        options += " -s";
    if (const Selection *sel = opts.select) {
        options += std::string(" since ") + (sel->hassince ? sel->since.text : "-") + " until " +
                   (sel->hasuntil ? sel->until.text : "-") + " every " + std::to_string(sel->every) + " kinds " +
                   std::to_string(sel->mode);
        for (const std::string &k : sel->kinds)
            options += " " + k;
    }
    std::vector<const char *> inputs;
    if (path != target)
        inputs.push_back(path);
    inputs.insert(inputs.end(), extras, extras + nextras);
    return operationof(options, inputs.data(), static_cast<int>(inputs.size()));
}

// Under -a, after an interrupted change to the original was completed:
// whether that was this very merge, which then has nothing left to do. With
// no extra file and no selection, completing it was the whole job.
static bool recoveredalready(const Recovered &was, const std::string &operation, const char *path, int nextras,
                             const Options &opts)
{
    if (nextras == 0 && !opts.select) {
        if (!was.found) {
            std::string file = shown(path, std::strlen(path));
            std::fprintf(stderr, "zazovozev: %s has no interrupted change to complete, and no extra file was given\n",
                         file.c_str());
            finish(64);
        }
        return true;
    }
    if (!was.found || operation.empty() || was.operation != operation)
        return false;
    std::fprintf(stderr, "that interrupted run was this same merge, which is now complete; nothing more is done\n");
    return true;
}

void merge(const char *originalpath, char *const *extras, int nextras, const Options &opts)
{
    Run r;
    inittags(*r.fit.tags);
    startselection(r, opts.select);
    Input in;
    Source originalsource;
    const char *target = opts.append && opts.target ? opts.target : originalpath;
    Recovered was;
    if (opts.append && opts.inplace && gzname(target))
        failsay("--in-place rewrites only plain originals, and this one is kept compressed; leave out --in-place",
                target);
    Original original = opentarget(target, originalpath, originalsource, opts.append, was);
    Fd held(isstdin(target) ? -1 : original.fd);
    Fd helddir(original.dir);
    refusetempinput(original.fd, target);
    refusetempinputs(extras, nextras);
    std::string operation = opts.append ? operationofrun(originalpath, target, extras, nextras, opts) : "";
    if (opts.append)
        tempbeside(original.dir);
    if (opts.append && recoveredalready(was, operation, target, nextras, opts)) {
        // What the interrupted run left in temp.elvo here goes too.
        Fd left(opentemp());
        removetemp();
        return;
    }
    // Under -a -d the archive's index tells what it holds already, and where
    // each extra file goes.
    Holdings holdings;
    std::vector<char *> fresh;
    std::vector<Placed> plan;
    bool late = false;
    if (opts.append && opts.drop && !opts.select && target == originalpath && !isstdin(target) &&
        (originalsource.coding == Coding::plain || originalsource.coding == Coding::gzip)) {
        holdings = holdingsof(original.fd, original.dir, original.name, original.writable);
        r.held = &holdings;
        r.indexing = true;
        fresh = newextras(extras, nextras, holdings, target, opts);
        extras = fresh.data();
        nextras = static_cast<int>(fresh.size());
        if (nextras == 0) {
            saynothingnew(target, opts.verbose);
            return;
        }
        plan = placeextras(extras, nextras, holdings);
        late = plan[0].at >= 0;
    }
    r.indexing = r.indexing || opts.index;
    Ends ends;
    Record appendrecord;
    const char *notappended = nullptr;
    bool appending = opts.append && startappend(original, originalsource, originalpath, target, extras, nextras, opts,
                                                operation, r, ends, appendrecord, notappended, late);
    r.endsonly = appending && opts.drop && !r.held;
    Fd heldrecord(appendrecord.fd);
    Replacement place;
    Original dest; // -o
    if (opts.output) {
        dest = openoutputfile(opts.output);
        place = preparereplace(opts.output, dest, false, false, opts.verbose);
    }
    Fd helddest(dest.fd), helddestdir(dest.dir);
    if (opts.output)
        tempbeside(dest.dir);
    if (opts.append && opts.inplace && !appending && original.writable)
        refuserecordtaken(target, original);
    if (opts.append)
        place = preparereplace(target, original, opts.inplace, appending, opts.verbose);
    Fd temp(opentemp());
    // Nothing needs temp.elvo once a run that leaves its inputs alone ends.
    if (!opts.append && !tempunnamed())
        removetemponfinish(tempname);
    // Names of temp.elvo that did not exist until now.
    refusetempinputs(extras, nextras);
    // An append writes the extra files' data straight at the original's
    // end; everything else goes through temp.elvo, which keeps what it was
    // given when the run fails.
    Output tempout;
    if (appending) {
        beginappend(tempout, original, appendrecord, ends, target);
        if (r.held)
            seedspans(r, target);
    } else {
        openoutput(tempout, temp.fd, "failed to write temporary file", tempname);
        keeponfinish(&tempout);
    }
    if (late) {
        weave(in, originalsource, r, tempout, plan, target, opts);
    } else {
        bool window = !opts.append && nextras == 0 && r.sel.s && (r.sel.s->hassince || r.sel.s->hasuntil) &&
                      copywindow(in, originalsource, r, tempout, originalpath, opts.verbose);
        if (!appending && !window) {
            // A window of one compressed archive: only its members the
            // window needs are read (the -v counts are of the whole file).
            const Selection *sel = opts.select;
            if (sel && (sel->hassince || sel->hasuntil) && nextras == 0 && !opts.append && !opts.verbose)
                planwindow(originalsource, sel->hassince, sel->since, sel->hasuntil, sel->until);
            copyoriginal(in, originalsource, r, tempout, originalpath, opts.verbose,
                         opts.append && target == originalpath && beginswithnote(original.fd));
            if (r.held)
                seedspans(r, target);
            else if (r.indexing)
                r.merged.push_back(heldof(originalpath, r.machine, keyof(originalsource.fd)));
        }
        for (int i = 0; i < nextras; i++)
            addextra(in, r, tempout, Junction{originalpath, extras[i], nextras > 1, r.end, &r.machine}, opts);
    }
    // Under -a the original is replaced next, so the full copy must be safe
    // on disk first.
    if (!appending)
        flush(tempout);
    if (opts.append && !appending)
        syncfile(tempout);
    keeponfinish(nullptr);
    if (r.sel.s)
        warnkinds(*r.sel.s, r.sel.kinds, *r.fit.tags);
    // An append already made is put back by the end of the run.
    if (opts.strict && warningcount() > 0)
        refusewarned(opts.append);
    if (opts.append && opts.drop && !r.sel.s && !r.added && !appending) {
        if (r.held)
            reindex(original, holdings, holdings.size, r, ends.gzip ? ends.gz.size : 0);
        nothingnew(target, opts.verbose);
    }
    if (r.sel.s)
        endselection(r, opts.verbose);

    // The original stays open under -a: its lock keeps other runs out until
    // it has been replaced.
    bool unchanged = tempout.written + static_cast<long long>(tempout.len) == ends.size && r.total == ends.total;
    // Under -d the original is left alone, as a rewrite leaves it.
    if (appending && unchanged && ((opts.drop && !r.added) || countssay(ends, original.fd, r.total))) {
        forgetdeflate(tempout);
        leftalone(appendrecord, original, target, opts.verbose);
        heldrecord.fd = -1;
        if (r.held)
            reindex(original, holdings, holdings.size, r, ends.gzip ? ends.gz.size : 0);
    } else if (appending && ends.gzip && (r.counts.n > 0 || r.counts.rescan)) {
        refusecountsgz(tempout, appendrecord, original, target);
    } else if (appending && (ends.gzip || countsfit(ends, r.total)) && !r.counts.rescan) {
        if (opts.verbose)
            sayappended(target, nullptr);
        endappend(tempout, r, original, appendrecord, ends, target);
        heldrecord.fd = -1;
        if (r.indexing)
            reindex(original, holdings, ends.gzip ? holdings.size : ends.size, r, ends.gzip ? ends.gz.size : 0);
        saycomplete(target);
    } else if (appending) {
        if (opts.verbose)
            sayappended(target, "its new snapshot count is longer than the old one");
        rewriteinstead(in, tempout, temp.fd, r, original, appendrecord, ends, target, operation);
        heldrecord.fd = -1;
        if (r.indexing)
            reindex(original, holdings, 0, r);
        saycomplete(target);
    } else if (opts.output) {
        writeoutputfile(in, temp.fd, r, dest, place, opts.output, opts.verbose);
        if (r.indexing)
            reindex(dest, holdings, 0, r);
    } else {
        if (opts.append && opts.verbose && notappended != notarchive)
            sayappended(target, notappended);
        writemerged(in, temp.fd, r, original, place, target, opts, operation);
        if (opts.append && r.indexing)
            reindex(original, holdings, 0, r);
    }
    removetemp();
}
