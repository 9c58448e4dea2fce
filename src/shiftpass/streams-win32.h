// The named data streams of a file on Windows (alternate data streams, such
// as Zone.Identifier, the mark of a file downloaded from the Internet).
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace posun {

/// The names of the named data streams in a list of FILE_STREAM_INFO
/// entries `bytes` long, as the system gives it, each as ":NAME:$DATA". The
/// file's own data, "::$DATA", is not among them, nor is an entry that
/// runs past the end.
std::vector<std::wstring> NamedStreamsIn(const unsigned char* info, std::size_t bytes);

/// The named data streams of file, as NamedStreamsIn gives them; none on a
/// file system that keeps none. Ends the run when the system cannot list
/// them.
std::vector<std::wstring> NamedStreamsOf(HANDLE file);

}  // namespace posun
