#pragma once

// Merges the extra captures, in the order given, into the original one and
// writes the result to standard output or, with append, in the original's
// place. Returns when the merge is complete; every failure ends the process
// with its message.
void merge(const char *original, char *const *extras, int nextras, int verbose, int append);
