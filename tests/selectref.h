// A reference for the selection options, for the tests: the selected output
// computed from the whole text of a merged output by the rules alone, slowly
// and in memory, with its own reading of times, kinds and stamps.
#pragma once

#include <string>
#include <vector>

struct Refselect {
    // "" when not given; else YYYY-MM-DD, YYYY-MM-DD HH:MM or
    // YYYY-MM-DD HH:MM:SS, a T allowed for the space. Taken to be valid.
    std::string since, until;
    long long every = 1;
    // At most one of the two is not empty.
    std::vector<std::string> drop, keep;
};

std::string selectref(const std::string &merged, const Refselect &o);
