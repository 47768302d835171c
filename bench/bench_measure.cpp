// bench_measure REPORT PROGRAM ARGS...: runs the program, waits for it and
// writes "<seconds> <peak RSS KiB> <exit code> <CPU seconds>" to the file
// REPORT. CPU seconds are user + system time of the program and every
// descendant it waited for: the work done, which a busy machine does not
// flatter the way it can flatter wall time spread over idle cores.
//
// Why a launcher of its own: the kernel counts in a child's peak memory the
// address space it had before exec, which is a copy of its parent's. Started
// from a benchmark program that holds a lot, every child would seem that
// big. This program is small, so what it reports (its children's peak, from
// RUSAGE_CHILDREN, the largest waited-for descendant included) is the
// program's own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_measure REPORT PROGRAM [ARGS...]\n");
    return 2;
  }
  timespec t0{}, t1{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  double seconds = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                   static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
  std::FILE* f = std::fopen(argv[1], "w");
  if (!f) return 2;
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::fprintf(f, "%.6f %ld %d %.6f\n", seconds, ru.ru_maxrss, code, cpu);
  return std::fclose(f) == 0 ? 0 : 2;
}
