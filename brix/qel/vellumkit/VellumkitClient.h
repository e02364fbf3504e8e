#pragma once
// The C interface of the host configuration store's client library, as the
// agent binds it by name at run time. Every function answers a status, 0 on
// success, unless it is void. Handles are opaque; a store handle is released
// with DestroyStore, an object handle with DestroyVellumkitObject. Text and
// bytes handed out by the getters are allocated with malloc and belong to the
// caller.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status of a getter whose property the object does not hold.
#define VELLUMKIT_NO_VALUE 7

typedef int (*VellumkitGetStoreFn)(void* reserved, void** store);
typedef void (*VellumkitDestroyStoreFn)(void* store);
// The user configuration (Get) or the default configuration of a key.
typedef int (*VellumkitGetFn)(void* store, const char* key, const char* group,
                              const char* component, int flags, void** object);
// A new object of the key with the values of a JSON document ("{}": none).
typedef int (*VellumkitCreateObjectFn)(const char* key, const char* group,
                                       const char* component, int flags,
                                       const char* document, void** object);
typedef void (*VellumkitDestroyObjectFn)(void* object);
typedef int (*VellumkitGetValueBoolFn)(void* object, const char* name, int* value);
typedef int (*VellumkitGetValueStrFn)(void* object, const char* name, char** value);
typedef int (*VellumkitSetValueStrFn)(void* object, const char* name, const char* value);
typedef int (*VellumkitGetValueLongFn)(void* object, const char* name, int64_t* value);
typedef int (*VellumkitSetValueLongFn)(void* object, const char* name, int64_t value);
typedef int (*VellumkitGetValueBinaryFn)(void* object, const char* name, uint8_t** bytes,
                                         int64_t* length);
typedef int (*VellumkitSetValueBinaryFn)(void* object, const char* name,
                                         const uint8_t* bytes, int64_t length);
// Stores the values set on the object into the key's user configuration;
// SetUserData is the older name of the same commit.
typedef int (*VellumkitUpdateFn)(void* store, void* object, const char* mode);
// realise 1: apply the key's desired configuration; 0: report that it failed.
typedef int (*VellumkitSetBootStatusFn)(const char* key, const char* group,
                                        const char* component, int flags, int realise);

#ifdef __cplusplus
}
#endif
