// What comes into an archive, and what is read out of it: the inputs that
// have settled, those the archive holds already (known by their ends,
// without being read), the place of each new one in time, and the bytes a
// window of snapshot times lies in. All of it from what an archive's index
// tells (archive.h); nothing here writes.
#pragma once

#include "archive.h"
#include "lines.h"
#include "merge.h"

#include <vector>

struct Selection;

// Of the inputs, those that have settled: one whose file changed less than
// the settle time ago is left out, said under -v.
std::vector<char *> settled(const std::vector<char *> &inputs, const Options &opts);

// Under -a -d: the extra files that are new to the archive at path. One it
// already holds whole, known by its size and its two ends, is passed over
// without being read, and one still being written is left for a later run;
// each is said under -v.
std::vector<char *> newextras(char *const *extras, int n, const Holdings &h, const char *path, const Options &opts);

// The same for inputs given by name, with the archive at path read for its
// index; all of them when it is none this run can use.
std::vector<char *> unheld(const std::vector<char *> &inputs, const char *path, const Options &opts);

// An extra file and where in the archive it goes: before the byte at, or at
// its end (-1).
struct Placed {
    char *path;
    long long at;
};

// Under -a -d: where each extra file goes so that the archive stays in time
// order: the late ones first, by their places, then those that go at its
// end, in their order.
std::vector<Placed> placeextras(char *const *extras, int n, const Holdings &h);

// Where the window of s lies in a file that h describes: [from, to), outside
// which no snapshot of the window is. False when that cannot be told (a
// snapshot without a time, no header).
bool windowof(const Holdings &h, const Selection &s, long long &from, long long &to);

// Seconds as a snapshot time, as a ZZZZ line would give it.
bool snaptimeof(long long at, Snaptime &t);
