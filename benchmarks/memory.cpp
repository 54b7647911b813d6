// Peak memory of veltrano-sim over regulations of 10 s, 100 s and 1000 s of
// bench time, with the serial log written to a file: it must not grow with
// the run's length (goal: an hour of regulation under 50 MB).
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the simulator on a regulation of `seconds`; its peak resident set in
// kB, or -1.
long peak_kb(const char *sim, int seconds) {
  const std::string script = "wait 800ms; press regul; wait " +
                             std::to_string(seconds) + "s; press regul";
  const pid_t pid = fork();
  if (pid == 0) {
    execl(sim, sim, "-e", script.c_str(), "--serial", "/dev/null", "--json",
          "/dev/null", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage use{};
  if (pid < 0 || wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return use.ru_maxrss;
}

} // namespace

int main(int argc, char **argv) {
  const char *sim = argc > 1 ? argv[1] : VELTRANO_SIM_BINARY;
  std::printf("peak memory of a regulation (veltrano-sim --serial FILE)\n");
  for (const int seconds : {10, 100, 1000}) {
    const long kb = peak_kb(sim, seconds);
    std::printf("  %5d s of bench time: %8.1f MB\n", seconds, kb / 1024.0);
    std::fflush(stdout);
  }
  return 0;
}
