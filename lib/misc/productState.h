#pragma once
// The identity of the running product, set once during start-up and read by
// logging, crash reports and compact backtraces. Every field is written at
// most once; the getters answer the built-in defaults until then.

#include <cstdint>

// Stores the four values on the first call only; later calls do nothing.
void ProductState_Set(uint32_t productCode, const char* name, const char* version,
                      uint32_t buildNumber);
// 1 when unset or set to 0.
uint32_t ProductState_GetProduct();
// True when the product code and mask share a bit.
bool ProductState_IsProduct(uint32_t mask);
// "Tolvex Benchtop" when unset.
const char* ProductState_GetName();
// "e.x.p" when unset.
const char* ProductState_GetVersion();
uint32_t ProductState_GetBuildNumber();
// "build-%u", or "build-00000" for 0; made on the first request and kept.
const char* ProductState_GetBuildNumberString();
// "Release".
const char* ProductState_GetCompilationOption();
