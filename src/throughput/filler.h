// The filler every upload body is made of.
#pragma once

#include <cstddef>
#include <string_view>

namespace ploz {

// The 1 KiB filler block ("ABCDEFGHIJ" repeated).
std::string_view UploadBlock();

// Fills buf from the start of the filler block, starting over after its
// last byte: every call starts at the block's first byte.
void FillFromBlock(char* buf, size_t len);

}  // namespace ploz
