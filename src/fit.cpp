// The fit checks: header lines hashed per tag, the hosts the captures name
// and the note lines of earlier merges (see fit.h).
#include "fit.h"

#include "end.h"
#include "lines.h"

#include <cstdio>
#include <cstring>

// These are the start value and multiplier of 64-bit FNV-1a. Every tag's two sums start at
// fnvoffset, so a tag that no line has touched on either side compares equal.
static const uint64_t fnvoffset = 14695981039346656037ULL;
static const uint64_t fnvprime = 1099511628211ULL;

// Each byte is xored in before the multiply, and unsigned wraparound keeps the result modulo 2^64.
// An empty span gives fnvoffset itself.
uint64_t hashbytes(const char *s, size_t n)
{
    uint64_t h = fnvoffset;
    for (size_t i = 0; i < n; i++)
        h = (h ^ static_cast<unsigned char>(s[i])) * fnvprime;
    return h;
}

void inittags(Tags &t)
{
    // A memset with -1 sets every byte to 0xFF, which makes each int16_t slot -1, the empty mark
    // that find stops at.
    std::memset(t.slots, -1, sizeof t.slots);
    t.n = 0;
    t.lastlen = 0;
    t.last = -1;
    // An npending of -1 means the pending list is not built yet; lookstamped builds it at the
    // extra file's first data line.
    t.npending = -1;
}

// The tag's length, or 0 when the line has no comma early enough.
static size_t taglen(const char *s, size_t n)
{
    // Up to maxtaglen + 1 bytes are searched, so a comma at index maxtaglen still gives a tag of
    // maxtaglen bytes. A comma at index 0 gives 0, the same as no comma, so an empty tag is
    // skipped.
    const void *comma = std::memchr(s, ',', n < maxtaglen + 1 ? n : maxtaglen + 1);
    return comma ? static_cast<size_t>(static_cast<const char *>(comma) - s) : 0;
}

// The tag's index; a new one is added when `add` is set and there is room.
static int find(Tags &t, const char *s, size_t len, bool add)
{
    const size_t nslots = sizeof t.slots / sizeof t.slots[0];
    // This is linear probing from the name's hash, and the loop ends only at an empty slot or a
    // matching name.
    for (size_t i = hashbytes(s, len) % nslots;; i = (i + 1) % nslots) {
        int k = t.slots[i];
        if (k < 0) {
            // In a lookup, or once the table is full, an unknown tag gives -1 and the caller
            // ignores the line.
            if (!add || t.n == maxtags)
                return -1;
            Tag &tag = t.tags[t.n];
            std::memcpy(tag.name, s, len);
            tag.len = static_cast<unsigned char>(len);
            tag.inoriginal = tag.inextra = tag.stamped = false;
            // Both sums begin equal, so a tag seen on one side only is caught by the in-flags in
            // differs, not by the sums.
            tag.original = tag.extra = fnvoffset;
            t.slots[i] = static_cast<int16_t>(t.n);
            return t.n++;
        }
        if (t.tags[k].len == len && std::memcmp(t.tags[k].name, s, len) == 0)
            return k;
    }
}

void addheader(Tags &t, const char *s, size_t n, bool whole, bool extra)
{
    size_t len = taglen(s, n);
    if (len == 0 || (len == 4 && std::memcmp(s, "ZZZZ", 4) == 0))
        return;
    int k = find(t, s, len, true);
    if (k < 0)
        return;
    // Line endings do not count: a capture copied through another system
    // may have gained or lost carriage returns. Nor do empty fields at the
    // end of a line, which some collector versions pad their headers with.
    if (whole)
        n = trimmedlength(s, n);
    Tag &tag = t.tags[k];
    uint64_t &h = extra ? tag.extra : tag.original;
    // The lines of a tag fold in order: for lines A then B, h = (fnvoffset*p + H(A))*p + H(B). The
    // same lines in another order give another sum.
    h = h * fnvprime + hashbytes(s, n);
    (extra ? tag.inextra : tag.inoriginal) = true;
}

static bool differs(const Tag &tag)
{
    return tag.inoriginal != tag.inextra || tag.original != tag.extra;
}

static void setfirsts(Tags &t)
{
    // firsts marks the first bytes that can start a pending tag. When the list overflowed, every
    // byte is marked, so no line is ruled out by its first byte.
    bool all = t.npending > maxpending;
    std::memset(t.firsts, all, sizeof t.firsts);
    for (int i = 0; !all && i < t.npending; i++)
        t.firsts[static_cast<unsigned char>(t.tags[t.pending[i]].name[0])] = true;
}

// Lists the tags that can still make the warning; see Tags.
static void listpending(Tags &t)
{
    t.npending = 0;
    for (int k = 0; k < t.n; k++) {
        if (!differs(t.tags[k]) || t.tags[k].stamped)
            continue;
        // Only the first maxpending indices are stored, but npending counts them all. A count
        // above maxpending tells lookstamped that the list is incomplete.
        if (t.npending < maxpending)
            t.pending[t.npending] = k;
        t.npending++;
    }
    setfirsts(t);
}

void lookstamped(Tags &t, const char *s, size_t n)
{
    if (t.npending < 0)
        listpending(t); // the extra file's header is complete once its data have begun
    if (t.npending == 0)
        return;
    // With a short list, each pending tag that is met is stamped and replaced by the last one. The
    // list shrinks, and at 0 every later line returns at once.
    if (t.npending <= maxpending) {
        for (int i = 0; i < t.npending; i++) {
            Tag &tag = t.tags[t.pending[i]];
            // The check tag.len < n keeps s[tag.len] in range, and the comma keeps a tag "CPU"
            // from matching "CPU01,...".
            if (tag.len < n && s[tag.len] == ',' && std::memcmp(tag.name, s, tag.len) == 0) {
                tag.stamped = true;
                t.pending[i] = t.pending[--t.npending];
                setfirsts(t);
                return;
            }
        }
        return;
    }
    // Lines of one kind come in runs, process lines above all.
    if (t.lastlen > 0 && t.lastlen < n && s[t.lastlen] == ',' && std::memcmp(t.lastname, s, t.lastlen) == 0)
        return;
    // With a long list, a new tag costs one lookup. lastname caches it, so a run of lines with
    // that tag costs one compare each.
    size_t len = taglen(s, n);
    if (len == 0)
        return;
    std::memcpy(t.lastname, s, len);
    t.lastlen = len;
    // This is a lookup only, so a tag that appears in the data but in no header is never added or
    // stamped.
    t.last = find(t, s, len, false);
    if (t.last >= 0)
        t.tags[t.last].stamped = true;
}

void resetextra(Tags &t)
{
    for (int k = 0; k < t.n; k++) {
        Tag &tag = t.tags[k];
        // Only the extra side is reset. The original's sums and inoriginal stay, so one original
        // can be compared with several extras in turn.
        tag.inextra = tag.stamped = false;
        tag.extra = fnvoffset;
    }
    t.lastlen = 0;
    t.last = -1;
    t.npending = -1;
}

void warnconfig(const Tags &t, const char *original, const char *extra)
{
    // At most ten tags are named and the rest are counted: 13 differing tags name 10, then " and 3
    // more".
    const int named = 10;
    int differ = 0;
    for (int k = 0; k < t.n; k++) {
        const Tag &tag = t.tags[k];
        // A tag counts only when data lines used it, so header differences in tags that never
        // carry data stay silent.
        if (!tag.stamped || !differs(tag))
            continue;
        if (differ == 0 && original)
            warnf("%s and %s describe ", shownpath(original).c_str(), shownpath(extra).c_str());
        else if (differ == 0)
            warnf("the captures describe ");
        if (differ < named)
            std::fprintf(stderr, "%s%s", differ ? ", " : "", shown(tag.name, tag.len).c_str());
        differ++;
    }
    if (differ == 0)
        return;
    if (differ > named)
        std::fprintf(stderr, " and %d more", differ - named);
    std::fputs(" differently; the configuration may have changed between them and those columns may not line "
               "up\n",
               stderr);
}

void notehost(Host &h, const char *s, size_t n)
{
    const char prefix[] = "AAA,host,";
    const size_t len = sizeof prefix - 1;
    // Only the first host line counts, since seen stays set afterwards.
    if (h.seen || n < len || std::memcmp(s, prefix, len) != 0)
        return;
    s += len;
    // The rule that groups inputs by host: line ending and trailing commas
    // aside.
    n = trimmedlength(s, n - len);
    // A longer name is cut to the size of h.name, so later comparisons see only that prefix.
    h.len = n < sizeof h.name ? n : sizeof h.name;
    std::memcpy(h.name, s, h.len);
    h.seen = true;
}

void warnhost(const Host &original, const Host &extra, const char *originalpath, const char *extrapath)
{
    // Nothing is said unless both captures named a host. Lengths are compared first, so memcmp
    // runs only on names of equal length.
    if (!original.seen || !extra.seen || (original.len == extra.len && std::memcmp(original.name, extra.name, extra.len) == 0))
        return;
    warnf("%s is a capture of host %s but %s of host %s; were captures of two systems mixed?\n",
          shownpath(originalpath).c_str(), shown(original.name, original.len).c_str(), shownpath(extrapath).c_str(),
          shown(extra.name, extra.len).c_str());
}

static void notefield(Field &f, const char *prefix, const char *s, size_t n)
{
    size_t len = std::strlen(prefix);
    if (f.seen || n < len || std::memcmp(s, prefix, len) != 0)
        return;
    n = trimmedlength(s + len, n - len);
    f.len = n < sizeof f.text ? n : sizeof f.text;
    std::memcpy(f.text, s + len, f.len);
    f.seen = true;
}

void notemachine(Machine &m, const char *s, size_t n)
{
    if (n < 4 || std::memcmp(s, "AAA,", 4) != 0)
        return;
    // Each field keeps its first value; later AAA lines with the same prefix are passed over by
    // notefield.
    notefield(m.host, "AAA,host,", s, n);
    notefield(m.interval, "AAA,interval,", s, n);
    notefield(m.cpus, "AAA,cpus,", s, n);
    notefield(m.os, "AAA,OS,", s, n);
}

bool same(const Field &a, const Field &b)
{
    return a.len == b.len && std::memcmp(a.text, b.text, a.len) == 0;
}

long long intervalof(const Machine &m)
{
    const Field &f = m.interval;
    // At most 9 digits keeps v from overflowing. "60" gives 60, while an empty value, a sign or
    // any other byte gives 0, and twice 0 is a settle time of 0.
    if (!f.seen || f.len == 0 || f.len > 9)
        return 0;
    long long v = 0;
    for (size_t i = 0; i < f.len; i++) {
        if (!isdigitbyte(f.text[i]))
            return 0;
        v = v * 10 + (f.text[i] - '0');
    }
    return v;
}

Identity identify(const Machine &m)
{
    const Field *fields[] = {&m.host, &m.cpus, &m.os};
    uint64_t h[3];
    unsigned char seen = 0;
    for (int i = 0; i < 3; i++) {
        // An unseen field hashes as 0 and leaves its bit in seen clear, so onemachine does not
        // compare it.
        h[i] = fields[i]->seen ? hashbytes(fields[i]->text, fields[i]->len) : 0;
        seen |= static_cast<unsigned char>(fields[i]->seen << i);
    }
    return Identity{h[0], h[1], h[2], seen};
}

bool onemachine(const Identity &a, const Identity &b)
{
    const uint64_t x[] = {a.host, a.cpus, a.os}, y[] = {b.host, b.cpus, b.os};
    // A field is compared only when both sides saw it. Two identities with no field in common
    // count as one machine.
    for (int i = 0; i < 3; i++)
        if ((a.seen & b.seen & (1 << i)) && x[i] != y[i])
            return false;
    return true;
}

const char notehead[] = "AAA,note,merged file ";
const char notetail[] = " starts here\n";

// The hash of a name as a note line gives it.
static uint64_t notehash(const char *s, size_t n)
{
    uint64_t h = fnvoffset;
    for (size_t i = 0; i < n; i++) {
        // A line break in a name hashes as '?', so a path holding one can still match a note line,
        // which cannot hold one inside it.
        char c = s[i] == '\n' || s[i] == '\r' ? '?' : s[i];
        h = (h ^ static_cast<unsigned char>(c)) * fnvprime;
    }
    return h;
}

void addnote(Notes &notes, const char *s, size_t n)
{
    const size_t head = sizeof notehead - 1, tail = sizeof notetail - 1;
    if (notes.n == maxnotes || n < head + tail || std::memcmp(s, notehead, head) != 0 ||
        std::memcmp(s + n - tail, notetail, tail) != 0)
        return;
    // Only the name between head and tail is hashed: "AAA,note,merged file a.nmon starts here\n"
    // stores notehash("a.nmon").
    notes.hashes[notes.n++] = notehash(s + head, n - head - tail);
}

// A second merge of the same file is usually a rerun of a merge whose last
// step had already been done.
void warnmergedagain(const Notes &notes, const char *originalpath, const char *extrapath)
{
    // Matching is by the hash of the path as given, and at most one warning is made however many
    // notes match.
    uint64_t h = notehash(extrapath, std::strlen(extrapath));
    for (int i = 0; i < notes.n; i++) {
        if (notes.hashes[i] == h) {
            warnf("%s already holds the data of %s, which are merged into it a second time\n",
                  shownpath(originalpath).c_str(), shownpath(extrapath).c_str());
            return;
        }
    }
}
