// Shared libraries of the older layer, loaded by file name (dlopen with every symbol bound).
#pragma once

namespace qel {
class SharedLib;
}

using OsModule = qel::SharedLib*;

// Null for a null or empty name or when the library cannot be loaded (error 126 set).
OsModule OsLoadLibrary(const char* file);
// As OsLoadLibrary; *errorText (when given) := "success", "filename missing", or the
// linker's text of the failure. The text stays valid until the thread's next call.
OsModule OsLoadLibraryEx(const char* file, const char** errorText);
// The address of a symbol; null for a null module or name, or a missing symbol (error 127).
void* OsGetProcAddress(OsModule module, const char* name);
// Unloads; a null module gives 1.
int OsFreeLibrary(OsModule module);
