#pragma once
// Date-and-time values come from the core runtime's DateTime class; builds
// of the tree that predate it answer date-and-time properties with
// NotSupportedException.
#if __has_include("quillet/system/DateTime.h")
#include "quillet/system/DateTime.h"
#define OSTIK_HAVE_DATETIME 1
#else
#define OSTIK_HAVE_DATETIME 0
#endif
