#pragma once
// What the binding needs of the neighbouring support modules, gathered in one
// place so that each need has a single call site.

#include <string>

// The preference store: made once, then read with a default. The result is the
// caller's to free().
void SSLSupportPreferenceInit();
char* SSLSupportPreferenceGetString(const char* defaultValue, const char* name);

// Whether the process must be treated as set-user-id or set-group-id.
bool SSLSupportIsSetUGid();
// The running executable's path; empty when unknown.
std::string SSLSupportExecutablePath();
// The file of the loaded object that holds the address; empty when unknown.
std::string SSLSupportLibraryPath(const void* address);
