// Reading a written PDF back: each page's image stream decoded by libtiff as
// soon as the page is complete (on the record's workers, like a TIFF page),
// and the whole file read by qpdf, a PDF library of its own, when the
// document ends.
#pragma once

#include <cstddef>

#include "io/byte_stream.h"
#include "proof/verify.h"
#include "veldrax.h"

// Reads page check.page's image stream back from check.imageOffset: it must
// end with EOFB and zero bits, and libtiff must decode it, without a
// message, to exactly the coded rows (check.fingerprints). Gives the
// stream's fingerprint, and with check.digest the pixel digest.
// VELDRAX_OK, or VELDRAX_VERIFY_FAILED with the reason in check.failure.
veldrax_status checkPdfPage(const OutputSource& output, PageCheck& check);
// After the document's last page: qpdf, warning of nothing and repairing
// nothing, must read the file to its end as exactly the `pages` pages that
// were checked (verifier.pdfPages), in order, each with the page object,
// content stream and image dictionary written and the very image stream
// that its check decoded.
veldrax_status verifyPdfDocument(TiffVerifier& verifier, ByteStream& out, size_t pages);
