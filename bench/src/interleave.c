// Runs several commands in interleaved rounds and records, for every run,
// the wall time, the peak resident set size and the exit status.
//
//   interleave [-r ROUNDS] [-w WARMUP] [-s SETTLE] [-p LABEL] [-o FILE] --
//              LABEL CMD [ARGS...] [:: LABEL CMD [ARGS...]]...
//
// Each round runs every command once, in an order shuffled afresh for every
// round (with a fixed seed, so a repeated invocation runs the same orders):
// no command always follows the same neighbour and inherits what it left
// behind (caches, freed memory). Warm-up rounds are run but not recorded.
// With -s, the runner sleeps SETTLE seconds before each run, so every run
// starts from a machine that has settled (freed memory handed back, caches
// written out) rather than from the state the previous command left. With -p,
// the command labelled LABEL is not measured but run before each run of the
// others (after the settle pause), to put the machine into a known state. Commands run with
// standard input from /dev/null and both output streams on /dev/null, started with posix_spawn (no
// shell in between). Output lines (tab separated), one per recorded run:
//
//   round  label  seconds  peak_rss_kib  status
//
// where status is the exit code, or 128+N for a command killed by signal N.
// The peak RSS is the kernel's ru_maxrss of the waited-for child (the largest
// of it and the descendants it waited for), the same figure /usr/bin/time
// reports.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

struct command {
  const char* label;
  char** argv;
};

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Runs one command to its end: its wall time, peak RSS (KiB) and status.
static int runOnce(const struct command* c, const posix_spawn_file_actions_t* actions, double* secs,
                   long* maxrss, int* code) {
  pid_t pid;
  double t0 = now();
  int rc = posix_spawnp(&pid, c->argv[0], actions, NULL, c->argv, environ);
  if (rc != 0) {
    fprintf(stderr, "interleave: cannot start %s: %s\n", c->argv[0], strerror(rc));
    return -1;
  }
  int status;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("wait4");
      return -1;
    }
  }
  *secs = now() - t0;
  *maxrss = ru.ru_maxrss;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return 0;
}

static void usage(void) {
  fprintf(stderr,
          "usage: interleave [-r ROUNDS] [-w WARMUP] [-s SETTLE] [-p LABEL] [-o FILE] -- LABEL CMD "
          "[ARGS...] [:: LABEL CMD...]...\n");
  exit(2);
}

int main(int argc, char** argv) {
  int rounds = 10, warmup = 1;
  double settle = 0;
  const char* outPath = NULL;
  const char* primeLabel = NULL;
  int opt;
  while ((opt = getopt(argc, argv, "r:w:s:p:o:")) != -1) {
    switch (opt) {
      case 'r': rounds = atoi(optarg); break;
      case 'w': warmup = atoi(optarg); break;
      case 's': settle = atof(optarg); break;
      case 'p': primeLabel = optarg; break;
      case 'o': outPath = optarg; break;
      default: usage();
    }
  }
  if (rounds < 1 || warmup < 0 || optind >= argc) usage();

  // Split the rest at "::" into labelled commands.
  struct command cmds[64];
  int n = 0;
  for (int i = optind; i < argc;) {
    if (n == 64) usage();
    int end = i;
    while (end < argc && strcmp(argv[end], "::") != 0) ++end;
    if (end - i < 2) usage();
    argv[end < argc ? end : argc] = NULL;  // terminates this command's argv
    cmds[n].label = argv[i];
    cmds[n].argv = &argv[i + 1];
    ++n;
    i = end + 1;
  }

  struct command* prime = NULL;
  if (primeLabel) {
    for (int k = 0; k < n; ++k) {
      if (strcmp(cmds[k].label, primeLabel) != 0) continue;
      static struct command p;
      p = cmds[k];
      prime = &p;
      cmds[k] = cmds[--n];
      break;
    }
    if (!prime || n == 0) usage();
  }

  FILE* out = outPath ? fopen(outPath, "w") : stdout;
  if (!out) {
    perror(outPath);
    return 2;
  }

  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    perror("/dev/null");
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devnull, 0);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  posix_spawn_file_actions_adddup2(&actions, devnull, 2);

  unsigned seed = 12345;
  int order[64];
  for (int k = 0; k < n; ++k) order[k] = k;
  for (int r = -warmup; r < rounds; ++r) {
    for (int k = n - 1; k > 0; --k) {
      int j = rand_r(&seed) % (k + 1);
      int t = order[k];
      order[k] = order[j];
      order[j] = t;
    }
    for (int k = 0; k < n; ++k) {
      struct command* c = &cmds[order[k]];
      if (settle > 0) {
        struct timespec ts = {(time_t)settle, (long)((settle - (double)(time_t)settle) * 1e9)};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
      }
      double t;
      long maxrss;
      int code;
      if (prime && runOnce(prime, &actions, &t, &maxrss, &code) != 0) return 2;
      if (runOnce(c, &actions, &t, &maxrss, &code) != 0) return 2;
      if (r >= 0) fprintf(out, "%d\t%s\t%.9f\t%ld\t%d\n", r, c->label, t, maxrss, code);
    }
    fflush(out);
  }
  if (out != stdout) fclose(out);
  return 0;
}
