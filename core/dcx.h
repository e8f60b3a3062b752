// DCX page directory: a signature, then little-endian 32-bit page offsets up
// to the first 0 entry; each page is a complete PCX image.
#pragma once

#include <cstdint>

#include "io/byte_stream.h"

// 1 when the input begins with 0xB1 0x68 (reads one byte, or two).
int hasDcxSignature(ByteStream& in);
// Four bytes, least significant first; a missing byte counts as -1.
void readLongLE(int32_t& destination, ByteStream& in);

enum class DcxLookup { Page, End, BadEntry };

// Reads entries k and k + 1 of the directory. For a page, yields its offset
// and extent (header included) and leaves the stream on its first byte.
// BadEntry: the entry has its top bit set (cut off or corrupt) and names no page.
DcxLookup findDcxPage(ByteStream& in, int64_t pageIndex, int64_t fileSize, int64_t& offset, int64_t& extent);
