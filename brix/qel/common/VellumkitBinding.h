#pragma once
// Binds the configuration store's client library by name: loads it with
// immediate binding and resolves a list of entry points in order. The front
// end and the data-file migration each bind their own list.

#include <cstddef>
#include <string>

class VellumkitBinding {
  public:
    enum class Result { Bound, OpenFailed, SymbolMissing };

    // On OpenFailed, error is the loader's text; on SymbolMissing, missing
    // names the first absent entry point, its slot is null and the library
    // has been unloaded again. A bound library stays loaded for good.
    Result Bind(const std::string& path, const char* const* names, void** slots,
                size_t count);

    const std::string& Error() const { return _error; }
    const std::string& Missing() const { return _missing; }

  private:
    std::string _error;
    std::string _missing;
};
