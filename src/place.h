// Where the data go on disk: temp.elvo, the lock on an original that is
// merged into, and the replacement of that original by the merged capture.
#pragma once

#include <string>
#include <sys/stat.h>

extern const char tempname[];

bool samefile(const struct stat &a, const struct stat &b);

// Creates or takes over temp.elvo and locks it for the whole run; every
// reason not to use it ends the run before anything in it is changed.
int opentemp();

// An input that is temp.elvo, by any name, would be read while it is written.
void refusetempinput(int fd, const char *path);
void refusetempinput(const char *path);

// The original file of a run. Under -a it must be a regular file, and it is
// locked from before it is read until it is replaced, so that two runs never
// merge into one file at once.
struct Original {
    int fd = -1;
    struct stat st {}; // as it was when opened
};

Original openoriginal(const char *path, bool append);

// Fails the run when the original is no longer what was read.
void checkunchanged(const char *path, const Original &o);

// The file the merged capture is written to under -a: a new file beside the
// original that is renamed over it once complete, or the original itself
// when a rename would break its hard links or lose its owner, group or
// extended attributes, when it is mounted over another file, or when its
// directory cannot be written.
struct Replacement {
    int fd = -1;
    bool inplace = false;
    std::string target;  // the original, symbolic links resolved
    std::string newpath; // the new file, when not in place
    std::string mark;    // in place: the mark beside the original
};

// Opens what the merged capture goes to. In place, room for it is taken and
// temp.elvo and the original are marked before the original is written.
// size is the merged capture's, or 0 when not known.
Replacement beginreplace(const char *path, const Original &o, int temp, long long size);
// Syncs the merged capture and, unless in place, puts it in the original's
// place; then temp.elvo is no longer needed.
void endreplace(Replacement &r, const char *path, const Original &o, int temp, long long written);
