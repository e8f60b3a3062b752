/* veldrax: PCX images and DCX fax documents to CCITT Group 4 (T.6) TIFF
 * files, or to PDF/A-1b files of one Group 4 image a page.
 *
 * Every call converts one document with state of its own (its buffers on the
 * heap) and shares nothing with other calls, so any number of threads may
 * convert different documents at once. A document that fails after one or
 * more complete pages keeps them: the output is then a valid TIFF (or PDF)
 * of exactly those pages. Valid C99 and C++. */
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
    VELDRAX_NO_PAGE,        /* "Input file has no pages.\n": a DCX directory that lists no page */
    VELDRAX_OPEN_INPUT,     /* the input file cannot be opened */
    VELDRAX_OPEN_OUTPUT,    /* the output file cannot be opened */
    VELDRAX_VERIFY_FAILED,  /* "Verification failed: ...": the output does not read back as written */
    VELDRAX_READ_ERROR      /* "Error reading input file.\n" */
} veldrax_status;

/* Converts the PCX or DCX file input_path into the TIFF file output_path.
 * The output is written to an unnamed file beside it (a named temporary file
 * where the file system has none) that takes the output's name when the
 * document ends: a failed document keeps what the name held, and leaves
 * nothing under a new name unless it completed a page. Outputs that are not
 * regular files are written in place. */
VELDRAX_API veldrax_status veldrax_convert_file(const char *input_path, const char *output_path);

/* Flags of veldrax_convert_file_ex and veldrax_convert_memory_ex. */
#define VELDRAX_VERIFY 1u /* the written output is read back; each row's 64-bit fingerprint must equal the coded
                             row's (libtiff reads a TIFF; for a PDF libtiff's G4 decoder reads each image and
                             qpdf the whole file) */
#define VELDRAX_PDF 2u    /* write a PDF/A-1b instead of a TIFF (since 1.3) */

/* As veldrax_convert_file. With VELDRAX_VERIFY, a file that is not read back
 * exactly fails with VELDRAX_VERIFY_FAILED and is not kept. With VELDRAX_PDF
 * the output is a PDF/A-1b, whatever its name, titled with the input's file
 * name and dated SOURCE_DATE_EPOCH when that is set, else now. When record
 * is not NULL it receives the document's manifest line (JSON, NUL-terminated,
 * no newline; NULL when it could not be made), to be freed with
 * veldrax_free. Since 1.2. */
VELDRAX_API veldrax_status veldrax_convert_file_ex(const char *input_path, const char *output_path, unsigned flags,
                                                   char **record);

/* Converts a document held in memory. *tiff receives a buffer allocated by
 * the library, *tiff_size its length; both NULL and 0 when nothing was
 * written. On failure after complete pages the buffer holds a valid TIFF of
 * those pages, the bytes the command line would leave in a new output; a
 * failure before the first page is complete gives NULL and 0. Free it with
 * veldrax_free. */
VELDRAX_API veldrax_status veldrax_convert_memory(const void *input, size_t input_size, void **tiff,
                                                  size_t *tiff_size);
/* As veldrax_convert_memory, with the flags of veldrax_convert_file_ex: with
 * VELDRAX_VERIFY the output is read back from memory before it is handed
 * over, and one that is not read back exactly fails with
 * VELDRAX_VERIFY_FAILED and gives NULL and 0; with VELDRAX_PDF it is a
 * PDF/A-1b (with an empty title). When record is not NULL it receives the
 * document's manifest line, whose "input" and "output" are "-": neither is
 * a file. Since 1.3. */
VELDRAX_API veldrax_status veldrax_convert_memory_ex(const void *input, size_t input_size, unsigned flags,
                                                     void **output, size_t *output_size, char **record);
VELDRAX_API void veldrax_free(void *tiff);

/* The command line's message for a status, ending in "\n"; "" for VELDRAX_OK.
 * Never NULL. */
VELDRAX_API const char *veldrax_status_message(veldrax_status status);
/* The library's version, "MAJOR.MINOR.PATCH". */
VELDRAX_API const char *veldrax_version(void);

#ifdef __cplusplus
}
#endif

#endif
