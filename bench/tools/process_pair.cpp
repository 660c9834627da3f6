// Times two commands as whole processes, run in turn (A B A B ...) so a
// drifting machine affects both alike, and prints one line:
//   <median wall s of A> <median wall s of B> <median of the pairwise ratios A/B>
//   <largest peak RSS of A in KiB> <largest peak RSS of B in KiB>
// Each run starts with nothing waiting to be written back (sync, untimed).
// Standard output and error of both go to /dev/null; a command that fails
// makes the whole call fail, unless --any-status is given (for a command
// that is meant to stop early, such as a start without its configuration).
//
//   process_pair [--any-status] RUNS A-ARGV... --vs B-ARGV...
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sample {
    double seconds = 0;
    long peak_kib = 0;
};

bool g_any_status = false;

bool Run(const std::vector<char*>& argv, Sample& sample) {
    // What the last run wrote goes to disk first: otherwise the kernel's
    // write-back limit throttles whichever run happens to cross it, and a
    // pair of 256 MiB writers measures the disk instead of the commands.
    sync();
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) return false;
    sample.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sample.peak_kib = usage.ru_maxrss;
    const bool started = WIFEXITED(status) && WEXITSTATUS(status) != 127;
    if (!started || (!g_any_status && WEXITSTATUS(status) != 0)) {
        std::fprintf(stderr, "process_pair: %s ended with status %d\n", argv[0],
                     WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        return false;
    }
    return true;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--any-status") == 0) {
        g_any_status = true;
        --argc;
        ++argv;
    }
    if (argc < 5) {
        std::fputs("usage: process_pair [--any-status] RUNS A-ARGV... --vs B-ARGV...\n", stderr);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    std::vector<char*> a, b;
    bool second = false;
    for (int i = 2; i < argc; ++i) {
        if (!second && std::strcmp(argv[i], "--vs") == 0) {
            second = true;
            continue;
        }
        (second ? b : a).push_back(argv[i]);
    }
    if (runs < 1 || a.empty() || b.empty()) {
        std::fputs("process_pair: need RUNS >= 1 and two commands\n", stderr);
        return 2;
    }
    a.push_back(nullptr);
    b.push_back(nullptr);
    Sample warm;
    if (!Run(a, warm) || !Run(b, warm)) return 1;  // warm-up: page cache, loader
    std::vector<double> times_a, times_b, ratios;
    long peak_a = 0, peak_b = 0;
    for (int i = 0; i < runs; ++i) {
        Sample sa, sb;
        if (!Run(a, sa) || !Run(b, sb)) return 1;
        times_a.push_back(sa.seconds);
        times_b.push_back(sb.seconds);
        ratios.push_back(sa.seconds / sb.seconds);
        peak_a = std::max(peak_a, sa.peak_kib);
        peak_b = std::max(peak_b, sb.peak_kib);
    }
    std::printf("%.6f %.6f %.3f %ld %ld\n", Median(times_a), Median(times_b), Median(ratios), peak_a, peak_b);
    return 0;
}
