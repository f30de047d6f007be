// One series per host: an -o value with %h is a template, and each host's
// inputs are merged into the file it names for that host.
#pragma once

#include "merge.h"

// Whether the -o value holds %h (%% being a literal %).
bool ishosttemplate(const char *output);

// Groups the inputs by their AAA,host, value and merges each group in time
// order, one after another, into the file the template names for its host;
// with -a, into that file when it exists, which then leads. A failure in one
// group is reported and the others go on; the run ends with the status of
// the first failure (65 for a host that cannot name a file, or an input
// without a host), or 0.
[[noreturn]] void mergeperhost(char *const *paths, int n, Options opts);
