// The command line: checking the whole argument list, pairing each input
// with its output name, and converting the pairs in order.
#pragma once

#include <string>

// 1 when the name's extension is ".PCX" or ".DCX" in any letter case.
int isPageFileName(const char* name);
// The input's drive, directory and base name with ".TIF", or ".PDF".
std::string outputNameFor(const char* inputName, bool pdf = false);
// The whole program; returns the exit status.
int runVeldrax(int count, char** arguments);
