// What a run tells about its inputs: the -v reports on standard output, and
// the warnings on standard error at each junction of the data so far and an
// extra file. Both read what the passes over the file counted and saw.
#pragma once

#include "fit.h"
#include "lines.h"
#include "number.h"
#include "select.h"

// An input merged before and a stretch of the time its data cover.
struct Cover {
    const char *path = nullptr;
    long long first = 0, last = 0; // seconds
};

// What the passes over one extra file counted and saw.
struct Tally {
    long long skipped = 0;      // header lines
    long long datalines = 0;    // lines after the header
    long long hit = 0;          // lines renumbered
    long long droppedsnaps = 0; // with -d, snapshots the data before cover
    long long droppedlines = 0;
    Snaptime start{}; // time of its first snapshot written
    bool started = false;
    Host host{};
    Machine machine{};
    // With -d, the spans of the inputs that covered the first and the last
    // snapshot dropped.
    Cover firstcover{}, lastcover{};
    // Of the inputs merged before, the one whose data reach latest up to the
    // start, and how far (last): where a gap before the start begins.
    Cover held{};
};

void sayoriginal(long long snapshots, long long lines);
// With two files the reports say "second file"; with more, they name each.
void sayskipped(const Tally &t, const char *path, bool many);
void sayconverted(const Tally &t, long long total, const char *path, bool many);
// kept: whether any snapshot of the file is kept.
void saydropped(const Tally &t, const char *path, bool kept);
void sayplaced(const char *originalpath);
// Under -a: the merge was appended to the original, or why it was not.
void sayappended(const char *originalpath, const char *whynot);

// Where an extra file meets the data before it.
struct Junction {
    const char *originalpath;
    const char *extrapath;
    bool many;  // more than one extra file: the configuration warning names the two compared
    End before; // where the data before the extra file end
    const Machine *machine; // what the header of the input the data before end in says
    bool verbose = false;   // -v: an extra file the data before hold whole is said, not warned of
    // The data before are an archive known only by its two ends (one kept
    // compressed): an extra file held whole by the span between them may
    // fill a hole in it, so that is warned of.
    bool endsonly = false;
};

// Warnings only: the merge goes on the same whatever they say.
void warnfit(const Junction &j, const Fit &fit, const Tally &t);

// A warning when --keep or --drop names a kind of which no line was met,
// with the kinds the inputs have.
void warnkinds(const Selection &s, const Kindtally &t, const Tags &tags);
