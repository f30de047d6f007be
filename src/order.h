// The order of the inputs in time: the spans of time each input merged so
// far covers, which -d drops the snapshots of, and with -s the order of the
// inputs by the time of their first snapshot, read from their heads before
// the merge starts.
#pragma once

#include "lines.h"

#include <vector>

// From the first to the last timed snapshot kept of each input merged, in
// seconds: 16 bytes an input.
struct Spans {
    struct Span {
        long long first, last;
    };
    std::vector<Span> done;
    Span current{};
    bool open = false; // the current input has a timed snapshot
};

// A timed snapshot of the current input was kept.
void spanzzzz(Spans &s, const Snaptime &t);
// The current input's first snapshot was dropped, being covered: its span
// reaches back to it, so that the spans of inputs that overlap join up.
void spanfrom(Spans &s, const Snaptime &t);
// The current input is done; the next one starts with no span.
void closespan(Spans &s);
// Whether the time lies within the span of an input merged before.
bool covered(const Spans &s, const Snaptime &t);

// How much of an input is read, at most, to find its first timed snapshot.
constexpr long long headlimit = 64LL << 20;

// The inputs sorted by the time of their first ZZZZ line with a readable
// time, within the first headlimit bytes; ties keep their order, and an
// input without such a time stays right after the one before it. With
// verbose, one report line gives the order.
// An input that cannot be read twice (standard input, a pipe by name such as
// /dev/fd/N, a character device) ends the run with status 64, before
// anything is read.
void refuseunsortable(char *const *paths, int n);
std::vector<char *> sortbytime(char *const *paths, int n, bool verbose);
