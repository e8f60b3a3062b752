// PDF verification in the program that proves TIFF outputs alone: it is
// linked without qpdf, so that those runs start as fast as the rest of
// proof allows. The command line hands every run that involves a PDF to the
// program that has qpdf; a PDF that reaches this one anyway fails.
#include "proof/pdf_verify.h"

namespace {

constexpr const char* kNoPdf = "this program reads no PDF back: veldrax-proof does";

}  // namespace

veldrax_status checkPdfPage(const OutputSource&, PageCheck& check) {
    check.failure = kNoPdf;
    return VELDRAX_VERIFY_FAILED;
}

veldrax_status verifyPdfDocument(TiffVerifier& verifier, ByteStream&, size_t) {
    if (verifier.failure.empty()) {
        verifier.failedPage = 1;
        verifier.failure = kNoPdf;
    }
    return VELDRAX_VERIFY_FAILED;
}
