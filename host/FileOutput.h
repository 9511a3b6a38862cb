#ifndef HOST_FILE_OUTPUT_H
#define HOST_FILE_OUTPUT_H

#include <cstddef>
#include <string>

// Writes `size` bytes to a temporary file beside `path` and renames it into
// place, so that `path` holds either what it held before or all of the new
// bytes, never a part. The new file gets the mode an ordinary new file
// would. Throws HostError naming `path` and the reason.
void writeFileReplacing(const std::string& path, const void* bytes, size_t size);

#endif  // HOST_FILE_OUTPUT_H
