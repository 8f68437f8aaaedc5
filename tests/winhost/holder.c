/*
 * Holds files open the way another Windows program would, to test the sharing
 * rules of Mizorel.dll. Wine enforces share modes only between Windows
 * processes of one prefix, so this must run under the same WINEPREFIX.
 *
 *   holder MODE SHARE PATH [MODE SHARE PATH ...]
 *
 * MODE is an fopen mode ("r", "w", "a", "r+", ...); SHARE one of denyrw,
 * denywr, denyrd, denyno (the _fsopen share flags). Opens every file, prints
 * "ready" on standard output, and holds them until standard input ends. On a
 * failure it prints "failed PATH ERRNO" instead and exits with 1.
 */
#include <errno.h>
#include <share.h>
#include <stdio.h>
#include <string.h>

static int shareFlag(const char *name) {
    if (strcmp(name, "denyrw") == 0) return _SH_DENYRW;
    if (strcmp(name, "denywr") == 0) return _SH_DENYWR;
    if (strcmp(name, "denyrd") == 0) return _SH_DENYRD;
    if (strcmp(name, "denyno") == 0) return _SH_DENYNO;
    return -1;
}

int main(int argc, char **argv) {
    enum { kMaxFiles = 16 };
    FILE *held[kMaxFiles];
    int n = 0;
    if (argc < 4 || (argc - 1) % 3 != 0 || (argc - 1) / 3 > kMaxFiles) {
        fprintf(stderr, "usage: holder MODE SHARE PATH [MODE SHARE PATH ...]\n");
        return 2;
    }
    for (int i = 1; i < argc; i += 3) {
        int share = shareFlag(argv[i + 1]);
        if (share < 0) {
            fprintf(stderr, "holder: unknown share mode %s\n", argv[i + 1]);
            return 2;
        }
        held[n] = _fsopen(argv[i + 2], argv[i], share);
        if (held[n] == NULL) {
            printf("failed %s %d\n", argv[i + 2], errno);
            return 1;
        }
        ++n;
    }
    printf("ready\n");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    for (int i = 0; i < n; ++i) fclose(held[i]);
    return 0;
}
