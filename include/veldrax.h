/* veldrax: PCX images and DCX fax documents to CCITT Group 4 (T.6) TIFF files.
 *
 * Every call converts one document and keeps its whole state on the caller's
 * stack, so any number of threads may convert different documents at once.
 * A document that fails after one or more complete pages keeps them: the
 * output is then a valid TIFF of exactly those pages. Valid C99 and C++. */
#ifndef VELDRAX_H
#define VELDRAX_H

#include <stddef.h>

#if defined(_WIN32)
#define VELDRAX_API
#elif defined(__GNUC__)
#define VELDRAX_API __attribute__((visibility("default")))
#else
#define VELDRAX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum veldrax_status {
    VELDRAX_OK = 0,
    VELDRAX_NOT_PCX,        /* "Input file is not in PCX or DCX format.\n" */
    VELDRAX_IN_COLOR,       /* "Input file is in color.\n" */
    VELDRAX_EMPTY_PAGE,     /* "Input file has an empty page.\n" */
    VELDRAX_PREMATURE_END,  /* "Premature end of file.\n" */
    VELDRAX_DECODING_ERROR, /* "Decoding error at end of file.\n" */
    VELDRAX_NO_MEMORY,      /* "Insufficient memory to do conversion.\n" */
    VELDRAX_WRITE_ERROR,    /* "Error writing output file.\n" */
    VELDRAX_TOO_LARGE,      /* "Output file exceeds the TIFF size limit.\n" */
    VELDRAX_NO_PAGE,        /* a DCX document whose directory lists no page: no message */
    VELDRAX_OPEN_INPUT,     /* the input file cannot be opened */
    VELDRAX_OPEN_OUTPUT,    /* the output file cannot be opened */
    VELDRAX_VERIFY_FAILED,  /* "Verification failed: ...": libtiff does not read back what was coded */
    VELDRAX_READ_ERROR      /* "Error reading input file.\n" */
} veldrax_status;

/* Converts the PCX or DCX file input_path into the TIFF file output_path.
 * The output is written to a temporary file beside it and renamed into place:
 * a failed document never replaces an existing output. */
VELDRAX_API veldrax_status veldrax_convert_file(const char *input_path, const char *output_path);

/* Converts a document held in memory. *tiff receives a buffer allocated by
 * the library, *tiff_size its length; both NULL and 0 when nothing was
 * written. On failure the buffer holds what the document wrote, the bytes
 * the command line would leave in its output. Free it with veldrax_free. */
VELDRAX_API veldrax_status veldrax_convert_memory(const void *input, size_t input_size, void **tiff,
                                                  size_t *tiff_size);
VELDRAX_API void veldrax_free(void *tiff);

/* The command line's message for a status, ending in "\n"; "" for VELDRAX_OK
 * and VELDRAX_NO_PAGE. Never NULL. */
VELDRAX_API const char *veldrax_status_message(veldrax_status status);
/* The library's version, "MAJOR.MINOR.PATCH". */
VELDRAX_API const char *veldrax_version(void);

#ifdef __cplusplus
}
#endif

#endif
