/*
 * Loads a shared library and fills the caller's slots from a parallel list of names, all or
 * nothing.
 */
#include "brix/qel/common/VellumkitBinding.h"

#include <dlfcn.h>

VellumkitBinding::Result VellumkitBinding::Bind(const std::string& path,
                                                const char* const* names, void** slots,
                                                size_t count) {
    for (size_t i = 0; i < count; ++i) slots[i] = nullptr;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW);
    if (!handle) {
        // dlerror may return null, which a std::string must not be assigned from.
        const char* error = ::dlerror();
        _error = error ? error : "";
        return Result::OpenFailed;
    }
    for (size_t i = 0; i < count; ++i) {
        ::dlerror();
        slots[i] = ::dlsym(handle, names[i]);
        if (!slots[i]) {
            const char* error = ::dlerror();
            _error = error ? error : "";
            _missing = names[i];
            // Slots filled earlier point into the library about to be unloaded: if names[2] is
            // absent, slots 0 and 1 are cleared too.
            for (size_t j = 0; j < count; ++j) slots[j] = nullptr;
            ::dlclose(handle);
            return Result::SymbolMissing;
        }
    }
    return Result::Bound;
}
