// The -v reports and the warnings at the junction of the data so far and an
// extra file (see report.h).
#include "report.h"

#include "end.h"

#include <cstdio>

void sayoriginal(long long snapshots, long long lines)
{
    sayf("First file has %lld snapshots in %lld lines\n", snapshots, lines);
}

void sayskipped(const Tally &t, const char *path, bool many)
{
    if (!many) {
        sayf("Skipped %lld header lines in second file\n", t.skipped);
        return;
    }
    sayf("Skipped %lld header lines in ", t.skipped);
    putstr(out(), path);
    putstr(out(), "\n");
}

void sayconverted(const Tally &t, long long total, const char *path, bool many)
{
    if (!many) {
        sayf("Out of %lld lines, converted %lld lines, last snapshot was %lld\n", t.skipped + t.datalines, t.hit,
             total);
        return;
    }
    sayf("Out of %lld lines of ", t.skipped + t.datalines);
    putstr(out(), path);
    sayf(", converted %lld lines, last snapshot was %lld\n", t.hit, total);
}

void saydropped(const Tally &t, const char *path, bool kept)
{
    sayf("Dropped %lld snapshots in %lld lines of ", t.droppedsnaps, t.droppedlines);
    putstr(out(), path);
    putstr(out(), ", which the data before it cover; ");
    if (!kept)
        putstr(out(), "nothing of it is kept\n");
    else if (t.started)
        sayf("the kept data start at %s\n", t.start.text);
    else
        putstr(out(), "the kept data start at a snapshot without a time\n");
}

void sayplaced(const char *originalpath)
{
    putstr(out(), "Output placed back in ");
    putstr(out(), originalpath);
    putstr(out(), "\n");
}

// Whether the extra file starts after the data before it end.
static void warnorder(const Junction &j, const Tally &t)
{
    const End &before = j.before;
    if (t.droppedsnaps > 0 && t.hit == 0) {
        std::fprintf(stderr, "warning: %s holds nothing later than the data before it, which end at %s (%s); all "
                             "its snapshots were dropped\n",
                     j.extrapath, before.time.text, before.path);
        return;
    }
    if (!before.timed || !t.started)
        return;
    int order = comparetimes(t.start, before.time);
    if (order < 0)
        std::fprintf(stderr, "warning: %s starts (%s) before %s ends (%s); were the captures given in the right order?\n",
                     j.extrapath, t.start.text, before.path, before.time.text);
    else if (order == 0)
        std::fprintf(stderr,
                     "warning: %s starts (%s) at the same second as %s ends; readers that key snapshots by time "
                     "keep only one of the two\n",
                     j.extrapath, t.start.text, before.path);
}

void warnfit(const Junction &j, const Fit &fit, const Tally &t)
{
    // A file that added nothing, as when -d dropped all of it, is no cause.
    if (t.hit > 0)
        warnmergedagain(fit.notes, j.originalpath, j.extrapath);
    warnhost(fit.host, t.host, j.originalpath, j.extrapath);
    if (t.skipped > 0)
        warnconfig(*fit.tags, j.many ? j.originalpath : nullptr, j.extrapath);
    warnorder(j, t);
}
