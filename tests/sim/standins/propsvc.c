// Android's property service as small as the simulated Move needs, and propset,
// its client (the same program under that name, as the Android bundle ships it).
//
//   propsvc SOCKET JOB LOG   serves SOCKET; a new value of paper.exec runs
//                            "sh JOB" detached; every set is appended to LOG
//   propset SOCKET KEY VALUE one set over the property service protocol
//
// Protocol (Android's PROP_MSG_SETPROP2): u32 command 0x00020001, u32 length and
// bytes of the name, u32 length and bytes of the value; the answer is a u32, 0 for
// success.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#define SETPROP2 0x00020001u
#define MAX_TEXT 4096

static int io_all(int fd, void *buf, size_t n, int writing) {
  char *p = buf;
  while (n > 0) {
    ssize_t k = writing ? write(fd, p, n) : read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

static int unix_addr(const char *path, struct sockaddr_un *a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (strlen(path) >= sizeof a->sun_path) return -1;
  strcpy(a->sun_path, path);
  return 0;
}

static int send_text(int fd, const char *s) {
  uint32_t n = (uint32_t)strlen(s);
  return io_all(fd, &n, 4, 1) || io_all(fd, (void *)s, n, 1) ? -1 : 0;
}

static char *read_text(int fd) {
  uint32_t n;
  if (io_all(fd, &n, 4, 0) || n > MAX_TEXT) return NULL;
  char *s = calloc(1, n + 1);
  if (s && io_all(fd, s, n, 0)) {
    free(s);
    return NULL;
  }
  return s;
}

static int propset(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: propset SOCKET KEY VALUE\n");
    return 2;
  }
  struct sockaddr_un a;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || unix_addr(argv[1], &a) || connect(fd, (struct sockaddr *)&a, sizeof a)) {
    fprintf(stderr, "propset: cannot reach %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  uint32_t cmd = SETPROP2, answer = 1;
  if (io_all(fd, &cmd, 4, 1) || send_text(fd, argv[2]) || send_text(fd, argv[3]) || io_all(fd, &answer, 4, 0)) {
    fprintf(stderr, "propset: property service closed the connection\n");
    return 1;
  }
  if (answer != 0) {
    fprintf(stderr, "propset: setting %s refused (0x%x)\n", argv[2], answer);
    return 1;
  }
  return 0;
}

static int serve(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: propsvc SOCKET JOB LOG\n");
    return 2;
  }
  signal(SIGCHLD, SIG_IGN);  // jobs are never waited for
  struct sockaddr_un a;
  int ls = socket(AF_UNIX, SOCK_STREAM, 0);
  unlink(argv[1]);
  if (ls < 0 || unix_addr(argv[1], &a) || bind(ls, (struct sockaddr *)&a, sizeof a) || listen(ls, 8)) {
    perror("propsvc");
    return 1;
  }
  chmod(argv[1], 0666);
  char *last_exec = strdup("");
  for (;;) {
    int c = accept(ls, NULL, NULL);
    if (c < 0) continue;
    uint32_t cmd, answer = 0;
    char *name = NULL, *value = NULL;
    if (io_all(c, &cmd, 4, 0) || cmd != SETPROP2 || !(name = read_text(c)) || !(value = read_text(c))) {
      answer = 0x18;  // PROP_ERROR_READ_DATA
    } else {
      FILE *log = fopen(argv[3], "a");
      if (log) {
        fprintf(log, "%s=%s\n", name, value);
        fclose(log);
      }
      if (strcmp(name, "paper.exec") == 0 && strcmp(value, last_exec) != 0) {
        free(last_exec);
        last_exec = strdup(value);
        if (fork() == 0) {
          setsid();
          int nul = open("/dev/null", O_RDWR);
          dup2(nul, 0), dup2(nul, 1), dup2(nul, 2);
          close(ls);
          setenv("PATH", "/system/bin:/sim/bin", 1);
          execl("/sim/bin/sh", "sh", argv[2], (char *)NULL);
          _exit(127);
        }
      }
    }
    io_all(c, &answer, 4, 1);
    close(c);
    free(name);
    free(value);
  }
}

int main(int argc, char **argv) {
  const char *base = strrchr(argv[0], '/');
  base = base ? base + 1 : argv[0];
  return strcmp(base, "propset") == 0 ? propset(argc, argv) : serve(argc, argv);
}
