// Users' SIDs as text ("S-1-5-21-..."), as the helper service records and compares them.
#pragma once

#include <windows.h>

#include <string>

#include "../expected.hpp"

namespace tavrisol::platform {

// The user of a token opened with TOKEN_QUERY.
Expected<std::string, std::string> token_user_sid(HANDLE token);

// The user this process runs as.
Expected<std::string, std::string> process_user_sid();

}  // namespace tavrisol::platform
