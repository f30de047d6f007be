// Whether two captures fit together: the header lines that describe each
// record kind, compared by a hash per record tag; the hosts they name; and
// the note lines of earlier merges, which tell an input merged a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Tags of stamped lines end at their first comma, which stands before the
// stamp and so at byte 15 at the latest.
constexpr size_t maxtaglen = 15;
constexpr int maxtags = 4096;
constexpr int maxpending = 8;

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
    // The tags whose header lines differ between the two captures and that
    // no stamped line has shown yet, listed at the extra file's first stamped
    // line (npending is -1 until then): only they can make the warning, so a
    // stamped line is compared with them alone. When there are more than
    // maxpending, every stamped line's tag is looked up instead.
    int npending;
    int pending[maxpending];
    // The first bytes of the pending tags' names, or all bytes when they
    // are not listed: a line that starts with none of them is passed by.
    bool firsts[256];
};

// A 64-bit hash of n bytes.
uint64_t hashbytes(const char *s, size_t n);

void inittags(Tags &t);
// A header line of the original or of the extra file: the bytes the buffer
// holds of it, and whether they are the whole line.
void addheader(Tags &t, const char *s, size_t n, bool whole, bool extra);
void lookstamped(Tags &t, const char *s, size_t n);
// A stamped line of the extra file, for the warning: its tag has data.
inline void markstamped(Tags &t, const char *s, size_t n)
{
    if (t.npending < 0 || t.firsts[static_cast<unsigned char>(s[0])])
        lookstamped(t, s, n);
}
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

// What a capture's header says of the machine and the run, each as the
// value of its "AAA,name," line, trailing commas and line ending aside.
struct Field {
    char text[256];
    size_t len;
    bool seen;
};

struct Machine {
    Field host, interval, cpus, os;
};

// A header line, kept when it is one of the machine's.
void notemachine(Machine &m, const char *s, size_t n);
bool same(const Field &a, const Field &b);
// The interval in seconds, or 0 when the field is not a positive number.
long long intervalof(const Machine &m);

// What tells one machine from another, kept for each input merged: hashes of
// its host, CPUs and OS values, and which of them its header gives.
struct Identity {
    uint64_t host, cpus, os;
    unsigned char seen;
};

Identity identify(const Machine &m);
// Whether two captures may be of one machine: no value that both give
// differs.
bool onemachine(const Identity &a, const Identity &b);

// The note line written before each input: notehead, its name, notetail.
extern const char notehead[];
extern const char notetail[];

// The inputs already merged into the original, by the hash of the name each
// note line of the original gives; enough for years of daily merges.
constexpr int maxnotes = 4096;

struct Notes {
    uint64_t hashes[maxnotes];
    int n = 0;
};

// A whole line of the original, remembered when it is a note line.
void addnote(Notes &notes, const char *s, size_t n);
// Warns when the extra file is one the original's notes name.
void warnmergedagain(const Notes &notes, const char *originalpath, const char *extrapath);

// What the checks keep over a whole run: the header lines of each tag, in
// the original and in the extra file being added; and what the original's
// header and notes say.
struct Fit {
    std::unique_ptr<Tags> tags = std::make_unique<Tags>();
    Notes notes;
    Host host{}; // the original's
};
