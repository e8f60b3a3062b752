/* A program outside the project, built against the installed library only:
 * consumer DOCUMENT MEMORY_OUT.TIF FILE_OUT.TIF
 * converts DOCUMENT from memory and from its file, requires both TIFF files
 * to be the same bytes, and prints the library's version. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <veldrax.h>

/* Checks run in sequence in main and keep going after a failed one: each failure prints a line to
   stderr and raises this counter, which decides the exit status at the end. read_all and write_all
   carry bytes between files and memory, so that results of the library's memory and file calls can
   be compared with memcmp. The order matters, since later steps reuse the document buffer, the
   output pointer and the path in argv[3] that earlier ones filled. Buffers from the library go
   back through veldrax_free, the program's own through free. */
static int failures = 0;

static void fail(const char *what) {
    fprintf(stderr, "consumer: %s\n", what);
    ++failures;
}

/* The whole file, or NULL; *size receives its length. */
static unsigned char *read_all(const char *path, size_t *size) {
    /* Binary mode keeps the bytes exact on systems that translate line ends in text mode. */
    FILE *f = fopen(path, "rb");
    size_t room = 4096, used = 0;
    unsigned char *data = NULL;
    if (!f) return NULL;
    data = malloc(room);
    while (data) {
        size_t got = fread(data + used, 1, room - used, f);
        used += got;
        /* A short read means end of file or an error. A file of exactly 4096 bytes fills the first
           buffer, so it grows to 8192 and a second read of 0 bytes ends the loop. */
        if (used < room) break;
        {
            /* The result goes to a second pointer because a failed realloc leaves the old block
               allocated, and it must still be freed. */
            unsigned char *bigger = realloc(data, room * 2);
            if (!bigger) {
                free(data);
                data = NULL;
            } else {
                data = bigger;
                room *= 2;
            }
        }
    }
    /* fread returns a short count for an error as well as for the end, so only ferror keeps a
       partly read file from passing as whole. */
    if (data && ferror(f)) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = used;
    return data;
}

static int write_all(const char *path, const void *data, size_t size) {
    FILE *f = fopen(path, "wb");
    int ok;
    if (!f) return 0;
    /* An empty buffer counts as written without calling fwrite, so data may be NULL when size is
       0. */
    ok = size == 0 || fwrite(data, 1, size, f) == size;
    /* Buffered bytes may reach the file only at the close, so a full disk can show up here first. */
    if (fclose(f) != 0) ok = 0;
    return ok;
}

int main(int argc, char **argv) {
    unsigned char *document, *from_file;
    size_t document_size, from_file_size = 0;
    void *tiff = NULL;
    size_t tiff_size = 0;
    veldrax_status status;

    if (argc != 4) {
        fprintf(stderr, "usage: consumer DOCUMENT MEMORY_OUT.TIF FILE_OUT.TIF\n");
        /* Status 2 means the checks never began; failed checks end with 1. */
        return 2;
    }
    document = read_all(argv[1], &document_size);
    if (!document) {
        fprintf(stderr, "consumer: cannot read %s\n", argv[1]);
        return 2;
    }

    status = veldrax_convert_memory(document, document_size, &tiff, &tiff_size);
    if (status != VELDRAX_OK) {
        fprintf(stderr, "consumer: veldrax_convert_memory: status %d: %s", (int)status,
                veldrax_status_message(status));
        ++failures;
    }
    /* Intel byte order and the TIFF magic number 42. */
    if (!tiff || tiff_size < 8 || memcmp(tiff, "II*\0", 4) != 0) fail("the memory output is no TIFF file");
    if (!write_all(argv[2], tiff, tiff_size)) fail("cannot write the memory output");

    status = veldrax_convert_file(argv[1], argv[3]);
    if (status != VELDRAX_OK) {
        fprintf(stderr, "consumer: veldrax_convert_file: status %d: %s", (int)status,
                veldrax_status_message(status));
        ++failures;
    }
    from_file = read_all(argv[3], &from_file_size);
    if (!from_file) {
        fail("cannot read the file output");
    } else if (from_file_size != tiff_size || (tiff_size > 0 && memcmp(from_file, tiff, tiff_size) != 0)) {
        fprintf(stderr, "consumer: file output (%lu bytes) differs from memory output (%lu bytes)\n",
                (unsigned long)from_file_size, (unsigned long)tiff_size);
        ++failures;
    }
    free(from_file);
    veldrax_free(tiff);

    /* A failed document leaves an existing output as it was. */
    {
        static const char kept[] = "an older output";
        /* Room for both suffixes and the terminator, though each name takes just one: for "f.tif"
           that is 5 + 9 = 14 bytes, and "f.tif.old" needs 10. */
        size_t name_size = strlen(argv[3]) + sizeof ".old.txt";
        char *old_name = malloc(name_size), *text_name = malloc(name_size);
        unsigned char *after = NULL;
        size_t after_size = 0;
        if (!old_name || !text_name) return 1;
        snprintf(old_name, name_size, "%s.old", argv[3]);
        snprintf(text_name, name_size, "%s.txt", argv[3]);
        if (!write_all(old_name, kept, sizeof kept - 1) || !write_all(text_name, "no document", 11))
            fail("cannot write the files of the failure case");
        status = veldrax_convert_file(text_name, old_name);
        if (status != VELDRAX_NOT_PCX) fail("a text file was not refused as VELDRAX_NOT_PCX");
        after = read_all(old_name, &after_size);
        if (!after || after_size != sizeof kept - 1 || memcmp(after, kept, after_size) != 0)
            fail("a failed veldrax_convert_file replaced an existing output");
        free(after);
        remove(old_name);
        remove(text_name);
        free(old_name);
        free(text_name);
    }

    /* A document cut short (a DCX one fails, a PCX one is filled white):
     * a failure names itself, and whatever comes back is a TIFF file. */
    tiff = NULL;
    /* Success and failure are both accepted here; the checks below only require that status,
       message, buffer and size agree with each other. */
    status = veldrax_convert_memory(document, document_size / 2, &tiff, &tiff_size);
    if (status != VELDRAX_OK && strcmp(veldrax_status_message(status), "") == 0) fail("a failure without a message");
    if (tiff && (tiff_size < 8 || memcmp(tiff, "II*\0", 4) != 0)) fail("the pages before a failure are no TIFF file");
    if (!tiff && tiff_size != 0) fail("no buffer but a size");
    veldrax_free(tiff);

    /* A verified conversion and its manifest line. */
    {
        char *record = NULL;
        status = veldrax_convert_file_ex(argv[1], argv[3], VELDRAX_VERIFY, &record);
        if (status != VELDRAX_OK) fail("veldrax_convert_file_ex with VELDRAX_VERIFY failed");
        if (!record || !strstr(record, "\"result\":\"done\"") || !strstr(record, "\"verified\":true"))
            fail("veldrax_convert_file_ex gave no record of a verified document");
        veldrax_free(record);
    }

    /* What is no document at all is named so, and gives no buffer. */
    tiff = &tiff;
    /* tiff holds its own address on entry, a non-null value, so finding NULL afterwards proves
       that the call cleared it. */
    status = veldrax_convert_memory("no document", 11, &tiff, &tiff_size);
    if (status != VELDRAX_NOT_PCX) fail("text was not refused as VELDRAX_NOT_PCX");
    if (tiff != NULL || tiff_size != 0) fail("a refused document left a buffer");
    if (strcmp(veldrax_status_message(status), "Input file is not in PCX or DCX format.\n") != 0)
        fail("wrong message for VELDRAX_NOT_PCX");
    if (strcmp(veldrax_status_message(VELDRAX_OK), "") != 0) fail("VELDRAX_OK has a message");
    veldrax_free(NULL);

    /* Held until now because the halved conversion above reads the same buffer again. */
    free(document);
    printf("veldrax %s\n", veldrax_version());
    if (failures) {
        fprintf(stderr, "consumer: %d failures\n", failures);
        return 1;
    }
    return 0;
}
