// The numbering of snapshots: one value per extra file, the rewrite of a
// stamped line, and the count lines to raise (see number.h).
#include "number.h"

#include <algorithm>
#include <cstring>

Numbering numbering(const End &before)
{
    Numbering n;
    // The offset starts at the number of the ZZZZ line that ends the data before, so with data
    // ending at 10, a stamp of 3 here is written as 10 plus 3 through sum.
    n.offset = before.zzzz;
    return n;
}

long long lastnumber(const Numbering &n)
{
    return sum(n.offset, n.number);
}

void dropsnapshot(Numbering &n, long long number)
{
    // The first dropped number sets both bounds and later ones only widen them, so the drops may
    // come in any order: dropping 4 and then 2 gives the range 2 to 4.
    n.droplo = n.dropping ? std::min(n.droplo, number) : number;
    n.drophi = n.dropping ? std::max(n.drophi, number) : number;
    n.dropping = true;
}

bool indropped(const Numbering &n, const char *s, size_t len)
{
    Number num = readnumber(s, len);
    long long v = value(num);
    // A stamp with no digits read is never in the dropped range, whatever value gives for it.
    return num.used > 0 && v >= n.droplo && v <= n.drophi;
}

void closegap(Numbering &n)
{
    // With the offset at 10 and snapshots 1 to 5 dropped, the offset becomes 5 and the number 6,
    // so lastnumber is 11 and a kept stamp 6 is also written as 11, right after the data before.
    n.offset = sum(n.offset, -n.drophi);
    n.number = sum(n.drophi, 1);
}

void selectshift(Numbering &n, long long shift)
{
    // The cached rewrite was made with the old shift; clearing its length turns off the shortcut
    // in restamp until a new rewrite is cached.
    if (shift != n.select)
        n.last.to.used = 0;
    n.select = shift;
}

long long wouldbe(const Numbering &n, const char *s, size_t len, size_t p)
{
    // With no digits at p, or p past the line, the last number read is taken, as a line without
    // its own number would be.
    Number num = p <= len ? readnumber(s + p, len - p) : Number{};
    return sum(n.offset, num.used > 0 ? value(num) : n.number);
}

void passstamp(Numbering &n, const char *s, size_t len, size_t p)
{
    Number num = p <= len ? readnumber(s + p, len - p) : Number{};
    if (num.used > 0)
        n.number = value(num);
}

void passzzzz(Numbering &n, const char *s, size_t len, size_t p, End &end, const char *path)
{
    end.timed = snapshottime(s, len, end.time);
    end.path = path;
    passstamp(n, s, len, p);
    // At 6 the stamp found is the ZZZZ line's own number, so the end takes the number this file's
    // numbering gives it.
    if (p == 6) {
        end.zzzz = lastnumber(n);
        return;
    }
    Number num = readnumber(s + 6, len - 6);
    if (num.used > 0)
        end.zzzz = value(num);
}

bool restampnew(Input &in, const Line &l, size_t p, Numbering &n)
{
    const char *s = at(in, l);
    Rewrite w = renumber(s, l.n, p, sum(n.offset, n.select), n.number);
    // The rewrite stops at the end of the buffered line: what is buffered before the stamp is
    // written, the digits are read on by moredigits, and the whole number is formatted and written
    // before the rest of the line is kept.
    if (w.used > 0 && w.open && !l.whole) {
        // The digits run on past the buffer: read them all before writing.
        Number num = readnumber(s + p, l.n - p);
        in.pos = l.start + p;
        emit(in);
        in.mark = in.pos = l.start + l.n;
        long long mag = moredigits(in, num.mag, false);
        n.number = num.neg ? -mag : mag;
        char text[stampdigits];
        put(*in.sink, text, formatstamp(sum(sum(n.offset, n.select), n.number), text));
        return keeptonewline(in);
    }
    // Only closed rewrites that fit in from are cached, since samestamp compares exactly those
    // bytes.
    if (w.used > 0 && w.used <= sizeof n.last.from && !w.open) {
        std::memcpy(n.last.from, s + p, w.used);
        n.last.to = w;
        n.last.number = n.number;
    }
    replace(in, l, p, w);
    return keepline(in, l, p + w.used);
}

bool restampzzzz(Input &in, const Line &l, size_t p, Numbering &n, End &end, const char *path)
{
    end.timed = snapshottime(at(in, l), l.n, end.time);
    end.path = path;
    if (p != 6) {
        // The stamp found is not the ZZZZ line's own number, which stays as
        // it is and is read as the original's would be.
        Number num = readnumber(at(in, l) + 6, l.n - 6);
        if (num.used > 0)
            end.zzzz = value(num);
        return restamp(in, l, p, n);
    }
    // The ZZZZ number is taken after restamp, which updates n.number from this line.
    bool newline = restamp(in, l, p, n);
    end.zzzz = lastnumber(n);
    return newline;
}

void remember(Counts &c, long long at, long long end)
{
    // A full table sets rescan, and later count lines are not remembered at all.
    if (c.n == maxcounts)
        c.rescan = true;
    else
        c.spans[c.n++] = {at, end - at};
}

void endcount(Counts &c, long long end)
{
    // Only a span that ends exactly where the newline goes is lengthened by that one byte.
    if (c.n > 0 && c.spans[c.n - 1].at + c.spans[c.n - 1].len == end)
        c.spans[c.n - 1].len++;
}

