/*
 * A Windows host for Mizorel.dll, as a program that the team did not write
 * would use it: LoadLibraryA, GetProcAddress by name and by ordinal (both must
 * give the same address), calls through the header's function-pointer types.
 * On 32-bit x86 every call goes through an assembly probe that pushes the
 * arguments itself, on a stack of varying alignment, and measures that the
 * callee removed them (stdcall).
 *
 *   host DLL count RAP                        prints the count
 *   host DLL read RAP CSV INDEX [CALLERTEXT]  prints the result
 *   host DLL batch LIST                       runs the cases of a list file
 *   host DLL closed-stderr read RAP CSV INDEX the same, with descriptor 2
 *                                             closed before the call
 *
 * A list file holds one case per line, its fields separated by tabs:
 *   ID <tab> DIR <tab> count <tab> RAP
 *   ID <tab> DIR <tab> read <tab> CALLERTEXT <tab> RAP <tab> CSV <tab> INDEX
 * DIR is the case's directory, relative to the directory the host started in;
 * the call runs with DIR as its current directory. A path field of exactly \N
 * passes a null pointer. For each case the host prints "ID RESULT DELTA" on
 * standard output (DELTA: the stack-pointer difference across the call, 0 when
 * it is not measured) and "<<end ID>>" and a line end on standard error, after
 * whatever the library wrote there.
 *
 * Exit status: 0; 2 usage; 3 the module does not load or bind as it must;
 * 4 the list file cannot be read; 5 a callee left arguments on the stack.
 */
#include <direct.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "Mizorel.h"

#if defined(_WIN64)
#define HOST_MEASURES_STACK 0
#else
#define HOST_MEASURES_STACK 1
int mizorelCallProbe(const void *fn, int nArgs, const unsigned *args, int misalign, int *stackDelta);
#endif

struct Exports {
    Read_RAP_File_Function readByName, readByOrdinal;
    Get_TimeIndex_Count_Function countByName, countByOrdinal;
};

/* Cycles the binding used and, on x86, the stack alignment of the calls. */
static unsigned callNumber;

static int bindExports(const char *dllPath, struct Exports *e) {
    HMODULE module = LoadLibraryA(dllPath);
    if (module == NULL) {
        fprintf(stderr, "host: LoadLibraryA(%s) failed, error %lu\n", dllPath, (unsigned long)GetLastError());
        return 0;
    }
    FARPROC readName = GetProcAddress(module, "Read_RAP_File");
    FARPROC readOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(1));
    FARPROC countName = GetProcAddress(module, "Get_TimeIndex_Count");
    FARPROC countOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(2));
    int ok = 1;
    if (readName == NULL || countName == NULL || readOrdinal == NULL || countOrdinal == NULL) {
        fprintf(stderr, "host: missing export: Read_RAP_File %p, @1 %p, Get_TimeIndex_Count %p, @2 %p\n",
                (void *)readName, (void *)readOrdinal, (void *)countName, (void *)countOrdinal);
        ok = 0;
    } else if (readName != readOrdinal || countName != countOrdinal || readName == countName) {
        fprintf(stderr,
                "host: name and ordinal disagree: Read_RAP_File %p @1 %p, Get_TimeIndex_Count %p @2 %p\n",
                (void *)readName, (void *)readOrdinal, (void *)countName, (void *)countOrdinal);
        ok = 0;
    }
    /* Nothing else: no third ordinal, no decorated names. */
    static const char *const absent[] = {"_Read_RAP_File@16",      "Read_RAP_File@16",
                                         "_Get_TimeIndex_Count@4", "Get_TimeIndex_Count@4",
                                         "_Read_RAP_File",         "_Get_TimeIndex_Count"};
    for (size_t i = 0; i < sizeof absent / sizeof absent[0]; ++i)
        if (GetProcAddress(module, absent[i]) != NULL) {
            fprintf(stderr, "host: unexpected export %s\n", absent[i]);
            ok = 0;
        }
    if (GetProcAddress(module, MAKEINTRESOURCEA(3)) != NULL ||
        GetProcAddress(module, MAKEINTRESOURCEA(0)) != NULL) {
        fprintf(stderr, "host: unexpected export by ordinal 0 or 3\n");
        ok = 0;
    }
    e->readByName = (Read_RAP_File_Function)(void (*)(void))readName;
    e->readByOrdinal = (Read_RAP_File_Function)(void (*)(void))readOrdinal;
    e->countByName = (Get_TimeIndex_Count_Function)(void (*)(void))countName;
    e->countByOrdinal = (Get_TimeIndex_Count_Function)(void (*)(void))countOrdinal;
    return ok;
}

static int callCount(const struct Exports *e, const char *path, int *delta) {
    Get_TimeIndex_Count_Function fn = (callNumber & 1) ? e->countByOrdinal : e->countByName;
    int result;
#if HOST_MEASURES_STACK
    unsigned args[1] = {(unsigned)(uintptr_t)path};
    result = mizorelCallProbe((const void *)fn, 1, args, (int)(4 * (callNumber % 4)), delta);
#else
    result = fn(path);
    *delta = 0;
#endif
    ++callNumber;
    return result;
}

static int callRead(const struct Exports *e, const char *text, const char *rap, const char *csv, int index,
                    int *delta) {
    Read_RAP_File_Function fn = (callNumber & 1) ? e->readByOrdinal : e->readByName;
    int result;
#if HOST_MEASURES_STACK
    unsigned args[4] = {(unsigned)(uintptr_t)text, (unsigned)(uintptr_t)rap, (unsigned)(uintptr_t)csv,
                        (unsigned)index};
    result = mizorelCallProbe((const void *)fn, 4, args, (int)(4 * (callNumber % 4)), delta);
#else
    result = fn(text, rap, csv, index);
    *delta = 0;
#endif
    ++callNumber;
    return result;
}

static const char *pathField(const char *field) { return strcmp(field, "\\N") == 0 ? NULL : field; }

/* Reads one line (without its line end) into a growing buffer; 0 at the end. */
static int readLine(FILE *fp, char **line, size_t *room) {
    size_t n = 0;
    int c;
    while ((c = fgetc(fp)) != EOF && c != '\n') {
        if (n + 2 > *room) {
            *room = *room ? 2 * *room : 4096;
            char *grown = (char *)realloc(*line, *room);
            if (grown == NULL) return 0;
            *line = grown;
        }
        (*line)[n++] = (char)c;
    }
    if (c == EOF && n == 0) return 0;
    if (*line == NULL) {
        *room = 4096;
        *line = (char *)malloc(*room);
        if (*line == NULL) return 0;
    }
    if (n > 0 && (*line)[n - 1] == '\r') --n;
    (*line)[n] = '\0';
    return 1;
}

static int splitTabs(char *line, char **fields, int maxFields) {
    int n = 0;
    fields[n++] = line;
    for (char *p = line; *p != '\0'; ++p)
        if (*p == '\t') {
            *p = '\0';
            if (n == maxFields) return -1;
            fields[n++] = p + 1;
        }
    return n;
}

static int runBatch(const struct Exports *e, const char *listPath) {
    FILE *list = fopen(listPath, "rb");
    if (list == NULL) {
        fprintf(stderr, "host: can not read %s\n", listPath);
        return 4;
    }
    char start[MAX_PATH];
    if (_getcwd(start, sizeof start) == NULL) {
        fclose(list);
        return 4;
    }
    int status = 0;
    char *line = NULL;
    size_t room = 0;
    while (readLine(list, &line, &room)) {
        if (line[0] == '\0') continue;
        char *f[8];
        int n = splitTabs(line, f, 8);
        int result = 0, delta = 0, known = 1;
        if (n < 3 || _chdir(start) != 0 || _chdir(f[1]) != 0) {
            known = 0;
        } else if (n == 4 && strcmp(f[2], "count") == 0) {
            result = callCount(e, pathField(f[3]), &delta);
        } else if (n == 7 && strcmp(f[2], "read") == 0) {
            result = callRead(e, pathField(f[3]), pathField(f[4]), pathField(f[5]), atoi(f[6]), &delta);
        } else {
            known = 0;
        }
        if (known)
            printf("%s %d %d\n", f[0], result, delta);
        else
            printf("%s bad-case\n", f[0]);
        if (delta != 0) status = 5;
        fflush(stdout);
        fprintf(stderr, "<<end %s>>\n", f[0]);
        fflush(stderr);
    }
    free(line);
    fclose(list);
    return status;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: host DLL count RAP | read RAP CSV INDEX [CALLERTEXT] | batch LIST\n");
        return 2;
    }
    struct Exports e;
    if (!bindExports(argv[1], &e)) return 3;
    if (strcmp(argv[2], "closed-stderr") == 0 && argc >= 4) {
        /* As a host without standard error: the descriptor is free for the
           next file opened. */
        _close(2);
        argv[2] = argv[1];
        ++argv;
        --argc;
    }
    int delta = 0, result;
    if (strcmp(argv[2], "count") == 0 && argc == 4) {
        result = callCount(&e, argv[3], &delta);
    } else if (strcmp(argv[2], "read") == 0 && (argc == 6 || argc == 7)) {
        result =
            callRead(&e, argc == 7 ? argv[6] : "Mizorel test host", argv[3], argv[4], atoi(argv[5]), &delta);
    } else if (strcmp(argv[2], "batch") == 0 && argc == 4) {
        return runBatch(&e, argv[3]);
    } else {
        fprintf(stderr, "host: bad arguments\n");
        return 2;
    }
    printf("%d\n", result);
    fflush(stdout);
    if (delta != 0) {
        fprintf(stderr, "host: the callee left %d bytes of arguments on the stack\n", -delta);
        return 5;
    }
    return 0;
}
