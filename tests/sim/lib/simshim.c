/* Preloaded into every process of a simulated tablet (through /etc/ld.so.preload).
 * The host kernel has no device tree and runs x86_64, so two facts of the real
 * tablet have to be faked below the programs:
 *  - /proc/device-tree is a kernel-made link we cannot add to procfs; paths under
 *    it are redirected to /sys/firmware/devicetree/base (a tmpfs of the tablet);
 *  - uname() reports the profile's machine and kernel release, read once from
 *    /sys/firmware/sim/{machine,release}.
 * The service manager's own programs are left alone: systemd only knows the
 * machine names of the architecture it was built for and aborts on any other. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

static const char DT[] = "/proc/device-tree";
static const char DT_TO[] = "/sys/firmware/devicetree/base";

/* 1: this process is one of systemd's programs (no faking), 0: any other. */
static int exempt = -1;
static int is_exempt(void) {
    if (exempt >= 0) return exempt;
    /* PID 1 is systemd, or an init wrapper (a script, whose commands are other
     * processes); a copy of systemd may run as /sbin/init. */
    if (getpid() == 1) return exempt = 1;
    static ssize_t (*rl)(const char *, char *, size_t);
    if (!rl) rl = dlsym(RTLD_NEXT, "readlink");
    char exe[4096];
    ssize_t n = rl ? rl("/proc/self/exe", exe, sizeof exe - 1) : -1;
    if (n <= 0) return 0; /* /proc not there yet: decide on a later call */
    exe[n] = 0;
    const char *base = strrchr(exe, '/');
    base = base ? base + 1 : exe;
    exempt = strncmp(exe, "/usr/lib/systemd/", 17) == 0 || strncmp(exe, "/lib/systemd/", 13) == 0 ||
             strncmp(base, "systemd", 7) == 0 || strcmp(base, "systemctl") == 0 || strcmp(base, "journalctl") == 0 ||
             strcmp(base, "busctl") == 0 || strcmp(base, "loginctl") == 0 || strcmp(base, "udevadm") == 0 ||
             strcmp(base, "hostnamectl") == 0 || strcmp(base, "timedatectl") == 0 || strcmp(base, "localectl") == 0 ||
             strcmp(base, "networkctl") == 0 || strcmp(base, "init") == 0 || strcmp(base, "coredumpctl") == 0 || strcmp(base, "dbus-daemon") == 0;
    return exempt;
}

static const char *fix(const char *p, char *buf, size_t n) {
    size_t l = sizeof(DT) - 1;
    if (p && !is_exempt() && strncmp(p, DT, l) == 0 && (p[l] == 0 || p[l] == '/')) {
        snprintf(buf, n, "%s%s", DT_TO, p + l);
        return buf;
    }
    return p;
}

#define REAL(name) static __typeof__(name) *real; if (!real) real = dlsym(RTLD_NEXT, #name)

int open(const char *p, int f, ...) {
    char b[4096]; mode_t m = 0; va_list a; va_start(a, f); if (f & (O_CREAT | O_TMPFILE)) m = va_arg(a, mode_t); va_end(a);
    REAL(open); return real(fix(p, b, sizeof b), f, m);
}
int open64(const char *p, int f, ...) {
    char b[4096]; mode_t m = 0; va_list a; va_start(a, f); if (f & (O_CREAT | O_TMPFILE)) m = va_arg(a, mode_t); va_end(a);
    REAL(open64); return real(fix(p, b, sizeof b), f, m);
}
int openat(int d, const char *p, int f, ...) {
    char b[4096]; mode_t m = 0; va_list a; va_start(a, f); if (f & (O_CREAT | O_TMPFILE)) m = va_arg(a, mode_t); va_end(a);
    REAL(openat); return real(d, fix(p, b, sizeof b), f, m);
}
int openat64(int d, const char *p, int f, ...) {
    char b[4096]; mode_t m = 0; va_list a; va_start(a, f); if (f & (O_CREAT | O_TMPFILE)) m = va_arg(a, mode_t); va_end(a);
    REAL(openat64); return real(d, fix(p, b, sizeof b), f, m);
}
FILE *fopen(const char *p, const char *m) { char b[4096]; REAL(fopen); return real(fix(p, b, sizeof b), m); }
FILE *fopen64(const char *p, const char *m) { char b[4096]; REAL(fopen64); return real(fix(p, b, sizeof b), m); }
int stat(const char *p, struct stat *s) { char b[4096]; REAL(stat); return real(fix(p, b, sizeof b), s); }
int lstat(const char *p, struct stat *s) { char b[4096]; REAL(lstat); return real(fix(p, b, sizeof b), s); }
int stat64(const char *p, struct stat64 *s) { char b[4096]; REAL(stat64); return real(fix(p, b, sizeof b), s); }
int lstat64(const char *p, struct stat64 *s) { char b[4096]; REAL(lstat64); return real(fix(p, b, sizeof b), s); }
int fstatat(int d, const char *p, struct stat *s, int f) { char b[4096]; REAL(fstatat); return real(d, fix(p, b, sizeof b), s, f); }
int fstatat64(int d, const char *p, struct stat64 *s, int f) { char b[4096]; REAL(fstatat64); return real(d, fix(p, b, sizeof b), s, f); }
int statx(int d, const char *p, int f, unsigned m, struct statx *s) { char b[4096]; REAL(statx); return real(d, fix(p, b, sizeof b), f, m, s); }
int access(const char *p, int m) { char b[4096]; REAL(access); return real(fix(p, b, sizeof b), m); }
int faccessat(int d, const char *p, int m, int f) { char b[4096]; REAL(faccessat); return real(d, fix(p, b, sizeof b), m, f); }
int eaccess(const char *p, int m) { char b[4096]; REAL(eaccess); return real(fix(p, b, sizeof b), m); }
DIR *opendir(const char *p) { char b[4096]; REAL(opendir); return real(fix(p, b, sizeof b)); }

static void readline_into(const char *path, char *dst, size_t n) {
    FILE *(*ropen)(const char *, const char *) = dlsym(RTLD_NEXT, "fopen");
    FILE *f = ropen ? ropen(path, "r") : NULL;
    if (!f) return;
    char line[65] = "";
    if (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        if (line[0]) snprintf(dst, n, "%s", line);
    }
    fclose(f);
}

int uname(struct utsname *u) {
    REAL(uname);
    int r = real(u);
    if (r == 0 && !is_exempt()) {
        readline_into("/sys/firmware/sim/machine", u->machine, sizeof u->machine);
        readline_into("/sys/firmware/sim/release", u->release, sizeof u->release);
    }
    return r;
}
