// The audit: a manifest's outputs decoded again with libtiff (a PDF read by
// qpdf, its images decoded by libtiff or qpdf), years later,
// and their pixels checked against the digests recorded at conversion.
#pragma once

// Prints one line per document that is missing, unreadable or changed, then
// "N documents, N pages: N intact, N changed, N missing". Returns the exit
// status: 0 when all are intact, 4 when not, 1 when the manifest cannot be read.
int runAudit(const char* manifestPath, bool checkInputs);
