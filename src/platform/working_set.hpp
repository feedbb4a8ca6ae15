#pragma once

namespace tavrisol::platform {

// Gives back memory the process holds but no longer needs, after a large part of it (the
// web view) has ended: free heap pages go back to the system, and pages of mapped files
// that only this process maps and never wrote (library code the web view ran) are
// reclaimed; they are read again if used again. Pages the process wrote are kept. Returns
// how many file mappings were handed to the system.
int trim_working_set();

}  // namespace tavrisol::platform
