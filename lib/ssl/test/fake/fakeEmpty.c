/* A stand-in library that exports none of the names the binding needs. */
__attribute__((visibility("hidden"))) int qel_fake_library_marker = 1;
