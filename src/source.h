// The inputs of a merge as they are read: a named file or standard input
// ("-"), plain or compressed with gzip, told apart by their first bytes.
// Compressed data are inflated straight into the reader's buffer, so memory
// stays fixed whatever the size of the file. Also the checks of the operands
// before a run, and a descriptor closed at the end of its scope.
#pragma once

#include <cstddef>
#include <memory>

// A descriptor that is closed when it goes out of scope. Descriptors whose
// close can lose written data are closed by hand and checked instead.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();
};

enum class Coding { plain, gzip, xz, zstd };

// The first bytes of an input, read to tell its coding and handed out
// before anything else is read.
struct Head {
    unsigned char bytes[6];
    size_t len = 0;
    size_t pos = 0;
    int err = 0;      // a read error met while they were read, reported at the first read
    bool eof = false; // the input ended within them
    bool read = false;
};

// The gzip decoder's state and its buffer of compressed bytes.
struct Inflater;
struct InflaterFree {
    void operator()(Inflater *f) const;
};

// The part of a compressed archive a run reads (gzip.h).
struct Window;
struct WindowFree {
    void operator()(Window *w) const;
};

struct Source {
    int fd = -1;
    bool owned = false; // closed with the source; standard input is not
    Coding coding = Coding::plain;
    Head head;
    long long consumed = 0; // bytes read from the file itself
    std::unique_ptr<Inflater, InflaterFree> inflater;
    std::unique_ptr<Window, WindowFree> window; // when only a part is read
    Source() = default;
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    ~Source();
};

bool isstdin(const char *path);

// Checks the operands of a run before anything is written, and ends the run
// with status 75 on the first that cannot be merged: one that is missing, a
// directory or unreadable, "-" given more than once, standard input or a
// compressed file as the original under -a, and inputs compressed in a
// format that is not read. Regular files are opened, looked at and closed
// again; standard input's first bytes are read here and kept for the merge.
// Other inputs, such as named pipes, are looked at when the merge opens them.
// Nothing is waited for: an operand that is a named pipe by the time it is
// opened is left to the merge.
void checkoperands(char *const *paths, int n, bool append);

// When the merged data go to standard output: standard output that is a
// regular file and also an input ends the run with status 75 before
// anything is read.
void refusestdoutinput(char *const *paths, int n);
// Whether an operand can be read twice: not "-", a pipe, a socket or a
// character device (such as /dev/fd/N of a pipe). -s needs that.
bool readabletwice(const char *path);

// Opens a named operand for reading. One that checkoperands found to be a
// regular file is opened without waiting, and must still be one: a name
// swapped for a named pipe since ends the run instead of waiting for ever.
// Any other waits as an open does, as a pipe given on purpose needs. -1 and
// errno when the open fails.
int openoperand(const char *path);
// From now on every named operand must be a regular file when it is opened
// (a run of many hosts, whose inputs were looked at before): nothing waits.
void regularinputsonly();

// Opens an operand and tells its coding; "-" is standard input. An open
// failure is reported with the text what. writtenback: the original under
// -a, which must be a plain file.
void opensource(Source &s, const char *path, const char *what, bool writtenback);
// The same for a file this run has opened itself; the source does not own it.
void adoptsource(Source &s, int fd, const char *path, bool writtenback);
void closesource(Source &s);

// What a failed read is reported with: the perror text, the file named in the
// "file:" line, and what is said last.
struct Texts {
    const char *what;
    const char *path;
    const char *afterword;
};

// Reads up to n decoded bytes into p; returns 0 at the end of the input.
// A failure, a damaged or truncated compressed stream included, ends the
// run with the texts t.
size_t readsource(Source &s, char *p, size_t n, const Texts &t);
