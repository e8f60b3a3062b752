/* Preloaded into the dynamically linked veldrax: flips bit B of byte N of
 * every regular file the program writes when VELDRAX_FLIP=N:B, at the moment
 * the byte is written (each time it is written), as a failing disk or bus
 * would. The program writes its outputs through unbuffered stdio (fwrite);
 * write and pwrite are covered too; it calls neither writev nor pwritev. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static long long flipByte = -1;
static int flipBit = 0;
static int armed = -1;

static void arm(void) {
    if (armed >= 0) return;
    armed = 0;
    const char* spec = getenv("VELDRAX_FLIP");
    if (spec && sscanf(spec, "%lld:%d", &flipByte, &flipBit) == 2 && flipByte >= 0 && flipBit >= 0 && flipBit < 8)
        armed = 1;
}

static int regularOutput(int fd) {
    struct stat st;
    return fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/* The bytes to write, with the flip applied when they cover the byte; *copy
 * is to be freed. */
static const void* flipped(int fd, const void* data, size_t size, long long at, void** copy) {
    *copy = NULL;
    arm();
    if (armed != 1 || at < 0 || flipByte < at || flipByte >= at + (long long)size || !regularOutput(fd)) return data;
    unsigned char* bytes = malloc(size);
    if (!bytes) return data;
    memcpy(bytes, data, size);
    bytes[flipByte - at] ^= (unsigned char)(1u << flipBit);
    *copy = bytes;
    return bytes;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    static size_t (*real)(const void*, size_t, size_t, FILE*);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "fwrite");
    void* copy;
    const void* bytes = data;
    if (size && count) {
        const int fd = fileno(stream);
        bytes = flipped(fd, data, size * count, fd >= 0 ? (long long)ftello(stream) : -1, &copy);
    } else {
        copy = NULL;
    }
    const size_t put = real(bytes, size, count, stream);
    free(copy);
    return put;
}

ssize_t write(int fd, const void* data, size_t size) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "write");
    void* copy;
    const void* bytes = flipped(fd, data, size, (long long)lseek(fd, 0, SEEK_CUR), &copy);
    const ssize_t put = real(fd, bytes, size);
    free(copy);
    return put;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "pwrite");
    void* copy;
    const void* bytes = flipped(fd, data, size, (long long)at, &copy);
    const ssize_t put = real(fd, bytes, size, at);
    free(copy);
    return put;
}
