// The few line kinds a merge cares about, recognised by fixed bytes at fixed
// places, and the rewrites of a time stamp and of the snapshot-count line.
// Every function looks only at the bytes it is given: the first bytes of a
// line, which may be all of it or only the start of a very long one.
#pragma once

#include <cstddef>
#include <string>

// Snapshot numbers are read into 64 bits and saturate at this magnitude, so
// that a stamp of absurd width cannot overflow a sum of two of them.
constexpr long long stampmax = 999'999'999'999'999'999;

// Room for any formatted stamp value: a sign and 18 digits.
constexpr size_t stampdigits = 24;

bool iszzzz(const char *s, size_t n);
bool iscount(const char *s, size_t n);

// Position j of the comma that opens the line's time-stamp field (",T" and a
// digit), tried from 2 to 15, leftmost first; -1 when there is none.
long findstamp(const char *s, size_t n);

// A decimal number read the way "%d" reads one: leading white space, a sign,
// then digits. `used` is 0 when no digit follows, and the bytes are not
// consumed. `open` says the digits ran up to n, so more may follow.
struct Number {
    size_t used;
    bool neg;
    long long mag;
    bool open;
};

Number readnumber(const char *s, size_t n);
long long adddigit(long long mag, char digit);
long long value(const Number &num);
long long sum(long long a, long long b);
bool isdigitbyte(char c);

// The value written as "%04lld"; returns its length.
size_t formatstamp(long long v, char *out);

// The stamp rewrite at p: the `used` bytes of the number there are replaced
// by `text`. When no number can be read at p, `used` is 0 and `number` keeps
// its value, so the new value is inserted and nothing removed.
struct Rewrite {
    size_t used;
    bool open;
    size_t len;
    char text[stampdigits];
};

Rewrite renumber(const char *s, size_t n, size_t p, long long lastzzzz, long long &number);

// "AAA,snapshots,%lld\n"; returns its length. out needs 48 bytes.
size_t countline(long long total, char *out);

// The time of day and the date a ZZZZ line gives its snapshot, as in
// "ZZZZ,T0001,10:00:01,01-JAN-2026": HH:MM:SS, then DD-MON-YYYY with an
// English month abbreviation in any letter case. `text` keeps both as
// written, for messages.
struct Snaptime {
    int year, month, day, hour, minute, second;
    char text[21];
};

// False when the line has no such time and date, or they do not parse.
bool snapshottime(const char *s, size_t n, Snaptime &t);
// Negative, zero or positive as a is earlier than, at the same second as, or
// later than b.
int comparetimes(const Snaptime &a, const Snaptime &b);

// Seconds from 1 January 1970 to the time, in the proleptic Gregorian
// calendar; a day past the end of its month runs on into the next.
long long seconds(const Snaptime &t);
// Seconds from 1 January 1970 as "HH:MM:SS DD-MON-YYYY", the form of a
// ZZZZ line's time and date.
std::string timetext(long long s);
// "1h05m00s": a length of time in seconds as a reader takes it in.
std::string duration(long long s);

// Bytes read from a file, made fit for a terminal: control bytes and DEL
// are written as \xNN, and a backslash as two.
std::string shown(const char *s, size_t n);

// The length of a whole line without its newline, its carriage return and
// any commas at its end: what is left to compare of a header line.
size_t trimmedlength(const char *s, size_t n);
