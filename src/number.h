// The numbering of snapshots. Each extra file is numbered by a value of its
// own, made afresh from where the data before it end: the offset added to
// its stamps, with -d the shift past the snapshots dropped from its start,
// and the last stamp rewrite kept for the lines that repeat it. Also the
// rewrite of a stamped line, and the count lines that are raised to the
// final count when the run is written out.
#pragma once

#include "io.h"
#include "lines.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// What has been written to temp.elvo so far ends with a ZZZZ line: its
// number is the offset of the next extra file, and its time is when the data
// before that file end.
struct End {
    long long zzzz = 0;
    Snaptime time{};
    bool timed = false;
    const char *path = nullptr; // the input it came from
};

// The lines of one snapshot carry the same stamp, so the last rewrite is
// kept with the bytes it replaced, to be used again while they recur.
struct Lastrewrite {
    char from[stampdigits];
    Rewrite to;
    long long number;
};

// The numbering of one extra file.
struct Numbering {
    long long offset = 0; // added to each of its stamps
    long long number = 0; // the last snapshot number read from it
    // With -d, the range of the numbers of the snapshots dropped from its
    // start: every line stamped in that range is dropped.
    bool dropping = false;
    long long droplo = 0, drophi = 0;
    // With a selection, added to every stamp written on top of the offset: a
    // kept snapshot's new number less the number it would have had.
    long long select = 0;
    Lastrewrite last{};
};

// The numbering of an extra file that follows the data before it.
Numbering numbering(const End &before);
// The number its last snapshot so far is written with.
long long lastnumber(const Numbering &n);

// With -d: a snapshot numbered `number` is dropped from the file's start.
void dropsnapshot(Numbering &n, long long number);
// Whether the stamp whose digits start at s belongs to a dropped snapshot.
bool indropped(const Numbering &n, const char *s, size_t len);
// Once the dropped snapshots are passed: the kept ones follow on from the
// data before without a gap, and a first kept ZZZZ line without a number of
// its own takes the next.
void closegap(Numbering &n);

// The selection's shift for the snapshot that starts here; the last rewrite
// is forgotten when it changes.
void selectshift(Numbering &n, long long shift);
// The number the stamp at offset p of a line would be written with, less the
// selection's shift: what the merge without a selection gives it.
long long wouldbe(const Numbering &n, const char *s, size_t len, size_t p);
// A stamped line that is not written: its number is read as restamp reads
// it, so the lines after it are numbered as they would be.
void passstamp(Numbering &n, const char *s, size_t len, size_t p);
// The same for a ZZZZ line, which ends the data so far as restampzzzz says.
void passzzzz(Numbering &n, const char *s, size_t len, size_t p, End &end, const char *path);

// Whether the `used` bytes at s are those of from. The bytes are read eight
// at a time, which the slack of the input buffer and the size of from allow.
inline bool samestamp(const char *s, const char *from, size_t used)
{
    static_assert(inputslack >= 8 && sizeof Lastrewrite{}.from >= 8);
    if (std::endian::native != std::endian::little || used > 8)
        return std::memcmp(s, from, used) == 0;
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, from, 8);
    uint64_t mask = used == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * used)) - 1;
    return ((a ^ b) & mask) == 0;
}

// restamp for a stamp other than the last one rewritten.
bool restampnew(Input &in, const Line &l, size_t p, Numbering &n);

// Rewrites the stamp whose digits start at offset p of the line, and keeps
// the line; returns whether it ended in a newline. The lines of a snapshot
// repeat its stamp, so the last rewrite is used again here, where it is
// cheap.
inline bool restamp(Input &in, const Line &l, size_t p, Numbering &n)
{
    const char *s = at(in, l);
    const Rewrite &prev = n.last.to;
    if (prev.used > 0 && p + prev.used < l.n && samestamp(s + p, n.last.from, prev.used) &&
        !isdigitbyte(s[p + prev.used])) {
        replace(in, l, p, prev);
        n.number = n.last.number;
        return keepline(in, l, p + prev.used);
    }
    return restampnew(in, l, p, n);
}
// The same for a ZZZZ line, as it is written: the data so far end there.
bool restampzzzz(Input &in, const Line &l, size_t p, Numbering &n, End &end, const char *path);

// Where a snapshot-count line stands in temp.elvo.
struct Span {
    long long at;
    long long len;
};

// A capture has one count line; a few more are remembered so that the output
// pass need not read temp.elvo through. Beyond that it is read and scanned.
constexpr int maxcounts = 64;

struct Counts {
    Span spans[maxcounts];
    int n = 0;
    bool rescan = false; // more count lines than spans can hold
};

// A count line was written to bytes [at, end).
void remember(Counts &c, long long at, long long end);
// A newline is supplied at `end`: a count line that ended the data so far
// takes it as its own.
void endcount(Counts &c, long long end);

