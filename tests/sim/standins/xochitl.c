/* xochitl of the simulated tablet: a long-running process named "xochitl".
 * It honours what the real one is started with:
 *  - QMLDIFF_HASHTAB_CREATE=<path>: write the hash table of the interface's
 *    resources there (more than 100 000 bytes), as the resource rebuilder does;
 *  - LD_PRELOAD: mapped by the dynamic loader, so /proc/<pid>/maps shows it;
 *  - a behaviour chosen by tests: XOCHITL_SIM env, else /run/xochitl-sim or
 *    /home/root/.xochitl-sim holding "fail", "crash [SECONDS]" or "hang".
 * Under a unit with WatchdogSec= it tells systemd it is alive (WATCHDOG=1 on
 * $NOTIFY_SOCKET) every half period, as the real one does; a hung one does not,
 * so the watchdog ends it as it would on the tablet. */
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* FNV-1a 64; the bundle factory computes the same hashes for its patches. */
static uint64_t fnv1a(const char *s) {
    uint64_t h = 1469598103934665603ULL;
    for (; *s; s++) { h ^= (unsigned char)*s; h *= 1099511628211ULL; }
    return h;
}

static int write_hashtab(const char *path) {
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.part", path);
    FILE *f = fopen(tmp, "w");
    if (!f) { perror("hashtab"); return -1; }
    for (int i = 0; i < 3000; i++) {
        char name[128];
        snprintf(name, sizeof name, "qrc:/qml/components/Resource%04d.qml", i);
        fprintf(f, "%016llx %s\n", (unsigned long long)fnv1a(name), name);
    }
    if (fclose(f) != 0 || rename(tmp, path) != 0) { perror("hashtab"); return -1; }
    return 0;
}

static void mode_from(char *buf, size_t n) {
    const char *e = getenv("XOCHITL_SIM");
    buf[0] = 0;
    if (e) { snprintf(buf, n, "%s", e); return; }
    const char *files[] = {"/run/xochitl-sim", "/home/root/.xochitl-sim"};
    for (int i = 0; i < 2; i++) {
        FILE *f = fopen(files[i], "r");
        if (!f) continue;
        if (!fgets(buf, (int)n, f)) buf[0] = 0;
        fclose(f);
        buf[strcspn(buf, "\n")] = 0;
        return;
    }
}

/* One sd_notify message; quietly nothing outside a unit. */
static void notify(const char *msg) {
    const char *path = getenv("NOTIFY_SOCKET");
    if (!path || !*path) return;
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (n >= sizeof a.sun_path) return;
    memcpy(a.sun_path, path, n);
    if (a.sun_path[0] == '@') a.sun_path[0] = 0; /* abstract socket */
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sendto(fd, msg, strlen(msg), MSG_NOSIGNAL, (struct sockaddr *)&a, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n));
    close(fd);
}

static volatile sig_atomic_t stop;
static void on_term(int s) { (void)s; stop = 1; }

int main(void) {
    char mode[64];
    mode_from(mode, sizeof mode);
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("xochitl starting (pid %d)\n", (int)getpid());
    const char *pre = getenv("LD_PRELOAD");
    if (pre && *pre) printf("preloaded: %s\n", pre);
    if (strncmp(mode, "fail", 4) == 0) {
        fprintf(stderr, "xochitl: fatal: cannot initialise the display (simulated failure)\n");
        return 1;
    }
    if (strncmp(mode, "hang", 4) == 0) {
        signal(SIGTERM, SIG_IGN);
        printf("xochitl: waiting for a resource that never comes\n");
        for (;;) pause();
    }
    const char *ht = getenv("QMLDIFF_HASHTAB_CREATE");
    if (ht && *ht) {
        sleep(1);
        if (write_hashtab(ht) == 0) printf("[qmldiff] hashtab written to %s\n", ht);
    }
    /* Once a second, well inside any watchdog period a unit would set. */
    int watchdog = getenv("WATCHDOG_USEC") != NULL;
    if (watchdog) notify("WATCHDOG=1");
    int crash_after = -1;
    if (strncmp(mode, "crash", 5) == 0) crash_after = mode[5] ? atoi(mode + 5) : 3;
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    for (int t = 0; !stop; t++) {
        if (crash_after >= 0 && t >= crash_after) {
            fprintf(stderr, "xochitl: segmentation fault in QQmlEngine (simulated)\n");
            fflush(NULL);
            signal(SIGSEGV, SIG_DFL);
            raise(SIGSEGV);
        }
        if (watchdog) notify("WATCHDOG=1");
        sleep(1);
    }
    printf("xochitl exiting\n");
    return 0;
}
