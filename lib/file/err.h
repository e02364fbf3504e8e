#pragma once
// Error-number texts, cached for the life of the process: one number always
// gives the same pointer, and that pointer leads back to its number.

const char* Err_Errno2String(int errorNumber);
const char* Err_ErrString();
// The number whose cached text is this very pointer; -1 when none.
int Err_String2Errno(const char* string);
