// The upload's reply, read for its confirmation line as it arrives.
#pragma once

#include <string>
#include <string_view>

namespace ploz {

// Looks for want in a reply body that arrives in pieces, one piece a call,
// holding no more of it than a want split across pieces needs: tail carries
// the end of what came before, at most want.size() - 1 bytes, so a server
// that replies with a huge body cannot make the client hold it. True once
// want has appeared in the body so far (tail is then emptied); an empty
// want is there at once.
bool ScanForConfirmation(std::string_view want, std::string_view piece, std::string* tail);

}  // namespace ploz
