#pragma once

// Merges the extra capture into the original one and writes the result to
// standard output or, with append, back into the original. Returns when the
// merge is complete; every failure ends the process with its message.
void merge(const char *original, const char *extra, int verbose, int append);
