// One series per host: an -o value with %h is a template, and each host's
// inputs are merged into the file it names for that host.
#pragma once

#include "merge.h"

// The status of a run that left an input out and merged the rest.
constexpr int leftoutstatus = 66;

// Whether the -o value holds %h (%% being a literal %).
bool ishosttemplate(const char *output);

// Groups the inputs by their AAA,host, value and merges each group in time
// order, one after another, into the file the template names for its host;
// with -a, into that file when it exists, which then leads. A failure in one
// group is reported and the others go on. An input that cannot be read now
// (a directory, a pipe, an empty file, one being changed or compressed in a
// way not read, ...), one without a host and one whose host cannot name a
// file are left out with a line each. The run ends with the status of the
// first failed group, else leftoutstatus when an input was left out, else 0.
[[noreturn]] void mergeperhost(char *const *paths, int n, Options opts);
