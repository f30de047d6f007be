// The merge run as the command line calls it, and its options.
#pragma once

#include <vector>

struct Selection;

// Merges the extra captures, in the order given, into the original one and
// writes the result to standard output or, with append, in the original's
// place (or the target's). Returns when the merge is complete; every failure ends the process
// with its message.
struct Options {
    bool verbose = false; // -v: progress reports
    bool append = false;  // -a: the result replaces the original
    bool drop = false;    // -d: snapshots the data before already cover are dropped
    bool inplace = false; // --in-place: with -a, the original is rewritten where it is
    bool sort = false;    // -s: the inputs are merged in the order of their first snapshots
    bool list = false;    // -l: the inputs are listed, and nothing merged
    bool strict = false;  // --strict: a warning fails the run before anything is written
    // -o: the file the merged capture replaces whole at the end; null for
    // standard output (or the original, with append).
    const char *output = nullptr;
    bool tostdout = false; // -o -: standard output, named
    int jobs = 1;          // -j: hosts of a %h run merged at once
    // With -a, the file the merged capture replaces when it is not the input
    // that leads the merge (as -s may order them).
    const char *target = nullptr;
    // --since, --until, --every, --drop, --keep: which snapshots and kinds of
    // the merged output are written; null when none is given.
    const Selection *select = nullptr;
    // --settle: an input changed less than this many seconds ago is still
    // being written and left for a later run; -1: in a %h run with -d, two
    // of the input's intervals, else never.
    long long settle = -1;
    bool site = false; // a %h run: one series per host

    // The output is an archive, whose index beside it is made (a %h run
    // with -a that creates it).
    bool index = false;
};

// Without a selection at least one extra file is given; with one, none need be.
void merge(const char *original, char *const *extras, int nextras, const Options &opts);
