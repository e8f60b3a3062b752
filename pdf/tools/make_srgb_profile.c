/* Makes pdf/srgb_profile.cpp: LittleCMS's sRGB profile as ICC version 2.1
 * (PDF 1.4 reads no later version), its creation date fixed so that every
 * run gives the same bytes. With --check FILE it compares instead of writing.
 *
 *     make_srgb_profile OUTPUT | --check FILE */
#include <lcms2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The header's dateTimeNumber (bytes 24..35): six big-endian 16-bit fields. */
static void fixCreationDate(unsigned char* icc) {
    static const unsigned short fields[6] = {2000, 1, 1, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        icc[24 + 2 * i] = (unsigned char)(fields[i] >> 8);
        icc[25 + 2 * i] = (unsigned char)(fields[i] & 0xFF);
    }
}

static char* makeSource(size_t* length) {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    if (!profile) return NULL;
    cmsSetProfileVersion(profile, 2.1);
    cmsUInt32Number size = 0;
    if (!cmsSaveProfileToMem(profile, NULL, &size)) return NULL;
    unsigned char* icc = malloc(size);
    if (!icc || !cmsSaveProfileToMem(profile, icc, &size)) return NULL;
    cmsCloseProfile(profile);
    fixCreationDate(icc);

    size_t room = 1024 + (size_t)size * 8;  /* at most 10 characters for the first byte of a row, 6 for the others */
    char* text = malloc(room);
    if (!text) return NULL;
    size_t n = (size_t)snprintf(text, room,
        "// LittleCMS's sRGB profile, ICC version 2.1, for the PDF/A output intent.\n"
        "// Made by pdf/tools/make_srgb_profile.c; do not edit.\n"
        "#include \"pdf/srgb_profile.h\"\n\n"
        "const uint8_t kSrgbProfile[] = {");
    for (cmsUInt32Number i = 0; i < size; ++i)
        n += (size_t)snprintf(text + n, room - n, "%s0x%02x,", i % 12 == 0 ? "\n    " : " ", icc[i]);
    n += (size_t)snprintf(text + n, room - n, "\n};\nconst size_t kSrgbProfileSize = sizeof kSrgbProfile;\n");
    free(icc);
    *length = n;
    return text;
}

int main(int argc, char** argv) {
    const int check = argc == 3 && strcmp(argv[1], "--check") == 0;
    if (argc != 2 && !check) {
        fprintf(stderr, "usage: make_srgb_profile OUTPUT | --check FILE\n");
        return 2;
    }
    size_t length = 0;
    char* text = makeSource(&length);
    if (!text) {
        fprintf(stderr, "make_srgb_profile: LittleCMS could not make the profile\n");
        return 1;
    }
    const char* path = check ? argv[2] : argv[1];
    if (check) {
        FILE* f = fopen(path, "rb");
        if (!f) {
            fprintf(stderr, "make_srgb_profile: cannot read %s\n", path);
            return 1;
        }
        char* old = malloc(length + 1);
        size_t got = old ? fread(old, 1, length + 1, f) : 0;
        fclose(f);
        const int same = got == length && memcmp(old, text, length) == 0;
        free(old);
        free(text);
        if (!same) {
            fprintf(stderr, "make_srgb_profile: %s differs from the regenerated profile (%zu bytes read, %zu made)\n",
                    path, got, length);
            return 1;
        }
        printf("make_srgb_profile: %s matches the regenerated profile\n", path);
        return 0;
    }
    FILE* f = fopen(path, "wb");
    const int written = f && fwrite(text, 1, length, f) == length;
    free(text);
    if (!f || fclose(f) != 0 || !written) {
        fprintf(stderr, "make_srgb_profile: cannot write %s\n", path);
        return 1;
    }
    return 0;
}
