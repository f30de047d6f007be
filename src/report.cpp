// The -v reports and the warnings at the junction of the data so far and an
// extra file (see report.h).
#include "report.h"

#include "end.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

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
    putstr(say(), shownpath(path).c_str());
    putstr(say(), "\n");
}

void sayconverted(const Tally &t, long long total, const char *path, bool many)
{
    if (!many) {
        sayf("Out of %lld lines, converted %lld lines, last snapshot was %lld\n", t.skipped + t.datalines, t.hit,
             total);
        return;
    }
    sayf("Out of %lld lines of ", t.skipped + t.datalines);
    putstr(say(), shownpath(path).c_str());
    sayf(", converted %lld lines, last snapshot was %lld\n", t.hit, total);
}

void saydropped(const Tally &t, const char *path, bool kept)
{
    sayf("Dropped %lld snapshots in %lld lines of ", t.droppedsnaps, t.droppedlines);
    putstr(say(), shownpath(path).c_str());
    putstr(say(), ", which the data before it cover; ");
    if (!kept)
        putstr(say(), "nothing of it is kept\n");
    else if (t.started)
        sayf("the kept data start at %s\n", t.start.text);
    else
        putstr(say(), "the kept data start at a snapshot without a time\n");
}

void sayplaced(const char *originalpath)
{
    putstr(say(), "Output placed back in ");
    putstr(say(), shownpath(originalpath).c_str());
    putstr(say(), "\n");
}

void sayappended(const char *originalpath, const char *whynot)
{
    if (whynot) {
        sayf("Rewritten whole, not appended to, since %s\n", whynot);
        return;
    }
    putstr(say(), "Output appended to ");
    putstr(say(), shownpath(originalpath).c_str());
    putstr(say(), "\n");
}

static std::string spantext(const Cover &c)
{
    return shownpath(c.path) + ", " + timetext(c.first) + " to " + timetext(c.last);
}

// -d dropped all of the extra file: the data before hold it already, which
// needs no one's attention; said under -v, with the inputs whose spans held
// its first and its last snapshot.
static void saycovered(const Junction &j, const Tally &t)
{
    if (!j.verbose && !j.endsonly)
        return;
    std::string where = "the span of " + spantext(t.firstcover);
    if (t.firstcover.path != t.lastcover.path || t.firstcover.first != t.lastcover.first)
        where = "the spans of " + spantext(t.firstcover) + ", and " + spantext(t.lastcover);
    std::string said = shownpath(j.extrapath) + " holds nothing that the data before it do not cover: its "
                       "snapshots lie within " + where + "; all its snapshots were dropped";
    if (j.endsonly)
        warnf("%s (the archive is known by its first and last snapshots only, so a hole in it is taken as "
              "covered)\n", said.c_str());
    else
        putstr(say(), (said + "\n").c_str());
}

// Whether the extra file starts after the data before it end.
static void warnorder(const Junction &j, const Tally &t)
{
    const End &before = j.before;
    if (t.droppedsnaps > 0 && t.hit == 0) {
        saycovered(j, t);
        return;
    }
    if (!before.timed || !t.started)
        return;
    // Two machines under one host name overlap in time as a matter of
    // course; that they share the name is warned of on its own.
    if (!onemachine(identify(*j.machine), identify(t.machine)))
        return;
    int order = comparetimes(t.start, before.time);
    if (order < 0)
        warnf("%s starts (%s) before %s ends (%s); were the captures given in the right order?\n",
              shownpath(j.extrapath).c_str(), t.start.text, shownpath(before.path).c_str(), before.time.text);
    else if (order == 0)
        warnf("%s starts (%s) at the same second as %s ends; readers that key snapshots by time "
              "keep only one of the two\n",
              shownpath(j.extrapath).c_str(), t.start.text, shownpath(before.path).c_str());
}

static std::string text(const Field &f)
{
    return shown(f.text, f.len);
}

// The same host name with other CPUs or another system: a machine replaced
// or reinstalled, whose captures may not compare.
static void warnmachine(const Junction &j, const Tally &t)
{
    const Machine &a = *j.machine, &b = t.machine;
    if (!a.host.seen || !b.host.seen || !same(a.host, b.host))
        return;
    bool cpus = a.cpus.seen && b.cpus.seen && !same(a.cpus, b.cpus);
    bool os = a.os.seen && b.os.seen && !same(a.os, b.os);
    if (!cpus && !os)
        return;
    std::string what;
    if (cpus)
        what = "the CPUs (" + text(a.cpus) + " and " + text(b.cpus) + ")";
    if (os)
        what += std::string(cpus ? " and " : "") + "the OS (" + text(a.os) + " and " + text(b.os) + ")";
    warnf("%s and %s are both captures of host %s, but %s differ; is it another machine "
          "under the same name?\n",
          shownpath(j.before.path).c_str(), shownpath(j.extrapath).c_str(), text(a.host).c_str(), what.c_str());
}

static void warninterval(const Junction &j, const Tally &t)
{
    const Field &a = j.machine->interval, &b = t.machine.interval;
    if (!a.seen || !b.seen || same(a, b))
        return;
    warnf("%s takes a snapshot every %s seconds but %s every %s; the merged snapshots are "
          "not evenly spaced\n",
          shownpath(j.before.path).c_str(), text(a).c_str(), shownpath(j.extrapath).c_str(), text(b).c_str());
}

// More than two intervals between the extra file's first kept snapshot and
// the latest data merged before that reach up to it: a stretch the merged
// series has no snapshots for. An extra file that starts before the data
// before it end has the order warning instead.
static void warngap(const Junction &j, const Tally &t)
{
    long long interval = intervalof(*j.machine);
    if (interval == 0 || !j.before.timed || !t.started || t.hit == 0 || !t.held.path ||
        comparetimes(t.start, j.before.time) <= 0)
        return;
    long long gap = seconds(t.start) - t.held.last;
    if (gap <= 2 * interval)
        return;
    long long missing = (gap + interval / 2) / interval - 1;
    bool before = t.held.path == j.before.path && t.held.last == seconds(j.before.time);
    std::string ends = before ? j.before.time.text : timetext(t.held.last);
    warnf("%s starts at %s, %s after %s ends at %s; about %lld snapshots of %lld seconds "
          "are missing between them\n",
          shownpath(j.extrapath).c_str(), t.start.text, duration(gap).c_str(), shownpath(t.held.path).c_str(),
          ends.c_str(), missing, interval);
}

void warnfit(const Junction &j, const Fit &fit, const Tally &t)
{
    // A file that added nothing, as when -d dropped all of it, is no cause.
    if (t.hit > 0)
        warnmergedagain(fit.notes, j.originalpath, j.extrapath);
    warnhost(fit.host, t.host, j.originalpath, j.extrapath);
    warnmachine(j, t);
    if (t.skipped > 0)
        warnconfig(*fit.tags, j.many ? j.originalpath : nullptr, j.extrapath);
    warninterval(j, t);
    warnorder(j, t);
    warngap(j, t);
}

// The kinds the inputs have, as far as the run saw them: the tags of their
// headers and the kinds of the lines a selection dropped, sorted, but for
// AAA and ZZZZ; at most 40, then "...".
static std::string kindsseen(const Tags &tags, const Kindtally &t)
{
    std::vector<std::string> kinds;
    for (int i = 0; i < tags.n; i++)
        kinds.emplace_back(tags.tags[i].name, tags.tags[i].len);
    for (int i = 0; i < t.n; i++)
        if (t.lines[i] > 0)
            kinds.emplace_back(t.name[i], t.len[i]);
    std::sort(kinds.begin(), kinds.end());
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    std::string list;
    int shownkinds = 0;
    for (const std::string &k : kinds) {
        if (k.empty() || k == "AAA" || k == "ZZZZ")
            continue;
        if (shownkinds++ == 40) {
            list += ", ...";
            break;
        }
        if (!list.empty())
            list += ", ";
        list += shown(k.data(), k.size());
    }
    return list.empty() ? "none" : list;
}

void warnkinds(const Selection &s, const Kindtally &t, const Tags &tags)
{
    std::vector<std::string> unmet = unmetkinds(s, t);
    if (unmet.empty())
        return;
    std::string names;
    for (const std::string &k : unmet) {
        if (!names.empty())
            names += ", ";
        names += shown(k.data(), k.size());
    }
    warnf("%s names %s %s that no input has (kinds are told apart by case, and * is no wildcard); the "
          "kinds the inputs have: %s\n",
          s.mode == keepkinds ? "--keep" : "--drop", unmet.size() == 1 ? "a kind" : "kinds", names.c_str(),
          kindsseen(tags, t).c_str());
}
