/*
 * A host program as a user of the installed library writes it: the public
 * header and the two functions, bound when linking (through libMizorel.so,
 * or one of Mizorel.dll's import libraries).
 *
 *   consumer RAP CSV INDEX
 *
 * Prints "count N" and "read R"; on Windows also the version resource of the
 * Mizorel.dll it loaded, "file version A.B.C.D" and "product NAME".
 * Exit status 0 when both calls succeeded, 1 when one failed, 2 usage.
 */
#include <stdio.h>
#include <stdlib.h>

#include "Mizorel.h"

#ifdef _WIN32
#include <windows.h>

static void printVersionResource(void) {
    char path[MAX_PATH];
    HMODULE module = GetModuleHandleA("Mizorel.dll");
    DWORD handle = 0, size;
    if (module == NULL || GetModuleFileNameA(module, path, sizeof path) == 0 ||
        (size = GetFileVersionInfoSizeA(path, &handle)) == 0) {
        printf("no version resource\n");
        return;
    }
    void *info = malloc(size);
    VS_FIXEDFILEINFO *fixed = NULL;
    char *product = NULL;
    UINT length = 0;
    if (info != NULL && GetFileVersionInfoA(path, 0, size, info)) {
        if (VerQueryValueA(info, "\\", (void **)&fixed, &length) && length >= sizeof *fixed)
            printf("file version %lu.%lu.%lu.%lu\n", (unsigned long)HIWORD(fixed->dwFileVersionMS),
                   (unsigned long)LOWORD(fixed->dwFileVersionMS),
                   (unsigned long)HIWORD(fixed->dwFileVersionLS),
                   (unsigned long)LOWORD(fixed->dwFileVersionLS));
        if (VerQueryValueA(info, "\\StringFileInfo\\040904B0\\ProductName", (void **)&product, &length))
            printf("product %s\n", product);
    }
    free(info);
}
#endif

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: consumer RAP CSV INDEX\n");
        return 2;
    }
    int count = Get_TimeIndex_Count(argv[1]);
    int result = Read_RAP_File("", argv[1], argv[2], atoi(argv[3]));
    printf("count %d\nread %d\n", count, result);
#ifdef _WIN32
    printVersionResource();
#endif
    return count >= 0 && result == 0 ? 0 : 1;
}
