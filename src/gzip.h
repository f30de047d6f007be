// Captures kept compressed: a file whose name ends in ".gz" is written as a
// series of independent gzip members that any gzip reader reads whole:
//  - data members of at most 64 KiB of text each, so that a part of the file
//    can be read without the rest;
//  - the snapshot count line in a stored member of its own, of a fixed size
//    whatever the count's width (the header's extra field takes up the
//    difference), so that a new count is written over the old one in place;
//  - at the end an empty member whose extra field says where the count
//    member is, where the last snapshot starts, and how much text there is.
// Each member's header names its own size, so the members can be walked
// without inflating them. New data go after the last member; the old end
// member stays where it is, empty, and a new one follows them.
#pragma once

#include "end.h"
#include "lines.h"
#include "source.h"

#include <cstddef>
#include <string>

// Whether a file of this name is kept compressed.
bool gzname(const char *path);

// What the end member of a compressed archive says.
struct Gzend {
    long long countat = -1;   // the count member
    long long lastat = -1;    // the member in which the last ZZZZ line starts
    long long lastskip = 0;   // the line's offset in that member's text
    long long plain = 0;      // the text of the whole file
    long long size = 0;       // the file's size up to the end member, which starts there
};
// From now on the bytes written to o are compressed into members, from the
// file's offset before.size on; o.written counts the text. `before` is what
// the file already holds there (Gzend{} for a new file), which the new end
// member goes on from.
void startdeflate(Output &o, const Gzend &before);
// Writes n bytes of text, from writeall; false when a write fails.
bool deflatewrite(Output &o, const char *p, size_t n);
// A snapshot count line, in a stored member of its own.
void putcount(Output &o, const char *p, size_t n);
// The last data member and the end member; the state is freed. What it
// said is returned.
Gzend enddeflate(Output &o);

// The state is freed and what it holds is not written: nothing was added.
void forgetdeflate(Output &o);

// The stored member that holds a count line, as it is written.
std::string countmember(const char *line, size_t n);
constexpr size_t countmembersize = 101;

// Where the count member is in a compressed archive that begins at `base`
// in the file, looked for over its first `limit` bytes by the sizes its
// members' headers give; -1 when there is none there.
long long findcountmember(int fd, long long base, long long limit);

// The first n bytes of a file's text, inflated when it is gzip data; fewer
// when it has fewer, or they cannot be read.
size_t peek(int fd, char *p, size_t n);

// The end member of a file of `size` bytes, read from its last bytes; false
// when the file does not end with one (a file gzip made, for one).
bool readgzend(int fd, long long size, Gzend &e);

// A window of a compressed archive this tool wrote, read without the rest:
// the members of its header, then those from the last that begins with a
// snapshot before `from` (when since) to the first that begins with one
// after `to` (when until), found by bisection over the members. Snapshots
// in an archive are in time order, so all that is left out lies outside the
// window. s then reads through it; false when the file is not such an
// archive, and s is then read whole.
bool planwindow(Source &s, bool since, const Snaptime &from, bool until, const Snaptime &to);
size_t readwindow(Source &s, char *p, size_t n, const Texts &t);
// The two ends of a compressed archive this tool wrote, for --list: its
// header and first snapshot, then its last snapshot, which say all that the
// whole file would. false, and s read whole, when it is not such an archive
// or its last ZZZZ line lacks a number or a time.
bool planends(Source &s);
