// Runs the built tool as a separate process in a fresh directory of its own.
#pragma once

#include <string>
#include <vector>

struct Result {
    int status; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string stdoutpath;  // a file to write standard output to, instead of capturing it
    bool closedstdout = false; // start with descriptor 1 closed
    long long filelimit = -1; // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored
    bool unprivileged = false; // run as nobody when the tests run as root
    std::string program;       // instead of the tool
    std::string stdinpath;     // a file to read standard input from, instead of /dev/null
    bool terminal = false;     // standard error is a pseudo-terminal of 80 columns; err is what it showed
};

// A fresh directory that the tool runs in; removed with everything in it.
struct Sandbox {
    std::string root;
    std::string dir;
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;
    std::string path(const std::string &name) const;
    void write(const std::string &name, const std::string &content) const;
    std::string read(const std::string &name) const;
    bool exists(const std::string &name) const;
    // Sets the file's modification time this many seconds back, as for a
    // capture its collector finished with long ago.
    void age(const std::string &name, long seconds = 86400) const;
};

Result run(const Sandbox &box, const std::vector<std::string> &args, const RunOptions &opts = {});

// Runs a shell script in the sandbox with $Z naming the tool, for pipes.
Result runshell(const Sandbox &box, const std::string &script, RunOptions opts = {});

// Checks a message: equal to want, or holding it when want starts with '*'.
void expectmessage(const std::string &got, const std::string &want, const std::string &name);

// Each system call of the tool run with these arguments (a shell word list)
// in the sandbox, under strace: its name and how many calls of that name came
// before it and it. Empty when the run fails.
std::vector<std::pair<std::string, int>> systemcalls(const Sandbox &box, const std::string &args);

// A file of the given size made of repeated text, for lines longer than any buffer.
std::string filler(size_t n, const std::string &unit = "0123456789,");
