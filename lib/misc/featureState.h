#pragma once
// Build-time feature switches, asked for by name. Unknown names read as off.

#include <cstdint>

// Records that the table was initialised, once, under "featureStateLock".
void FeatureState_Init();
// The switch's value cell (1 on, 0 off), or null for a name the table does
// not know; names compare byte-wise and case-sensitively.
const uint8_t* FeatureState_Lookup(const char* name);
