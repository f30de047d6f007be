// The order of the inputs in time: the spans of time each input merged so
// far covers, which -d drops the snapshots of, and with -s the order of the
// inputs by the time of their first snapshot, read from their heads before
// the merge starts.
#pragma once

#include "fit.h"
#include "lines.h"
#include "source.h"

#include <vector>

// From the first to the last timed snapshot kept of each input merged, in
// seconds, with the input's name and machine: 56 bytes an input.
struct Timespan {
    long long first, last;
    const char *path;
    Identity machine;
};

struct Spans {
    std::vector<Timespan> done;
    Timespan current{};
    bool open = false; // the current input has a timed snapshot
    // The snapshot interval, seconds, or 0 when unknown: a time within half
    // of it of a span is covered, and a step of more than 1.5 intervals (or
    // back in time) within an input starts a span of its own, so that a hole
    // in the data is never taken as covered.
    long long interval = 0;
    size_t opened = 0; // the first span in done of the current input
};

// A timed snapshot of the current input was kept.
void spanzzzz(Spans &s, const Snaptime &t);
// The current input's first snapshot was dropped, being covered: its span
// reaches back to it, so that the spans of inputs that overlap join up.
void spanfrom(Spans &s, const Snaptime &t);
// The current input's spans, broken at its holes, are joined into one from
// its first to its last time: all that is known of an input read only at its
// two ends.
void joinspans(Spans &s);
// The current input, of that name and machine, is done; the next one starts
// with no span.
void closespan(Spans &s, const char *path, const Machine &m);
// The span of an input merged before, of the same machine, that the time
// lies within; null when there is none.
const Timespan *covering(const Spans &s, const Snaptime &t, const Identity &machine);
// Of the inputs merged before, the one whose data reach latest up to the
// time, and how far: the time itself when a span holds it. Null when every
// span starts after it.
const Timespan *heldupto(const Spans &s, const Snaptime &t, long long &upto);

// How much of an input is read, at most, to find its first timed snapshot.
constexpr long long headlimit = 64LL << 20;

// What the lines of an input tell of it: its header's fields, and its
// first and last timed snapshots and the number of its last ZZZZ line.
struct Scan {
    Machine machine{};    // of the header, the lines before the first ZZZZ line
    bool header = true;   // no ZZZZ line met yet
    bool timed = false;   // a ZZZZ line with a readable time was met
    Snaptime first{};     // the first of them
    Snaptime last{};      // the last of them
    bool numbered = false; // a ZZZZ line with a number was met
    long long number = 0;  // the last of them
};

// Notes one line, or the first bytes of a longer one.
void scanline(Scan &scan, const char *s, size_t n);
// Reads the opened input's lines into scan, up to its first timed snapshot
// and at most headlimit bytes, or with through to its end; returns whether
// its end was reached. A failed read ends the run.
bool scaninput(Source &src, const char *path, Scan &scan, bool through, bool hostonly = false);
// Opens the input and reads its head, up to its first timed snapshot or,
// with hostonly, up to its AAA,host, line when that comes first.
Scan scanhead(const char *path, bool hostonly = false);

// The inputs sorted by the time of their first ZZZZ line with a readable
// time, within the first headlimit bytes; ties keep their order, and an
// input without such a time stays right after the one before it. With
// verbose, one report line gives the order.
// An input that cannot be read twice (standard input, a pipe by name such as
// /dev/fd/N, a character device) ends the run with status 64, before
// anything is read.
void refuseunsortable(char *const *paths, int n);
std::vector<char *> sortbytime(char *const *paths, int n, bool verbose);
