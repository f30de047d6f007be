// The record of a change to an original under -a that must not be left half
// done: a file in the original's own directory, named for it, made and
// synced before the original is touched and removed once the change is
// complete. Every run that opens the original, from any directory, looks for
// it first: an -a run completes the change, a run that only reads refuses.
#pragma once

#include "place.h"

#include <string>

enum class Change : char { inplace = 'i', append = 'a' };

// A record this run writes.
struct Record {
    int fd = -1;
    std::string name;    // in the original's directory
    long long start = 0; // where its payload starts
    long long newsizeat = 0; // where the size an append made is written
};

// The record's name beside an original named `name` (with inode ino).
std::string recordname(const std::string &name, unsigned long long ino);

// What identifies a merge: the options that change its result and each
// input but the original, by what it was when the run began (device, inode,
// size and time), whatever name it was given.
// Empty when an input cannot be told again (a pipe, standard input).
std::string operationof(const std::string &options, const char *const *paths, int n);

// Under -a, with the original opened and locked: an interrupted change
// recorded beside it is completed (a rewrite in place written to its end, an
// append rolled back) and said so on standard error; o.st is then the
// original as it now is. Returns the operation of the rewrite completed
// (empty for an append, which was undone), with `found` set; a record of a
// change that never began is removed.
std::string completerecord(const char *path, Original &o, bool &found);

// Under -a, the original's interrupted change is completed (as
// completerecord does) whatever becomes of the other operands: before a
// failure ends the run, or when a look at the inputs meets it, if the merge
// has not opened the original by then; the merge's completerecord then
// tells what was done.
void completeoriginalfirst(const char *path);

// A rewrite in place needs the record's name: a file there that was not
// trusted (and named in a warning) stops the run before anything is merged.
void refuserecordtaken(const char *path, const Original &o);

// A run that only reads a file: refused, with status 75, when a change to it
// is recorded beside it, since it may be half done; one under way is waited
// for (--wait). The file is not locked, so that no reader can keep a run
// from changing it; it is noted as it is, for checkreads.
void refuseinterrupted(int fd, const char *path);

// Warns when an output of this mode could be read by users that one of
// the files read could not be read by.
void warnwider(const char *outpath, mode_t mode);

// Before a run's result is written out for good: every file it read is
// still as it was when opened, or the run ends with afterword.
void checkreads(const char *afterword);
// Forgets the files read so far: for a process that runs one merge after
// another in itself, each of them a run of its own.
void forgetreads();

// Makes the record of a change: the original's identity and size, the
// operation, then the payload, written by the caller from r.start on. When
// it cannot be made, the run ends with nothing left behind or, with `made`
// given, that is set to false (and errno says why) for the caller to go
// another way.
// afterword: what a failure to make it says last, when not that the original
// is unchanged.
Record beginrecord(const char *path, const Original &o, Change kind, const std::string &operation, bool *made,
                   const char *afterword = nullptr);

// The payload is written: the record is synced and marked complete, with its
// directory. Removed again, and the run ended, should that fail.
void readyrecord(Record &r, const char *path, const Original &o);

// Everything an append adds is written, at most `size` bytes: it is synced,
// and the record says so and that size, before the count lines change. A
// failure ends the run, which puts the original back.
void appendedrecord(Record &r, const char *path, const Original &o, long long size);

// The change is complete and the original synced: the record goes, and its
// removal is synced.
void droprecord(Record &r, const char *path, const Original &o);

// Carries out what a ready record of this run says, to put the original
// back (an append undone), and drops it; false (errno set) when that fails
// and the record stays.
bool undorecord(Record &r, const Original &o);

// The record of an append of this run, its payload written, is carried out
// should SIGHUP, SIGINT or SIGTERM stop the run (before it is ready, that
// leaves the original as it is), which then ends as the signal says;
// undoonstop(nullptr) forgets it.
void undoappendonstop(const Record &r, const Original &o, const char *path);

// The append is complete, or left nothing changed: its record is dropped
// and forgotten by the handlers of failures and stop signals.
void dropappendrecord(Record &r, const char *path, const Original &o);

// Drops a record whose change did not begin, after a failure of this run.
void abandonrecord(Record &r, const Original &o);

// Copies n bytes of the original from its start into the record's payload.
void recordbytes(Record &r, const char *path, const Original &o, long long n);

// The command that completes an interrupted change to the file at path.
std::string completecommand(const char *path);

// Before a rewrite in place of a file with more than one name: the file is
// marked with where its record is (an extended attribute), so that runs
// that reach it by another name see an interruption; where no mark can be
// set, the run ends before anything is changed. rewritefromrecord and the
// completion of the record take the mark off.
void markrewrite(const char *path, const Original &o, const Record &r);

// In place: the payload of a ready record written over the original from its
// start, the original cut to its size and synced. Room is taken first, and
// given back with the original's times when there is none.
void rewritefromrecord(const char *path, const Original &o, const Record &r);
