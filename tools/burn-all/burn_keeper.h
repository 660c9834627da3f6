// No burn outlives burn-all, even after `kill -9` of it: a small keeper
// process, started before anything else, holds the read end of a pipe from
// burn-all and is told the process group of every burn that starts and
// ends. When the pipe reaches its end while burns are still listed (burn-all
// is gone without ending them), it stops them as burn-all would: SIGTERM to
// each group, a second SIGTERM (pkgburner then removes its unpack folder and
// ends at once), SIGKILL for what is left. A parent-death signal alone would
// reach pkgburner only, not the update it runs, and a pkgburner waiting for
// update does not end on one signal.
#pragma once

#include <sys/types.h>

class burn_keeper {
public:
    burn_keeper() = default;
    burn_keeper(const burn_keeper&) = delete;
    burn_keeper& operator=(const burn_keeper&) = delete;
    // Closes the pipe (the keeper ends; it stops the groups still listed).
    ~burn_keeper();

    // Starts the keeper; false when it cannot (burns then run unguarded).
    bool start();
    // A burn's process group began / ended (its leader's pid).
    void add(pid_t group);
    void remove(pid_t group);
    // The keeper's pid (-1 when not running), so its end is not taken for a burn's.
    pid_t pid() const { return pid_; }

private:
    void send(char what, pid_t group);

    int pipe_ = -1;
    pid_t pid_ = -1;
};
