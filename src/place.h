// Where data go on disk: temp.elvo; the original of an -a run, resolved once
// and then reached only through its directory's descriptor; and its
// replacement, by a new file renamed over it or, when asked, by a rewrite in
// place (see record.h).
#pragma once

#include <string>
#include <sys/stat.h>

// The working file as messages name it: temp.elvo in the working directory,
// else its path beside the output, else a text naming the directory of an
// unnamed one.
extern const char *tempname;

// The working file's name, temp.elvo unless a job of a run of many hosts
// needs one of its own.
void setworkname(const char *name);
// The directory (held open) of the file a run writes, where the working file
// goes when the working directory cannot take it (not writable, read-only,
// full, or its temp.elvo in use by another run); -1 for standard output,
// whose working data then go to an unnamed file under $TMPDIR.
void tempbeside(int dir);
// Whether the working file has no name, and so nothing to remove.
bool tempunnamed();

// --wait: how long a run waits for another that holds what it needs.
void setwait(int seconds);
// Tries attempt(fd) until it succeeds, for at most --wait seconds; after a
// second, says once on standard error what it waits for. False when the
// time ran out.
bool waitfor(bool (*attempt)(int), int fd, const std::string &what);

bool samefile(const struct stat &a, const struct stat &b);

// The directory part of a resolved path.
std::string dirof(const std::string &path);

// Creates or takes over the working file and locks it for the whole run, in
// the working directory or else where tempbeside says; every reason not to
// use it ends the run before anything in it is changed.
int opentemp();

// The working file as a message names it: its full path, or the text that
// names the directory of an unnamed one.
std::string tempshown();
// What a failure that leaves the original alone says under -a: "the original
// is unchanged; the merged data are in" the working file.
const char *keptintemp();

// An input that is temp.elvo, by any name, would be read while it is written.
void refusetempinput(int fd, const char *path);
void refusetempinput(const char *path);

// The original file of a run. Under -a it must be a regular file; its
// symbolic links are resolved once, when it is opened, and from then on it is
// reached only as `name` in the directory held open as `dir`, never by its
// path again. It is locked from before it is read until it is replaced, so
// that two runs never merge into one file at once.
struct Original {
    int fd = -1;  // read from; under -a, also written through when writable
    int dir = -1; // under -a
    std::string name;
    struct stat st {}; // as it was when opened, or once an interrupted change was completed (record.h)
    int lock = -1; // held while the run lasts: see lockwriters
    bool writable = false;
    int writeerr = 0; // why it could not be opened for writing: EACCES, EROFS, ...
};

Original openoriginal(const char *path, bool append);

// The file -o names, which a new file replaces whole at the end as under -a.
// An existing one is opened and locked as an original under -a is, and must
// be writable; a missing one has fd -1 and is made by the rename. From here
// on messages speak of the output file.
Original openoutputfile(const char *path);

// Fails the run when the original is no longer what was read; with
// `attributes`, also when its owner, group, mode or links changed, which a
// new file renamed over it would not have.
void checkunchanged(const char *path, const Original &o, const char *afterword, bool attributes);

// What the merged capture goes to under -a: a new file beside the original,
// made at the start of the run with everything the original has, or the
// original itself with --in-place.
struct Replacement {
    int fd = -1;
    bool inplace = false;
    std::string newname; // the new file, in the original's directory
};

// Before anything is merged: refuses an original that a rename would not
// replace whole (unless in place, or appended to), removes what interrupted
// runs left beside it, and makes the new file (unless in place, or appended
// to). Nothing is left behind by a refusal.
Replacement preparereplace(const char *path, const Original &o, bool inplace, bool appending, bool verbose);

// The new file is complete: it is synced and renamed over the original.
void endreplace(Replacement &r, const char *path, const Original &o);

// The original must be writable for -a to write into it; the run stops here
// otherwise, with the merged data left in temp.elvo.
void requirewritable(const char *path, const Original &o);

// The original's directory is synced, so that its new name survives a crash.
void syncoriginaldir(const char *path, const Original &o, const char *afterword);
