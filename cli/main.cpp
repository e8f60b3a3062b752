// veldrax: converts PCX images and DCX fax documents into Group 4 TIFF files.
#include "cli/cli.h"

int main(int argc, char** argv) { return runVeldrax(argc, argv); }
