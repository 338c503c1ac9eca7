// Standard reason phrases of HTTP status codes.
#pragma once

namespace standin {

// "Service Unavailable" for 503; "Unknown" for a code without a standard phrase.
const char* StatusText(int status);

}  // namespace standin
