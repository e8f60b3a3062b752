// The ICC profile of the PDF/A output intent: LittleCMS's sRGB as version 2.1,
// its bytes made by pdf/tools/make_srgb_profile.c into srgb_profile.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint8_t kSrgbProfile[];
extern const size_t kSrgbProfileSize;
// The profile's colour components, the output intent stream's /N.
constexpr int kSrgbProfileComponents = 3;
