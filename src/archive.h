// What an archive holds: the inputs merged into it, each with its place,
// its snapshot numbers and times and its machine, and the runs of evenly
// spaced snapshots that tell which times it covers and where to seek. It is
// read from the archive's own lines and kept in an index beside it (a
// cache: rebuilt whenever it is missing, untrusted or does not match the
// archive's identity and bytes), which also remembers what the archive
// cannot say: the machine each input came from and how to know each input
// again without reading it whole.
#pragma once

#include "fit.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

// An input as it was merged, known again by its size and the hashes of its
// first and last bytes; size -1 when not known.
struct Key {
    long long size = -1;
    uint64_t head = 0, tail = 0;
};

bool samekey(const Key &a, const Key &b);
// The key of a regular file open at fd, read from its two ends.
Key keyof(int fd);

// One input's data in the archive: from its note line (or the archive's
// start) to the next input's.
struct Held {
    long long offset = 0;                  // its first byte in the archive
    long long firstnum = 0, lastnum = 0;   // its snapshots' numbers there
    long long snapshots = 0;
    bool timed = false;                    // a snapshot of it has a time
    long long first = 0, last = 0;         // seconds of its first and last timed snapshots
    Identity machine{};
    bool machineknown = false;             // from its own header, not the archive's
    Key key;
    std::string name;                      // as its note line gives it
};

// Snapshots of one input, each within 1.5 intervals after the one before.
struct Stretch {
    int input;
    long long offset; // of its first ZZZZ line
    long long first, last;
    long long firstnum;
};

struct Holdings {
    std::vector<Held> inputs;
    std::vector<Stretch> stretches; // in file order
    long long interval = 0;         // of the archive's header, seconds; 0 when unknown
    bool ordered = true;            // no snapshot time is earlier than one before it
    bool alltimed = true;           // every ZZZZ line has a readable time
    long long size = 0;             // bytes of the archive read
    long long snapshots = 0;        // the number of its last ZZZZ line
    long long headerend = -1;       // offset of its first ZZZZ line
    Identity machine{};             // of its header
    // Inputs that were merged into it and added nothing, as -d found all
    // their snapshots held: passed over the same way.
    std::vector<Key> passed;
};

// Reads the archive's lines from `from` (0, or where holdings made of its
// first bytes end) to its end, adding to h what they say. Offsets are of
// its text: for an archive kept compressed, of the text inflated, read from
// the member at byte fileat of the file (where the text at `from` is).
void scanarchive(int fd, long long from, Holdings &h, long long fileat = 0);
// Whether the archive is kept compressed (gzip).
bool compressedarchive(int fd);

// What the archive open at fd holds: from its index when that is trusted and
// matches, else read from the archive (and, when `save`, kept in a new index
// beside it). dir and name: the archive's directory, held open, and its name
// there; dir -1 when it has none (standard input), which never has an index.
Holdings holdingsof(int fd, int dir, const std::string &name, bool save);

// After the archive was changed: what it holds now, made from `before` (as
// it was when the run began) and the archive's bytes, with the machines and
// keys of the inputs this run merged into it, in their order, and saved in
// its index. `from`: the archive is unchanged before this offset.
void updateholdings(int fd, int dir, const std::string &name, const Holdings &before, long long from,
                    const std::vector<Held> &added, const std::vector<Key> &passed, long long fileat = 0);

// Whether a snapshot of that machine at that time is held: within half an
// interval of a stretch of the same machine.
bool holds(const Holdings &h, long long at, const Identity &machine);
// The input of the archive that a file with this key was merged as, or null.
const Held *heldinput(const Holdings &h, const Key &key);

// Where an input whose first snapshot is at `at` goes so that the archive
// stays in time order: the offset of the first stretch that starts later,
// or -1 when none does (it goes at the end).
long long placeof(const Holdings &h, long long at);

// The same for a plain regular file open at fd by path, whose index is
// looked for beside it when path names that very file and not a link.
Holdings holdingsofpath(int fd, const char *path, bool save);

// Whether the file begins with a note line, as an archive does.
bool isarchive(int fd);

// For --list -v: the inputs the archive was made from, with their spans,
// and the holes in its data, one indented line each.
std::string describeholdings(const Holdings &h);

// The index's name beside an archive named `name` with inode ino.
std::string indexname(const std::string &name, unsigned long long ino);
