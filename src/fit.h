// Whether two captures fit together: the header lines that describe each
// record kind, compared by a hash per record tag, and the times at which one
// capture ends and the other starts.
#pragma once

#include <cstddef>
#include <cstdint>

// Tags of stamped lines end at their first comma, which stands before the
// stamp and so at byte 15 at the latest.
constexpr size_t maxtaglen = 15;
constexpr int maxtags = 4096;

struct Tag {
    char name[maxtaglen];
    unsigned char len;
    bool inoriginal;
    bool inextra;
    bool stamped;
    uint64_t original; // hash of the original's header lines with this tag
    uint64_t extra;
};

struct Tags {
    Tag tags[maxtags];
    int16_t slots[2 * maxtags]; // open addressing into tags, -1 when free
    int n;
    // The tag of the last stamped line, and its index or -1 when no header
    // describes it.
    char lastname[maxtaglen];
    size_t lastlen;
    int last;
};

void inittags(Tags &t);
// A header line of the original or of the extra file: the bytes the buffer
// holds of it, and whether they are the whole line.
void addheader(Tags &t, const char *s, size_t n, bool whole, bool extra);
void markstamped(Tags &t, const char *s, size_t n);
// Forgets the extra file's side, for the next extra file.
void resetextra(Tags &t);
// Writes the configuration warning to standard error, if there is cause;
// naming the two files when original is not null.
void warnconfig(const Tags &t, const char *original, const char *extra);

// The host a capture's header names in its "AAA,host," line.
struct Host {
    char name[256];
    size_t len;
    bool seen;
};

void notehost(Host &h, const char *s, size_t n);
// Warns when both captures name their host and the hosts differ.
void warnhost(const Host &original, const Host &extra, const char *originalpath, const char *extrapath);
