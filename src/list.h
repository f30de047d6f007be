// --list: what each input holds, one line of a table each, without merging.
#pragma once

// Writes the table of the inputs to standard output: file, host, first and
// last snapshot time, snapshots and interval, ordered by host, then first
// time, then the order given; with verbose, one line per host on standard
// error after it. Nothing is created; a failure ends the run.
void listinputs(char *const *paths, int n, bool verbose);
